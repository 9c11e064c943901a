// Plain SELECT over a collection or ALL: query text -> its step pipeline (JSON form), and
// the exact messages of refused queries, trailing clauses included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/query_text.h"
#include "sql_query_render.h"

namespace qd {
namespace {

using query_test::expand_hashes;
using query_test::QueryCase;

// A value-parameterized fixture. Each QueryCase row runs the single Parses test.
class SqlQuerySelect : public ::testing::TestWithParam<QueryCase> {};

TEST_P(SqlQuerySelect, Parses) {
  const auto& c = GetParam();
  // The whole query path is exercised: parse, render, then compare with the expectation after
  // #{...} expansion.
  EXPECT_EQ(query_test::parse_rendered(c), expand_hashes(c.want)) << c.text;
}

// These rows show several rules. An equality on _key with a string, literal or parameter, turns
// the scan into a One lookup of "collection/key" plus a _collection check, wherever the _key test
// stands among ANDed conditions. A numeric _key or one under OR stays an ordinary filter.
// ST_DWithin is moved first with its POINT swapped to latitude before longitude, and VECTOR_NEAR
// follows the _collection check. Greater-than values print as floats (3.0) while equality keeps 1.
// A public. schema prefix is dropped.
INSTANTIATE_TEST_SUITE_P(
    SqlQuerySelectSources, SqlQuerySelect,
    ::testing::Values(
        QueryCase{"SELECT * FROM users", {}, "Steps [{\"Collection\":#{users}}]"},
        QueryCase{"SELECT * FROM ALL", {}, "Steps [\"All\"]"},
        QueryCase{"SELECT * FROM users;", {}, "Steps [{\"Collection\":#{users}}]"},
        QueryCase{"SELECT t.* FROM users", {}, "ERR invalid value: unknown qualifier t"},
        QueryCase{"SELECT * FROM public.people", {}, "Steps [{\"Collection\":#{people}}]"},
        QueryCase{"SELECT * FROM ALL WHERE age > 3", {}, "Steps [\"All\",{\"WhereGt\":[\"age\",3.0]}]"},
        QueryCase{"SELECT * FROM users WHERE _key = 'ali' AND age > 3", {},
                  "Steps [{\"One\":#{users/ali}},{\"WhereEq\":[\"_collection\",\"users\"]},{\"WhereGt\":[\"age\",3.0]}]"},
        QueryCase{"SELECT * FROM users WHERE age > 3 AND _key = $1", {JsonValue("ali")},
                  "Steps [{\"One\":#{users/ali}},{\"WhereEq\":[\"_collection\",\"users\"]},{\"WhereGt\":[\"age\",3.0]}]"},
        QueryCase{"SELECT * FROM users WHERE _key = 5", {},
                  "Steps [{\"Collection\":#{users}},{\"WhereEq\":[\"_key\",5]}]"},
        QueryCase{"SELECT * FROM users WHERE a = 1 OR _key = 'x'", {},
                  "Steps [{\"Collection\":#{users}},{\"WhereOr\":[[{\"WhereEq\":[\"a\",1]}],"
                  "[{\"WhereEq\":[\"_key\",\"x\"]}]]}]"},
        QueryCase{"SELECT * FROM places WHERE kind = 'x' AND ST_DWithin(loc, POINT(13.4 52.5), 1000)", {},
                  "Steps [{\"StDWithin\":[52.5,13.4,1000.0]},{\"WhereEq\":[\"_collection\",\"places\"]},"
                  "{\"WhereEq\":[\"kind\",\"x\"]}]"},
        QueryCase{"SELECT * FROM docs WHERE VECTOR_NEAR(emb, [0.5, 0.25], 3)", {},
                  "Steps [{\"VectorNear\":{\"field\":\"emb\",\"query\":[0.5,0.25],\"k\":3}},"
                  "{\"WhereEq\":[\"_collection\",\"docs\"]}]"},
        QueryCase{"SELECT * FROM docs WHERE VECTOR_NEAR(emb, [0.5], 3) AND "
                  "ST_DWithin(loc, POINT(1 2), 5)", {},
                  "Steps [{\"StDWithin\":[2.0,1.0,5.0]},{\"WhereEq\":[\"_collection\",\"docs\"]},"
                  "{\"VectorNear\":{\"field\":\"emb\",\"query\":[0.5],\"k\":3}}]"},
        QueryCase{"SELECT x FROM a WHERE y IN (1, 2)", {},
                  "Steps [{\"Collection\":#{a}},{\"WhereIn\":[\"y\",[1,2]]},{\"Select\":[\"x\"]}]"}));

INSTANTIATE_TEST_SUITE_P(
    SqlQuerySelectClauses, SqlQuerySelect,
    ::testing::Values(
        QueryCase{"SELECT name FROM users ORDER BY name LIMIT 5 OFFSET 10", {},
                  "Steps [{\"Collection\":#{users}},{\"Sort\":[[\"name\",true]]},"
                  "{\"Skip\":10},{\"Take\":5},{\"Select\":[\"name\"]}]"},
        QueryCase{"SELECT name FROM users OFFSET 10 LIMIT 5", {},
                  "Steps [{\"Collection\":#{users}},{\"Skip\":10},{\"Take\":5},{\"Select\":[\"name\"]}]"},
        QueryCase{"SELECT * FROM a LIMIT 5 OFFSET 2 LIMIT 3", {}, "ERR invalid value: LIMIT is given twice"},
        QueryCase{"SELECT * FROM a LIMIT 2.7", {}, "ERR invalid value: expected non-negative integer, got 2.7"},
        QueryCase{"SELECT * FROM a LIMIT 1 LIMIT 3", {}, "ERR invalid value: LIMIT is given twice"},
        QueryCase{"SELECT * FROM a LIMIT $1", {JsonValue(4)}, "Steps [{\"Collection\":#{a}},{\"Take\":4}]"},
        QueryCase{"SELECT DISTINCT name FROM users", {},
                  "Steps [{\"Collection\":#{users}},\"Distinct\",{\"Select\":[\"name\"]}]"},
        QueryCase{"SELECT name, COUNT(*) FROM users GROUP BY name HAVING COUNT(*) > 2", {},
                  "Steps [{\"Collection\":#{users}},{\"GroupBy\":[\"name\"]},"
                  "{\"Having\":[{\"WhereGt\":[\"__AGG__COUNT__*\",2.0]}]},"
                  "{\"Select\":[\"name\",\"__AGG__COUNT__*\"]}]"},
        QueryCase{"SELECT name AS n FROM users GROUP BY name", {},
                  "Steps [{\"Collection\":#{users}},{\"GroupBy\":[\"name\"]},"
                  "{\"Select\":[\"__AS__n\\u0001name\"]}]"},
        QueryCase{"SELECT * FROM users HAVING COUNT(*) > 2", {},
                  "ERR invalid value: SELECT * with HAVING and no GROUP BY is not supported: HAVING tests the one "
                  "group of all rows, which is no document; select aggregates (SELECT COUNT(*) AS n ...) or add "
                  "GROUP BY"},
        QueryCase{"SELECT * FROM users ORDER BY name DESC, data->'a', b ASC", {},
                  "Steps [{\"Collection\":#{users}},{\"Sort\":[[\"name\",false],[\"__JP_OBJ__data__a\",true],"
                  "[\"b\",true]]}]"},
        QueryCase{"SELECT * FROM docs ORDER BY BM25(body, 'q')", {},
                  "Steps [{\"Collection\":#{docs}},{\"SortByExpr\":{\"expr\":{\"Bm25\":{\"field\":\"body\","
                  "\"query\":\"q\"}},\"ascending\":true}}]"},
        QueryCase{"SELECT * FROM docs ORDER BY BM25(body, 'q') ASC", {},
                  "Steps [{\"Collection\":#{docs}},{\"SortByExpr\":{\"expr\":{\"Bm25\":{\"field\":\"body\","
                  "\"query\":\"q\"}},\"ascending\":true}}]"},
        QueryCase{"SELECT * FROM docs ORDER BY emb <=> [0.5, 0.25]", {},
                  "Steps [{\"Collection\":#{docs}},{\"SortByVector\":{\"field\":\"emb\",\"query\":[0.5,0.25],"
                  "\"metric\":\"Cosine\"}}]"},
        QueryCase{"SELECT * FROM docs ORDER BY emb <-> $1 LIMIT 2", {JsonValue(JsonArray{JsonValue(1), JsonValue(2)})},
                  "Steps [{\"Collection\":#{docs}},{\"SortByVector\":{\"field\":\"emb\",\"query\":[1.0,2.0],"
                  "\"metric\":\"L2\"}},{\"Take\":2}]"},
        QueryCase{"SELECT *, BM25(body, 'x') FROM docs", {},
                  "Steps [{\"Collection\":#{docs}},{\"ScoreProject\":[[{\"Bm25\":{\"field\":\"body\","
                  "\"query\":\"x\"}},\"_bm25_body_score\"]]}]"},
        QueryCase{"SELECT s, BM25(body, 'q') AS s2 FROM docs ORDER BY s2", {},
                  "Steps [{\"Collection\":#{docs}},{\"SortByExpr\":{\"expr\":{\"Bm25\":{\"field\":\"body\","
                  "\"query\":\"q\"}},\"ascending\":true}},{\"ScoreProject\":[[{\"Bm25\":{\"field\":\"body\","
                  "\"query\":\"q\"}},\"s2\"]]},{\"Select\":[\"s\"]}]"}));

// Refused queries are matched to their exact messages. Only SELECT may start a query, and a bare
// MATCH gets its own hint. An unknown schema is refused, * cannot be mixed with fields, and a
// non-grouped column cannot be selected. A LIMIT or OFFSET must be a non-negative integer. A UNION
// of plain SELECTs is not allowed, and clauses in the wrong order or leftover words are errors.
INSTANTIATE_TEST_SUITE_P(
    SqlQuerySelectErrors, SqlQuerySelect,
    ::testing::Values(
        QueryCase{"", {}, "ERR unexpected end of input, expected SELECT"},
        QueryCase{"EXPLAIN SELECT * FROM a", {}, "ERR expected SELECT, got `Kw(Explain)`"},
        QueryCase{"SHOW TABLES", {}, "ERR expected SELECT, got `Kw(Show)`"},
        QueryCase{"users", {}, "ERR expected SELECT, got `Ident(\"users\")`"},
        QueryCase{"MATCH (a) RETURN a", {},
                  "ERR expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as "
                  "`SELECT ... FROM MATCH (...)``"},
        QueryCase{"SELECT * users", {}, "ERR expected FROM, got `Ident(\"users\")`"},
        QueryCase{"SELECT * FROM", {}, "ERR unexpected end of input, expected collection name or ALL"},
        QueryCase{"SELECT * FROM other.people", {}, "ERR schema \"other\" does not exist"},
        QueryCase{"SELECT *, title FROM docs", {},
                  "ERR invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
        QueryCase{"SELECT name, age FROM users GROUP BY name", {},
                  "ERR column \"age\" must appear in the GROUP BY clause or be used in an aggregate function"},
        QueryCase{"SELECT * FROM a GROUP name", {}, "ERR expected BY, got `Ident(\"name\")`"},
        QueryCase{"SELECT * FROM a ORDER", {}, "ERR unexpected end of input, expected BY"},
        QueryCase{"SELECT * FROM a LIMIT -1", {}, "ERR invalid value: expected non-negative integer, got -1"},
        QueryCase{"SELECT * FROM a OFFSET -2.5", {}, "ERR invalid value: expected non-negative integer, got -2.5"},
        QueryCase{"SELECT * FROM a LIMIT $1", {JsonValue("x")}, "ERR parameter $1: expected number"},
        QueryCase{"SELECT * FROM a UNION SELECT * FROM b", {},
                  "ERR expected end of query, got `UNION — plain `SELECT … UNION SELECT …` is not supported; "
                  "use `SELECT … FROM MATCH … UNION SELECT … FROM MATCH …`, or run the two SELECTs "
                  "separately and merge`"},
        // Trailing text is an error, never a silently dropped clause.
        QueryCase{"SELECT * FROM a foo bar", {}, "ERR expected end of input, got `Ident(\"bar\")`"},
        QueryCase{"SELECT * FROM a LIMIT 5 ORDER BY name", {}, "ERR expected end of input, got `Kw(Order)`"},
        QueryCase{"SELECT * FROM a GROUP BY x WHERE y = 1", {},
                  "ERR invalid value: a WHERE here is not supported: one WHERE follows what it filters (a FROM list or a "
                  "MATCH pattern), before GROUP BY, ORDER BY and LIMIT; join its conditions with AND"},
        QueryCase{"SELECT * FROM a ORDER BY BM25(body, 'q'), x", {},
                  "ERR invalid value: ORDER BY a score beside another key is not supported: a score sorts alone; "
                  "order by the score only, or select it and sort the rows yourself"},
        QueryCase{"SELECT * FROM a WHERE x = 1 y = 2", {}, "ERR expected end of input, got `Ident(\"y\")`"},
        QueryCase{"SELECT * FROM a WHERE " + std::string(300, '(') + "x = 1" + std::string(300, ')'), {},
                  "ERR invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"}));

}  // namespace
}  // namespace qd
