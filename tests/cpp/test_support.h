// Small helpers shared by the C++ tests.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/lexer.h"
#include "sql/parser.h"
#include "util/json.h"
#include "util/seahash.h"

namespace qd::test {

// The value of a JSON text; a text that does not read fails the test.
inline JsonValue J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A parser cursor over the tokens of `text`; a text that does not lex fails the test.
inline Parser make_parser(std::string_view text, std::vector<JsonValue> params = {}) {
  auto toks = tokenize_sql(text);
  EXPECT_TRUE(toks.has_value()) << text;
  return Parser(toks ? std::move(*toks) : std::vector<Token>{}, std::move(params));
}

// Expected texts may write #{text} for the decimal SeaHash of text (node ids, collection
// hashes); this expands them.
inline std::string expand_hashes(std::string s) {
  for (size_t at = s.find("#{"); at != std::string::npos; at = s.find("#{", at)) {
    size_t close = s.find('}', at);
    std::string h = std::to_string(seahash(std::string_view(s).substr(at + 2, close - at - 2)));
    s.replace(at, close - at + 1, h);
    at += h.size();
  }
  return s;
}

}  // namespace qd::test
