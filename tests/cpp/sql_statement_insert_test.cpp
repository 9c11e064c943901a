// INSERT INTO ... VALUES (row preparation: slug, payload, vectors) and the edge statements
// INSERT / DELETE with edge patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_statement_render.h"

namespace qd::test {
namespace {

// One table row: the statement's SQL, the values bound to its $n parameters in order ($1 is
// params[0]), and the rendered text or "ERR " message the parse must give.
struct ParamCase {
  std::string sql;
  // Empty for statements without parameters; a $n past its size is an error, as the $2 case with a
  // single value shows.
  std::vector<JsonValue> params;
  std::string expected;
};

// Runs every case in order and keeps going after a mismatch, since EXPECT_EQ does not stop the
// test; the expected text goes through expand_hashes before the compare, while parse_render's
// output is compared as it comes.
void run_table(const std::vector<ParamCase>& cases) {
  for (const ParamCase& c : cases) {
    // All cases share one test, so the SQL is attached to any failure report to tell which row
    // failed.
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(parse_render(c.sql, c.params), expand_hashes(c.expected));
  }
}

// Single- and multi-row VALUES. A row without _key renders "-" and gets no _id, while a row with a
// key gets _id "table/key". Members are written sorted by name. A list of numbers is also kept as
// a vector, printed after the document in column order (emb= before e2=); a list holding other
// values is stored only as JSON.
TEST(SqlStatementInsert, Values) {
  // Mixes text and a number: bound as $1 for tags, it is stored as the list ["x",1] and no vector
  // is derived from it.
  JsonArray mixed{JsonValue("x"), JsonValue(1)};
  // All numbers, so the bound list becomes both the member [1,0.5] and a vector printed as floats,
  // emb=[1.0,0.5].
  JsonArray nums{JsonValue(1), JsonValue(0.5)};
  run_table({
      {"INSERT INTO users (_key, name) VALUES ('ali', 'Ali')", {},
       R"(InsertOne users users/ali {"_collection":"users","_id":"users/ali","_key":"ali","name":"Ali"})"},
      {"INSERT INTO users (_key, name) VALUES ('a', 'A'), ('b', 'B')", {},
       R"(InsertMany users | users/a {"_collection":"users","_id":"users/a","_key":"a","name":"A"} | users/b {"_collection":"users","_id":"users/b","_key":"b","name":"B"})"},
      {"INSERT INTO users (_key, name) VALUES ('a', 'A'), ('b', 'B', 'C')", {},
       "ERR field count (2) does not match value count (3)"},
      {"INSERT INTO users (_key, name) VALUES ('a')", {}, "ERR field count (2) does not match value count (1)"},
      {"INSERT INTO docs (name) VALUES ('x')", {}, R"(InsertOne docs - {"_collection":"docs","name":"x"})"},
      {"INSERT INTO docs (_key) VALUES (5)", {}, "ERR invalid value: _key must be a string, got 5"},
      {"INSERT INTO docs (_key) VALUES (NULL)", {}, "ERR invalid value: _key must be a string, got null"},
      {"INSERT INTO docs (_key, _key) VALUES ('a', 'b')", {}, "ERR invalid value: column _key is given twice"},
      {"INSERT INTO docs (_key, emb) VALUES ('a', [0.1, 0.2])", {},
       R"(InsertOne docs docs/a {"_collection":"docs","_id":"docs/a","_key":"a","emb":[0.1,0.2]} emb=[0.1,0.2])"},
      {"INSERT INTO docs (_key, emb, e2) VALUES ('a', $1, [-1 2])", {JsonValue(nums)},
       R"(InsertOne docs docs/a {"_collection":"docs","_id":"docs/a","_key":"a","e2":[-1,2],"emb":[1,0.5]} )"
       R"(emb=[1.0,0.5] e2=[-1.0,2.0])"},
      {"INSERT INTO docs (_key, tags) VALUES ('a', $1)", {JsonValue(mixed)},
       R"(InsertOne docs docs/a {"_collection":"docs","_id":"docs/a","_key":"a","tags":["x",1]})"},
      // The empty list is an empty vector, as put_vector takes it: it clears a vector before.
      {"INSERT INTO docs (_key, tags) VALUES ('a', [])", {},
       R"(InsertOne docs docs/a {"_collection":"docs","_id":"docs/a","_key":"a","tags":[]} tags=[])"},
      // JSON text in a string is stored as the value it spells; a list read that way is
      // no vector.
      {"INSERT INTO docs (meta, list, bad) VALUES ('{\"a\": 1}', ' [1, 2] ', '{not json}')", {},
       R"(InsertOne docs - {"_collection":"docs","bad":"{not json}","list":[1,2],"meta":{"a":1}})"},
      {"INSERT INTO docs (a, b) VALUES ('[', '{}')", {}, R"(InsertOne docs - {"_collection":"docs","a":"[","b":{}})"},
      {"INSERT INTO public.t (a) VALUES (1)", {}, R"(InsertOne t - {"_collection":"t","a":1})"},
      {"INSERT INTO x.t (a) VALUES (1)", {}, "ERR schema \"x\" does not exist"},
      {"INSERT INTO t (a, a) VALUES (1, 2)", {}, "ERR invalid value: column a is given twice"},
      {"INSERT INTO t (_collection, _id, a) VALUES ('other', 'x', TRUE)", {},
       R"(ERR invalid value: _collection "other" is not the table 't' the INSERT names)"},
      {"INSERT INTO t (_key, n, m) VALUES ($1, $2, NULL)", {JsonValue("k"), JsonValue(7)},
       R"(InsertOne t t/k {"_collection":"t","_id":"t/k","_key":"k","m":null,"n":7})"},
      {"INSERT INTO t (a) VALUES ($2)", {JsonValue(1)}, "ERR parameter $2 out of range (only 1 parameter(s) provided)"},
      {"INSERT INTO t () VALUES ()", {}, "ERR expected identifier, got `RParen`"},
      {"INSERT INTO t (a) VALUE (1)", {}, "ERR expected VALUES, got `Ident(\"VALUE\")`"},
      {"INSERT INTO t (a) VALUES", {}, "ERR unexpected end of input, expected ("},
      {"INSERT INTO t (a) VALUES (1,", {}, "ERR unexpected end of input, expected value"},
      {"INSERT INTO t (a) VALUES (x)", {}, "ERR expected value, got `Ident(\"x\")`"},
      {"INSERT INTO t a VALUES (1)", {}, "ERR expected (, got `Ident(\"a\")`"},
      {"INSERT INTO (a) VALUES (1)", {}, "ERR expected identifier, got `LParen`"},
  });
}

// Rows of many-row statements are written member by member from their tokens; the result
// must be the one the value-based row preparation gives.
TEST(SqlStatementInsert, ManyRows) {
  // A one followed by 400 zeros, 10^400, which is beyond the largest 64-bit float (about 1.8e308),
  // so the second row's number is refused with its digits echoed back.
  std::string huge = "1" + std::string(400, '0');
  // Rows mix member types and a quoted column name with a doubled quote ("q""x" becomes q\"x in
  // the JSON). Errors in a later row are worded as the single-row form words them, and an empty
  // _key is refused.
  run_table({
      {R"(INSERT INTO d (z, _key, A, _a, "q""x") VALUES (TRUE, 'k', -2.5, FALSE, NULL), (1, 'j', 'x', '{"b": [1]}', 'y'))",
       {},
       R"(InsertMany d | d/k {"A":-2.5,"_a":false,"_collection":"d","_id":"d/k","_key":"k","q\"x":null,"z":true} | )"
       R"(d/j {"A":"x","_a":{"b":[1]},"_collection":"d","_id":"d/j","_key":"j","q\"x":"y","z":1})"},
      {"INSERT INTO d (_key, e) VALUES ('a', [1, 2]), ('b', 'x')", {},
       R"(InsertMany d | d/a {"_collection":"d","_id":"d/a","_key":"a","e":[1,2]} e=[1.0,2.0] | )"
       R"(d/b {"_collection":"d","_id":"d/b","_key":"b","e":"x"})"},
      // A bound text stays a text, also one that spells JSON.
      {"INSERT INTO d (_key, v) VALUES ($1, $2), ('b', $1)", {JsonValue("a"), JsonValue(" [3] ")},
       R"(InsertMany d | d/a {"_collection":"d","_id":"d/a","_key":"a","v":" [3] "} | )"
       R"(d/b {"_collection":"d","_id":"d/b","_key":"b","v":"a"})"},
      {"INSERT INTO t (a, a) VALUES (1, 2), (3, 4)", {}, "ERR invalid value: column a is given twice"},
      // A row's own error waits for the rest of the text: a syntax error later comes first.
      {"INSERT INTO d (_key) VALUES (5), ('b' 'c')", {}, "ERR expected ), got `Str(\"c\")`"},
      {"INSERT INTO d (_key) VALUES ('a'), (NULL)", {}, "ERR invalid value: _key must be a string, got null"},
      {"INSERT INTO d (_key) VALUES ('a'), ('')", {},
       "ERR invalid value: _key must not be empty: a row is stored under a key of at least one character"},
      {"INSERT INTO d (_key, a) VALUES ('a', 1), ('b')", {}, "ERR field count (2) does not match value count (1)"},
      {"INSERT INTO d (a) VALUES (1), (" + huge + ")", {},
       "ERR invalid number: `" + huge + "` is beyond the range of a 64-bit float"},
  });
}

// Checks the row cap at its edge: exactly kMaxInsertRows rows parse, and one more fails.
TEST(SqlStatementInsert, RowLimit) {
  // Builds an INSERT of the given row count from one "(1)" row plus rows-1 copies of ",(1)", four
  // characters each, which is why the reserve is rows*4; statement(3) is "INSERT INTO t (a) VALUES
  // (1),(1),(1)".
  auto statement = [](size_t rows) {
    std::string s = "INSERT INTO t (a) VALUES (1)";
    s.reserve(s.size() + rows * 4);
    for (size_t i = 1; i < rows; ++i) s += ",(1)";
    return s;
  };
  // On failure the parser's message is printed, so a refused boundary statement shows why.
  auto ok = parse_statement(statement(kMaxInsertRows), {});
  ASSERT_TRUE(ok) << ok.error().message();
  // std::get throws if the statement is not the many-row variant, which fails the test; the row
  // count must equal the cap, so every row is kept.
  EXPECT_EQ(std::get<stmt::InsertMany>(ok->base()).rows.size(), kMaxInsertRows);
  auto over = parse_statement(statement(kMaxInsertRows + 1), {});
  ASSERT_FALSE(over);
  // The message writes the cap as 1000000, so this line must change together with kMaxInsertRows.
  EXPECT_EQ(over.error().message(), "invalid value: INSERT has too many rows (> 1000000)");
}

// Edge statements link quoted slugs. An absent or empty property map renders "-" on INSERT, while
// DELETE keeps {} distinct. A map key given twice is refused, one trailing comma is accepted, a
// keyword such as index may name the type, and parameters must be strings.
TEST(SqlStatementInsert, EdgeStatements) {
  run_table({
      {"INSERT ('students/ali')-[:enrolled_in]->('classes/c1')", {},
       "InsertEdge | students/ali -[enrolled_in -]-> classes/c1"},
      {"INSERT ('a/1')-[:knows {since: 2020}]->('b/2'), ('b/2')-[:knows]->('c/3')", {},
       R"(InsertEdge | a/1 -[knows {"since":2020}]-> b/2 | b/2 -[knows -]-> c/3)"},
      {"INSERT ('a/1')-[:knows {}]->('b/2')", {}, "InsertEdge | a/1 -[knows -]-> b/2"},
      {"DELETE ('a/1')-[:knows {}]->('b/2')", {}, "DeleteEdge | a/1 -[knows {}]-> b/2"},
      {"DELETE ('a/1')-[:knows]->('b/2'), ('a/1')-[:likes {w: 1}]->('c/3')", {},
       R"(DeleteEdge | a/1 -[knows -]-> b/2 | a/1 -[likes {"w":1}]-> c/3)"},
      {"INSERT ('a/1')-[:t {b: 1, a: 2, b: 3}]->('b/2')", {}, "ERR invalid value: property b of one map is given twice"},
      {"INSERT ('a/1')-[:t {w: 1 x: 'y',}]->('b/2')", {}, "ERR expected , or }, got `Ident(\"x\")`"},
      {"INSERT ('a/1')-[:t {w: 1, x: 'y',}]->('b/2')", {}, R"(InsertEdge | a/1 -[t {"w":1,"x":"y"}]-> b/2)"},
      {"INSERT ('a/1')-[:index]->('b/2')", {}, "InsertEdge | a/1 -[index -]-> b/2"},
      {"INSERT ($1)-[:t]->($2)", {JsonValue("a/1"), JsonValue("b/2")}, "InsertEdge | a/1 -[t -]-> b/2"},
      {"INSERT ($1)-[:t]->('b/2')", {JsonValue(5)}, "ERR parameter $1: expected string"},
      {"INSERT ('a/1')-[knows]->('b/2')", {}, "ERR expected :, got `Ident(\"knows\")`"},
      {"INSERT ('a/1')<-[:knows]-('b/2')", {}, "ERR expected -, got `BackArrow`"},
      {"INSERT ('a/1')-[:knows]-('b/2')", {}, "ERR expected ->, got `Dash`"},
      {"INSERT (students/ali)-[:t]->('b/2')", {}, "ERR expected string literal, got `Ident(\"students/ali\")`"},
      {"INSERT ('a/1')-[:t {w 1}]->('b/2')", {}, "ERR expected :, got `Num(1.0)`"},
      {"INSERT ('a/1')-[:t]->", {}, "ERR unexpected end of input, expected ("},
      {"INSERT ('a/1')-[:t]", {}, "ERR unexpected end of input, expected ->"},
      {"INSERT ('a/1')-[", {}, "ERR unexpected end of input, expected :"},
      // Inside the braces the two forms word the end of input differently.
      {"INSERT ('a/1')-[:t {w: 1", {}, "ERR unexpected end of input, expected }"},
      {"DELETE ('a/1')-[:t {w: 1", {}, "ERR expected }, got `Eof`"},
      {"INSERT ('a/1')-[:t {w", {}, "ERR unexpected end of input, expected :"},
      {"DELETE ('a/1')-[:t {w", {}, "ERR expected :, got `Eof`"},
      {"INSERT ('a/1')-[:t {w: }]->('b/2')", {}, "ERR expected value, got `RBrace`"},
  });
}

}  // namespace
}  // namespace qd::test
