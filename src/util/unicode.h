// Unicode helpers: UTF-8 decoding/encoding that never fails (bad input becomes U+FFFD),
// character classes and full case mapping from ICU with the root locale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t cp;  // U+FFFD for a malformed sequence
  size_t len;   // bytes consumed, at least 1 (a malformed sequence consumes its maximal
                // valid prefix, or one byte)
};

// Length (2..4) of the well-formed UTF-8 sequence starting with the non-ASCII byte at p,
// or 0 when it is malformed or cut off by e (overlong forms, surrogates and values above
// U+10FFFF are malformed). Inline: the JSON scanners call it per non-ASCII character.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* e) {
  unsigned c = *p;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 1;
  else if (c == 0xE0) { n = 2; lo = 0xA0; }
  else if (c == 0xED) { n = 2; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) n = 2;
  else if (c == 0xF0) { n = 3; lo = 0x90; }
  else if (c == 0xF4) { n = 3; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) n = 3;
  else return 0;
  if (size_t(e - p) <= n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k <= n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return n + 1;
}

// Decodes the code point at byte offset `pos` (pos < s.size()).
Utf8Char utf8_decode(std::string_view s, size_t pos);
// Appends `cp` as UTF-8; surrogates and values above U+10FFFF append U+FFFD.
void utf8_append(std::string& out, char32_t cp);
bool utf8_valid(std::string_view s);
// `s` with every malformed sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view s);
// Number of code points (a malformed sequence counts as one).
size_t utf8_length(std::string_view s);

// Full case mapping (one character may map to several: "ß" upper-cases to "SS"), root
// locale. Malformed input is mapped as if each bad sequence were U+FFFD.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Simple case folding, one character to one character ("ẞ" and "ß" fold to "ß", never "ss";
// "ς" and "Σ" to "σ"; "İ" has no simple folding and stays itself), so a text keeps its
// characters and each folds alone, whatever surrounds it. Malformed input folds as U+FFFD.
std::string fold_case(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Byte length of the white space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i);
// From byte offset i: the offset past the white space there / past the word there (up to
// the next white space or the end).
size_t skip_white_space(std::string_view s, size_t i);
size_t skip_word(std::string_view s, size_t i);
// `s` without trailing Unicode white space.
std::string_view trim_trailing_white_space(std::string_view s);
// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// General category Nd, Nl or No.
bool is_numeric(char32_t cp);
// is_alphabetic || is_numeric.
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

}  // namespace qd
