// Checksums of the file formats.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qd {
// CRC-32 (ISO-HDLC, as zlib computes it). `seed` continues an earlier checksum.
uint32_t crc32(const void* data, size_t len, uint32_t seed = 0);
// CRC-32s of ranges of one buffer, each in time independent of the range's length (from
// checksums of its prefixes, kept every 64 bytes): a search that checks a range at every
// offset then costs in proportion to the buffer, not to the ranges' lengths.
class Crc32Ranges {
 public:
  explicit Crc32Ranges(std::string_view bytes);
  // crc32 of bytes [from, to); requires from <= to <= the buffer's length.
  uint32_t of(size_t from, size_t to) const;

 private:
  uint32_t prefix(size_t end) const;  // crc32 of bytes [0, end)

  std::string_view bytes_;
  std::vector<uint32_t> marks_;  // marks_[k]: crc32 of the first 64 * k bytes
  // The shift of the last length asked: the ranges a search checks mostly share theirs.
  mutable size_t shift_len_ = 0;
  mutable unsigned long shift_op_ = 0;
};
// CRC-32C (Castagnoli). Uses the SSE4.2 instruction when the CPU has it.
uint32_t crc32c(const void* data, size_t len, uint32_t seed = 0);
// The table-driven twin (same results), for tests and CPUs without SSE4.2.
uint32_t crc32c_scalar(const void* data, size_t len, uint32_t seed = 0);
}  // namespace qd
