// Eight bytes at a time for the JSON scanners and writer. Each mask has the high bit set in
// every byte that matches; where a lower byte matches, a borrow can also flag bytes above
// it, so only the lowest flagged byte is certain (which is all the callers use).
#pragma once
#include <cstdint>
#include <cstring>

namespace qd::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes equal to `c`.
inline uint64_t equal_to(uint64_t v, unsigned char c) {
  uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// Bytes below `n` (n at most 0x80).
inline uint64_t below(uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHighs; }

// Bytes that are not ASCII.
inline uint64_t non_ascii(uint64_t v) { return v & kHighs; }

// '"', '\\' or a control character: what a JSON string needs escaped, and where a string
// scan must stop.
inline uint64_t string_special(uint64_t v) { return equal_to(v, '"') | equal_to(v, '\\') | below(v, 0x20); }

// Moves `p` past the bytes of string contents that need no look of their own (not '"', '\\',
// a control character or non-ASCII), eight at a time: to the first byte that does, or to
// within the last seven bytes before `e`.
inline void skip_plain_string_bytes(const char*& p, const char* e) {
  while (p + 8 <= e) {
    // The lowest flagged byte is a true stop (false flags only sit above a true one).
    if (uint64_t stop = string_special(load8(p)) | non_ascii(load8(p))) {
      p += __builtin_ctzll(stop) >> 3;
      return;
    }
    p += 8;
  }
}

}  // namespace qd::swar
