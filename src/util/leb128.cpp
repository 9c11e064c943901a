#include "util/leb128.h"

namespace qd {

void leb128_put(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, size_t(leb128_write(buf, v) - buf));
}

char* leb128_write(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  *p++ = char(v);
  return p;
}

std::optional<uint64_t> leb128_get(const uint8_t* data, size_t len, size_t* pos) {
  uint64_t v = 0;
  size_t p = *pos;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p >= len) return std::nullopt;
    uint8_t byte = data[p++];
    // The tenth byte contributes only its lowest bit, as bit 63; its other bits are dropped.
    v |= uint64_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) {
      *pos = p;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace qd
