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

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Byte length of the white space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i);
// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// General category Nd, Nl or No.
bool is_numeric(char32_t cp);
// is_alphabetic || is_numeric.
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

}  // namespace qd
