#include "index/tokenizer.h"

#include "util/unicode.h"

namespace qd {

void tokenize_into(std::string_view text, std::string& lower, std::vector<std::string_view>& tokens) {
  tokens.clear();
  // ASCII text is lower-cased in place; anything else goes through the full mapping.
  lower.assign(text);
  bool ascii = true;
  for (char& ch : lower) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') ch = char(c + 32);
  }
  if (!ascii) lower = to_lower(text);
  const std::string_view s = lower;
  size_t start = 0;
  bool in_token = false;
  // Every run is a term, one letter or digit too: a query finds the "C" or "db" a text holds.
  auto finish = [&](size_t end) {
    tokens.push_back(s.substr(start, end - start));
    in_token = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool word;
    if (c < 0x80) {
      word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    } else {
      Utf8Char u = utf8_decode(s, i);
      len = u.len;
      word = is_alphanumeric(u.cp);
    }
    if (word) {
      if (!in_token) {
        start = i;
        in_token = true;
      }
    } else if (in_token) {
      finish(i);
    }
    i += len;
  }
  if (in_token) finish(s.size());
}

std::vector<std::string> tokenize(std::string_view text) {
  std::string lower;
  std::vector<std::string_view> views;
  tokenize_into(text, lower, views);
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace qd
