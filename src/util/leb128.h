// Unsigned LEB128 varints.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qd {
void leb128_put(std::string& out, uint64_t v);
// Writes v at p (room for 10 bytes); returns the end of what it wrote.
char* leb128_write(char* p, uint64_t v);
// Decodes at *pos, advancing it past at most 10 bytes (longer than shortest forms are
// taken). nullopt when the data ends first or the tenth byte has its high bit set; the
// tenth byte gives only bit 63. *pos is unchanged on failure.
std::optional<uint64_t> leb128_get(const uint8_t* data, size_t len, size_t* pos);
// The number of bytes leb128_put writes for v.
inline size_t leb128_size(uint64_t v) { return v < 128 ? 1 : (size_t(std::bit_width(v)) + 6) / 7; }
}  // namespace qd
