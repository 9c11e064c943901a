// SELECT ... FROM MATCH (with UNION), shortest paths and multi-FROM joins: query text -> the
// parsed record (one rendered line, see sql_query_render.h), and the exact messages of
// refused queries. Conditions a form cannot apply are refused, never dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/query_text.h"
#include "sql_query_render.h"

namespace qd {
namespace {

using query_test::expand_hashes;
using query_test::QueryCase;

// Fixture with no members of its own. Each INSTANTIATE_TEST_SUITE_P below hands it a list of
// QueryCase values, and the single Parses test runs once per value. A case holds three things: the
// query text, the values bound to its $n placeholders, and the expected line. The placeholder
// values are empty when the text has none and hold one JsonValue for the `$1` case. The expected
// line is either a rendered record or a refusal that starts with ERR.
class SqlQueryMatch : public ::testing::TestWithParam<QueryCase> {};

// Success and refusal take the same path. parse_rendered yields a string in both cases, and the
// refusals below are written as ERR messages. One EXPECT_EQ therefore checks both, so a reworded
// error fails exactly like a wrong record would.
TEST_P(SqlQueryMatch, Parses) {
  const auto& c = GetParam();
  // The expected line goes through expand_hashes first, so the #{...} markers in the want strings
  // are rewritten before they meet the rendered text; the rendered side is compared as it comes.
  // Streaming c.text into the failure output shows which query failed, since the generated test
  // names carry only the value's index.
  EXPECT_EQ(query_test::parse_rendered(c), expand_hashes(c.want)) << c.text;
}

// Shared tail of the grouping refusal, kept without the ERR prefix because the offending column
// name sits between the prefix and this text. The a.name case below prepends ERR column "a.name"
// and a space. The other grouping refusals spell out their whole message inline.
const std::string kGroupByMsg =
    "must appear in the GROUP BY clause or be used in an aggregate function";
// Complete refusal, prefix included, for reading the path variable p with a dot. It is expected
// for p.name in a select list, p.x inside COUNT(DISTINCT ...), p.x in a WHERE, and p.name in a
// SHORTEST select, so the text does not depend on where the dotted access sits. GROUP BY p.x is
// the exception: that case expects the grouping error for the length column instead.
const std::string kPathMsg =
    "ERR invalid value: path variable 'p' is read only via length(p) / nodes(p) / "
    "relationships(p), not dotted field access";

// Plain MATCH selects. The anchor follows from the first node. A label gives Coll. A label plus
// WHERE _key = 'text' gives Keyed, and that comparison then leaves conds. A bare variable such as
// (a) gives Node under its own name, a quoted slug or $1 gives Node with that slug, and empty
// parentheses give Any. An unlabelled edge renders as :0, and an edge with no range as 1..1.
// BETWEEN 3 AND 5 becomes Gte 3 and Lte 5. Property maps become Eq conditions ahead of the WHERE
// ones, start node first. POINT(13.4 52.5) renders with its numbers swapped: 52.5, then 13.4.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMatchSelect, SqlQueryMatch,
    ::testing::Values(
        QueryCase{"SELECT a.name FROM MATCH (a:students)-[:taught_by]->(b)", {},
                  "Select returns=[a.name=Field(a.name)] start=a anchor=Coll:#{students} "
                  "hops=[->[:#{taught_by} 1..1]b]"},
        QueryCase{"SELECT a.name FROM MATCH (a:students)-[:taught_by]->(b) WHERE a._key = 'ali'", {},
                  "Select returns=[a.name=Field(a.name)] start=a anchor=Keyed:#{students}/ali "
                  "hops=[->[:#{taught_by} 1..1]b]"},
        // `(a)` is the node "a" whatever follows: its key is a test of that node.
        QueryCase{"SELECT b FROM MATCH (a)-->(b) WHERE a._key = 'ali'", {},
                  "Select returns=[b=Field(b.*)] start=a anchor=Node:#{a} hops=[->[:0 1..1]b] "
                  "conds=[a._key Eq \"ali\"]"},
        QueryCase{"SELECT b FROM MATCH (a {_key: 'ali'})-->(b)", {},
                  "Select returns=[b=Field(b.*)] start=a anchor=Node:#{a} hops=[->[:0 1..1]b] "
                  "conds=[a._key Eq \"ali\"]"},
        QueryCase{"SELECT b FROM MATCH ({_key: 'ali'})-->(b)", {},
                  "Select returns=[b=Field(b.*)] start=__anon_start anchor=Keyed:0/ali hops=[->[:0 1..1]b] "
                  "conds=[__anon_start._key Eq \"ali\"]"},
        QueryCase{"SELECT b FROM MATCH (a:s)-->(b) WHERE b._key = 'x' AND a.age BETWEEN 3 AND 5", {},
                  "Select returns=[b=Field(b.*)] start=a anchor=Coll:#{s} hops=[->[:0 1..1]b] "
                  "conds=[b._key Eq \"x\",a.age Gte 3,a.age Lte 5]"},
        QueryCase{"SELECT b FROM MATCH ('students/ali')-->(b)", {},
                  "Select returns=[b=Field(b.*)] start=students/ali anchor=Node:#{students/ali} hops=[->[:0 1..1]b]"},
        QueryCase{"SELECT b FROM MATCH ($1)-->(b)", {JsonValue("students/ali")},
                  "Select returns=[b=Field(b.*)] start=students/ali anchor=Node:#{students/ali} hops=[->[:0 1..1]b]"},
        QueryCase{"SELECT b FROM MATCH ()-->(b:x {k: 1})", {},
                  "Select returns=[b=Field(b.*)] anchor=Any hops=[->[:0 1..1]b:x] conds=[b.k Eq 1]"},
        // The first node's property map filters the start node like any other node's map.
        QueryCase{"SELECT b FROM MATCH (a:people {city: 'Oslo'})-->(b {age: 3}) WHERE a.x = 1", {},
                  "Select returns=[b=Field(b.*)] start=a anchor=Coll:#{people} hops=[->[:0 1..1]b] "
                  "conds=[a.city Eq \"Oslo\",b.age Eq 3,a.x Eq 1]"},
        QueryCase{"SELECT b FROM MATCH ({city: 'Oslo'})-->(b)", {},
                  "Select returns=[b=Field(b.*)] start=__anon_start anchor=Any hops=[->[:0 1..1]b] "
                  "conds=[__anon_start.city Eq \"Oslo\"]"},
        QueryCase{"SELECT DISTINCT a.x AS ax FROM MATCH (a) ORDER BY ax DESC LIMIT 3", {},
                  "Select distinct returns=[ax=Field(a.x)] start=a anchor=Node:#{a} order=ax desc limit=3"},
        QueryCase{"SELECT graph FROM MATCH (a)-->(b)", {},
                  "Select graph start=a anchor=Node:#{a} hops=[->[:0 1..1]b]"},
        QueryCase{"SELECT graph, x FROM MATCH (a)", {},
                  "ERR invalid value: unknown variable graph"},
        QueryCase{"SELECT d.t FROM MATCH (d:docs) WHERE bm25(d.body, 'x') > 1 AND d.year = 2020 AND "
                  "ST_DWithin(d.loc, POINT(13.4 52.5), 1000)", {},
                  "Select returns=[d.t=Field(d.t)] start=d anchor=Coll:#{docs} conds=[d.year Eq 2020] "
                  "filters=[Bm25(body,\"x\",Gt,1.0),StDWithin(52.5,13.4,1000.0)]"},
        QueryCase{"SELECT d.t FROM MATCH (d:docs) ORDER BY bm25(d.body, 'x') DESC LIMIT 2", {},
                  "Select returns=[d.t=Field(d.t)] start=d anchor=Coll:#{docs} "
                  "order_score={\"Bm25\":{\"field\":\"body\",\"query\":\"x\"}} desc limit=2"},
        QueryCase{"SELECT a.city, COUNT(*) FROM MATCH (a:people) GROUP BY a.city", {},
                  "Select returns=[a.city=Field(a.city),count=Count()] start=a anchor=Coll:#{people} "
                  "group=[a.city]"},
        // a.* shows one node of the group's: not grouped.
        QueryCase{"SELECT a.*, COUNT(*) FROM MATCH (a:people) GROUP BY a.city", {},
                  "ERR column \"a\" must appear in the GROUP BY clause or be used in an aggregate function"},
        QueryCase{"SELECT length(p), nodes(p) FROM MATCH p = (a)-[*1..3]->(b)", {},
                  "Select returns=[length=PathFunction(0,p),nodes=PathFunction(1,p)] path=p start=a "
                  "anchor=Node:#{a} hops=[->[:0 1..3]b]"}));

// WITH pipelines. Each WITH adds one entry holding its items, then the next MATCH's anchor,
// variable:label, hops and conditions. In the first case those conditions come in this order: the
// WHERE after the pattern, then the node's inline WHERE, then property maps. The inline `name =
// city` reads as c.name against the WITH alias @city. A pattern with no variable, ('places/x'),
// renders its variable as -. In the `q._key = 7` case the anchor is Nothing, yet q._key Eq 7 stays
// in the entry's conditions. An aggregate without AS is refused, and `a (q)` after WITH is read as
// a call A(...) and refused.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMatchWith, SqlQueryMatch,
    ::testing::Values(
        // The commas of a WITH item list do not make a FROM list.
        QueryCase{"SELECT c.name FROM MATCH (a:people)-[:knows]->(b) WITH b.city AS city, COUNT(*) AS n "
                  "MATCH (c:cities WHERE name = city)-[:in]->(d {k: 1}) WHERE c.pop > 1000", {},
                  "Select returns=[c.name=Field(c.name)] start=a anchor=Coll:#{people} "
                  "hops=[->[:#{knows} 1..1]b] with=[{b.city as city,Count() as n; Coll:#{cities} c:cities "
                  "[->[:#{in} 1..1]d] [c.pop Gt 1000,c.name Eq @city,d.k Eq 1]}]"},
        QueryCase{"SELECT q.x FROM MATCH (a) WITH a MATCH (q:people) WHERE q._key = 'bob' "
                  "WITH q MATCH ('places/x') LIMIT 1", {},
                  "Select returns=[q.x=Field(q.x)] start=a anchor=Node:#{a} "
                  "with=[{a as a; Keyed:#{people}/bob q:people [] []},{q as q; Node:#{places/x} - [] []}] "
                  "limit=1"},
        QueryCase{"SELECT a FROM MATCH (a) WITH a MATCH (q:people) WHERE q._key = 7", {},
                  "Select returns=[a=Field(a.*)] start=a anchor=Node:#{a} with=[{a as a; Nothing q:people [] [q._key Eq 7]}]"},
        QueryCase{"SELECT a FROM MATCH (a) WITH SUM(a.x) MATCH (q)", {},
                  "ERR expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"},
        QueryCase{"SELECT a FROM MATCH (a) WITH a (q)", {}, "ERR invalid value: A(...) is not supported in the select list of a MATCH, shortest path or join (it takes v.f, v, v.*, COUNT, SUM, AVG, MIN, MAX, PATH_*, CASE, NOW, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH, LOWER, UPPER, CONCAT, CONCAT_WS, COALESCE, ||, the other scalar functions and length, nodes, relationships of a path)"}));

// UNION of MATCH selects. Each arm renders its own returns and anchor, and arms are joined by ||.
// Clauses after the last arm follow a single | and apply to the merged rows. Arms share an alias
// while keeping their own field, as in x=Field(a.x) and x=Field(b.x), and a third arm chains the
// same way. Two inputs get the same message: an arm that is not a FROM MATCH select, such as FROM
// (b), and a UNION with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMatchUnion, SqlQueryMatch,
    ::testing::Values(
        QueryCase{"SELECT a.x AS x FROM MATCH (a:t) UNION SELECT b.x AS x FROM MATCH (b:u) LIMIT 2", {},
                  "Union returns=[x=Field(a.x)] start=a anchor=Coll:#{t} || "
                  "returns=[x=Field(b.x)] start=b anchor=Coll:#{u} | limit=2"},
        // ORDER BY and LIMIT after the last arm belong to the merged rows.
        QueryCase{"SELECT a.x AS v FROM MATCH (a:t) UNION SELECT b.x AS v FROM MATCH (b:u) ORDER BY v DESC", {},
                  "Union returns=[v=Field(a.x)] start=a anchor=Coll:#{t} || "
                  "returns=[v=Field(b.x)] start=b anchor=Coll:#{u} | order=v desc"},
        // A comma in a later arm belongs to that arm's select list, not to a FROM list.
        QueryCase{"SELECT a.x AS x, a.y AS y FROM MATCH (a:t) UNION SELECT b.x AS x, b.y AS y FROM MATCH (b:u)", {},
                  "Union returns=[x=Field(a.x),y=Field(a.y)] start=a anchor=Coll:#{t} || "
                  "returns=[x=Field(b.x),y=Field(b.y)] start=b anchor=Coll:#{u}"},
        QueryCase{"SELECT a.x AS x FROM MATCH (a) UNION SELECT b.x AS x FROM MATCH (b) UNION SELECT c.x AS x FROM MATCH (c)", {},
                  "Union returns=[x=Field(a.x)] start=a anchor=Node:#{a} || "
                  "returns=[x=Field(b.x)] start=b anchor=Node:#{b} || "
                  "returns=[x=Field(c.x)] start=c anchor=Node:#{c}"},
        QueryCase{"SELECT a.x FROM MATCH (a) UNION SELECT b.x FROM (b)", {},
                  "ERR invalid value: a UNION arm that is no SELECT ... FROM MATCH select (a join or a plain select) is not supported: "
                  "UNION joins MATCH selects; run the selects apart and merge their rows"},
        QueryCase{"SELECT a.x FROM MATCH (a) UNION", {},
                  "ERR invalid value: a UNION arm that is no SELECT ... FROM MATCH select (a join or a plain select) is not supported: "
                  "UNION joins MATCH selects; run the selects apart and merge their rows"}));

// Refusals of the MATCH select, plus one accepted case. In that case a labelled start compared as
// _key = 7, a number, renders anchor=Nothing, and the comparison does not appear among the
// conditions. OR is refused even when one side is a bm25 filter. The right side of a comparison
// must be a value, so a bare name b fails. Clauses the form cannot apply are refused rather than
// ignored: OFFSET, a second ORDER BY key, ORDER BY after LIMIT, a negative LIMIT, and RETURN,
// which fails as text standing where the end of input is expected.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMatchErrors, SqlQueryMatch,
    ::testing::Values(
        QueryCase{"SELECT a FROM MATCH (a:s)-->(b) WHERE a._key = 7", {},
                  "Select returns=[a=Field(a.*)] start=a anchor=Nothing hops=[->[:0 1..1]b]"},
        QueryCase{"SELECT a FROM MATCH (a)-->(b) WHERE a.x = 1 OR b.y = 2", {},
                  "ERR invalid value: OR is not supported in a MATCH WHERE (conditions there are joined "
                  "by AND only)"},
        QueryCase{"SELECT a FROM MATCH (a) WHERE bm25(a.body, 'x') > 1 OR a.y = 2", {},
                  "ERR invalid value: OR is not supported in a MATCH WHERE (conditions there are joined "
                  "by AND only)"},
        QueryCase{"SELECT a FROM MATCH (a) WHERE a.x = b", {}, "ERR expected value, got `Ident(\"b\")`"},
        QueryCase{"SELECT a FROM MATCH (a) WHERE a x = 1", {}, "ERR expected ., got `Ident(\"x\")`"},
        QueryCase{"SELECT a FROM MATCH (a) WHERE a.x BETWEEN 1 OR 2", {}, "ERR expected AND, got `Kw(Or)`"},
        QueryCase{"SELECT a.city, a.name FROM MATCH (a:people) GROUP BY a.city", {},
                  "ERR column \"a.name\" " + kGroupByMsg},
        QueryCase{"SELECT a FROM MATCH (a) GROUP a.city", {}, "ERR expected BY, got `Ident(\"a\")`"},
        QueryCase{"SELECT p.name FROM MATCH p = (a)-[*]->(b)", {}, kPathMsg},
        QueryCase{"SELECT COUNT(DISTINCT p.x) FROM MATCH p = (a)-[*]->(b)", {}, kPathMsg},
        QueryCase{"SELECT length(p) FROM MATCH p = (a)-[*]->(b) WHERE p.x = 1", {}, kPathMsg},
        QueryCase{"SELECT length(p) FROM MATCH p = (a)-[*]->(b) GROUP BY p.x", {},
                  "ERR column \"length\" must appear in the GROUP BY clause or be used in an aggregate function"},
        QueryCase{"SELECT a FROM MATCH (a) LIMIT -1", {}, "ERR invalid value: expected non-negative integer, got -1"},
        // Trailing text is an error, never a silently dropped clause.
        QueryCase{"SELECT a FROM MATCH (a) LIMIT 3 OFFSET 2", {}, "ERR invalid value: OFFSET is not supported in a MATCH, shortest-path or join select (it takes LIMIT alone): drop the first rows in Python"},
        QueryCase{"SELECT a FROM MATCH (a) ORDER BY a.x, a.y", {},
                  "ERR invalid value: a second ORDER BY key is not supported in a MATCH, shortest-path or join select (its "
                  "ORDER BY takes one key)"},
        QueryCase{"SELECT a FROM MATCH (a) LIMIT 1 ORDER BY a.x", {},
                  "ERR invalid value: ORDER BY after LIMIT is not supported in a MATCH, shortest-path or join select: "
                  "write ORDER BY before LIMIT"},
        QueryCase{"SELECT a FROM MATCH (a) RETURN a", {}, "ERR expected end of input, got `Kw(Return)`"}));

// MATCH SHORTEST. The pattern must have the shape (a)-[...]->(b), and each message names the token
// expected at the place that broke: [ after -->, - for <-, and -> for a plain trailing dash.
// Keywords match in any case, as in match shortest and NODES. Both ends need an equality on _key.
// A hop range, another operator on _key, OR, OFFSET and any other condition are refused. ALL, ANY,
// NONE and SINGLE tests over nodes(p) or relationships(p) become preds; relationship tests are
// marked rel:, and their bound variable renders as the path variable. A numeric key on a labelled
// start renders as an empty a=.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryShortest, SqlQueryMatch,
    ::testing::Values(
        QueryCase{"SELECT length(p) FROM MATCH SHORTEST (a:students)-[p:knows*..5]->(b:students) "
                  "WHERE a._key = 'ali' AND b._key = 'bo'", {},
                  "ERR invalid value: MATCH SHORTEST finds paths of any length; a hop range in its brackets is not supported: write `-[r*]->`, or a MATCH with the range such as `-[r*1..2]->`"},
        QueryCase{"SELECT a FROM match shortest (a)-[]->(b) WHERE b._key = 'x' AND a._key = 'students/ali' "
                  "ORDER BY a.name DESC LIMIT 3", {},
                  "Shortest returns=[a=Field(a.*)] a=students/ali b=x order=a.name desc limit=3"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND "
                  "ALL(n IN nodes(p) WHERE n.age > 3) AND none(n IN NODES(p) WHERE n.bad = TRUE)", {},
                  "Shortest returns=[a=Field(a.*)] a=x b=y path=p preds=[All(p.age Gt 3),None(p.bad Eq true)]"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND "
                  "ALL(n IN edges(p) WHERE n.age > 3)", {},
                  "ERR expected nodes(path_var) or relationships(path_var), got `edges`"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND "
                  "ANY(e IN relationships(p) WHERE e.w >= 2) AND SINGLE(n IN nodes(p) WHERE n.w = 1)", {},
                  "Shortest returns=[a=Field(a.*)] a=x b=y path=p preds=[Any(rel:p.w Gte 2),Single(p.w Eq 1)]"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE b._key = 'y'", {},
                  "ERR invalid value: MATCH SHORTEST needs the key of its start node a: add `a._key = 'key'` to its WHERE "
                  "(the key after a slug's '/', or a row's key of the node's label); the name in a SHORTEST "
                  "node's brackets is a variable, not a slug"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x'", {},
                  "ERR invalid value: MATCH SHORTEST needs the key of its end node b: add `b._key = 'key'` to its WHERE "
                  "(the key after a slug's '/', or a row's key of the node's label); the name in a SHORTEST "
                  "node's brackets is a variable, not a slug"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a:s)-[p]->(b) WHERE a._key = 5 AND b._key = 'y'", {},
                  "Shortest returns=[a=Field(a.*)] a= b=y path=p"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND a.age = 3", {},
                  "ERR invalid value: condition a.age = 3 cannot be applied in a shortest-path query "
                  "(only the start and end nodes' _key = 'key' (the key after the slug's '/', or its table's "
                  "row's key under a label) and ALL/ANY/NONE/SINGLE(x IN nodes(p) "
                  "or relationships(p) WHERE ...) apply)"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key > 'x'", {},
                  "ERR invalid value: a comparison other than = (a._key > ...) is not supported in a shortest-path WHERE: "
                  "it reads the ends' _key = 'key' and ALL/ANY/NONE/SINGLE path tests (whose comparisons take every "
                  "operator)"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' OR b._key = 'y'", {},
                  "ERR invalid value: OR is not supported in a shortest-path WHERE (conditions there are "
                  "joined by AND only)"},
        QueryCase{"SELECT p.name FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y'", {},
                  kPathMsg},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-->(b) WHERE a._key = 'x'", {}, "ERR expected [, got `Arrow`"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)<-[p]-(b) WHERE a._key = 'x'", {}, "ERR expected -, got `BackArrow`"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]-(b) WHERE a._key = 'x'", {}, "ERR expected ->, got `Dash`"},
        QueryCase{"SELECT a FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' OFFSET 1", {},
                  "ERR invalid value: OFFSET is not supported in a MATCH, shortest-path or join select (it takes LIMIT alone): drop the first rows in Python"}));

// Multi-FROM joins. Each item renders as Coll with its alias (defaulting to the collection name),
// as Match, or as Shortest. A MATCH item keeps its anchor and its property-map conditions; other
// WHERE comparisons move to the join's conds, whichever item they name. A FROM-list SHORTEST joins
// a labelled start's label and key (s=p/x), passes s.age = 3 to the join instead of refusing it,
// but refuses path quantifiers. The OR message names the FROM-list MATCH when one is present and
// the multi-FROM WHERE otherwise. A single-quoted name is refused, while a double-quoted one is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryMultiFrom, SqlQueryMatch,
    ::testing::Values(
        QueryCase{"SELECT a._key AS place FROM places AS a, MATCH (b:people)", {},
                  "Multi returns=[place=Field(a._key)] items=[Coll{#{places} as a},"
                  "Match{start=b anchor=Coll:#{people}}]"},
        QueryCase{"SELECT places FROM places, people", {},
                  "Multi returns=[places=Field(places.*)] items=[Coll{#{places} as places},Coll{#{people} as people}]"},
        QueryCase{"SELECT a FROM places AS a, MATCH (b:people)-[:r]->(c {k: 1}) WHERE b._key = 'x'", {},
                  "Multi returns=[a=Field(a.*)] items=[Coll{#{places} as a},Match{start=b anchor=Keyed:#{people}/x "
                  "hops=[->[:#{r} 1..1]c] conds=[c.k Eq 1]}]"},
        // Comparisons in a FROM item's WHERE other than its anchor apply to the joined rows.
        QueryCase{"SELECT a FROM places AS a, MATCH (b:people) WHERE b._key = 'x' AND b.age = 3 AND a.k = 'v'", {},
                  "Multi returns=[a=Field(a.*)] items=[Coll{#{places} as a},Match{start=b anchor=Keyed:#{people}/x}] "
                  "conds=[b.age Eq 3,a.k Eq \"v\"]"},
        QueryCase{"SELECT p FROM MATCH (b {age: 3}), people AS p WHERE p.city = 'Oslo' AND p.age >= 18 "
                  "ORDER BY p.age DESC LIMIT 3", {},
                  "Multi returns=[p=Field(p.*)] items=[Match{start=b anchor=Node:#{b} conds=[b.age Eq 3]},"
                  "Coll{#{people} as p}] conds=[p.city Eq \"Oslo\",p.age Gte 18] order=p.age desc limit=3"},
        QueryCase{"SELECT a FROM places AS a, MATCH SHORTEST (s:p)-[r]->(e) WHERE s._key = 'x' AND e._key = 'y' "
                  "AND s.age = 3", {},
                  "Multi returns=[a=Field(a.*)] items=[Coll{#{places} as a},Shortest{s=p/x e=y path=r}] "
                  "conds=[s.age Eq 3]"},
        QueryCase{"SELECT a FROM a, MATCH SHORTEST (s)-[r]->(e) WHERE e._key = 'y'", {},
                  "ERR invalid value: MATCH SHORTEST needs the key of its start node s: add `s._key = 'key'` to its WHERE "
                  "(the key after a slug's '/', or a row's key of the node's label); the name in a SHORTEST "
                  "node's brackets is a variable, not a slug"},
        QueryCase{"SELECT a FROM a, MATCH SHORTEST (s)-[r]->(e) WHERE s._key = 'x'", {},
                  "ERR invalid value: MATCH SHORTEST needs the key of its end node e: add `e._key = 'key'` to its WHERE "
                  "(the key after a slug's '/', or a row's key of the node's label); the name in a SHORTEST "
                  "node's brackets is a variable, not a slug"},
        QueryCase{"SELECT a FROM a, MATCH SHORTEST (s)-[r]->(e) WHERE s._key = 'x' AND e._key = 'y' AND "
                  "ALL(n IN nodes(r) WHERE n.a = 1)", {},
                  "ERR invalid value: path quantifier all(...) cannot be applied to a shortest path in a "
                  "FROM list; use it in SELECT ... FROM MATCH SHORTEST"},
        QueryCase{"SELECT a FROM a, MATCH SHORTEST (s)<-[r]-(e) WHERE s._key = 'x' AND e._key = 'y'", {},
                  "ERR expected -, got `BackArrow`"},
        QueryCase{"SELECT a FROM a, MATCH SHORTEST (s)-[r]->(e) WHERE s._key = 1 AND e._key = 'y'", {},
                  "Multi returns=[a=Field(a.*)] items=[Coll{#{a} as a},Shortest{s= e=y path=r}]"},
        // A FROM-list MATCH's WHERE reads as the join's, whichever place the item holds.
        QueryCase{"SELECT a FROM places AS a, MATCH (b:people) WHERE b.age > 3", {},
                  "Multi returns=[a=Field(a.*)] items=[Coll{#{places} as a},Match{start=b anchor=Coll:#{people}}] "
                  "conds=[b.age Gt 3]"},
        QueryCase{"SELECT a FROM places AS a, MATCH (b:people) WHERE b._key = 3", {},
                  "Multi returns=[a=Field(a.*)] items=[Coll{#{places} as a},Match{start=b anchor=Nothing}]"},
        QueryCase{"SELECT a FROM places AS a, MATCH (b:people) WHERE b._key = 'x' OR b._key = 'y'", {},
                  "ERR invalid value: OR is not supported in the WHERE of a FROM-list MATCH (conditions "
                  "there are joined by AND only)"},
        QueryCase{"SELECT a FROM a, b WHERE a.x = 1 OR b.y = 2", {},
                  "ERR invalid value: OR is not supported in a multi-FROM WHERE (conditions there are "
                  "joined by AND only)"},
        QueryCase{"SELECT x FROM 'x', y", {}, "ERR invalid value: a quoted text ('x') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"x\")"},
        QueryCase{"SELECT x FROM \"x\", y", {}, "Multi returns=[x=Field(x.*)] items=[Coll{#{x} as x},Coll{#{y} as y}]"},
        QueryCase{"SELECT a FROM a,", {}, "ERR expected MATCH or collection name, got `Eof`"},
        QueryCase{"SELECT a FROM a, b LIMIT 1 OFFSET 2", {}, "ERR invalid value: OFFSET is not supported in a MATCH, shortest-path or join select (it takes LIMIT alone): drop the first rows in Python"},
        QueryCase{"SELECT a FROM a, b UNION SELECT y FROM MATCH (c)", {},
                  "ERR invalid value: UNION is not supported after a shortest-path or join select: UNION joins "
                  "SELECT ... FROM MATCH selects; run the selects apart and merge their rows"}));

}  // namespace
}  // namespace qd
