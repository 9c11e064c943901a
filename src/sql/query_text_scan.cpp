// Text-level helpers of the query entry that work on raw query text, before any lexing.
#include <string>

#include "sql/parser.h"
#include "sql/query_text.h"
#include "util/unicode.h"

namespace qd {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Byte length of the Unicode white space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
  Utf8Char u = utf8_decode(s, i);
  return is_white_space(u.cp) ? u.len : 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Trailing: find the start of the last character and test it.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Utf8Char u = utf8_decode(s, start);
    if (start + u.len != s.size() || !is_white_space(u.cp)) break;
    s.remove_suffix(u.len);
  }
  return s;
}

}  // namespace

std::optional<size_t> find_word(std::string_view text, std::string_view word) {
  if (word.empty()) return std::nullopt;
  size_t from = 0;
  while (from <= text.size()) {
    size_t pos = text.find(word, from);
    if (pos == std::string_view::npos) return std::nullopt;
    size_t end = pos + word.size();
    bool before_ok = pos == 0 || !is_ascii_alnum(text[pos - 1]);
    bool after_ok = end == text.size() || !is_ascii_alnum(text[end]);
    if (before_ok && after_ok) return pos;
    from = end;
  }
  return std::nullopt;
}

std::optional<std::string> match_source_label(std::string_view text) {
  std::string lower = to_ascii_lower(text);
  auto at = find_word(lower, "match");
  if (!at) return std::nullopt;
  size_t open = text.find('(', *at + 5);
  if (open == std::string_view::npos) return std::nullopt;

  size_t start = open + 1, end = start;
  while (end < text.size()) {
    char c = text[end];
    if (c == ')' || c == ',' || c == '-' || c == '{') break;
    size_t ws = white_space_at(text, end);
    if (ws != 0) break;
    end += utf8_decode(text, end).len;
  }
  std::string_view run = text.substr(start, end - start);
  if (size_t colon = run.find(':'); colon != std::string_view::npos) run.remove_prefix(colon + 1);
  run = trim_white_space(run);
  if (run.empty()) return std::nullopt;
  return utf8_sanitize(run);
}

}  // namespace qd
