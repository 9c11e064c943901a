// ScoreExpr JSON form: written texts, read-back equality, accepted shapes and refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/score_expr.h"
#include "query/score_expr_json.h"
#include "test_support.h"
#include "util/json_reader.h"

namespace qd {
namespace {

// Every test in this file reads through this one entry, so each refusal text checked below is what
// score_expr_from_json reports when driven by test::read_whole.
JsonResult<ScoreExpr> read_score_expr(std::string_view text) { return test::read_whole(text, score_expr_from_json); }

// Writing and reading are both pinned per case: the writer must give the exact text, and reading
// that text must give back an equal expression.
TEST(ScoreExprJson, WritesEveryVariantAndReadsItBack) {
  // One expression and the text it must be written as, byte for byte.
  struct Case {
    ScoreExpr expr;
    std::string text;
  };
  // Literals keep their kind. 2.0 is written with its fraction, while -9007199254740993 stays
  // integer digits; that number is one past 2^53 (9007199254740992), so a double could not hold
  // it. Binary operators are written as two-element arrays and Neg as a single nested object. An
  // empty vector query is written as [].
  const Case cases[] = {
      {score::Lit{2.0}, R"({"Lit":2.0})"},
      {score::Lit{-0.5}, R"({"Lit":-0.5})"},
      {score::Lit{-9007199254740993ll}, R"({"Lit":-9007199254740993})"},
      {score::Field{"price"}, R"({"Field":"price"})"},
      {score::Bm25{"body", "graph db"}, R"({"Bm25":{"field":"body","query":"graph db"}})"},
      {score::Bm25Norm{"body", "q", 1.5}, R"({"Bm25Norm":{"field":"body","query":"q","k":1.5}})"},
      {score::SearchScore{"berlin"}, R"({"SearchScore":{"query":"berlin"}})"},
      {score::VectorCosine{"emb", {0.1f, 0.2f}}, R"({"VectorCosine":{"field":"emb","query":[0.1,0.2]}})"},
      {score::VectorL2{"emb", {}}, R"({"VectorL2":{"field":"emb","query":[]}})"},
      {score::VectorDot{"emb", {1.0f}}, R"({"VectorDot":{"field":"emb","query":[1.0]}})"},
      {score::VectorL1{"emb", {-3.25f}}, R"({"VectorL1":{"field":"emb","query":[-3.25]}})"},
      {score::StDistance{"geom", 52.52, 13.4}, R"({"StDistance":{"field":"geom","lat":52.52,"lon":13.4}})"},
      {score_sub(score::Lit{1.0}, score::Field{"a"}), R"({"Sub":[{"Lit":1.0},{"Field":"a"}]})"},
      {score_div(score::Lit{1.0}, score::Lit{3.0}), R"({"Div":[{"Lit":1.0},{"Lit":3.0}]})"},
      {score_neg(score::Field{"price"}), R"({"Neg":{"Field":"price"}})"},
      {score_add(score::Bm25{"body", "graph db"},
                 score_mul(score::Lit{2.0}, score::VectorCosine{"emb", {0.1f, 0.2f}})),
       R"({"Add":[{"Bm25":{"field":"body","query":"graph db"}},{"Mul":[{"Lit":2.0},{"VectorCosine":{"field":"emb","query":[0.1,0.2]}}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Writing comes first, so a wrong text is reported even when the read-back would still match.
    EXPECT_EQ(score_expr_to_json(c.expr), c.text);
    auto back = read_score_expr(c.text);
    // An ASSERT here leaves the whole test, so the cases after a refused read are not checked;
    // full_message shows the reader's error.
    ASSERT_TRUE(back.has_value()) << back.error().full_message();
    // This relies on ScoreExpr equality, which also tells an integer Lit from a double Lit.
    EXPECT_EQ(*back, c.expr);
  }
}

// Each case holds the input text, the expression expected or nullopt, and words the refusal
// message must contain. Struct variants read from an array in declaration order or from an object
// in any key order, and unknown keys are skipped even when nested. An array that is too short
// gives "invalid length"; one that is too long gives "trailing characters". A variant named as a
// bare string is refused unless it carries no data. An object with two keys, or none, is "expected
// value". Variant names are matched case by case, so "lit" is unknown.
TEST(ScoreExprJson, ReaderAcceptsAndRefuses) {
  const test::ReadCase<ScoreExpr> cases[] = {
      {R"({"Lit":3})", ScoreExpr{score::Lit{3}}, {}},  // digits alone stay the integer
      {R"({"Lit":9007199254740993})", ScoreExpr{score::Lit{9007199254740993ull}}, {}},
      {" { \"Lit\" : 1.5 } ", ScoreExpr{score::Lit{1.5}}, {}},
      {R"({"Bm25":["body","graph"]})", ScoreExpr{score::Bm25{"body", "graph"}}, {}},
      {R"({"Bm25":{"query":"q","field":"f","weight":[1,{"x":2}]}})", ScoreExpr{score::Bm25{"f", "q"}}, {}},
      {R"({"VectorL2":{"field":"v","query":[1,2,3]}})", ScoreExpr{score::VectorL2{"v", {1.0f, 2.0f, 3.0f}}}, {}},
      {R"({"VectorDot":{"field":"v","query":[]}})", ScoreExpr{score::VectorDot{"v", {}}}, {}},
      {R"({"SearchScore":["q"]})", ScoreExpr{score::SearchScore{"q"}}, {}},
      {R"({"Lit":null})", std::nullopt, {"invalid type: null, expected f64"}},
      {R"({"Lit":"1"})", std::nullopt, {"invalid type", "expected f64"}},
      {R"({"Field":1})", std::nullopt, {"invalid type", "expected a string"}},
      {R"({"Bm25Norm":{"field":"f","query":"q","k":null}})", std::nullopt, {"invalid type", "f64"}},
      {R"({"StDistance":{"field":"f","lat":null,"lon":1}})", std::nullopt, {"invalid type", "f64"}},
      {R"({"VectorL1":{"field":"f","query":[null]}})", std::nullopt, {"invalid type", "f32"}},
      {R"({"Bm25":{"field":"f"}})", std::nullopt, {"missing field `query`"}},
      {R"({"Bm25":{}})", std::nullopt, {"missing field `field`"}},
      {R"({"Bm25Norm":{"field":"f","query":"q"}})", std::nullopt, {"missing field `k`"}},
      {R"({"Bm25":{"field":"a","field":"b","query":"q"}})", std::nullopt, {"duplicate field `field`"}},
      {R"({"Bm25":["f"]})", std::nullopt, {"invalid length 1, expected struct variant ScoreExpr::Bm25 with 2 elements"}},
      {R"({"SearchScore":[]})", std::nullopt,
       {"invalid length 0, expected struct variant ScoreExpr::SearchScore with 1 element"}},
      {R"({"StDistance":["f",1]})", std::nullopt,
       {"invalid length 2, expected struct variant ScoreExpr::StDistance with 3 elements"}},
      {R"({"Bm25":["f","q","x"]})", std::nullopt, {"trailing characters"}},
      {R"({"Bm25":"f"})", std::nullopt, {"invalid type", "expected struct variant ScoreExpr::Bm25"}},
      {R"("Neg")", std::nullopt, {"invalid type: unit variant, expected newtype variant"}},
      {R"("Lit")", std::nullopt, {"invalid type: unit variant, expected newtype variant"}},
      {R"("Mul")", std::nullopt, {"invalid type: unit variant, expected tuple variant"}},
      {R"("VectorL2")", std::nullopt, {"invalid type: unit variant, expected struct variant"}},
      {R"({"Add":[{"Lit":1}]})", std::nullopt, {"invalid length 1, expected tuple variant ScoreExpr::Add with 2 elements"}},
      {R"({"Add":[{"Lit":1},{"Lit":2},{"Lit":3}]})", std::nullopt, {"trailing characters"}},
      {R"({"Add":[{"Lit":1},{"Lit":2},]})", std::nullopt, {"trailing comma"}},
      {R"({"Div":{"a":1}})", std::nullopt, {"invalid type", "map", "expected tuple variant ScoreExpr::Div"}},
      {R"({"Lit":1,"Field":"x"})", std::nullopt, {"expected value"}},
      {R"({})", std::nullopt, {"expected value"}},
      {R"(5)", std::nullopt, {"expected value"}},
      {R"({"Lit":1)", std::nullopt, {"EOF while parsing an object"}},
      {"", std::nullopt, {"EOF while parsing a value"}},
      {R"({"lit":1})", std::nullopt,
       {"unknown variant `lit`, expected one of `Lit`, `Field`, `Bm25`, `Bm25Norm`, `SearchScore`, `VectorCosine`, "
        "`VectorL2`, `VectorDot`, `VectorL1`, `StDistance`, `Add`, `Sub`, `Mul`, `Div`, `Neg`"}},
      {R"("nope")", std::nullopt, {"unknown variant `nope`"}},
  };
  // Each case is run through read_score_expr and checked against its expectation and its refusal
  // words.
  test::expect_reads(cases, read_score_expr);
}

// Neg objects are nested until the reader's depth limit is reached, so the limit is measured
// exactly.
TEST(ScoreExprJson, NegChainWithinBudget) {
  // Each Neg opens one object: 127 open objects read, 128 are refused.
  auto chain = [](size_t n) {
    // chain(n) wraps one Lit in n-1 Neg objects, so n objects are open at the innermost point;
    // chain(127) has 126 Negs.
    std::string s;
    for (size_t i = 0; i + 1 < n; ++i) s += "{\"Neg\":";
    s += "{\"Lit\":1.0}";
    for (size_t i = 0; i + 1 < n; ++i) s += "}";
    return s;
  };
  auto ok = read_score_expr(chain(127));
  ASSERT_TRUE(ok.has_value()) << ok.error().full_message();
  // Writing the accepted chain gives the same text back, so the writer adds no spaces and keeps
  // every level.
  EXPECT_EQ(score_expr_to_json(*ok), chain(127));
  auto bad = read_score_expr(chain(128));
  ASSERT_FALSE(bad.has_value());
  // Only the message part is checked, not the position of the refusal.
  EXPECT_NE(bad.error().message.find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace qd
