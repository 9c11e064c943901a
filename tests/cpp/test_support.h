// Small helpers shared by the C++ tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_table.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "util/json.h"
#include "util/json_reader.h"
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

// "ERR " + message, or what `ok` renders, followed by " | next <token>" when the reader
// stopped before the end of the input.
template <class R, class F>
std::string outcome(Parser& p, R r, F ok) {
  if (!r) return "ERR " + r.error().message();
  std::string out = ok(*r);
  if (!p.at_eof()) out += " | next " + p.peek().display();
  return out;
}

// Floats in their JSON form, as one array text.
inline std::string render_floats(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    write_json_f32(out, v[i]);
  }
  return out + "]";
}

// Bytes as two lower-case hex digits each, separated by spaces.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The spatial record of a box, its centre as the point.
inline SpatialMeta box(double min_lat, double min_lon, double max_lat, double max_lon) {
  return {(min_lat + max_lat) / 2, (min_lon + max_lon) / 2, min_lat, min_lon, max_lat, max_lon};
}

// What `read` (one value from a JsonReader) gives for the whole of `text`: the value must
// be all the text holds, else the reader's "trailing characters" error.
template <class Read>
auto read_whole(std::string_view text, Read read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// One row of a reader's table: a text, the value it reads to (none: it is refused) and
// words the refusal's message holds.
template <class T>
struct ReadCase {
  const char* text;
  std::optional<T> ok;
  std::vector<std::string> err;
};

inline void expect_words(const std::string& message, const char* word) {
  if (word) EXPECT_NE(message.find(word), std::string::npos) << message;
}
inline void expect_words(const std::string& message, const std::vector<std::string>& words) {
  for (const std::string& w : words) EXPECT_NE(message.find(w), std::string::npos) << message;
}

struct NoRefusalCheck {
  template <class E>
  void operator()(const E&) const {}
};

// Runs each row of a reader's table through `read` (text -> JsonResult): an accepted text
// reads to the row's value, a refused one fails with a message holding the row's words
// (one text or a list of them), and `check` sees its error. Stops at the first row that
// reads the other way.
template <class Cases, class Read, class Check = NoRefusalCheck>
void expect_reads(const Cases& cases, Read read, Check check = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read(c.text);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().full_message();
      EXPECT_EQ(*got, *c.ok);
    } else {
      ASSERT_FALSE(got.has_value());
      expect_words(got.error().message, c.err);
      check(got.error());
    }
  }
}

}  // namespace qd::test
