// Little-endian integers of the file formats. The engine builds for little-endian hosts
// only, so each load or store is one unaligned copy; callers check bounds first.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qd {

static_assert(std::endian::native == std::endian::little, "the file formats are read and written in host order");

inline uint16_t load_u16(std::string_view b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
inline uint32_t load_u32(std::string_view b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
inline uint64_t load_u64(std::string_view b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
inline double load_f64(std::string_view b, size_t at) { return std::bit_cast<double>(load_u64(b, at)); }

inline void put_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
inline void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
inline void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
inline void put_f64(std::string& out, double v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Overwrites the 4 bytes at p (a checksum filled in after the bytes it covers).
inline void store_u32(char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace qd
