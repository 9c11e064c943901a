#include "index/like.h"

#include <string>

#include "util/unicode.h"

namespace qd {
namespace {

// The byte length of the character starting at `i` (a stray byte counts as one).
size_t char_length(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, t.size() - i);
}

// Patterns of `%` and plain text only, the common case: the first piece is a prefix, the
// last a suffix, and the ones between are found in order in what is left between them.
bool whole_match_runs(std::string_view text, std::string_view p) {
  size_t first_end = p.find('%');
  if (first_end == std::string_view::npos) return text == p;
  size_t last_start = p.rfind('%') + 1;
  std::string_view head = p.substr(0, first_end), tail = p.substr(last_start);
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
  size_t pos = head.size();
  const size_t end = text.size() - tail.size();
  for (size_t i = first_end + 1; i < last_start;) {
    size_t next = p.find('%', i);
    std::string_view piece = p.substr(i, next - i);
    if (!piece.empty()) {
      size_t at = text.substr(0, end).find(piece, pos);
      if (at == std::string_view::npos) return false;
      pos = at + piece.size();
    }
    i = next + 1;
  }
  return true;
}

// Any pattern: `_` takes one character; at a mismatch the last `%` takes one more character
// and the walk resumes after it (a later `%` only ever needs the latest one to stretch).
bool whole_match(std::string_view text, std::string_view p) {
  if (p.find('_') == std::string_view::npos) return whole_match_runs(text, p);
  size_t ti = 0, pi = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (ti < text.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = ++pi;
      star_text = ti;
    } else if (pi < p.size() && p[pi] == '_') {
      ti += char_length(text, ti);
      ++pi;
    } else if (pi < p.size() && p[pi] == text[ti]) {
      ++ti;
      ++pi;
    } else if (star != std::string_view::npos) {
      star_text += char_length(text, star_text);
      ti = star_text;
      pi = star;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

}  // namespace

bool like_matches(std::string_view text, std::string_view pattern) { return whole_match(text, pattern); }

bool ilike_matches(std::string_view text, std::string_view pattern) {
  return whole_match(fold_case(text), fold_case(pattern));
}

}  // namespace qd
