/*
 * Computes CRC-32 through zlib, and CRC-32C through either the SSE4.2 instruction or slicing-by-8
 * tables. Crc32Ranges keeps the CRC-32 of every 64-byte prefix of one buffer. It answers a range
 * from two prefix CRCs joined by zlib's combine operator. crc32c picks the hardware or the table
 * path on each call, from a CPU check made once.
 */
#include "util/crc.h"

#include <zlib.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qd {

uint32_t crc32(const void* data, size_t len, uint32_t seed) {
  return uint32_t(::crc32_z(seed, static_cast<const Bytef*>(data), len));
}

namespace {
constexpr size_t kMarkStride = 64;
}  // namespace

Crc32Ranges::Crc32Ranges(std::string_view bytes) : bytes_(bytes) {
  marks_.reserve(bytes.size() / kMarkStride + 1);
  uint32_t crc = 0;
  marks_.push_back(crc);
  // Only whole 64-byte blocks get a mark: 130 bytes give marks for 0, 64 and 128 bytes, and prefix
  // covers the last 2 bytes from the mark at 128.
  for (size_t at = 0; at + kMarkStride <= bytes.size(); at += kMarkStride)
    marks_.push_back(crc = crc32(bytes.data() + at, kMarkStride, crc));
}

uint32_t Crc32Ranges::prefix(size_t end) const {
  // At most 63 bytes are hashed here: prefix(150) continues from marks_[2], the CRC of 128 bytes,
  // over bytes 128 to 150.
  size_t k = end / kMarkStride;
  return crc32(bytes_.data() + k * kMarkStride, end - k * kMarkStride, marks_[k]);
}

uint32_t Crc32Ranges::of(size_t from, size_t to) const {
  // prefix(to) is prefix(from) moved on by the range's length, xor the range's own CRC.
  size_t len = to - from;
  // An empty range gives 0, the CRC-32 of no bytes, and leaves the cached operator as it was.
  if (len == 0) return 0;
  if (len != shift_len_) {
    shift_op_ = ::crc32_combine_gen64(z_off64_t(len));
    shift_len_ = len;
  }
  return uint32_t(::crc32_combine_op(prefix(from), 0, shift_op_) ^ prefix(to));
}

namespace {

// Slicing-by-8 tables for the reflected Castagnoli polynomial.
struct Crc32cTables {
  std::array<std::array<uint32_t, 256>, 8> t;
  Crc32cTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0u - (c & 1) is all ones only when the low bit is set, so the polynomial is xored in just
      // for those bits.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
      t[0][i] = c;
    }
    // Table s gives a byte's effect followed by s zero bytes, so eight tables fold a whole 8-byte
    // word in one step.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Crc32cTables& tables() {
  static const Crc32cTables t;
  return t;
}

// Works on the inverted register.
uint32_t crc32c_scalar_raw(uint32_t crc, const unsigned char* p, size_t len) {
  const auto& t = tables().t;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    w ^= crc;
    crc = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
          t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42_raw(uint32_t crc, const unsigned char* p, size_t len) {
  uint64_t c = crc;
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    len -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (len--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool have_sse42() {
  static const bool ok = __builtin_cpu_supports("sse4.2");
  return ok;
}
#endif

}  // namespace

uint32_t crc32c_scalar(const void* data, size_t len, uint32_t seed) {
  // The seed is a finished checksum, so it is inverted back into register form; seed 0 starts a
  // fresh CRC.
  return ~crc32c_scalar_raw(~seed, static_cast<const unsigned char*>(data), len);
}

uint32_t crc32c(const void* data, size_t len, uint32_t seed) {
#if defined(__x86_64__)
  if (have_sse42()) return ~crc32c_sse42_raw(~seed, static_cast<const unsigned char*>(data), len);
#endif
  return crc32c_scalar(data, len, seed);
}

}  // namespace qd
