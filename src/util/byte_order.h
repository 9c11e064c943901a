// Little-endian integers of the file formats, read and written byte by byte, so that
// neither alignment nor the host's byte order matters.
#pragma once
#include <cstdint>
#include <string>

namespace qd {

// The `width`-byte little-endian value at p.
inline uint64_t load_le(const void* p, int width) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

// Writes the low `width` bytes of v at p, lowest first.
inline void store_le(void* p, uint64_t v, int width) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < width; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void append_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(char(static_cast<unsigned char>(v >> (8 * i))));
}

}  // namespace qd
