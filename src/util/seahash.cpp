#include "util/seahash.h"

#include <cstring>

namespace qd {

namespace {

inline uint64_t diffuse(uint64_t x) {
  x *= 0x6eed0e9da4d94a4full;
  x ^= (x >> 32) >> (x >> 60);
  x *= 0x6eed0e9da4d94a4full;
  return x;
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The last 1..7 bytes as a little-endian word, zero-padded.
inline uint64_t load_le_partial(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

uint64_t seahash(const void* data, size_t len) {
  uint64_t a = 0x16f11fe89b0d677cull;
  uint64_t b = 0xb480a793d8e6c86cull;
  uint64_t c = 0x6fe2e5aaf078ebc9ull;
  uint64_t d = 0x14f994a4c5259381ull;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + len;
  // Words go to the four lanes in turn; the four lanes are independent, so a round of 32
  // bytes keeps the multipliers busy.
  while (end - p >= 32) {
    a = diffuse(a ^ load_le64(p));
    b = diffuse(b ^ load_le64(p + 8));
    c = diffuse(c ^ load_le64(p + 16));
    d = diffuse(d ^ load_le64(p + 24));
    p += 32;
  }
  uint64_t* lanes[4] = {&a, &b, &c, &d};
  int lane = 0;
  while (end - p >= 8) {
    *lanes[lane] = diffuse(*lanes[lane] ^ load_le64(p));
    ++lane;
    p += 8;
  }
  if (p < end) *lanes[lane] = diffuse(*lanes[lane] ^ load_le_partial(p, size_t(end - p)));
  a ^= b;
  c ^= d;
  a ^= c;
  a ^= uint64_t(len);
  return diffuse(a);
}

}  // namespace qd
