// GenExpr JSON form: text reader, buffered-value reader and writer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/gen_expr_json.h"
#include "test_support.h"

namespace qd {
namespace {

// Reads the whole text through test::read_whole with the text reader gen_expr_from_json.
JsonResult<GenExpr> read_gen_expr(std::string_view text) { return test::read_whole(text, gen_expr_from_json); }

GenExpr field(const char* n) { return gen::Field{n}; }

// Each variant is written as a one-key object named after it. Field and Lit hold a string, Concat
// and Coalesce an array, and ConcatWs a two-element array [separator, list], while Lower and Upper
// wrap one expression. Quote, backslash and newline are escaped.
TEST(GenExprJson, WritesEveryVariantAndReadsItBack) {
  struct Case {
    GenExpr expr;
    std::string text;
  };
  const Case cases[] = {
      {field("name"), R"({"Field":"name"})"},
      {gen::Lit{"a\"b\\c\nd"}, R"({"Lit":"a\"b\\c\nd"})"},
      {gen::Concat{}, R"({"Concat":[]})"},
      {gen::Concat{{gen::Lower{field("name")}, gen::Lit{" "}, gen::Upper{field("email")}}},
       R"({"Concat":[{"Lower":{"Field":"name"}},{"Lit":" "},{"Upper":{"Field":"email"}}]})"},
      {gen::ConcatWs{"-", {field("a"), field("b")}}, R"({"ConcatWs":["-",[{"Field":"a"},{"Field":"b"}]]})"},
      {gen::ConcatWs{"-", {}}, R"({"ConcatWs":["-",[]]})"},
      {gen::Coalesce{{field("m"), field("a")}}, R"({"Coalesce":[{"Field":"m"},{"Field":"a"}]})"},
      {gen::Upper{GenExpr{gen::Lower{field("x")}}}, R"({"Upper":{"Lower":{"Field":"x"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gen_expr_to_json(c.expr), c.text);
    auto back = read_gen_expr(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().full_message();
    EXPECT_EQ(*back, c.expr);
    // The buffered reader takes the same texts.
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value());
    auto from_value = gen_expr_from_content(*value);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(*from_value, c.expr);
  }
}

// The refusals show that spaces around tokens are allowed and that ConcatWs needs exactly two
// elements. A trailing comma fails. A bare variant name as a string fails, because every variant
// carries data. Variant names are case-sensitive, and a map with no key or two keys fails with
// "expected value".
TEST(GenExprJson, TextReaderAcceptsAndRefuses) {
  const test::ReadCase<GenExpr> cases[] = {
      {R"( { "Field" : "name" } )", field("name"), {}},
      {R"({"ConcatWs":["-"]})", std::nullopt, {"invalid length 1, expected tuple variant GenExpr::ConcatWs with 2 elements"}},
      {R"({"ConcatWs":["-",[],1]})", std::nullopt, {"trailing characters"}},
      {R"({"ConcatWs":"-"})", std::nullopt, {"invalid type", "expected tuple variant"}},
      {R"({"ConcatWs":[1,[]]})", std::nullopt, {"invalid type", "expected a string"}},
      {R"({"Concat":[{"Lit":"a"},]})", std::nullopt, {"trailing comma"}},
      {R"({"Concat":{"Lit":"a"}})", std::nullopt, {"invalid type", "expected a sequence"}},
      {R"("Lower")", std::nullopt, {"invalid type: unit variant, expected newtype variant"}},
      {R"("ConcatWs")", std::nullopt, {"invalid type: unit variant, expected tuple variant"}},
      {R"("lower")", std::nullopt,
       {"unknown variant `lower`, expected one of `Field`, `Lit`, `Concat`, `ConcatWs`, `Lower`, `Upper`, `Coalesce`"}},
      {R"({"lower":{"Field":"x"}})", std::nullopt, {"unknown variant `lower`"}},
      {R"({"Lit":"a","Field":"b"})", std::nullopt, {"expected value"}},
      {R"({"Lit":1})", std::nullopt, {"invalid type", "expected a string"}},
      {R"({})", std::nullopt, {"expected value"}},
      {R"({1:"a"})", std::nullopt, {"key must be a string"}},
      {R"({"Lit" "a"})", std::nullopt, {"expected `:`"}},
      {R"({"Lit":"a")", std::nullopt, {"EOF while parsing an object"}},
      {R"([])", std::nullopt, {"expected value"}},
      {"", std::nullopt, {"EOF while parsing a value"}},
  };
  test::expect_reads(cases, read_gen_expr);
}

// chain(n) nests n objects, that is n-1 Upper wrappers around a Field object. chain(3) is
// {"Upper":{"Upper":{"Field":"x"}}}. 127 objects are read and 128 hit the recursion limit.
TEST(GenExprJson, NestingBudget) {
  auto chain = [](size_t objects) {
    std::string s;
    for (size_t i = 0; i + 1 < objects; ++i) s += "{\"Upper\":";
    s += "{\"Field\":\"x\"}";
    // Closes the n-1 wrappers; the inner Field object is already closed.
    s += std::string(objects - 1, '}');
    return s;
  };
  EXPECT_TRUE(read_gen_expr(chain(127)).has_value());
  auto bad = read_gen_expr(chain(128));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("recursion limit exceeded"), std::string::npos);
}

// The buffered reader refuses the same shapes with its own messages. A map with no key or several
// keys fails as "expected map with a single key", and a number or array at the top fails by naming
// its kind. A bad variant nested inside Concat is reported too.
TEST(GenExprJson, BufferedReaderRefusals) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {R"("Lower")", "invalid type: unit variant, expected newtype variant"},
      {R"("ConcatWs")", "invalid type: unit variant, expected tuple variant"},
      {R"("nope")", "unknown variant `nope`, expected one of `Field`, `Lit`"},
      {R"({"Lit":"a","Field":"b"})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({"ConcatWs":"-"})", "expected tuple variant GenExpr::ConcatWs"},
      {R"({"ConcatWs":["-"]})", "invalid length 1, expected tuple variant GenExpr::ConcatWs with 2 elements"},
      {R"({"Field":null})", "invalid type: null, expected a string"},
      {R"({"Concat":[{"Bad":1}]})", "unknown variant `Bad`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_json(c.text);
    // Every text here is valid JSON, so each refusal comes from gen_expr_from_content, not from
    // parse_json.
    ASSERT_TRUE(value.has_value());
    auto got = gen_expr_from_content(*value);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find(c.err), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace qd
