// The clause readers of MATCH selects: WITH items, WITH stage start nodes and stage WHERE,
// the WHERE filter functions, and ORDER BY. Text -> one rendered line, or the exact error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/match_filter.h"
#include "sql/match_select_parser.h"
#include "sql/with_parser.h"
#include "sql_query_render.h"

namespace qd {
namespace {

using query_test::expand_hashes;
using query_test::make_parser;

using test::outcome;

// One clause text, the values bound to its $n parameters, and the expected outcome line.
struct ClauseCase {
  std::string text;
  std::vector<JsonValue> params;
  // Either the rendered result or "ERR " plus the message. When the reader stops before the end,
  // the tables append " | next " and the following token, which shows where each reader stops.
  std::string want;
};

// ---- WITH items ----

class SqlQueryWithItems : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(SqlQueryWithItems, Parse) {
  const auto& c = GetParam();
  Parser p = make_parser(c.text, c.params);
  // The reader's items are rendered one by one and joined with commas, giving for example "a.name
  // as n,Count() as c".
  std::string got = outcome(p, parse_with_items(p), [](const std::vector<WithItem>& items) {
    return query_test::join(items, query_test::render_with_item);
  });
  EXPECT_EQ(got, c.want) << c.text;
}

// A plain variable or member takes its own name as alias. Aggregates and arithmetic need AS.
// Constants are refused, but a parameter is type-checked first, so $1 bound to "x" fails as
// "expected number". * and / bind tighter than + and -, and chains group from the left. COUNT over
// a member becomes CountValues, or CountDistinct with DISTINCT.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryWithItemTable, SqlQueryWithItems,
    ::testing::Values(
        ClauseCase{"a.name, b MATCH", {}, "a.name as name,b as b | next Kw(Match)"},
        ClauseCase{"a.name AS n, COUNT(*) AS c", {}, "a.name as n,Count() as c"},
        ClauseCase{"COUNT() AS c", {}, "ERR expected identifier, got `RParen`"},
        ClauseCase{"SUM(r.w) AS total", {}, "Sum(r.w) as total"},
        ClauseCase{"AVG((a.x + a.y) / 2) AS m", {}, "Avg(((a.x+a.y)/2)) as m"},
        ClauseCase{"MIN(a.x) AS lo, MAX(a.x) AS hi", {}, "Min(a.x) as lo,Max(a.x) as hi"},
        ClauseCase{"a.x * 2 AS y", {}, "(a.x*2) as y"},
        ClauseCase{"5 AS five", {}, "ERR invalid value: a constant is no WITH item: a WITH item reads a variable, a member or an aggregate"},
        ClauseCase{"a.x + a.y * 2 AS s", {}, "(a.x+(a.y*2)) as s"},
        ClauseCase{"a - b - c AS d", {}, "((a-b)-c) as d"},
        ClauseCase{"a / b * c AS d", {}, "((a/b)*c) as d"},
        ClauseCase{"count.x", {}, "ERR expected (, got `Dot`"},
        ClauseCase{"key", {}, "key as key"},
        ClauseCase{"$1 AS k", {JsonValue(3)}, "ERR invalid value: a constant is no WITH item: a WITH item reads a variable, a member or an aggregate"},
        ClauseCase{"$1 AS k", {JsonValue("x")}, "ERR parameter $1: expected number"},
        ClauseCase{"$2 AS k", {JsonValue(3)}, "ERR parameter $2 out of range (only 1 parameter(s) provided)"},
        ClauseCase{"COUNT(*) MATCH", {},
                   "ERR expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"},
        ClauseCase{"SUM(r.w) MATCH", {},
                   "ERR expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"},
        ClauseCase{"a.x * 2", {},
                   "ERR expected AS alias (required for aggregate/complex expressions), got `Eof`"},
        ClauseCase{"COUNT(x) AS c", {}, "Count(x) as c"},
        ClauseCase{"COUNT(x.s) AS c, COUNT(DISTINCT x.s) AS d", {},
                   "Count(c=CountValues(x.s)) as c,Count(d=CountDistinct(x.s)) as d"},
        ClauseCase{"'x' AS s", {},
                   "ERR expected number, identifier, or ( in WITH expression, got `Str(\"x\")`"},
        ClauseCase{"a +", {}, "ERR expected number, identifier, or ( in WITH expression, got `Eof`"},
        ClauseCase{"(a + b AS s", {}, "ERR expected ), got `Kw(As)`"}));

TEST(SqlQueryWithNesting, DeepParenthesesEndInTheNestingError) {
  // The parser's own budget holds even when the token list skipped the bracket check.
  std::string text(300, '(');
  text += "1";
  text += std::string(300, ')');
  text += " AS x";
  Parser p = make_parser(text);
  auto r = parse_with_items(p);
  ASSERT_FALSE(r.has_value());
  // 300 opening parentheses exceed the 256-level limit, so the parser's own depth budget must
  // produce this error even though the text is otherwise well formed.
  EXPECT_EQ(r.error().message(),
            "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
}

// ---- Stage start ----

std::string render_start(const StageStart& s) {
  // A start with no variable prints "-", and the label is appended only when present. The output
  // reads anchor, variable[:label], then the condition list.
  std::string out = query_test::render_anchor(s.lookup) + " " + s.var.value_or("-");
  if (s.label) out += ":" + *s.label;
  return out + " " + query_test::render_conds(s.conditions);
}

class SqlQueryStageStart : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(SqlQueryStageStart, Parse) {
  const auto& c = GetParam();
  Parser p = make_parser(c.text, c.params);
  // expand_hashes rewrites the "#{…}" markers in the expected line before comparing, so expected
  // rows can name collections and nodes by text.
  EXPECT_EQ(outcome(p, parse_stage_start(p), render_start), expand_hashes(c.want)) << c.text;
}

// A quoted text or a string parameter names one node. A bare (x) is also read as the node "x". A
// label makes a collection scan. A string _key equality narrows it to Keyed; two different keys
// give Nothing, and a repeated equal key collapses. A numeric key stays a condition. BETWEEN
// splits into Gte and Lte, property-map entries precede WHERE conditions, and OR is refused.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryStageStartTable, SqlQueryStageStart,
    ::testing::Values(
        ClauseCase{"('people/ali')", {}, "Node:#{people/ali} - []"},
        ClauseCase{"($1)", {JsonValue("people/ali")}, "Node:#{people/ali} - []"},
        ClauseCase{"(x)", {}, "Node:#{x} x []"},
        ClauseCase{"(p:people)", {}, "Coll:#{people} p:people []"},
        ClauseCase{"(p:people WHERE _key = 'ali')", {}, "Keyed:#{people}/ali p:people []"},
        ClauseCase{"(p:people WHERE _key = 'a' AND _key = 'b')", {}, "Nothing p:people []"},
        ClauseCase{"(p:people WHERE _key = 'a' AND _key = 'a')", {}, "Keyed:#{people}/a p:people []"},
        ClauseCase{"(p:people WHERE _key = 5)", {}, "Coll:#{people} p:people [p._key Eq 5]"},
        ClauseCase{"(p:people WHERE name = n AND age >= 18)", {},
                   "Coll:#{people} p:people [p.name Eq @n,p.age Gte 18]"},
        ClauseCase{"(p:people WHERE a = TRUE AND b = NULL AND c <> $1)", {JsonValue("v")},
                   "Coll:#{people} p:people [p.a Eq true,p.b Eq null,p.c Neq \"v\"]"},
        ClauseCase{"(p:people WHERE x = 1.5e308)", {}, "Coll:#{people} p:people [p.x Eq 1.5e+308]"},
        ClauseCase{"(p:people {city: 'Oslo'} WHERE age > 3)", {},
                   "Coll:#{people} p:people [p.city Eq \"Oslo\",p.age Gt 3]"},
        ClauseCase{"(p:people) WHERE", {}, "Coll:#{people} p:people [] | next Kw(Where)"},
        ClauseCase{"($1)", {JsonValue(5)}, "ERR parameter $1: expected string"},
        ClauseCase{"(p:people WHERE x = [1, 2])", {}, "Coll:#{people} p:people [p.x Eq [1,2]]"},
        ClauseCase{"(p:people WHERE x = -2)", {}, "Coll:#{people} p:people [p.x Eq -2]"},
        ClauseCase{"(p:people WHERE x BETWEEN 1 AND 2)", {}, "Coll:#{people} p:people [p.x Gte 1,p.x Lte 2]"},
        ClauseCase{"(p:people WHERE x = {})", {}, "ERR expected value, got `LBrace`"},
        ClauseCase{"(p:people WHERE a = 1 OR b = 2)", {},
                   "ERR invalid value: OR is not supported in a MATCH start node's WHERE (conditions "
                   "there are joined by AND only)"},
        ClauseCase{"(:people)", {}, "ERR expected identifier, got `Colon`"},
        ClauseCase{"(x y)", {}, "ERR expected ), got `Ident(\"y\")`"}));

// ---- Stage WHERE (after a start node) ----

class SqlQueryStageWhere : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(SqlQueryStageWhere, Parse) {
  const auto& c = GetParam();
  Parser p = make_parser(c.text, c.params);
  auto start = parse_stage_start(p);
  ASSERT_TRUE(start.has_value()) << c.text;
  // The copy is what parse_stage_where may narrow (to Keyed or Nothing, as the rows show), while
  // start keeps the anchor read from the node itself.
  StartAnchor lookup = start->lookup;
  std::vector<std::string> keys;
  // The rendered line shows the possibly narrowed anchor next to the conditions the reader
  // returned.
  std::string got = outcome(p, parse_stage_where(p, *start, lookup, keys), [&](const std::vector<RowCond>& cs) {
    return query_test::render_anchor(lookup) + " " + query_test::render_conds(cs);
  });
  EXPECT_EQ(got, expand_hashes(c.want)) << c.text;
}

// On a labelled start, the start variable's string _key equality narrows the anchor to Keyed and
// leaves no condition. A numeric key gives Nothing but keeps the test. A key of another variable,
// or compared with an identifier, stays a plain condition. Only AND joins conditions here.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryStageWhereTable, SqlQueryStageWhere,
    ::testing::Values(
        ClauseCase{"(q:people)", {}, "Coll:#{people} []"},
        ClauseCase{"(q:people) LIMIT", {}, "Coll:#{people} [] | next Kw(Limit)"},
        ClauseCase{"(q:people) WHERE q.age BETWEEN 18 AND 30", {},
                   "Coll:#{people} [q.age Gte 18,q.age Lte 30]"},
        ClauseCase{"(q:people) WHERE q._key = 'bob'", {}, "Keyed:#{people}/bob []"},
        // `(q)` is the node "q" whatever follows: its key is a test of that node.
        ClauseCase{"(q) WHERE q._key = 'bob'", {}, "Node:#{q} [q._key Eq \"bob\"]"},
        ClauseCase{"(q:people) WHERE q._key = other", {}, "Coll:#{people} [q._key Eq @other]"},
        ClauseCase{"(q:people) WHERE r._key = 'bob'", {}, "Coll:#{people} [r._key Eq \"bob\"]"},
        ClauseCase{"(q:people) WHERE q.name ILIKE 'a%' AND q.n = $1", {JsonValue(2)},
                   "Coll:#{people} [q.name ILike \"a%\",q.n Eq 2]"},
        ClauseCase{"(q:people) WHERE q._key = 7", {},
                   "Nothing [q._key Eq 7]"},
        ClauseCase{"(q:people) WHERE q.a = 1 OR q.b = 2", {},
                   "ERR invalid value: OR is not supported in a WITH stage's WHERE (conditions there "
                   "are joined by AND only)"},
        ClauseCase{"(q:people) WHERE q.a BETWEEN 1 2", {}, "ERR expected AND, got `Num(2.0)`"},
        ClauseCase{"(q:people) WHERE q a = 1", {}, "ERR expected ., got `Ident(\"a\")`"},
        ClauseCase{"(q:people) WHERE q.a > 1 AND", {}, "ERR unexpected end of input, expected identifier"}));

// ---- WHERE filter functions ----

class SqlQueryMatchFilter : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(SqlQueryMatchFilter, Parse) {
  const auto& c = GetParam();
  Parser p = make_parser(c.text, c.params);
  // The peek must accept the text before the parse is tried; a row that fails this assertion is
  // not parsed.
  ASSERT_TRUE(peek_is_match_filter_fn(p)) << c.text;
  EXPECT_EQ(outcome(p, parse_match_filter(p), query_test::render_filter), c.want) << c.text;
}

// BM25 takes only > and >=. ">= t" is stored as "> the double just below t", so 2 becomes
// 1.9999999999999998. POINT is written as two numbers without a comma, and the output prints them
// in swapped order, with the distance as a float. A trailing AND is left unread.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMatchFilterTable, SqlQueryMatchFilter,
    ::testing::Values(
        ClauseCase{"bm25(d.body, 'graph database') > 1.2", {}, "Bm25(body,\"graph database\",Gt,1.2)"},
        // >= t keeps what scores above the float below t; a BM25 test reads > and >= only.
        ClauseCase{"BM25(body, 'x') >= $1", {JsonValue(2)}, "Bm25(body,\"x\",Gt,1.9999999999999998)"},
        ClauseCase{"BM25(body, $1) ILIKE 1", {JsonValue("q")}, "ERR expected > or >= after BM25(...), got `Kw(ILike)`"},
        ClauseCase{"St_DWithin(p.loc, POINT(13.4 52.5), 1000)", {}, "StDWithin(52.5,13.4,1000.0)"},
        ClauseCase{"ST_DWITHIN(other, POINT(13.4 52.5), 1000) AND", {},
                   "StDWithin(52.5,13.4,1000.0) | next Kw(And)"},
        ClauseCase{"BM25(body, 'x') >= $1", {JsonValue("a")}, "ERR parameter $1: expected number"},
        ClauseCase{"BM25(d.body, 'x')", {}, "ERR expected > or >= after BM25(...), got `Eof`"},
        ClauseCase{"BM25(d.body, d.title) > 1", {}, "ERR expected string literal, got `Ident(\"d\")`"},
        ClauseCase{"bm25.x = 1", {}, "ERR expected (, got `Dot`"},
        ClauseCase{"ST_DWithin(p.loc, POINT(13.4, 52.5), 1000)", {}, "ERR expected number, got `Comma`"},
        ClauseCase{"ST_DWithin(p.loc, POLYGON(1 2), 3)", {}, "ERR expected POINT, got `POLYGON`"},
        ClauseCase{"ST_DWithin(p.loc POINT(1 2), 3)", {}, "ERR expected ,, got `Ident(\"POINT\")`"}));

// Only BM25 and ST_DWithin match, in any letter case, and only when "(" follows as a name token.
// Lookalike names, a quoted text and a member access do not, and the peek never moves the cursor.
TEST(SqlQueryMatchFilterPeek, OnlyBm25AndStDWithinAreFilters) {
  const std::pair<const char*, bool> cases[] = {
      {"bm25(", true},       {"St_DWithin(", true}, {"BM25_NORM(", false},
      {"VECTOR_NEAR(", false}, {"ST_Contains(", false}, {"'bm25'", false}, {"a.x", false}};
  for (const auto& [text, want] : cases) {
    Parser p = make_parser(text);
    EXPECT_EQ(peek_is_match_filter_fn(p), want) << text;
    EXPECT_EQ(p.position(), 0u) << text;
  }
}

// ---- ORDER BY of a MATCH select ----

std::string render_order(const MatchOrder& o) {
  // A key order takes precedence in rendering; otherwise the score expression is printed as JSON
  // with its direction, and "none" when neither is set.
  if (o.key) return "key=" + query_test::render_order_key(*o.key);
  if (o.score) {
    return "score=" + score_expr_to_json(o.score->expr) + (o.score->ascending ? " asc" : " desc");
  }
  return "none";
}

class SqlQueryMatchOrder : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(SqlQueryMatchOrder, Parse) {
  const auto& c = GetParam();
  Parser p = make_parser(c.text, c.params);
  EXPECT_EQ(outcome(p, parse_match_order(p, {}), render_order), c.want) << c.text;
}

// Direction defaults to ascending. Score functions may be combined by arithmetic, such as Sub, but
// arithmetic over a plain member is refused. A leading number is read as a column position and
// refused. Only the first key is read, leaving the comma. Text without ORDER gives "none" and
// leaves LIMIT unread.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMatchOrderTable, SqlQueryMatchOrder,
    ::testing::Values(
        ClauseCase{"ORDER BY a.name", {}, "key=a.name asc"},
        ClauseCase{"ORDER BY a.name ASC", {}, "key=a.name asc"},
        ClauseCase{"ORDER BY total DESC", {}, "key=total desc"},
        ClauseCase{"ORDER BY bm25(d.body, 'x') DESC", {},
                   "score={\"Bm25\":{\"field\":\"body\",\"query\":\"x\"}} desc"},
        ClauseCase{"ORDER BY VECTOR_COSINE(d.emb, [0.5, 0.25])", {},
                   "score={\"VectorCosine\":{\"field\":\"emb\",\"query\":[0.5,0.25]}} asc"},
        ClauseCase{"ORDER BY 2 * BM25(body, 'q')", {},
                   "ERR invalid value: ORDER BY 2: a column position is read only over a select list of plain "
                   "columns; order by the column's name"},
        ClauseCase{"ORDER BY a.x * 2", {},
                   "ERR invalid value: an expression as an ORDER BY key is not supported in a MATCH, shortest-path "
                   "or join select: it orders by a var.field, an output column or a score function (VECTOR_L2(...), "
                   "BM25(...)); a MATCH select can compute the value as a WITH column (WITH b, b.v * 2 AS d) and "
                   "order by its name"},
        ClauseCase{"ORDER BY ST_DISTANCE(p.loc, POINT(13.4 52.5)) - 1 ASC", {},
                   "score={\"Sub\":[{\"StDistance\":{\"field\":\"loc\",\"lat\":52.5,\"lon\":13.4}},"
                   "{\"Lit\":1}]} asc"},
        ClauseCase{"ORDER BY a.x, b.y", {}, "key=a.x asc | next Comma"},
        ClauseCase{"LIMIT 3", {}, "none | next Kw(Limit)"},
        ClauseCase{"ORDER BY bm25", {}, "ERR unexpected end of input, expected ("},
        ClauseCase{"ORDER a.x", {}, "ERR expected BY, got `Ident(\"a\")`"},
        ClauseCase{"ORDER BY", {}, "ERR unexpected end of input, expected identifier"}));

}  // namespace
}  // namespace qd
