// Score expressions: text -> ScoreExpr in its JSON form, and the failure messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/score_expr_json.h"
#include "sql/lexer.h"
#include "sql/score_parser.h"

namespace qd {
namespace {

// Same lex, parse and render pipeline as the projection test, but through parse_score_sum,
// printing the ScoreExpr as JSON. Leftover tokens are appended, so "x AS s" shows that the sum
// stops before AS.
std::string score(std::string_view text, std::vector<JsonValue> params = {}) {
  auto toks = tokenize_sql(text);
  if (!toks) return "LEX " + toks.error().message();
  // Parameters are handed to the parser, which resolves $n while parsing. "$2" with one value
  // fails with an out-of-range message, and a text where a number is needed fails with "expected
  // number".
  Parser p(std::move(*toks), std::move(params));
  auto r = parse_score_sum(p);
  if (!r) return "ERR " + r.error().message();
  std::string out = score_expr_to_json(*r);
  if (!p.at_eof()) out += " | next " + p.peek().display();
  return out;
}

struct Case {
  std::string text;
  std::string want;
  // Empty unless a case uses $n. For example, {JsonValue(3)} makes "$1 * x" render its left side
  // as {"Lit":3}.
  std::vector<JsonValue> params = {};
};

// Value-parameterized fixture shared by the SqlForms and SqlFailures instantiations.
class SqlExprScore : public ::testing::TestWithParam<Case> {};
TEST_P(SqlExprScore, Parses) {
  EXPECT_EQ(score(GetParam().text, GetParam().params), GetParam().want) << GetParam().text;
}

// The token list that several failure messages name. It is built once, so each case adds only its
// "got ..." tail.
const std::string kLong =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, "
    "VECTOR_L1, ST_DISTANCE, or parentheses)";

// Builds a JSON array of numbers to bind as a vector parameter. VECTOR_COSINE's $1 accepts this,
// while a string in its place fails with "expected array of numbers".
JsonValue vec(std::vector<double> v) {
  JsonArray a;
  for (double d : v) a.emplace_back(d);
  return JsonValue(std::move(a));
}

// "x -2" parses as a subtraction, but "2 -1" stops after {"Lit":2} and leaves the number token -1.
// A leading minus therefore becomes Neg, while after a number it is lexed as part of the next
// number. POINT takes longitude first: POINT(13.4 52.5) gives lon 13.4 and lat 52.5.
INSTANTIATE_TEST_SUITE_P(
    SqlForms, SqlExprScore,
    ::testing::Values(
        Case{"2 * bm25(body, 'graph') + 1",
             R"({"Add":[{"Mul":[{"Lit":2},{"Bm25":{"field":"body","query":"graph"}}]},{"Lit":1}]})"},
        Case{"1 - 2 - 3", R"({"Sub":[{"Sub":[{"Lit":1},{"Lit":2}]},{"Lit":3}]})"},
        Case{"a / b * c", R"({"Mul":[{"Div":[{"Field":"a"},{"Field":"b"}]},{"Field":"c"}]})"},
        Case{"a + b * c", R"({"Add":[{"Field":"a"},{"Mul":[{"Field":"b"},{"Field":"c"}]}]})"},
        Case{"(a + b) * c", R"({"Mul":[{"Add":[{"Field":"a"},{"Field":"b"}]},{"Field":"c"}]})"},
        Case{"- BM25(body, 'x') * 2", R"({"Mul":[{"Neg":{"Bm25":{"field":"body","query":"x"}}},{"Lit":2}]})"},
        Case{"- - x", R"({"Neg":{"Neg":{"Field":"x"}}})"},
        Case{"x -2", R"({"Sub":[{"Field":"x"},{"Lit":2}]})"},
        Case{"2 -1", R"({"Lit":2} | next Num(-1.0))"},
        Case{"x - 2", R"({"Sub":[{"Field":"x"},{"Lit":2}]})"},
        Case{"BM25_NORM(d.body, 'q')", R"({"Bm25Norm":{"field":"body","query":"q","k":1.0}})"},
        Case{"BM25_NORM(body, 'q', 0.5)", R"({"Bm25Norm":{"field":"body","query":"q","k":0.5}})"},
        Case{"SEARCH_SCORE('q')", R"({"SearchScore":{"query":"q"}})"},
        Case{"vector_cosine(emb, [0.1, 0.2])", R"({"VectorCosine":{"field":"emb","query":[0.1,0.2]}})"},
        Case{"VECTOR_COSINE(p.emb, $1)", R"({"VectorCosine":{"field":"emb","query":[0.1,0.2]}})", {vec({0.1, 0.2})}},
        Case{"VECTOR_L2(e, [1])", R"({"VectorL2":{"field":"e","query":[1.0]}})"},
        Case{"VECTOR_DOT(e, [1])", R"({"VectorDot":{"field":"e","query":[1.0]}})"},
        Case{"VECTOR_L1(e, [1])", R"({"VectorL1":{"field":"e","query":[1.0]}})"},
        Case{"ST_DISTANCE(loc, POINT(13.4 52.5))", R"({"StDistance":{"field":"loc","lat":52.5,"lon":13.4}})"},
        Case{"price", R"({"Field":"price"})"},
        Case{"meta->'a'->>'b'", R"({"Field":"__JP_TEXT__meta__a__b"})"},
        Case{"$1 * x", R"({"Mul":[{"Lit":3},{"Field":"x"}]})", {JsonValue(3)}},
        Case{"x AS s", R"({"Field":"x"} | next Kw(As))"},
        // A quoted name is the member it names, as a keyword-spelled one must be written.
        Case{"\"x\"", R"({"Field":"x"})"},
        Case{"'x'", "ERR invalid value: a score expression's 'x': a constant is one value for every row, not a member "
                    "or a column; name the member (in double quotes when spelled like a keyword), or write a "
                    "column's position as a number"}));

// Failures of the score grammar. A keyword-spelled name such as count gets a hint to double-quote
// it, and missing punctuation reports the token found in its place.
INSTANTIATE_TEST_SUITE_P(
    SqlFailures, SqlExprScore,
    ::testing::Values(
        Case{"", "ERR expected " + kLong + ", got `Eof`"},
        Case{"count", "ERR expected " + kLong +
                          ", got `Kw(Count)`; a name spelled like a keyword is written in double quotes: \"count\""},
        Case{"x +", "ERR expected " + kLong + ", got `Eof`"},
        Case{"bm25", "ERR unexpected end of input, expected ("},
        Case{"bm25 + 1", "ERR expected (, got `Plus`"},
        Case{"BM25(body, title)", "ERR expected string literal, got `Ident(\"title\")`"},
        Case{"BM25(body 'q')", "ERR expected ,, got `Str(\"q\")`"},
        Case{"VECTOR_COSINE(p.emb, $1)", "ERR parameter $1: expected array of numbers", {JsonValue("x")}},
        Case{"ST_DISTANCE(loc, PT(1 2))", "ERR expected POINT, got `PT`"},
        Case{"(a + b", "ERR unexpected end of input, expected )"},
        Case{"$1", "ERR parameter $1: expected number", {JsonValue("x")}},
        Case{"$2", "ERR parameter $2 out of range (only 1 parameter(s) provided)", {JsonValue(1)}}));

// Unary minus and parentheses take a nesting level each.
TEST(SqlExprScoreLimits, Nesting) {
  // Builds n copies of s, to make inputs nested to an exact depth.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The one message that every over-deep input below must produce.
  const std::string deep = "ERR invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  // 256 nested minus signs still parse. Only the prefix of the outer Neg node is compared, because
  // the full JSON is long.
  EXPECT_EQ(score(repeat("- ", 256) + "x").substr(0, 3), "{\"N");
  // One level more than 256 gives the depth error.
  EXPECT_EQ(score(repeat("- ", 257) + "x"), deep);
  // Inputs far past the limit still return the same error message.
  EXPECT_EQ(score(repeat("- ", 100000) + "x"), deep);
  // Parentheses alone also count: 257 of them exceed the limit.
  EXPECT_EQ(score(repeat("(", 257) + "x" + repeat(")", 257)), deep);
  // Each "(- " adds two levels, one for the parenthesis and one for the minus. So 150 of them make
  // 300 levels, over 256, although neither kind alone passes 150.
  EXPECT_EQ(score(repeat("(- ", 150) + "x" + repeat(")", 150)), deep);
}

}  // namespace
}  // namespace qd
