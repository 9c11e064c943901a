// WHERE conditions: clause text -> compiled filter steps (their JSON form), the exact
// messages of the failures, the shared small readers and the tail-step builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/step_json.h"
#include "sql/condition_compiler.h"
#include "sql/condition_parser.h"
#include "sql/lexer.h"
#include "test_support.h"

namespace qd {
namespace {

using test::make_parser;

using test::outcome;
using test::render_floats;

std::string where(std::string_view text, std::vector<JsonValue> params = {}) {
  Parser p = make_parser(text, std::move(params));
  return outcome(p, parse_condition_list(p),
                 [](ConditionList& c) { return steps_to_json(compile_conditions(std::move(c))); });
}

struct Case {
  std::string text;
  std::string want;
  std::vector<JsonValue> params = {};
};

class SqlExprWhere : public ::testing::TestWithParam<Case> {};
TEST_P(SqlExprWhere, Compiles) {
  EXPECT_EQ(where(GetParam().text, GetParam().params), GetParam().want) << GetParam().text;
}

JsonValue arr(std::vector<JsonValue> v) { return JsonValue(JsonArray(std::move(v))); }

INSTANTIATE_TEST_SUITE_P(
    SqlComparisons, SqlExprWhere,
    ::testing::Values(
        Case{"age > 30", R"([{"WhereGt":["age",30.0]}])"},
        Case{"age <> 5", R"([{"WhereNeq":["age",5]}])"},
        Case{"age != 5", R"([{"WhereNeq":["age",5]}])"},
        Case{"age <= 1.5", R"([{"WhereLte":["age",1.5]}])"},
        Case{"name = 'bo'", R"([{"WhereEq":["name","bo"]}])"},
        Case{"count = 3", R"([{"WhereEq":["count",3]}])"},
        Case{"x BETWEEN 1 AND 2", R"([{"WhereBetween":["x",1.0,2.0]}])"},
        Case{"x IN (1, 'a', NULL)", R"([{"WhereIn":["x",[1,"a",null]]}])"},
        Case{"x NOT IN (1)", R"([{"WhereNot":{"WhereIn":["x",[1]]}}])"},
        Case{"x LIKE 'a%'", R"([{"Like":["x","a%",false]}])"},
        Case{"x ILIKE 'a%'", R"([{"Like":["x","a%",true]}])"},
        Case{"x NOT ILIKE 'a%'", R"([{"WhereNot":{"Like":["x","a%",true]}}])"},
        Case{"x IS NULL", R"([{"WhereIsNull":["x",false]}])"},
        Case{"x IS NOT NULL", R"([{"WhereIsNull":["x",true]}])"},
        Case{"x->'a' IS NULL", R"([{"WhereIsNull":["__JP_OBJ__x__a",false]}])"},
        Case{"x->'a'->>b = 1", R"([{"WhereEq":["__JP_TEXT__x__a__b",1]}])"},
        Case{"x = ANY($1)", R"([{"WhereIn":["x",[1,2]]}])", {arr({JsonValue(1), JsonValue(2)})}},
        Case{"x = ANY($1)", R"([{"WhereEq":["x",5]}])", {JsonValue(5)}},
        Case{"x = ANY([7])", R"([{"WhereEq":["x",7]}])"},
        Case{"x = ANY([])", R"([{"WhereIn":["x",[]]}])"},
        Case{"tags @> ['a', 'b']", R"([{"ArrayContains":["tags",["a","b"]]}])"},
        Case{"tags @> ['a' 'b']", R"([{"ArrayContains":["tags",["a","b"]]}])"},
        Case{"tags @> 'a'", R"([{"ArrayContains":["tags",["a"]]}])"},
        Case{"tags @> $1", R"([{"ArrayContains":["tags",["a"]]}])", {arr({JsonValue("a")})}},
        Case{"x >= $1", R"([{"WhereGte":["x",3.0]}])", {JsonValue(3)}},
        // Functions of a field.
        Case{"COUNT(*) > 3", R"([{"WhereGt":["__AGG__COUNT__*",3.0]}])"},
        Case{"count(DISTINCT city) = 2", R"([{"WhereEq":["__AGG__COUNTD__city",2]}])"},
        Case{"sum(price) < 10", R"([{"WhereLt":["__AGG__SUM__price",10.0]}])"},
        Case{"year(created) >= 2020", R"([{"WhereGte":["__FUNC__YEAR__created",2020.0]}])"},
        Case{"dow(d) IN (1, 2)", R"([{"WhereIn":["__FUNC__DOW__d",[1,2]]}])"},
        Case{"date_trunc('month', created) = '2024-01-01'",
             R"([{"WhereEq":["__FUNC__DATE_TRUNC[{\"lit\":\"month\"},{\"field\":\"created\"}]","2024-01-01"]}])"},
        Case{"BM25(body, 'graph') > 0.5", R"([{"Bm25Filter":["body","graph",0.5]}])"},
        // The filter keeps scores above its threshold: >= 0.5 is > the float just below 0.5.
        Case{"BM25(body, 'graph') >= 0.5", R"([{"Bm25Filter":["body","graph",0.49999999999999994]}])"},
        Case{"SEARCH('grpah', typo = 1)", R"([{"SearchFilter":["grpah",1]}])"},
        Case{"SEARCH('grpah', TYPO=>1)", R"([{"SearchFilter":["grpah",1]}])"},
        Case{"SEARCH('grpah', typo = 1.9)", "ERR invalid value: SEARCH typo must be a whole number from 0 to 2, got 1.9"},
        Case{"SEARCH('x', typo = -3)", "ERR invalid value: SEARCH typo must be a whole number from 0 to 2, got -3"},
        Case{"SEARCH('x')", R"([{"SearchFilter":["x",null]}])"},
        Case{"VECTOR_NEAR(emb, [0.5, 1], 1000000)", R"([{"VectorNear":{"field":"emb","query":[0.5,1.0],"k":1000000}}])"},
        Case{"vector_near(emb, $1, 2.5)", "ERR invalid value: expected non-negative integer, got 2.5",
             {arr({JsonValue(0.5)})}}));

INSTANTIATE_TEST_SUITE_P(
    SqlGrouping, SqlExprWhere,
    ::testing::Values(
        Case{"a = 1 AND b = 2", R"([{"WhereEq":["a",1]},{"WhereEq":["b",2]}])"},
        Case{"a = 1 OR b = 2", R"([{"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereEq":["b",2]}]]}])"},
        Case{"a = 1 AND NOT b = 2 OR c = 3",
             R"([{"WhereOr":[[{"WhereEq":["a",1]},{"WhereNot":{"WhereEq":["b",2]}}],[{"WhereEq":["c",3]}]]}])"},
        Case{"NOT (a = 1 AND b = 2)",
             R"([{"WhereNot":{"WhereOr":[[{"WhereEq":["a",1]},{"WhereEq":["b",2]}]]}}])"},
        Case{"(a = 1 AND b = 2)", R"([{"WhereOr":[[{"WhereEq":["a",1]},{"WhereEq":["b",2]}]]}])"},
        Case{"(a = 1)", R"([{"WhereEq":["a",1]}])"},
        Case{"(a = 1 OR b = 2) AND c = 3",
             R"([{"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereEq":["b",2]}]]},{"WhereEq":["c",3]}])"},
        Case{"NOT NOT a = 1", R"([{"WhereNot":{"WhereNot":{"WhereEq":["a",1]}}}])"},
        // The reader stops before a token that continues no condition.
        Case{"a = 1 ORDER BY a", R"([{"WhereEq":["a",1]}] | next Kw(Order))"},
        Case{"a = 1 b = 2", R"([{"WhereEq":["a",1]}] | next Ident("b"))"}));

INSTANTIATE_TEST_SUITE_P(
    SqlSpatial, SqlExprWhere,
    ::testing::Values(
        Case{"ST_DWithin(loc, POINT(13.4 52.5), 500)", R"([{"StDWithin":[52.5,13.4,500.0]}])"},
        Case{"st_contains(shape, point(13.4 52.5))", R"([{"StContainsPoint":[52.5,13.4]}])"},
        Case{"ST_CONTAINS(shape, POLYGON((0 0, 0 1, 1 1)))",
             R"([{"StContains":[[0.0,0.0],[1.0,0.0],[1.0,1.0]]}])"},
        Case{"ST_WITHIN(g, POLYGON((10 50, 11 50, 11 51)))", R"([{"StWithin":[[50.0,10.0],[50.0,11.0],[51.0,11.0]]}])"},
        Case{"ST_Intersects(g, polygon((1 2, 3 4, 3 2)))", R"([{"StIntersects":[[2.0,1.0],[4.0,3.0],[2.0,3.0]]}])"},
        Case{"ST_DISTANCE(route, POINT(0 0), 1000)", R"([{"StDistance":["route",0.0,0.0,1000.0]}])"},
        Case{"ST_DISTANCE(route, POINT(0 0)) < 1000", R"([{"StDistance":["route",0.0,0.0,1000.0]}])"},
        Case{"ST_Length(route, 1000)", R"([{"StLength":["route",1000.0]}])"},
        Case{"ST_PERIMETER(g, 2)", R"([{"StPerimeter":["g",2.0]}])"},
        Case{"ST_AREA(g, 5)", R"([{"StArea":["g",5.0]}])"}));

INSTANTIATE_TEST_SUITE_P(
    SqlFailures, SqlExprWhere,
    ::testing::Values(
        Case{"", "ERR unexpected end of input, expected identifier"},
        Case{"1 = 1", "ERR invalid value: a constant (1) stands where a condition names a member: a test of a "
                      "constant against a value is not supported; name a member on the left"},
        Case{"()", "ERR expected condition inside parens, got `empty parens`"},
        Case{"(a = 1", "ERR unexpected end of input, expected )"},
        Case{"x", "ERR unexpected end of input, expected comparison operator"},
        Case{"x foo", "ERR expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, "
                      "LIKE, ILIKE), got `Ident(\"foo\")`"},
        Case{"upper(x) = 'A'", "ERR invalid value: UPPER(...) is not supported in a WHERE (it reads member "
                               "comparisons, YEAR ... DOW and DATE_TRUNC of a member, COUNT / SUM / AVG / MIN / MAX "
                               "in HAVING, BM25(...), BM25_NORM(...), SEARCH(...), VECTOR_NEAR(...) and the ST_ "
                               "predicates)"},
        Case{"x IS 1", "ERR expected NULL, got `Num(1.0)`"},
        Case{"x IN ()", "ERR expected value, got `RParen`"},
        Case{"x NOT BETWEEN 1 AND 2", R"([{"WhereNot":{"WhereBetween":["x",1.0,2.0]}}])"},
        Case{"x NOT 1", "ERR expected IN, BETWEEN or LIKE, got `Num(1.0)`"},
        Case{"ST_DISTANCE(loc, POINT(0 0)) > 5", "ERR expected < or <= after ST_DISTANCE(field, POINT(...)), got `Gt`"},
        Case{"x BETWEEN 1 OR 2", "ERR expected AND, got `Kw(Or)`"},
        Case{"x LIKE 5", "ERR expected string literal, got `Num(5.0)`"},
        Case{"x = ANY($2)", "ERR parameter $2 out of range (only 1 parameter(s) provided)", {JsonValue(1)}},
        Case{"SUM(price) BETWEEN 1 AND 2", R"([{"WhereBetween":["__AGG__SUM__price",1.0,2.0]}])"},
        Case{"SUM(price) 1", "ERR expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), got `Num(1.0)`"},
        Case{"COUNT(DISTINCT *) = 1", "ERR expected identifier, got `Star`"},
        Case{"BM25(body, 'graph') = 1", "ERR expected > or >= after BM25(...), got `Eq`"},
        Case{"BM25(body, 'graph', 2) > 1", "ERR expected ), got `Comma`"},
        Case{"bm25 = 1", "ERR expected (, got `Eq`"},
        // A quoted text is a text, also where it spells a member or a function's name.
        Case{"'my field' = true", "ERR invalid value: a quoted text ('my field') stands where a condition names a member: a quoted text is a text, not a member name; name the member without quotes (a test of two texts is not supported)"},
        Case{"'bm25' = 1", "ERR invalid value: a quoted text ('bm25') stands where a condition names a member: a quoted text is a text, not a member name; name the member without quotes (a test of two texts is not supported)"},
        Case{"search = 'a'", "ERR expected (, got `Eq`"},
        Case{"st_area > 3", "ERR expected (, got `Gt`"},
        Case{"SEARCH('x', fuzz = 1)", "ERR expected typo, got `fuzz`"},
        Case{"SEARCH('x', typo 1)", "ERR expected => or =, got `Num(1.0)`"},
        Case{"VECTOR_NEAR(emb, [1], 1000001)", "ERR invalid value: VECTOR_NEAR k too large (> 1000000)"},
        Case{"VECTOR_NEAR(emb, [1], 1000001", "ERR invalid value: VECTOR_NEAR k too large (> 1000000)"},
        Case{"VECTOR_NEAR(emb, [1], -1)", "ERR invalid value: expected non-negative integer, got -1"},
        Case{"VECTOR_NEAR(emb, $1, 3)", "ERR parameter $1: expected array of numbers", {JsonValue("x")}},
        Case{"VECTOR_NEAR(emb, $1, 3)", "ERR parameter $1: expected array of numbers",
             {arr({JsonValue(1), JsonValue("x")})}},
        Case{"ST_CONTAINS(shape, LINESTRING(0 0))", "ERR expected POINT or POLYGON, got `LINESTRING`"},
        Case{"ST_WITHIN(g, POINT(1 2))", "ERR expected POLYGON, got `POINT`"},
        Case{"ST_WITHIN(g, POLYGON((10 50)))", "ERR invalid value: POLYGON needs at least three distinct positions, got 1"},
        Case{"ST_Intersects(g, POLYGON((1 2, 3 4, 1 2)))",
             "ERR invalid value: POLYGON needs at least three distinct positions, got 2"},
        Case{"ST_DWITHIN(g, POLYGON((1 2)), 3)", "ERR expected POINT, got `POLYGON`"},
        Case{"ST_DWITHIN(g, POINT(13.4, 52.5), 3)", "ERR expected number, got `Comma`"},
        Case{"ST_AREA(g)", "ERR expected ,, got `RParen`"},
        Case{"ST_AREA(g, 5", "ERR unexpected end of input, expected )"},
        Case{"ST_WITHIN(g, POLYGON((1, 2)))", "ERR expected number, got `Comma`"},
        Case{"ST_WITHIN(g, POLYGON((0 0, 0 1, 1 1), (0.2 0.2, 0.3 0.3)))", "ERR expected ), got `Comma`"}));

// An ordered comparison keeps a number or a text (texts order with texts): any other bound is
// refused with a message naming the comparison, instead of silently comparing with 0.
INSTANTIATE_TEST_SUITE_P(
    SqlNonNumericOrderedBound, SqlExprWhere,
    ::testing::Values(
        Case{"x > 'abc'", R"([{"WhereTextOrder":["x","Gt","abc"]}])"},
        Case{"created >= '2024-01-01'", R"([{"WhereTextOrder":["created","Gte","2024-01-01"]}])"},
        Case{"x < NULL", "ERR invalid value: comparison `x <` needs a numeric or text bound, got null"},
        Case{"x <= true", "ERR invalid value: comparison `x <=` needs a numeric or text bound, got a boolean"},
        Case{"x <= $1", R"([{"WhereTextOrder":["x","Lte","s"]}])", {JsonValue("s")}},
        Case{"COUNT(*) > 'x'", "ERR invalid value: comparison `__AGG__COUNT__* >` needs a numeric bound, got a string"},
        Case{"x BETWEEN 'a' AND 'z'",
             R"([{"WhereOr":[[{"WhereTextOrder":["x","Gte","a"]},{"WhereTextOrder":["x","Lte","z"]}]]}])"},
        // A number and a text are one range only where the member reads them as one kind (a
        // time): the binder, which knows the member, judges them.
        Case{"x BETWEEN 1 AND 'z'",
             R"([{"WhereOr":[[{"WhereGte":["x",1.0]},{"WhereTextOrder":["x","Lte","z"]}]]}])"},
        Case{"x BETWEEN $1 AND 2",
             R"([{"WhereOr":[[{"WhereTextOrder":["x","Gte","a"]},{"WhereLte":["x",2.0]}]]}])", {JsonValue("a")}},
        // Equality keeps any value.
        Case{"x = 'abc'", R"([{"WhereEq":["x","abc"]}])"},
        Case{"x != NULL", R"([{"WhereNeq":["x",null]}])"}));

TEST(SqlExprWhereLimits, InListSize) {
  auto in_list = [](size_t n) {
    std::string s = "x IN (";
    for (size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + ")";
  };
  Parser ok = make_parser(in_list(1'000'000));
  auto r = parse_condition_list(ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<cond::In>((*r)[0]).values.size(), 1'000'000u);
  EXPECT_EQ(where(in_list(1'000'001)), "ERR invalid value: IN list too large (> 1000000)");
}

// NOT chains and parentheses take one nesting level each: 256 pass, deeper input fails
// with the nesting message instead of exhausting the stack.
TEST(SqlExprWhereLimits, Nesting) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string deep = "ERR invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  EXPECT_NE(where(repeat("NOT ", 256) + "a = 1").substr(0, 3), "ERR");
  EXPECT_EQ(where(repeat("NOT ", 257) + "a = 1"), deep);
  EXPECT_EQ(where(repeat("NOT ", 100000) + "a = 1"), deep);
  EXPECT_NE(where(repeat("(", 256) + "a = 1" + repeat(")", 256)).substr(0, 3), "ERR");
  EXPECT_EQ(where(repeat("(", 257) + "a = 1" + repeat(")", 257)), deep);
  EXPECT_EQ(where(repeat("(NOT ", 200) + "a = 1" + repeat(")", 200)), deep);
}

// ---- Shared readers ----

struct ReaderCase {
  std::string reader;
  std::string text;
  std::string want;
  std::vector<JsonValue> params = {};
};

std::string run_reader(const ReaderCase& c) {
  Parser p = make_parser(c.text, c.params);
  if (c.reader == "string") return outcome(p, parse_string_literal(p), [](std::string& s) { return s; });
  if (c.reader == "vector") return outcome(p, parse_vector_arg(p), render_floats);
  if (c.reader == "field_ref") return outcome(p, parse_field_ref(p), [](std::string& s) { return s; });
  if (c.reader == "point") {
    return outcome(p, parse_point(p), [](auto& pt) {
      return format_f64(pt.first) + " " + format_f64(pt.second);
    });
  }
  if (c.reader == "hop") {
    return outcome(p, parse_hop_range(p), [](auto& r) {
      return std::to_string(r.first) + ".." + std::to_string(r.second);
    });
  }
  if (c.reader == "target") {
    return outcome(p, parse_target_collection(p), [](std::optional<std::string>& t) {
      return t ? *t : std::string("<all>");
    });
  }
  return "unknown reader";
}

class SqlExprReaders : public ::testing::TestWithParam<ReaderCase> {};
TEST_P(SqlExprReaders, Reads) {
  EXPECT_EQ(run_reader(GetParam()), GetParam().want) << GetParam().reader << ": " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    SqlAll, SqlExprReaders,
    ::testing::Values(
        ReaderCase{"string", "'abc'", "abc"},
        ReaderCase{"string", "$2", "x", {JsonValue(1), JsonValue("x")}},
        ReaderCase{"string", "$2", "ERR parameter $2: expected string", {JsonValue(1), JsonValue(5)}},
        ReaderCase{"string", "$3", "ERR parameter $3 out of range (only 2 parameter(s) provided)",
                   {JsonValue(1), JsonValue(5)}},
        ReaderCase{"string", "", "ERR unexpected end of input, expected string literal"},
        ReaderCase{"string", "name", "ERR expected string literal, got `Ident(\"name\")`"},
        ReaderCase{"vector", "[1, 2, 3]", "[1.0,2.0,3.0]"},
        ReaderCase{"vector", "[1 2 3]", "[1.0,2.0,3.0]"},
        ReaderCase{"vector", "[,1,,2,3,]", "[1.0,2.0,3.0]"},
        ReaderCase{"vector", "[]", "[]"},
        ReaderCase{"vector", "[- 1]", "[-1.0]"},
        ReaderCase{"vector", "[0.1]", "[0.1]"},
        ReaderCase{"vector", "[-x]", "ERR expected number after -, got `Ident(\"x\")`"},
        ReaderCase{"vector", "[1, $1]", "ERR expected number or ], got `Param(1)`", {JsonValue(1)}},
        ReaderCase{"vector", "[1, 2", "ERR expected number or ], got `Eof`"},
        ReaderCase{"vector", "$1", "[1.0,2.5]", {JsonValue(JsonArray{JsonValue(1), JsonValue(2.5)})}},
        ReaderCase{"vector", "$1", "[]", {JsonValue(JsonArray{})}},
        ReaderCase{"vector", "$1", "ERR parameter $1: expected array of numbers", {JsonValue("x")}},
        ReaderCase{"vector", "$2", "ERR parameter $2 out of range (only 1 parameter(s) provided)", {JsonValue(1)}},
        ReaderCase{"field_ref", "d.body", "body"},
        ReaderCase{"field_ref", "body", "body"},
        ReaderCase{"field_ref", "a.b.c", "b | next Dot"},
        ReaderCase{"point", "point(13.4 52.5)", "13.4 52.5"},
        ReaderCase{"point", "POINT(13.4, 52.5)", "ERR expected number, got `Comma`"},
        ReaderCase{"point", "POLYGON((1 2))", "ERR expected POINT, got `POLYGON`"},
        ReaderCase{"hop", "{3}", "3..3"},
        ReaderCase{"hop", "{}", "ERR expected a hop count after `{` (write `{1,3}` for one to three hops), got `RBrace`"},
        ReaderCase{"hop", "{2,}", "2..100000"},
        ReaderCase{"hop", "{,5}", "ERR expected a hop count after `{` (write `{1,3}` for one to three hops), got `Comma`"},
        ReaderCase{"hop", "{1.9, 2.5}", "ERR invalid value: expected non-negative integer, got 1.9"},
        ReaderCase{"hop", "{2, 2.5}", "ERR invalid value: expected non-negative integer, got 2.5"},
        ReaderCase{"hop", "{-4}", "ERR invalid value: expected non-negative integer, got -4"},
        ReaderCase{"hop", "{1, 99999999999}", "1..4294967295"},
        ReaderCase{"hop", "{$1}", "ERR expected a hop count after `{` (write `{1,3}` for one to three hops), got `Param(1)`", {JsonValue(1)}},
        ReaderCase{"hop", "{2, 3", "ERR expected }, got `Eof`"},
        ReaderCase{"target", "ALL", "<all>"},
        ReaderCase{"target", "people", "people"},
        ReaderCase{"target", "public.people", "people"},
        ReaderCase{"target", "PUBLIC.people", "people"},
        ReaderCase{"target", "other.people", "ERR schema \"other\" does not exist"},
        ReaderCase{"target", "\"people\"", "people"},
        ReaderCase{"target", "'people'", "ERR invalid value: a quoted text ('people') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"people\")"},
        ReaderCase{"target", "", "ERR unexpected end of input, expected collection name or ALL"}));

// ---- Tail steps of a plain pipeline ----

TEST(SqlExprTailSteps, OrderOfGroupingPagingAndProjection) {
  StepList steps;
  Parser p = make_parser("n > 1");
  auto having = parse_condition_list(p);
  ASSERT_TRUE(having.has_value());
  push_group_steps(steps, {"city"}, std::move(*having), true);
  push_tail_steps(steps, order_clause::Sort{{SortKey{"city", false}}}, 10, 5, {}, {"city", "__AGG__COUNT__*"}, false);
  EXPECT_EQ(steps_to_json(steps),
            R"([{"GroupBy":["city"]},{"Having":[{"WhereGt":["n",1.0]}]},"Distinct",)"
            R"({"Sort":[["city",false]]},{"Skip":10},{"Take":5},{"Select":["city","__AGG__COUNT__*"]}])");
}

TEST(SqlExprTailSteps, NothingAppendedWithoutClauses) {
  StepList steps;
  push_group_steps(steps, {}, {}, false);
  push_tail_steps(steps, order_clause::None{}, std::nullopt, std::nullopt, {}, {}, false);
  EXPECT_TRUE(steps.empty());
}

TEST(SqlExprTailSteps, VectorAndExpressionOrderWithScores) {
  StepList a;
  push_tail_steps(a, order_clause::Vector{"emb", {0.5f}, Metric::L2}, std::nullopt, 3,
                  {ScoreProjection{score::Lit{1.0}, "s"}}, {}, true);
  EXPECT_EQ(steps_to_json(a),
            R"([{"SortByVector":{"field":"emb","query":[0.5],"metric":"L2"}},{"Take":3},)"
            R"({"ScoreProject":[[{"Lit":1.0},"s"]]}])");
  // Without *, a list of score items alone keeps the rows to those columns: an empty Select.
  StepList scores;
  push_tail_steps(scores, order_clause::None{}, std::nullopt, std::nullopt, {ScoreProjection{score::Lit{1.0}, "s"}},
                  {}, false);
  EXPECT_EQ(steps_to_json(scores), R"([{"ScoreProject":[[{"Lit":1.0},"s"]]},{"Select":[]}])");
  StepList b;
  push_tail_steps(b, order_clause::Expr{score::Field{"x"}, false}, 2, std::nullopt, {}, {"x"}, false);
  EXPECT_EQ(steps_to_json(b),
            R"([{"SortByExpr":{"expr":{"Field":"x"},"ascending":false}},{"Skip":2},{"Select":["x"]}])");
}

}  // namespace
}  // namespace qd
