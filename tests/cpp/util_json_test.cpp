/*
 * Exercises the JSON layer through its public calls: whole-document parsing with parse_json, the
 * JsonValue tree and its serializer, the float and string writers, and the streaming JsonReader
 * that typed-record readers drive one token at a time. Error tests compare the full message, which
 * has the form "<message> at line L column C". In that form the column counts characters consumed
 * on the current line, so it points just past the offending token. The round-trip tests tie the
 * writer and the reader together: text produced by to_json must parse back to an equal value and
 * print identically.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/json.h"
#include "util/json_reader.h"

namespace qd {
namespace {

// Turns success and failure into one string so a single EXPECT_EQ covers both outcomes. Accepted
// input yields "ok: " plus its re-serialized form, so input that parses by mistake shows up as a
// readable mismatch instead of a call to error() on a success.
std::string parse_error(std::string_view text) {
  auto r = parse_json(text);
  if (r) return "ok: " + r->to_json();
  return r.error().full_message();
}

// One row of the error table: the input text and the exact full_message it must produce.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(JsonReaderErrors, MessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "lone surrogate in hex escape: a \\uD800-\\uDBFF escape is no character unless a \\uDC00-\\uDFFF escape follows it at line 1 column 8"},
      {"\"\\uD800\\n\"", "lone surrogate in hex escape: a \\uD800-\\uDBFF escape is no character unless a \\uDC00-\\uDFFF escape follows it at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"\n\n  }", "expected value at line 3 column 3"},
  };
  // The input is streamed after a failure because several rows differ only by one byte.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "text: " << c.text;
}

// With line and column both 0, full_message leaves off the " at line ... column ..." suffix, and
// to_error classes the error as ErrorKind::Json.
TEST(JsonReaderErrors, ErrorWithoutPositionHasBareMessage) {
  JsonError e{"payload must be a JSON object", 0, 0};
  EXPECT_EQ(e.full_message(), "payload must be a JSON object");
  EXPECT_EQ(e.to_error().kind, ErrorKind::Json);
}

TEST(JsonReaderDepth, LimitCountsOpenContainers) {
  // Builds n openers around the scalar 1, then n closers. Each object opener `{"k":` is 5
  // characters and each array opener `[` is 1.
  auto nested = [](size_t n, bool objects) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (size_t i = 0; i < n; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    // 127 open containers parse; the 128th opener trips the limit. The error sits just past that
    // opener's first character: for arrays 127*1+1 = 128, for objects 127*5+1 = 636.
    EXPECT_TRUE(parse_json(nested(127, objects))) << objects;
    auto r = parse_json(nested(128, objects));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    size_t opener = objects ? 5 : 1;
    EXPECT_EQ(r.error().column, 127 * opener + 1);
  }
  // Closed containers give their level back.
  std::string wide;
  // Each "[[]]," opens two levels and closes both. A thousand of them total far more than 128
  // openers but never exceed depth 3, so the limit must track current depth rather than a running
  // count.
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  EXPECT_TRUE(parse_json("[" + wide + "1]"));
  // The streaming skip uses the same budget.
  std::string deep(128, '[');
  JsonReader r(deep);
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "recursion limit exceeded");
}

// Non-negative integers stay u64 and negative integers stay i64. Any number with a fraction or
// exponent, or one outside the integer range, becomes f64. For example, u64 max + 1 and i64 min −
// 1 fall back to doubles. A too-small exponent (1e-400) underflows to 0.0, while a too-large one
// is an out-of-range error.
TEST(JsonReaderValues, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    JsonValue value;
  };
  const Case cases[] = {
      {"0", JsonValue(uint64_t(0))},
      {"18446744073709551615", JsonValue(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", JsonValue(18446744073709551616.0)},
      {"-1", JsonValue(int64_t(-1))},
      {"-9223372036854775808", JsonValue(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", JsonValue(-9223372036854775809.0)},
      {"1.0", JsonValue(1.0)},
      {"1e2", JsonValue(100.0)},
      {"1E+2", JsonValue(100.0)},
      {"2.5e-3", JsonValue(0.0025)},
      {"1e-400", JsonValue(0.0)},
      {"123456789012345678901234567890", JsonValue(1.2345678901234568e29)},
      {"0.1", JsonValue(0.1)},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().full_message();
    // Equality includes the kind (u64 1 and f64 1.0 compare unequal below), so each case also
    // checks which kind was chosen.
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // An integer minus zero is the integer 0; a float's sign stays.
  auto neg_zero = parse_json("-0");
  ASSERT_TRUE(neg_zero);
  EXPECT_EQ(*neg_zero, JsonValue(uint64_t(0)));
  auto neg_zero_f = parse_json("-0.0");
  ASSERT_TRUE(neg_zero_f);
  // Zero compares equal to negative zero, so the sign is checked through signbit after confirming
  // the kind.
  ASSERT_TRUE(neg_zero_f->kind() == JsonValue::Kind::F64);
  EXPECT_TRUE(std::signbit(neg_zero_f->as_f64()));
}

TEST(JsonReaderValues, StringEscapesAreUndone) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"h\xc3\xa9llo w\xf0\x9f\x98\x80rld and a longer tail\"", "h\xc3\xa9llo w\xf0\x9f\x98\x80rld and a longer tail"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().full_message();
    EXPECT_EQ(r->as_string(), c.value) << c.text;
  }
}

TEST(JsonValueObject, SortedByBytesLastDuplicateWins) {
  // Keys are ordered by raw bytes, so "" comes first and the non-ASCII key comes after "z",
  // because its first byte is above 0x7F. Of the two "b" entries, the later value 3 is kept.
  auto r = parse_json(R"({"b":1,"a":2,"b":3,"ab":4,"\u00e9":5,"z":6,"":7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json(), "{\"\":7,\"a\":2,\"ab\":4,\"b\":3,\"z\":6,\"\xc3\xa9\":5}");
  // The object() builder follows the same order and last-wins rule as the parser.
  JsonValue v = JsonValue::object({{"y", 1}, {"x", 2}, {"y", 3}});
  EXPECT_EQ(v.to_json(), R"({"x":2,"y":3})");
  // set inserts a missing key or replaces an existing one, keeping byte order. nullptr becomes a
  // JSON null.
  v.set("a", "s");
  v.set("x", nullptr);
  EXPECT_EQ(v.to_json(), R"({"a":"s","x":null,"y":3})");
  ASSERT_NE(v.find("y"), nullptr);
  EXPECT_EQ(v.find("y")->as_u64(), 3u);
  EXPECT_EQ(v.find("q"), nullptr);
  // erase reports whether a key was removed, so a second erase of the same key returns false.
  EXPECT_TRUE(v.erase("x"));
  EXPECT_FALSE(v.erase("x"));
  EXPECT_EQ(v.to_json(), R"({"a":"s","y":3})");
  // find on a non-object returns nullptr rather than failing.
  EXPECT_EQ(JsonValue(1).find("a"), nullptr);
}

TEST(JsonValueAccess, NumberAndIntegerViews) {
  // number() widens any numeric kind to double. integer() yields an int64 only for integer kinds
  // whose value fits: u64 max does not fit, and f64 1.0 is refused even though it is whole.
  EXPECT_EQ(JsonValue(uint64_t(5)).number(), 5.0);
  EXPECT_EQ(JsonValue(-5).integer(), -5);
  EXPECT_EQ(JsonValue(std::numeric_limits<uint64_t>::max()).integer(), std::nullopt);
  EXPECT_EQ(JsonValue(1.0).integer(), std::nullopt);
  EXPECT_EQ(JsonValue("1").number(), std::nullopt);
  EXPECT_NE(JsonValue(uint64_t(1)), JsonValue(1.0));
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f \xc3\xa9 \xf0\x9f\x98\x80", "\"\x7f \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a long run of plain text before one \"quote\" at the end", R"("a long run of plain text before one \"quote\" at the end")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    auto back = parse_json(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->as_string(), c.in);
  }
}

TEST(JsonWriter, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Finite values always carry a decimal point or an exponent, so they read back as f64. Plain
  // decimal is used from 1e-7 up to below 1e16: 1e15 and 9999999999999998.0 print plainly, while
  // 1e16 and 9.99e-8 switch to exponent form. Positive exponents get "+". NaN and both infinities
  // become null.
  const Case cases[] = {
      {30.0, "30.0"},          {0.0, "0.0"},
      {-0.0, "-0.0"},          {0.1, "0.1"},
      {-2.5, "-2.5"},          {123.456, "123.456"},
      {1e300, "1e+300"},       {2.5e-300, "2.5e-300"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},         {1.5e16, "1.5e+16"},
      {1e-7, "0.0000001"},     {1.25e-7, "0.000000125"},
      {9.99e-8, "9.99e-8"},    {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {nan, "null"},           {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.value;
  // JsonValue serialization of an f64 uses the same form, keeping ".0" on whole values.
  EXPECT_EQ(JsonValue(1.0).to_json(), "1.0");
}

TEST(JsonWriter, F32AndCustomThresholds) {
  struct Case {
    float value;
    FloatFormat fmt;
    const char* text;
  };
  // Lower bound 1e-6, upper bound 1e13. In the cases below, positive exponents under this format
  // print without "+" (1e13), while the default shows 3.4028235e+38.
  const FloatFormat narrow{1e-6, 1e13, false};
  // Float digits are those of the float itself, so 0.1f prints "0.1" rather than its double
  // expansion. The bounds work as lower-inclusive and upper-exclusive: 1e-6 and 1e12 stay plain,
  // while 1e-7 and 1e13 switch to exponents. 12345678901234.0f rounds to 1.2345679e13 at float
  // precision.
  const Case cases[] = {
      {0.1f, {}, "0.1"},
      {1e-7f, {}, "0.0000001"},
      {16777216.0f, {}, "16777216.0"},
      {3.4028235e38f, {}, "3.4028235e+38"},
      {0.33333334f, {}, "0.33333334"},
      {1e-6f, narrow, "0.000001"},
      {1e-7f, narrow, "1e-7"},
      {1.5e-7f, narrow, "1.5e-7"},
      {1e12f, narrow, "1000000000000.0"},
      {1e13f, narrow, "1e13"},
      {12345678901234.0f, narrow, "1.2345679e13"},
      {-0.0f, narrow, "-0.0"},
      {std::numeric_limits<float>::infinity(), narrow, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_f32(out, c.value, c.fmt);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(JsonRoundTrip, WriteThenParseIsIdentity) {
  // 120 wraps give 121 nested arrays, which is under the depth limit of 128 from the depth test.
  // Each level also holds an object, so mixed nesting is checked too.
  JsonValue deep = JsonValue(JsonArray{});
  for (int i = 0; i < 120; ++i) deep = JsonValue(JsonArray{deep, JsonValue::object({{"k", i}})});
  // Values sit on formatting edges. The nextafter neighbours of 1e-7 and 1e16 land on the other
  // side of the plain/exponent switch from their originals. 2^64 as a double must come back as f64
  // rather than an integer.
  const JsonValue values[] = {
      JsonValue(),
      JsonValue(true),
      JsonValue(std::numeric_limits<uint64_t>::max()),
      JsonValue(std::numeric_limits<int64_t>::min()),
      JsonValue(-1),
      JsonValue(1e-7),
      JsonValue(std::nextafter(1e-7, 0.0)),
      JsonValue(1e16),
      JsonValue(std::nextafter(1e16, 0.0)),
      JsonValue(0.1 + 0.2),
      JsonValue(-0.0),
      JsonValue(5e-324),
      JsonValue(1.7976931348623157e308),
      JsonValue(18446744073709551616.0),
      JsonValue(std::string("all \" \\ \x01 \x7f \xe2\x82\xac \xf0\x9f\x98\x80")),
      JsonValue::object({{"b", JsonArray{1, -2, 3.5, "x"}}, {"a", JsonValue::empty_object()}, {"", JsonArray{}}}),
      deep,
  };
  for (const auto& v : values) {
    std::string text = v.to_json();
    auto back = parse_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().full_message();
    EXPECT_EQ(*back, v) << text;
    // Printing the parsed value again must give the same text, so serialization is stable after
    // one round trip.
    EXPECT_EQ(back->to_json(), text);
    if (v.kind() == JsonValue::Kind::F64) {
      // Checked directly because equality does not separate -0.0 from 0.0.
      EXPECT_EQ(std::signbit(back->as_f64()), std::signbit(v.as_f64()));
    }
  }
}

// ---- the streaming reader, as typed-record readers use it ----

std::string err(const JsonError& e) { return e.full_message(); }

TEST(JsonReaderStream, TupleArrayWithExactLength) {
  // next_element yields true when another element follows and false at the closing bracket.
  // Between calls the caller reads exactly one value. depth() is back to 0 once the array closes,
  // and finish accepts only trailing whitespace.
  JsonReader r(R"( ["age", 30.5, 7] )");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_string(), "age");
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f64(), 30.5);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_u64(), 7u);
  ASSERT_TRUE(r.end_array());
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_TRUE(r.finish());

  JsonReader extra(R"(["a",1,2])");
  ASSERT_TRUE(extra.begin_array());
  ASSERT_TRUE(*extra.next_element());
  ASSERT_TRUE(extra.read_string());
  ASSERT_TRUE(*extra.next_element());
  ASSERT_TRUE(extra.read_u64());
  // end_array with an element still unread fails with "trailing characters", placed at column 8 on
  // the unread 2.
  EXPECT_EQ(err(extra.end_array().error()), "trailing characters at line 1 column 8");

  JsonReader comma("[1,]");
  ASSERT_TRUE(comma.begin_array());
  ASSERT_TRUE(*comma.next_element());
  ASSERT_TRUE(comma.read_u64());
  EXPECT_EQ(err(comma.end_array().error()), "trailing comma at line 1 column 4");

  JsonReader short_(R"(["a"])");
  ASSERT_TRUE(short_.begin_array());
  ASSERT_TRUE(*short_.next_element());
  ASSERT_TRUE(short_.read_string());
  ASSERT_FALSE(*short_.next_element());
  // When next_element returns false, the closing bracket is already consumed (column 5, past "]").
  // invalid_length just builds an error at that position from the caller's count and expectation
  // text.
  EXPECT_EQ(err(short_.invalid_length(1, "a tuple of size 2")), "invalid length 1, expected a tuple of size 2 at line 1 column 5");
}

TEST(JsonReaderStream, ObjectKeysAndFieldErrors) {
  // The second key shows escapes undone and spaces allowed around ":". "skip" holds nested
  // containers, which skip_value must pass over whole.
  JsonReader r("{\"k\":1, \"with\\u0020space\" : \"v\", \"skip\":[{\"x\":[1,{}]},\"s\"]}");
  ASSERT_TRUE(r.begin_object());
  auto k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "k");
  EXPECT_EQ(*r.read_u64(), 1u);
  k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "with space");
  EXPECT_EQ(*r.read_string(), "v");
  k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "skip");
  ASSERT_TRUE(r.skip_value());
  k = r.next_key();
  ASSERT_TRUE(k);
  // The outer expected reports errors. The inner optional is empty once the object's closing brace
  // is consumed: column 59 is the full input length, where missing_field places its error.
  EXPECT_FALSE(*k);
  EXPECT_EQ(err(r.missing_field("metric")), "missing field `metric` at line 1 column 59");
  EXPECT_TRUE(r.finish());

  JsonReader dup(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup.begin_object());
  ASSERT_TRUE(dup.next_key());
  ASSERT_TRUE(dup.skip_value());
  ASSERT_TRUE(dup.next_key());
  // The reader does not reject repeated keys itself; the caller raises duplicate_field. Column 11
  // shows next_key has consumed the ":" after the second key.
  EXPECT_EQ(err(dup.duplicate_field("a")), "duplicate field `a` at line 1 column 11");

  JsonReader var(R"({"Nope":1})");
  ASSERT_TRUE(var.begin_object());
  auto name = var.next_key();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(err(var.unknown_variant(**name, {"Cosine", "L2"})),
            "unknown variant `Nope`, expected one of `Cosine`, `L2` at line 1 column 8");
  // message holds the text without position; full_message adds it. One candidate reads "expected
  // `X`", several read "expected one of ...", and none reads "there are no fields".
  EXPECT_EQ(var.unknown_variant("x", {"One"}).message, "unknown variant `x`, expected `One`");
  EXPECT_EQ(var.unknown_field("x", {}).message, "unknown field `x`, there are no fields");

  JsonReader one(R"({"a":1,"b":2})");
  ASSERT_TRUE(one.begin_object());
  ASSERT_TRUE(one.next_key());
  ASSERT_TRUE(one.skip_value());
  // end_object called while a field remains fails at column 7, where the "," sits.
  EXPECT_EQ(err(one.end_object().error()), "trailing comma at line 1 column 7");
}

TEST(JsonReaderStream, TypedScalarErrors) {
  struct Case {
    const char* text;
    int which;  // 0 u64, 1 u32, 2 i64, 3 f64, 4 bool, 5 string, 6 array
    const char* message;
  };
  // "invalid value" means the right kind but out of range for the target. "invalid type" means the
  // wrong kind. Scalars are reported just past the token. For containers the column stops after
  // the opener (" [1]" gives 2). String payloads are echoed with escapes restored, and an
  // oversized integer is echoed in f64 form.
  const Case cases[] = {
      {"-1", 0, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"5000000000", 1, "invalid value: integer `5000000000`, expected u32 at line 1 column 10"},
      {"1.5", 0, "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"5.0", 1, "invalid type: floating point `5.0`, expected u32 at line 1 column 3"},
      {"18446744073709551616", 0, "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"9223372036854775808", 2, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {R"("x\ty")", 0, R"(invalid type: string "x\ty", expected u64 at line 1 column 6)"},
      {" [1]", 0, "invalid type: sequence, expected u64 at line 1 column 2"},
      {"{}", 3, "invalid type: map, expected f64 at line 1 column 1"},
      {"null", 3, "invalid type: null, expected f64 at line 1 column 4"},
      {"true", 5, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"7", 4, "invalid type: integer `7`, expected a boolean at line 1 column 1"},
      {"\"s\"", 6, "invalid type: string \"s\", expected a sequence at line 1 column 3"},
      {"nul", 3, "EOF while parsing a value at line 1 column 3"},
      {"@", 0, "expected value at line 1 column 1"},
      {"", 0, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    // Default-constructed and then overwritten by whichever typed read the case selects.
    JsonError e;
    switch (c.which) {
      case 0: e = r.read_u64().error(); break;
      case 1: e = r.read_u32().error(); break;
      case 2: e = r.read_i64().error(); break;
      case 3: e = r.read_f64().error(); break;
      case 4: e = r.read_bool().error(); break;
      case 5: e = r.read_string().error(); break;
      case 6: e = r.begin_array().error(); break;
    }
    EXPECT_EQ(err(e), c.message) << c.text;
  }
}

TEST(JsonReaderStream, PeekAndNumberDetail) {
  JsonReader r(R"([null, true, 1, -2, 3.0, 4e0, "s", [], {}])");
  ASSERT_TRUE(r.begin_array());
  // peek classifies the next token without consuming it, so the matching read or skip_value that
  // follows still sees it.
  const JsonToken want[] = {JsonToken::Null,   JsonToken::Bool,   JsonToken::Number, JsonToken::Number, JsonToken::Number,
                            JsonToken::Number, JsonToken::String, JsonToken::Array,  JsonToken::Object};
  std::vector<bool> fractions;
  for (JsonToken t : want) {
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.peek(), t);
    if (t == JsonToken::Number) {
      auto n = r.read_number();
      ASSERT_TRUE(n);
      // True for 3.0 and 4e0 even though both are whole, so the flag follows spelling, not value.
      fractions.push_back(n->has_fraction_or_exponent);
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  EXPECT_FALSE(*r.next_element());
  // After the closing bracket is consumed the reader peeks End. For bad input, peek skips
  // whitespace and reports column 3.
  EXPECT_EQ(*r.peek(), JsonToken::End);
  EXPECT_EQ(fractions, (std::vector<bool>{false, false, true, true}));
  JsonReader bad("  ?");
  EXPECT_EQ(err(bad.peek().error()), "expected value at line 1 column 3");
}

TEST(JsonReaderStream, StringViewBorrowsInputWithoutEscapes) {
  std::string text = R"(["plain","esc\naped"])";
  JsonReader r(text);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  auto plain = r.read_string_view();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain");
  // An unescaped string comes back as a view into the input buffer itself, so text must outlive
  // the view. An escaped one still decodes correctly but cannot point into the input.
  EXPECT_TRUE(plain->data() >= text.data() && plain->data() < text.data() + text.size());
  ASSERT_TRUE(*r.next_element());
  auto esc = r.read_string_view();
  ASSERT_TRUE(esc);
  EXPECT_EQ(*esc, "esc\naped");
  // Skipping next_element leaves the reader before "]", so read_value fails at column 21, just
  // past it.
  auto v = r.read_value();  // positioned before ']': not a value
  EXPECT_EQ(err(v.error()), "expected value at line 1 column 21");
}

TEST(JsonReaderStream, ReadValueInsideRecordAndTrailing) {
  JsonReader r(R"({"v":{"b":[1,2],"a":null}} x)");
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key());
  // read_value builds a full JsonValue from mid-stream, so its keys print sorted. The reader then
  // continues with end_object.
  auto v = r.read_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_json(), R"({"a":null,"b":[1,2]})");
  ASSERT_TRUE(r.end_object());
  // finish rejects the stray x at column 28.
  EXPECT_EQ(err(r.finish().error()), "trailing characters at line 1 column 28");
}

}  // namespace
}  // namespace qd
