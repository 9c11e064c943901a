// Text-level helpers of the query entry that work on raw query text, before any lexing.
#include <string>

#include "sql/parser.h"
#include "sql/query_text.h"
#include "util/unicode.h"

namespace qd {

// An empty word is refused first because with it each find would return `from` itself, and `from =
// end` would then never move the search forward.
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
    // Resume just past the rejected hit. For text "matched match" and word "match", the hit at 0
    // fails because 'e' follows it, so the search goes on from 5 and returns 8.
    from = end;
  }
  return std::nullopt;
}

std::optional<std::string> match_source_label(std::string_view text) {
  // Positions found in `lower` are used on `text`, so this relies on the lowering keeping every
  // byte in its place.
  std::string lower = to_ascii_lower(text);
  auto at = find_word(lower, "match");
  if (!at) return std::nullopt;
  // Skip the five bytes of "match"; the first '(' after it is taken, whatever lies between.
  size_t open = text.find('(', *at + 5);
  if (open == std::string_view::npos) return std::nullopt;

  size_t start = open + 1, end = start;
  while (end < text.size()) {
    char c = text[end];
    if (c == ')' || c == ',' || c == '-' || c == '{') break;
    size_t ws = white_space_at(text, end);
    if (ws != 0) break;
    // Step by whole UTF-8 sequences so a multibyte character is never split; the scan ends at ')',
    // ',', '-', '{' or white space. For example, "(p:Person)-" yields "p:Person".
    end += utf8_decode(text, end).len;
  }
  std::string_view run = text.substr(start, end - start);
  // Keep only what follows the first colon: "p:Person" becomes "Person", while "p" alone stays the
  // variable.
  if (size_t colon = run.find(':'); colon != std::string_view::npos) run.remove_prefix(colon + 1);
  run = trim_white_space(run);
  if (run.empty()) return std::nullopt;
  return utf8_sanitize(run);
}

}  // namespace qd
