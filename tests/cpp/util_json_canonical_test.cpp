/*
 * Checks write_canonical_json, a one-pass writer, against parsing with parse_json and writing with
 * to_json: a text it takes must come out the same, sorted and with the last of equal names kept,
 * appended to what the output already held. A text it declines, such as one with escapes to
 * decode, exponents, bad syntax or over 100 levels of nesting, leaves the output as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "util/json.h"
#include "util/json_canonical.h"

namespace qd {
namespace {

// What the one-pass writer must agree with: the text of the parsed value.
std::string via_value(std::string_view text) {
  auto v = parse_json(text);
  // A refused text gives "<refused>", which no writer output starting from "<" plus JSON could
  // equal.
  return v ? v->to_json() : std::string("<refused>");
}

TEST(JsonCanonical, WritesWhatTheValueWrites) {
  const char* taken[] = {
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2,"b":{"y":1,"x":[3,{"d":1,"c":2,"d":3}]}})",  // the last of equal names
      R"( { "z" : [ 1 , 2 ] , "y" : { } , "x" : [ ] }  )",
      R"({"n":[0,-1,18446744073709551,-123456789012345678,1.0,-0.0,0.1,1.50,123.456e0]})",
      R"({"s":"tab\tquote\"slash\/back\\nl\nff\fcr\rbs\b"})",
      "{\"\xc3\xa9t\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\",\"e\":1}",  // non-ASCII sorts by bytes
      R"({"ab":1,"a":2,"":3,"b":4})",
      R"([{"b":1,"a":2},"x",true,false,null])",
      R"("just a string")",
      "12",
      "{}",
  };
  for (const char* text : taken) {
    std::string out = "<";
    bool ok = write_canonical_json(text, out);
    std::string expect = via_value(text);
    // Of these texts only 123.456e0 holds "e0": the reader takes its exponent, the writer declines
    // it.
    if (std::string_view(text).find("e0") != std::string_view::npos) {
      EXPECT_FALSE(ok) << text;  // exponents are the reader's
      continue;
    }
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(out, "<" + expect) << text;
  }
}

TEST(JsonCanonical, LeavesToTheReaderWhatItDoesNotTake) {
  const char* left[] = {
      R"({"a":"\u00e9"})", R"({"\u0061":1})", R"({"a\n":1})", R"({"n":1e5})", R"({"n":-0})",
      R"({"n":1234567890123456789})", R"({"a":1,})", R"({"a":1} x)", R"({"a":01})", "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}", R"({"a":tru})", R"({"a")", "", R"([1,])",
  };
  for (const char* text : left) {
    std::string out = "<";
    EXPECT_FALSE(write_canonical_json(text, out)) << text;
    EXPECT_EQ(out, "<") << text;
  }
  // 101 levels are declined and leave out empty, so the 100-level result written next must be all
  // that out holds.
  std::string deep(101, '['), out;
  deep += std::string(101, ']');
  EXPECT_FALSE(write_canonical_json(deep, out));
  std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(write_canonical_json(ok_depth, out));
  EXPECT_EQ(out, via_value(ok_depth));
}

// Random objects with shuffled and repeated names, nesting and every plain value kind.
TEST(JsonCanonical, AgreesWithTheValueOnRandomObjects) {
  std::mt19937 rng(17);
  const char* names[] = {"a", "b", "_id", "_key", "ab", "\xc3\xa9", "Z", "a b"};
  const char* scalars[] = {"1", "-7", "0", "2.5", "-0.0", "100.000", "true", "false", "null", "\"x\"",
                           "\"q\\\"\\\\\\/\"", "\"\xe2\x82\xac\""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Picks 0 to 9 give a scalar, 10 and 11 an object, 12 and 13 an array; past depth 3 only
    // scalars come out.
    int pick = int(rng() % 14);
    if (depth > 3 || pick < 10) return scalars[rng() % std::size(scalars)];
    std::string s(1, pick < 12 ? '{' : '[');
    int n = int(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) s += rng() % 2 ? "," : " , ";
      if (pick < 12) s += std::string("\"") + names[rng() % std::size(names)] + "\":";
      s += value(depth + 1);
    }
    s += pick < 12 ? '}' : ']';
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string text = "{";
    int n = int(rng() % 8);
    for (int k = 0; k < n; ++k) {
      if (k) text += ',';
      text += std::string("\"") + names[rng() % std::size(names)] + "\":" + value(0);
    }
    text += '}';
    std::string out;
    ASSERT_TRUE(write_canonical_json(text, out)) << text;
    ASSERT_EQ(out, via_value(text)) << text;
  }
}

// Objects past the length sorted in place: names in falling order, repeated (the last kept)
// and wide objects inside wide ones.
TEST(JsonCanonical, AgreesWithTheValueOnWideObjects) {
  std::mt19937 rng(23);
  auto object = [&](size_t n, size_t distinct, const std::string& inner) {
    std::string s = "{";
    for (size_t k = 0; k < n; ++k) {
      if (k) s += ',';
      // Names are drawn at random from n<distinct-1> down to n0, so they arrive unordered and
      // repeated; about one value in four is the inner text.
      s += "\"n" + std::to_string(distinct - 1 - rng() % distinct) + "\":";
      s += rng() % 4 ? std::to_string(k) : inner;
    }
    return s + '}';
  };
  for (size_t n : {16, 17, 40, 1000}) {
    // Name pools of n, n/2+1 and 3 names make repeated names ever more common.
    for (size_t distinct : {n, n / 2 + 1, size_t(3)}) {
      std::string text = object(n, distinct, "[" + object(n, distinct, "null") + "]");
      std::string out;
      ASSERT_TRUE(write_canonical_json(text, out)) << text;
      ASSERT_EQ(out, via_value(text)) << text;
    }
  }
  std::string falling = "{";
  // Members run from m5000 down to m1; k > 1 picks a comma, so m1 is followed by the closing
  // brace.
  for (int k = 5000; k > 0; --k) falling += "\"m" + std::to_string(k) + "\":" + std::to_string(k) + (k > 1 ? "," : "}");
  std::string out;
  ASSERT_TRUE(write_canonical_json(falling, out));
  EXPECT_EQ(out, via_value(falling));
}

// Decimals around the edges of the short-float road: digit counts near 15, trailing and
// leading zeros, magnitudes near the plain/exponent switch.
TEST(JsonCanonical, AgreesWithTheValueOnDecimals) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string n = rng() % 3 ? "" : "-";
    const int int_len = int(rng() % 19);
    // A whole part of 1 to 18 digits without a leading zero, or a lone 0 followed after the point
    // by up to 9 zeros; then 1 to 18 fraction digits and up to 3 trailing zeros.
    if (int_len == 0) {
      n += '0';
    } else {
      n += char('1' + rng() % 9);
      for (int k = 1; k < int_len; ++k) n += char('0' + rng() % 10);
    }
    n += '.';
    const int zeros = int(rng() % 10), frac_len = 1 + int(rng() % 18), trailing = int(rng() % 4);
    if (int_len == 0) n.append(size_t(zeros), '0');
    for (int k = 0; k < frac_len; ++k) n += char('0' + rng() % 10);
    n.append(size_t(trailing), '0');
    std::string text = "[" + n + "]", out;
    // Declined texts are skipped; only those the writer takes must match the reader.
    if (!write_canonical_json(text, out)) continue;  // past 300 digits or so
    ASSERT_EQ(out, via_value(text)) << text;
  }
  // Fixed cases: signed and unsigned zeros, trailing zeros, small magnitudes, digit counts of 15
  // to 17, and 9007199254740993, which is 2^53+1 and so not exactly a double.
  for (const char* text : {"[0.0]", "[-0.0]", "[0.000]", "[1.0]", "[10.00]", "[0.0000001]", "[0.00000001]",
                           "[123456789012345.0]", "[1234567890123456.0]", "[0.1234567890123456]",
                           "[999999999999999.9]", "[9007199254740993.0]", "[12345678901234567.0]"}) {
    std::string out;
    ASSERT_TRUE(write_canonical_json(text, out)) << text;
    EXPECT_EQ(out, via_value(text)) << text;
  }
}

}  // namespace
}  // namespace qd
