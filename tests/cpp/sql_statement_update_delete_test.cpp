// DELETE FROM and UPDATE ... SET lowered to their target steps, and UPDATE over an edge
// pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_statement_render.h"

namespace qd::test {
namespace {

// A string _key equality anywhere in the AND chain becomes the start step: a One step on the hash
// of "collection/key", followed by a _collection check. Any later _key equality stays a filter. A
// numeric or != _key, another field, or no WHERE starts from the Collection step instead. Range
// bounds print as floats (3 becomes 3.0), while equalities keep the literal's form.
TEST(SqlStatementUpdateDelete, Delete) {
  // FROM ALL starts from "All" and keeps a _key equality as a filter, since there is no collection
  // to hash. The table's own name may qualify members, but other qualifiers are refused, and ALL
  // accepts none. Only the public schema is accepted. A text bound becomes WhereTextOrder, and a
  // null bound is refused.
  run_table({
      {"DELETE FROM users WHERE _key = 'ali'", R"(Delete [{"One":#{users/ali}},{"WhereEq":["_collection","users"]}])"},
      {"DELETE FROM users WHERE _key = 'ali' AND age > 3",
       R"(Delete [{"One":#{users/ali}},{"WhereEq":["_collection","users"]},{"WhereGt":["age",3.0]}])"},
      // The first string _key equality picks the start node wherever it stands; the others
      // still filter.
      {"DELETE FROM users WHERE age > 3 AND _key = 'a' AND _key = 'b'",
       R"(Delete [{"One":#{users/a}},{"WhereEq":["_collection","users"]},{"WhereGt":["age",3.0]},{"WhereEq":["_key","b"]}])"},
      {"DELETE FROM public.users WHERE _key = 'a'", R"(Delete [{"One":#{users/a}},{"WhereEq":["_collection","users"]}])"},
      {"DELETE FROM users WHERE _key = 5", R"(Delete [{"Collection":#{users}},{"WhereEq":["_key",5]}])"},
      {"DELETE FROM users WHERE _key != 'a'", R"(Delete [{"Collection":#{users}},{"WhereNeq":["_key","a"]}])"},
      {"DELETE FROM users WHERE name = 'x'", R"(Delete [{"Collection":#{users}},{"WhereEq":["name","x"]}])"},
      {"DELETE FROM users", R"(Delete [{"Collection":#{users}}])"},
      {"DELETE FROM ALL WHERE age > 3", R"(Delete ["All",{"WhereGt":["age",3.0]}])"},
      {"DELETE FROM all", R"(Delete ["All"])"},
      {"DELETE FROM ALL WHERE _key = 'a'", R"(Delete ["All",{"WhereEq":["_key","a"]}])"},
      {"DELETE FROM users WHERE a = 1 OR b = 2",
       R"(Delete [{"Collection":#{users}},{"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereEq":["b",2]}]]}])"},
      {"DELETE FROM users WHERE NOT a IS NULL",
       R"(Delete [{"Collection":#{users}},{"WhereNot":{"WhereIsNull":["a",false]}}])"},
      {"DELETE FROM \"users\"", R"(Delete [{"Collection":#{users}}])"},
      {"DELETE FROM 'users'", "ERR invalid value: a quoted text ('users') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"users\")"},
      {"DELETE FROM users WHERE users.name = 'x'", R"(Delete [{"Collection":#{users}},{"WhereEq":["name","x"]}])"},
      {"DELETE FROM users WHERE u.name = 'x'", "ERR invalid value: unknown qualifier u"},
      {"DELETE FROM ALL WHERE users.name = 'x'", "ERR invalid value: unknown qualifier users"},
      {"DELETE FROM", "ERR unexpected end of input, expected collection name or ALL"},
      {"DELETE FROM other.users", "ERR schema \"other\" does not exist"},
      {"DELETE FROM users WHERE", "ERR unexpected end of input, expected identifier"},
      {"DELETE FROM users WHERE x > 'abc'", R"(Delete [{"Collection":#{users}},{"WhereTextOrder":["x","Gt","abc"]}])"},
      {"DELETE FROM users WHERE x > NULL",
       "ERR invalid value: comparison `x >` needs a numeric or text bound, got null"},
  });
}

// UPDATE lowers its target exactly as DELETE does. Unquoted all, in any case, means every
// collection, but "ALL" in double quotes names a collection. _key and _id are refused even when
// quoted. _KEY is accepted as an ordinary member, so the identity check matches exact case only.
// SET values print as their JSON.
TEST(SqlStatementUpdateDelete, Update) {
  run_table({
      {"UPDATE users SET a = 1, b = 'x' WHERE _key = 'k'", R"(Update [{"One":#{users/k}},{"WhereEq":["_collection","users"]}] SET a=1,b="x")"},
      {"UPDATE users SET tags = [1, 2] WHERE n >= 2 AND n < 5",
       R"(Update [{"Collection":#{users}},{"WhereGte":["n",2.0]},{"WhereLt":["n",5.0]}] SET tags=[1,2])"},
      {"UPDATE all SET a = NULL", R"(Update ["All"] SET a=null)"},
      {"UPDATE \"ALL\" SET a = NULL", R"(Update [{"Collection":#{ALL}}] SET a=null)"},
      {"UPDATE public.users SET index = TRUE", R"(Update [{"Collection":#{users}}] SET index=true)"},
      {"UPDATE users SET a 1", "ERR expected =, got `Num(1.0)`"},
      {"UPDATE users SET a", "ERR unexpected end of input, expected ="},
      {"UPDATE users SET a =", "ERR unexpected end of input, expected value"},
      {"UPDATE users a = 1", "ERR expected SET, got `Ident(\"a\")`"},
      // The table's own name qualifies its members, in SET and WHERE, as in a SELECT.
      {"UPDATE users SET u.a = 1", "ERR invalid value: unknown qualifier u"},
      {"UPDATE users SET users.a = 1 WHERE users.n = 2",
       R"(Update [{"Collection":#{users}},{"WhereEq":["n",2]}] SET a=1)"},
      {"UPDATE users SET a = 1 WHERE u.n = 2", "ERR invalid value: unknown qualifier u"},
      // The slug names a node: its payload identity members are not for SET.
      {"UPDATE users SET _key = 'z' WHERE _key = 'a'",
       "ERR invalid value: cannot UPDATE _key (node identity); delete and re-insert instead"},
      {"UPDATE users SET a = 1, _id = 'users/z'",
       "ERR invalid value: cannot UPDATE _id (node identity); delete and re-insert instead"},
      {"UPDATE users SET \"_key\" = 'z'",
       "ERR invalid value: cannot UPDATE _key (node identity); delete and re-insert instead"},
      {"UPDATE users SET _KEY = 'z'", R"(Update [{"Collection":#{users}}] SET _KEY="z")"},
  });
}

// The WHERE clause of an edge UPDATE takes only equalities joined by AND. They are merged into the
// pattern's property map, so WHERE e.since = 2020 AND kind = 'x' prints {"kind":"x","since":2020}.
// A key repeated within the map, or in both the map and WHERE, is refused. An empty map prints "-"
// like an absent one. Only -> edges are accepted, and the endpoints must be string literals.
TEST(SqlStatementUpdateDelete, UpdateEdge) {
  run_table({
      {"UPDATE ('users/a')-[:knows {since: 2020}]->('users/b') SET weight = 2",
       R"(UpdateEdge users/a -[knows {"since":2020}]-> users/b SET weight=2)"},
      {"UPDATE ('users/a')-[:knows]->('users/b') SET e.weight = 2, note = 'x' WHERE e.since = 2020 AND kind = 'x'",
       R"(UpdateEdge users/a -[knows {"kind":"x","since":2020}]-> users/b SET weight=2,note="x")"},
      {"UPDATE ('users/a')-[:knows {a: 1 a: 2}]->('users/b') SET w = 1", "ERR expected , or }, got `Ident(\"a\")`"},
      {"UPDATE ('users/a')-[:knows {a: 1, a: 2}]->('users/b') SET w = 1",
       "ERR invalid value: property a of one map is given twice"},
      {"UPDATE ('users/a')-[:knows {a: 1}]->('users/b') SET w = 1 WHERE a = 3",
       "ERR invalid value: edge property a is given twice"},
      {"UPDATE ('users/a')-[:knows {a: 1}]->('users/b') SET w = 1 WHERE b = 3",
       R"(UpdateEdge users/a -[knows {"a":1,"b":3}]-> users/b SET w=1)"},
      {"UPDATE ('users/a')-[:knows {}]->('users/b') SET w = 1", "UpdateEdge users/a -[knows -]-> users/b SET w=1"},
      {"UPDATE ('users/a')-[:knows]->('users/b') SET _key = 'z'",
       "ERR invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
      {"UPDATE ('users/a')-[:knows]->('users/b') SET e._key = 'z'",
       "ERR invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
      {"UPDATE ('users/a')<-[:knows]-('users/b') SET w = 1", "ERR expected -, got `BackArrow`"},
      {"UPDATE ('users/a')-[knows]->('users/b') SET w = 1", "ERR expected :, got `Ident(\"knows\")`"},
      {"UPDATE ('users/a')-[:knows]-('users/b') SET w = 1", "ERR expected ->, got `Dash`"},
      {"UPDATE (users/a)-[:knows]->('users/b') SET w = 1", "ERR expected string literal, got `Ident(\"users/a\")`"},
      {"UPDATE ('a')-[:t]->('b') SET w = 1 WHERE w > 1", "ERR expected =, got `Gt`"},
      {"UPDATE ('a')-[:t]->('b') SET w", "ERR expected =, got `Eof`"},
      {"UPDATE ('a')-[:t {w: 1", "ERR expected }, got `Eof`"},
      {"UPDATE ('a')-[:t {w 1}]->('b') SET w = 1", "ERR expected :, got `Num(1.0)`"},
      {"UPDATE ('a')-[:t]->('b') w = 1", "ERR expected SET, got `Ident(\"w\")`"},
      {"UPDATE ('a')-[:t]->('b') SET w = 1 WHERE a = 1 OR b = 2", "ERR expected end of input, got `Kw(Or)`"},
  });
}

}  // namespace
}  // namespace qd::test
