// Step JSON form: exact written text per variant, read-back equality, and the strict
// reader's acceptances and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "query/step.h"
#include "query/step_json.h"
#include "test_support.h"

namespace qd {
namespace {

// The ScoreExpr is built in a function so it can be passed by value inside the ScoreProject and
// SortByExpr braces.
ScoreExpr field_expr(const char* name) { return score::Field{name}; }

// One step and the exact text it must be written as.
struct WriteCase {
  Step step;
  std::string text;
};

// Exactly one case is given per variant, and the coverage check below depends on that. Data-less
// variants are written as bare strings, single values as {"Name":value}, tuple variants as arrays,
// and HopsTyped, VectorNear, SortByVector and SortByExpr as objects with named keys. Doubles
// always carry a fraction (30.0), while a WhereEq value keeps its JSON form, so 1 stays 1.
std::vector<WriteCase> write_cases() {
  // The three-position ring is shared by StWithin, StContains and StIntersects, which are written
  // as a bare array of coordinate pairs.
  Ring tri{{52.5, 13.3}, {52.6, 13.3}, {52.6, 13.5}};
  return {
      {step::One{17}, R"({"One":17})"},
      {step::Many{{17, 42}}, R"({"Many":[17,42]})"},
      {step::Collection{901}, R"({"Collection":901})"},
      {step::All{}, R"("All")"},
      {step::Forward{77}, R"({"Forward":77})"},
      {step::Backward{77}, R"({"Backward":77})"},
      {step::Hops{3}, R"({"Hops":3})"},
      {step::HopsTyped{77, 1, 3}, R"({"HopsTyped":{"type_hash":77,"min_depth":1,"max_depth":3}})"},
      {step::Leaves{}, R"("Leaves")"},
      {step::Roots{}, R"("Roots")"},
      {step::WhereEq{"status", "active"}, R"({"WhereEq":["status","active"]})"},
      {step::WhereNeq{"status", nullptr}, R"({"WhereNeq":["status",null]})"},
      {step::WhereGt{"age", 30.0}, R"({"WhereGt":["age",30.0]})"},
      {step::WhereLt{"age", 30.0}, R"({"WhereLt":["age",30.0]})"},
      {step::WhereGte{"age", 30.0}, R"({"WhereGte":["age",30.0]})"},
      {step::WhereLte{"age", 30.0}, R"({"WhereLte":["age",30.0]})"},
      {step::WhereBetween{"age", 18.0, 65.0}, R"({"WhereBetween":["age",18.0,65.0]})"},
      {step::WhereIn{"city", {"Oslo", "Rome"}}, R"({"WhereIn":["city",["Oslo","Rome"]]})"},
      {step::ArrayContains{"tags", {"red"}}, R"({"ArrayContains":["tags",["red"]]})"},
      {step::Like{"name", "Al%", false}, R"({"Like":["name","Al%",false]})"},
      {step::StDWithin{52.52, 13.4, 500.0}, R"({"StDWithin":[52.52,13.4,500.0]})"},
      {step::StContainsPoint{52.52, 13.4}, R"({"StContainsPoint":[52.52,13.4]})"},
      {step::StWithin{tri}, R"({"StWithin":[[52.5,13.3],[52.6,13.3],[52.6,13.5]]})"},
      {step::StContains{tri}, R"({"StContains":[[52.5,13.3],[52.6,13.3],[52.6,13.5]]})"},
      {step::StIntersects{tri}, R"({"StIntersects":[[52.5,13.3],[52.6,13.3],[52.6,13.5]]})"},
      {step::StDistance{"geom", 52.52, 13.4, 500.0}, R"({"StDistance":["geom",52.52,13.4,500.0]})"},
      {step::StLength{"route", 250.0}, R"({"StLength":["route",250.0]})"},
      {step::StPerimeter{"area", 250.0}, R"({"StPerimeter":["area",250.0]})"},
      {step::StArea{"area", 900.0}, R"({"StArea":["area",900.0]})"},
      {step::VectorNear{"emb", {0.25f, -1.5f}, 10}, R"({"VectorNear":{"field":"emb","query":[0.25,-1.5],"k":10}})"},
      {step::SearchFilter{"berlin", std::nullopt}, R"({"SearchFilter":["berlin",null]})"},
      {step::SearchFilter{"berlin", 1u}, R"({"SearchFilter":["berlin",1]})"},
      {step::Bm25Filter{"body", "graph database", 0.0}, R"({"Bm25Filter":["body","graph database",0.0]})"},
      {step::ScoreProject{{{field_expr("popularity"), "score"}}},
       R"({"ScoreProject":[[{"Field":"popularity"},"score"]]})"},
      {step::WhereIsNull{"email", false}, R"({"WhereIsNull":["email",false]})"},
      {step::WhereNot{Step{step::WhereEq{"status", "active"}}},
       R"({"WhereNot":{"WhereEq":["status","active"]}})"},
      {step::WhereOr{{{step::WhereEq{"a", 1}}, {step::WhereGt{"b", 2.0}}}},
       R"({"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereGt":["b",2.0]}]]})"},
      {step::Intersect{{step::Collection{901}}}, R"({"Intersect":[{"Collection":901}]})"},
      {step::Union{{step::Collection{901}}}, R"({"Union":[{"Collection":901}]})"},
      {step::Subtract{{step::Collection{901}}}, R"({"Subtract":[{"Collection":901}]})"},
      {step::GroupBy{{"city"}}, R"({"GroupBy":["city"]})"},
      {step::Having{{step::WhereGt{"n", 1.0}}}, R"({"Having":[{"WhereGt":["n",1.0]}]})"},
      {step::Distinct{}, R"("Distinct")"},
      {step::Sort{{{"age", false}, {"name", true}}}, R"({"Sort":[["age",false],["name",true]]})"},
      {step::SortByVector{"emb", {0.25f}, Metric::Cosine},
       R"({"SortByVector":{"field":"emb","query":[0.25],"metric":"Cosine"}})"},
      {step::SortByExpr{field_expr("popularity"), false},
       R"({"SortByExpr":{"expr":{"Field":"popularity"},"ascending":false}})"},
      {step::Skip{20}, R"({"Skip":20})"},
      {step::Take{10}, R"({"Take":10})"},
      {step::Select{{"name", "city"}}, R"({"Select":["name","city"]})"},
      {step::WhereTextOrder{"name", CmpOp::Gte, "B"}, R"({"WhereTextOrder":["name","Gte","B"]})"},
  };
}

// covered is indexed by the variant index, so a Step variant added without a case fails here with
// its name from kStepVariantNames.
TEST(StepJson, WritesEveryVariantExactlyAndReadsItBack) {
  std::vector<bool> covered(kStepVariantCount, false);
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.text);
    // This is marked before any check, so a case that fails still counts as covering its variant.
    covered[c.step.index()] = true;
    std::string out;
    step_to_json(c.step, out);
    EXPECT_EQ(out, c.text);
    // The reader takes only a whole list, so a single step text is wrapped in brackets.
    auto back = steps_from_json_text("[" + c.text + "]");
    ASSERT_TRUE(back.has_value()) << back.error().full_message();
    // An ASSERT here leaves the whole test, so later variants are not checked after one wrong
    // read.
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], c.step);
  }
  for (size_t i = 0; i < kStepVariantCount; ++i) EXPECT_TRUE(covered[i]) << kStepVariantNames[i];
}

// An empty list is written as []. Steps are joined by commas with no spaces, and the list text
// reads back equal.
TEST(StepJson, ListForms) {
  EXPECT_EQ(steps_to_json({}), "[]");
  StepList l{step::All{}, step::WhereEq{"status", "active"}, step::Take{10}};
  EXPECT_EQ(steps_to_json(l), R"(["All",{"WhereEq":["status","active"]},{"Take":10}])");
  auto back = steps_from_json_text(steps_to_json(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
}

// Only the written form is checked in this test, because several of these texts do not read back
// to the same step.
TEST(StepJson, NumberAndStringForms) {
  struct Case {
    Step step;
    std::string text;
  };
  const Case cases[] = {
      {step::One{std::numeric_limits<uint64_t>::max()}, R"({"One":18446744073709551615})"},
      {step::WhereGt{"x", 0.0}, R"({"WhereGt":["x",0.0]})"},
      {step::WhereGt{"x", 1e300}, R"({"WhereGt":["x",1e+300]})"},
      {step::WhereGt{"x", 2.5e-300}, R"({"WhereGt":["x",2.5e-300]})"},
      {step::WhereGt{"x", std::nan("")}, R"({"WhereGt":["x",null]})"},
      {step::WhereGt{"x", -std::numeric_limits<double>::infinity()}, R"({"WhereGt":["x",null]})"},
      {step::VectorNear{"v", {0.1f, std::numeric_limits<float>::infinity()}, 1},
       R"({"VectorNear":{"field":"v","query":[0.1,null],"k":1}})"},
      {step::WhereEq{"q\"b\\t\t\x01\xC3\xA9/\x7F", 1}, "{\"WhereEq\":[\"q\\\"b\\\\t\\t\\u0001\xC3\xA9/\x7F\",1]}"},
      {step::WhereEq{"o", JsonValue::object({{"b", 1}, {"a", -2}})}, R"({"WhereEq":["o",{"a":-2,"b":1}]})"},
      {step::WhereOr{{}}, R"({"WhereOr":[]})"},
      {step::WhereOr{{{}, {}}}, R"({"WhereOr":[[],[]]})"},
      {step::Sort{{}}, R"({"Sort":[]})"},
  };
  // These texts are not read back, since the NaN and infinity cases would come back refused.
  for (const Case& c : cases) {
    std::string out;
    step_to_json(c.step, out);
    EXPECT_EQ(out, c.text);
  }
}

// The escaped field, the empty lists, a null SearchFilter limit and the u64 maximum must all
// survive a write and a read; values that become null are left out of this list.
TEST(StepJson, ReadBackOfEscapedFieldAndEmptyLists) {
  StepList l{step::WhereEq{"q\"b\\\t\x01\xC3\xA9", 1}, step::WhereOr{{}}, step::WhereOr{{{}, {}}},
             step::Sort{{}}, step::SearchFilter{"x", std::nullopt},
             step::One{std::numeric_limits<uint64_t>::max()}};
  auto back = steps_from_json_text(steps_to_json(l));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, l);
}

// ---- reader table ----

// A whole step list text, the steps read when accepted, key words of the refusal.
using ReadCase = test::ReadCase<StepList>;

// Whitespace around tokens is accepted. An integer is accepted where a double is wanted (30 reads
// as 30.0), but a usize or u32 takes integers only, so 5.0 and 1e2 are refused. Unit variants read
// as a bare string or with a null value, but not with {} or 0. u32 accepts 4294967295 and refuses
// one more. 1e39 overflows f32 and reads as infinity. A metric may be written as {"L2":null}. A
// Lit of 1 in SortByExpr reads as an integer value. The whole document must be an array.
std::vector<ReadCase> read_cases() {
  // This value is read both from its array form and from an object in another key order with an
  // extra nested key.
  step::HopsTyped ht{77, 1, 3};
  return {
      {"[]", StepList{}, {}},
      {" \n\t[ ] \r\n ", StepList{}, {}},
      {R"([{"WhereGt":["age",30]}])", StepList{step::WhereGt{"age", 30.0}}, {}},
      {R"(["All"])", StepList{step::All{}}, {}},
      {R"([{"All":null}])", StepList{step::All{}}, {}},
      {R"([{ "Distinct" : null }])", StepList{step::Distinct{}}, {}},
      {R"([{"All":{}}])", std::nullopt, {"invalid type", "expected unit"}},
      {R"([{"All":0}])", std::nullopt, {"invalid type", "integer `0`", "expected unit"}},
      {R"(["WhereEq"])", std::nullopt, {"invalid type: unit variant, expected tuple variant"}},
      {R"(["Skip"])", std::nullopt, {"invalid type: unit variant, expected newtype variant"}},
      {R"(["HopsTyped"])", std::nullopt, {"invalid type: unit variant, expected struct variant"}},
      {R"([{"HopsTyped":[77,1,3]}])", StepList{ht}, {}},
      {R"([{"HopsTyped":{"max_depth":3,"min_depth":1,"type_hash":77,"note":[1,{"a":2}]}}])", StepList{ht}, {}},
      {R"([{"HopsTyped":{"type_hash":77,"min_depth":1}}])", std::nullopt, {"missing field `max_depth`"}},
      {R"([{"HopsTyped":{"type_hash":77,"min_depth":1,"min_depth":2,"max_depth":3}}])", std::nullopt,
       {"duplicate field `min_depth`"}},
      {R"([{"HopsTyped":[77,1]}])", std::nullopt,
       {"invalid length 2, expected struct variant Step::HopsTyped with 3 elements"}},
      {R"([{"HopsTyped":[77,1,3,4]}])", std::nullopt, {"trailing characters"}},
      {R"([{"HopsTyped":"x"}])", std::nullopt, {"invalid type", "expected struct variant Step::HopsTyped"}},
      {R"([{"WhereEq":["a"]}])", std::nullopt, {"invalid length 1, expected tuple variant Step::WhereEq with 2 elements"}},
      {R"([{"WhereEq":["a",1,2]}])", std::nullopt, {"trailing characters"}},
      {R"([{"WhereEq":["a",1,]}])", std::nullopt, {"trailing comma"}},
      {R"([{"WhereEq":{"0":"a","1":1}}])", std::nullopt, {"invalid type", "map", "expected tuple variant Step::WhereEq"}},
      {R"([{"Skip":1,"Take":2}])", std::nullopt, {"expected value"}},
      {R"([{}])", std::nullopt, {"expected value"}},
      {R"([1])", std::nullopt, {"expected value"}},
      {R"([null])", std::nullopt, {"expected value"}},
      {R"([[]])", std::nullopt, {"expected value"}},
      {R"([{1:2}])", std::nullopt, {"key must be a string"}},
      {R"([{"Skip" 1}])", std::nullopt, {"expected `:`"}},
      {R"([{"Skip":1)", std::nullopt, {"EOF while parsing an object"}},
      {R"(["all"])", std::nullopt,
       {"unknown variant `all`, expected one of `One`, `Many`, `Collection`, `All`, `Forward`, `Backward`, "
        "`Hops`, `HopsTyped`, `Leaves`, `Roots`, `WhereEq`, `WhereNeq`, `WhereGt`, `WhereLt`, `WhereGte`, "
        "`WhereLte`, `WhereBetween`, `WhereIn`, `ArrayContains`, `Like`, `StDWithin`, `StContainsPoint`, "
        "`StWithin`, `StContains`, `StIntersects`, `StDistance`, `StLength`, `StPerimeter`, `StArea`, "
        "`VectorNear`, `SearchFilter`, `Bm25Filter`, `ScoreProject`, `WhereIsNull`, `WhereNot`, `WhereOr`, "
        "`Intersect`, `Union`, `Subtract`, `GroupBy`, `Having`, `Distinct`, `Sort`, `SortByVector`, "
        "`SortByExpr`, `Skip`, `Take`, `Select`"}},
      {R"([{"take":1}])", std::nullopt, {"unknown variant `take`"}},
      {R"([{"Skip":-1}])", std::nullopt, {"invalid value", "-1", "usize"}},
      {R"([{"Take":2.5}])", std::nullopt, {"invalid type", "2.5", "usize"}},
      {R"([{"Take":5.0}])", std::nullopt, {"invalid type", "usize"}},
      {R"([{"Take":1e2}])", std::nullopt, {"invalid type", "usize"}},
      {R"([{"Take":null}])", std::nullopt, {"invalid type", "null", "usize"}},
      {R"([{"Take":"3"}])", std::nullopt, {"invalid type", "usize"}},
      {R"([{"One":18446744073709551616}])", std::nullopt, {"invalid type", "u64"}},
      {R"([{"Hops":4294967296}])", std::nullopt, {"invalid value", "4294967296", "u32"}},
      {R"([{"Hops":4294967295}])", StepList{step::Hops{4294967295u}}, {}},
      {R"([{"SearchFilter":["berlin",null]}])", StepList{step::SearchFilter{"berlin", std::nullopt}}, {}},
      {R"([{"SearchFilter":["berlin",2]}])", StepList{step::SearchFilter{"berlin", 2u}}, {}},
      {R"([{"SearchFilter":["berlin"]}])", std::nullopt,
       {"invalid length 1, expected tuple variant Step::SearchFilter with 2 elements"}},
      {R"([{"SearchFilter":["berlin",-1]}])", std::nullopt, {"invalid value", "u32"}},
      {R"([{"VectorNear":{"field":"v","query":[1,2.5],"k":3}}])",
       StepList{step::VectorNear{"v", {1.0f, 2.5f}, 3}}, {}},
      {R"([{"VectorNear":["v",[1e39],3]}])",
       StepList{step::VectorNear{"v", {std::numeric_limits<float>::infinity()}, 3}}, {}},
      {R"([{"VectorNear":{"field":"v","query":[null],"k":3}}])", std::nullopt, {"invalid type", "f32"}},
      {R"([{"VectorNear":{"field":"v","query":{},"k":3}}])", std::nullopt, {"invalid type", "a sequence"}},
      {R"([{"VectorNear":{"field":"v","query":[]}}])", std::nullopt, {"missing field `k`"}},
      {R"([{"WhereGt":["age",null]}])", std::nullopt, {"invalid type", "null", "f64"}},
      {R"([{"WhereGt":[1,2]}])", std::nullopt, {"invalid type", "a string"}},
      {R"([{"Like":["n","p","yes"]}])", std::nullopt, {"invalid type", "a boolean"}},
      {R"([{"StWithin":[[52.5]]}])", std::nullopt, {"invalid length 1, expected an array of length 2"}},
      {R"([{"StWithin":[[52.5,13.4,0.0]]}])", std::nullopt, {"trailing characters"}},
      {R"([{"StWithin":[52.5]}])", std::nullopt, {"invalid type", "an array of length 2"}},
      {R"([{"Sort":[["age"]]}])", std::nullopt, {"invalid length 1, expected a tuple of size 2"}},
      {R"([{"Sort":[["age",true,1]]}])", std::nullopt, {"trailing characters"}},
      {R"([{"Sort":["age"]}])", std::nullopt, {"invalid type", "a tuple of size 2"}},
      {R"([{"ScoreProject":[[{"Field":"p"}]]}])", std::nullopt, {"invalid length 1, expected a tuple of size 2"}},
      {R"([{"ScoreProject":[[{"Lit":null},"s"]]}])", std::nullopt, {"invalid type", "f64"}},
      {R"([{"SortByVector":{"field":"v","query":[],"metric":"cosine"}}])", std::nullopt,
       {"unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1`"}},
      {R"([{"SortByVector":{"field":"v","query":[],"metric":{"L2":null}}}])",
       StepList{step::SortByVector{"v", {}, Metric::L2}}, {}},
      {R"([{"SortByExpr":{"ascending":true,"expr":{"Lit":1}}}])",
       StepList{step::SortByExpr{score::Lit{JsonValue(uint64_t(1))}, true}}, {}},
      {R"([{"Many":[1,-2]}])", std::nullopt, {"invalid value", "u64"}},
      {R"([{"GroupBy":"city"}])", std::nullopt, {"invalid type", "a sequence"}},
      {R"([{"Having":{}}])", std::nullopt, {"invalid type", "a sequence"}},
      {R"([{"WhereOr":[{}]}])", std::nullopt, {"invalid type", "a sequence"}},
      {R"([{"WhereNot":{"WhereNot":{"WhereEq":["a",1]}}}])",
       StepList{step::WhereNot{Step{step::WhereNot{Step{step::WhereEq{"a", 1}}}}}}, {}},
      {R"({"All":null})", std::nullopt, {"invalid type", "a sequence"}},
      {"[] x", std::nullopt, {"trailing characters"}},
      {"[][]", std::nullopt, {"trailing characters"}},
      {"", std::nullopt, {"EOF while parsing a value"}},
      {"[", std::nullopt, {"EOF while parsing"}},
      {R"(["All",])", std::nullopt, {"trailing comma"}},
      {R"(["All" "Roots"])", std::nullopt, {"expected `,` or `]`"}},
  };
}

// Each expected word must appear somewhere in the message. On a miss, the whole message and the
// missing word are printed so the table entry can be matched.
void expect_refusal(const JsonError& e, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    EXPECT_NE(e.message.find(w), std::string::npos) << "message: " << e.message << "\nmissing: " << w;
  }
}

// Besides the table checks, every refusal must report a line above zero.
TEST(StepJson, ReaderAcceptsAndRefuses) {
  test::expect_reads(read_cases(), steps_from_json_text,
                     [](const JsonError& e) { EXPECT_GT(e.line, 0u) << "refusals carry a position"; });
}

// Each Intersect holds the next one in its list, the innermost list is empty, and all closers come
// after the openers, followed by the outer list's bracket.
std::string nested_intersect(size_t steps) {
  // Each Intersect opens an object and an array: 2 levels, plus the outer list.
  std::string s = "[";
  for (size_t i = 0; i < steps; ++i) s += "{\"Intersect\":[";
  for (size_t i = 0; i < steps; ++i) s += "]}";
  return s + "]";
}

// The depth limit is checked from both sides: the deepest accepted nesting, and refusals one or
// two levels past it.
TEST(StepJson, NestingBudget) {
  // 1 + 2*63 = 127 levels open at the deepest point: accepted; one more array is refused.
  auto ok = steps_from_json_text(nested_intersect(63));
  EXPECT_TRUE(ok.has_value()) << ok.error().full_message();
  std::string deeper = nested_intersect(63);
  // The offset size()-1-2*63 is just before the 63 "]}" closers and the final "]", which is inside
  // the innermost empty list.
  deeper.insert(deeper.size() - 1 - 2 * 63, "{\"Having\":[]}");
  // That adds an object and an array inside the innermost list: 129 levels.
  auto bad = steps_from_json_text(deeper);
  ASSERT_FALSE(bad.has_value());
  expect_refusal(bad.error(), {"recursion limit exceeded"});

  // Exactly 128 levels: 127 from the Intersects and outer list, plus one array in a value.
  std::string v128 = nested_intersect(63);
  // The same offset is used for a Many step, so the deepest array is a list of ids rather than a
  // list of steps, and it is still refused with the same message.
  v128.insert(v128.size() - 1 - 2 * 63, "{\"Many\":[]}");
  auto at128 = steps_from_json_text(v128);
  ASSERT_FALSE(at128.has_value());
  expect_refusal(at128.error(), {"recursion limit exceeded"});
}

// steps_json_reads_back reports whether the written text would be read back.
TEST(StepJson, ReadsBackCheck) {
  EXPECT_TRUE(steps_json_reads_back({step::All{}, step::WhereGt{"a", 1.5}}));
  // NaN is written as null, which the reader refuses for a double, so the list does not read back;
  // the same holds for a NaN in a float vector.
  EXPECT_FALSE(steps_json_reads_back({step::WhereGt{"a", std::nan("")}}));
  EXPECT_FALSE(steps_json_reads_back({step::VectorNear{"v", {std::numeric_limits<float>::quiet_NaN()}, 1}}));
  Step deep = step::All{};
  // Each pass wraps the previous step, so the outer list plus 70 Intersects reach 1 + 2*70 = 141
  // levels, past the 129 that NestingBudget shows refused.
  for (int i = 0; i < 70; ++i) deep = step::Intersect{{deep}};
  EXPECT_FALSE(steps_json_reads_back({deep}));
}

}  // namespace
}  // namespace qd
