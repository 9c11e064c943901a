// The one set of ASCII helpers: letters, digits and case are ASCII's only, so bytes from
// 0x80 up (UTF-8 sequences) are never letters or digits and pass case mapping unchanged.
// Thin names over absl's, which do the work.
#pragma once
#include <absl/strings/ascii.h>
#include <absl/strings/match.h>

#include <string>
#include <string_view>

namespace qd {

inline bool is_ascii_digit(char c) { return absl::ascii_isdigit(static_cast<unsigned char>(c)); }
inline bool is_ascii_alpha(char c) { return absl::ascii_isalpha(static_cast<unsigned char>(c)); }
inline bool is_ascii_alnum(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); }
inline char ascii_upper(char c) { return absl::ascii_toupper(static_cast<unsigned char>(c)); }

// The system's abseil has a string_view of its own.
inline absl::string_view to_absl(std::string_view s) { return {s.data(), s.size()}; }

inline std::string to_ascii_upper(std::string_view s) { return absl::AsciiStrToUpper(to_absl(s)); }
inline std::string to_ascii_lower(std::string_view s) { return absl::AsciiStrToLower(to_absl(s)); }
inline bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(to_absl(a), to_absl(b));
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return -1;
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace qd
