// Character edit distance by the textbook table, the reference the automaton is checked against.
#pragma once
#include <algorithm>
#include <string_view>
#include <vector>

#include "util/unicode.h"

namespace qd::testing_ref {

// Decodes UTF-8 into code points, stepping by each character's byte length, so distances count
// characters: "é" against "e" is 1, not the 2 a byte comparison would give.
inline std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t p = 0; p < s.size();) {
    auto c = utf8_decode(s, p);
    out.push_back(c.cp);
    p += c.len;
  }
  return out;
}

inline size_t levenshtein(std::string_view a, std::string_view b) {
  auto x = chars_of(a), y = chars_of(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // diag keeps the previous row's value at j-1, and up saves row[j] before it is overwritten so
    // it becomes the next diag; one row thus holds the whole table.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

}  // namespace qd::testing_ref
