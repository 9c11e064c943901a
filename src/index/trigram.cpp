#include "index/trigram.h"

#include "util/unicode.h"

namespace qd {
namespace {

// Byte offsets of the code points of s, with s.size() at the end.
std::vector<size_t> code_point_starts(std::string_view s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); i += utf8_decode(s, i).len) at.push_back(i);
  at.push_back(s.size());
  return at;
}

// Appends every window of three code points of s.
void append_windows(std::string_view s, std::vector<std::string>& out) {
  std::vector<size_t> at = code_point_starts(s);
  for (size_t k = 0; k + 3 < at.size(); ++k) out.emplace_back(s.substr(at[k], at[k + 3] - at[k]));
}

// Appends the windows of each well-formed run of the piece: a malformed byte can sit inside
// a character of a value, where the folded value holds no U+FFFD for it.
void append_piece_windows(std::string_view piece, std::vector<std::string>& out) {
  size_t run = 0;
  for (size_t i = 0; i < piece.size();) {
    Utf8Char c = utf8_decode(piece, i);
    bool bad = c.cp == kReplacementChar && piece.substr(i, c.len) != "\xEF\xBF\xBD";
    if (bad) {
      append_windows(trigram_fold(piece.substr(run, i - run)), out);
      run = i + c.len;
    }
    i += c.len;
  }
  append_windows(trigram_fold(piece.substr(run)), out);
}

}  // namespace

std::string trigram_fold(std::string_view text) { return fold_case(text); }

std::vector<std::string> text_trigrams(std::string_view text) {
  std::vector<std::string> out;
  std::string folded = trigram_fold(text);
  if (utf8_length(folded) < 3) return out;
  std::string padded;
  padded.reserve(folded.size() + 2);
  padded.push_back(' ');
  padded += folded;
  padded.push_back(' ');
  append_windows(padded, out);
  return out;
}

std::vector<std::string> like_pattern_trigrams(std::string_view p) {
  std::vector<std::string> out;
  size_t b = 0, e = p.size();
  while (b < e && (p[b] == '%' || p[b] == '_')) ++b;
  while (e > b && (p[e - 1] == '%' || p[e - 1] == '_')) --e;
  std::string_view core = p.substr(b, e - b);
  size_t i = 0;
  while (i < core.size()) {
    // Both wildcards end a run of known characters: `_` stands for one of any.
    size_t next = core.find_first_of("%_", i);
    if (next == std::string_view::npos) next = core.size();
    std::string_view piece = core.substr(i, next - i);
    if (piece.size() >= 3) append_piece_windows(piece, out);
    i = next + 1;
  }
  return out;
}

uint32_t trigram_key(std::string_view trigram) {
  uint32_t h = 2166136261u;
  for (unsigned char c : trigram) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace qd
