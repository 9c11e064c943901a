#include "sql/match_label.h"

#include "util/ascii.h"
#include "util/unicode.h"

namespace qd {

std::optional<std::string_view> first_match_label(std::string_view text) {
  // ASCII lower-casing keeps every byte in its place, so positions found in the copy hold
  // for the text as written.
  const std::string lower = to_ascii_lower(text);
  size_t match = lower.find("match");
  if (match == std::string::npos) return std::nullopt;
  size_t open = lower.find('(', match + 5);
  if (open == std::string::npos) return std::nullopt;
  size_t begin = open + 1, end = begin;
  while (end < text.size()) {
    char c = text[end];
    if (c == ' ' || c == '(' || c == ')' || c == ',' || c == '-' || c == '{') break;
    if (white_space_at(text, end) > 0) break;
    ++end;
  }
  std::string_view label = text.substr(begin, end - begin);
  if (size_t colon = label.find(':'); colon != std::string_view::npos) label.remove_prefix(colon + 1);
  label = trim_white_space(label);
  if (label.empty()) return std::nullopt;
  return label;
}

}  // namespace qd
