// Literal values: parse_value and the vector literal reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/lexer.h"
#include "function/datetime.h"
#include "sql/literal.h"
#include "util/clock.h"
#include "test_support.h"

namespace qd {
namespace {

using test::make_parser;

// The value as canonical JSON text, or "ERR " and the message.
std::string value_text(std::string_view text, std::vector<JsonValue> params = {}) {
  // make_parser lexes the text and binds params, so $n can resolve inside parse_value.
  Parser p = make_parser(text, std::move(params));
  auto r = parse_value(p);
  if (!r) return "ERR " + r.error().message();
  // to_json writes whole integers without a dot and floats with one, so "30" gives 30 and "1e0"
  // gives 1.0.
  return r->to_json();
}

// One row: the text, the values bound to $1, $2 and so on, and the expected JSON or the "ERR "
// message.
struct ValueCase {
  std::string text;
  std::vector<JsonValue> params;
  std::string want;
};

class ValueTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTable, Parsed) {
  EXPECT_EQ(value_text(GetParam().text, GetParam().params), GetParam().want) << GetParam().text;
}

// A bare identifier, keyword or punctuation mark is not a value. The error quotes the token's
// display form, and at Eof it says that input ended.
INSTANTIATE_TEST_SUITE_P(
    Plain, ValueTable,
    ::testing::Values(
        ValueCase{"NULL", {}, "null"}, ValueCase{"true", {}, "true"}, ValueCase{"FALSE", {}, "false"},
        ValueCase{"'text'", {}, "\"text\""},
        // A number written with a dot or exponent is a float; a whole number stays an integer.
        ValueCase{"30", {}, "30"}, ValueCase{"-2.5", {}, "-2.5"},
        ValueCase{"abc", {}, "ERR expected value, got `Ident(\"abc\")`"},
        ValueCase{"SELECT", {}, "ERR expected value, got `Kw(Select)`"},
        ValueCase{",", {}, "ERR expected value, got `Comma`"},
        ValueCase{"", {}, "ERR unexpected end of input, expected value"}));

// A parameter's JSON value comes back as it is, objects and arrays included. An index beyond the
// bound list is refused and the message gives the count.
INSTANTIATE_TEST_SUITE_P(
    Params, ValueTable,
    ::testing::Values(
        ValueCase{"$1", {JsonValue(7)}, "7"},
        ValueCase{"$2", {JsonValue(1), JsonValue::object({{"a", JsonValue(1)}})}, "{\"a\":1}"},
        ValueCase{"$1", {JsonValue(JsonArray{JsonValue("x"), JsonValue(nullptr)})}, "[\"x\",null]"},
        ValueCase{"$2", {JsonValue(1)}, "ERR parameter $2 out of range (only 1 parameter(s) provided)"}));

// Commas are optional and repeated ones are skipped, and a dash standing apart still negates the
// next number. 9007199254740993 is 2^53 + 1, which no double holds, yet it comes back exact.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ValueTable,
    ::testing::Values(
        ValueCase{"[1, 0.5]", {}, "[1,0.5]"}, ValueCase{"[]", {}, "[]"},
        // The numbers as written; a vector column narrows them when it stores them.
        ValueCase{"[0.1]", {}, "[0.1]"},
        ValueCase{"[,1,,2,3,]", {}, "[1,2,3]"}, ValueCase{"[1 2 3]", {}, "[1,2,3]"},
        ValueCase{"[- 1, -2]", {}, "[-1,-2]"},
        // Whole numbers written as such keep their exact value, as a JSON text's do.
        ValueCase{"[9007199254740993, -9007199254740993, 1e0]", {}, "[9007199254740993,-9007199254740993,1.0]"},
        // (Digits alone beyond 64 bits are refused by the lexer before any reader sees them.)
        // A list is no vector: a number no 32-bit float holds is kept as written.
        ValueCase{"[1" + std::string(50, '0') + ".0, 1e-50]", {}, "[1e+50,1e-50]"},
        ValueCase{"[-x]", {}, "ERR expected number after -, got `Ident(\"x\")`"},
        ValueCase{"[-]", {}, "ERR expected number after -, got `RBracket`"},
        ValueCase{"[1, $1]", {JsonValue(2)}, "ERR expected number or ], got `Param(1)`"},
        ValueCase{"[1, 2", {}, "ERR expected number or ], got `Eof`"}));

// The function name matches in any case. It takes a string literal or a string parameter and
// returns the parsed geometry, with keys in canonical order (coordinates before type). An object
// without the needed members, or an array, is refused.
INSTANTIATE_TEST_SUITE_P(
    Functions, ValueTable,
    ::testing::Values(
        ValueCase{"ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[10,20]}')", {},
                  "{\"coordinates\":[10,20],\"type\":\"Point\"}"},
        ValueCase{"st_geomfromgeojson($1)",
                  {JsonValue("{\"type\":\"GeometryCollection\",\"geometries\":[]}")},
                  "{\"geometries\":[],\"type\":\"GeometryCollection\"}"},
        ValueCase{"ST_GeomFromGeoJSON('{\"type\":\"Point\"}')", {},
                  "ERR invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have "
                  "\"type\" and \"coordinates\" or \"geometries\")"},
        ValueCase{"ST_GeomFromGeoJSON('[1]')", {},
                  "ERR invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have "
                  "\"type\" and \"coordinates\" or \"geometries\")"},
        ValueCase{"ST_GeomFromGeoJSON('{\"type\": ')", {},
                  "ERR invalid value: ST_GeomFromGeoJSON: invalid JSON: EOF while parsing a value at "
                  "line 1 column 9"},
        ValueCase{"ST_GeomFromGeoJSON($1)", {JsonValue(3)}, "ERR parameter $1: expected string"},
        ValueCase{"ST_GeomFromGeoJSON 'x'", {}, "ERR expected (, got `Str(\"x\")`"},
        ValueCase{"NOW", {}, "ERR unexpected end of input, expected ("},
        ValueCase{"now x", {}, "ERR expected (, got `Ident(\"x\")`"},
        ValueCase{"NOW(", {}, "ERR unexpected end of input, expected )"}));

TEST(Literal, NowIsTheTimeTextOfTheWallClock) {
  for (std::string_view text : {"now()", "NOW()"}) {
    // Reading the clock before and after the parse brackets the call, so the parsed instant must
    // fall between the two readings.
    int64_t before = now_unix_ms();
    Parser p = make_parser(text);
    auto v = parse_value(p);
    int64_t after = now_unix_ms();
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_string()) << v->to_json();
    std::optional<UtcInstant> t = parse_rfc3339(v->as_string());
    ASSERT_TRUE(t.has_value()) << v->as_string();
    EXPECT_TRUE(v->as_string().ends_with("+00:00"));
    // A nanos value that is a multiple of 1,000,000 means nothing finer than the millisecond.
    EXPECT_EQ(t->nanos % 1000000, 0u);  // to the millisecond
    // For example, secs 2 and nanos 250,000,000 give 2250 ms.
    int64_t ms = t->secs * 1000 + t->nanos / 1000000;
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_TRUE(p.at_eof());
  }
}

TEST(Literal, ConsumesTheLiteralAndNothingAfter) {
  // One bound parameter lets "$1 y" resolve. Each row checks that the parser is left on y.
  for (std::string_view text : {"'x' y", "[1] y", "NOW() y", "NULL y", "$1 y"}) {
    Parser p = make_parser(text, {JsonValue(1)});
    ASSERT_TRUE(parse_value(p).has_value()) << text;
    EXPECT_EQ(p.peek(), Token::ident("y")) << text;
  }
}

TEST(Literal, VectorReaderNeedsItsBracket) {
  Parser p = make_parser("1, 2]");
  auto r = parse_vector_literal(p);
  ASSERT_FALSE(r.has_value());
  // Without a leading "[" the reader fails and names the first token it saw.
  EXPECT_EQ(r.error().message(), "expected [, got `Num(1.0)`");
  Parser q = make_parser("[0.1, -0.25]");
  auto v = parse_vector_literal(q);
  ASSERT_TRUE(v.has_value());
  // Components come back as 32-bit floats, so 0.1 is compared with 0.1f, not with the double 0.1.
  EXPECT_EQ(*v, (std::vector<float>{0.1f, -0.25f}));
}

// A vector's component must fit a 32-bit float: narrowed, it would be compared as 0 or infinite.
TEST(Literal, VectorReaderRefusesAComponentNoFloatHolds) {
  // 1e39 is above the largest 32-bit float and -1e-50 underflows it. The message shows each number
  // in plain digits, not as written.
  for (auto [text, shown] : {std::pair{"[1, 1e39]", "1" + std::string(39, '0')},
                             std::pair{"[-1e-50, 1]", "-0." + std::string(49, '0') + "1"}}) {
    Parser p = make_parser(text);
    auto r = parse_vector_literal(p);
    ASSERT_FALSE(r.has_value()) << text;
    // Only the underflow row has "e-" in its text, so only it expects the "stored as 0" suffix.
    EXPECT_EQ(r.error().message(),
              "invalid value: vector component " + shown + " does not fit a 32-bit float" +
                  (std::string(text).find("e-") != std::string::npos ? " (it would be stored as 0)" : ""));
  }
}

}  // namespace
}  // namespace qd
