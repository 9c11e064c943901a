// parse_statement: dispatch, the small forms it reads itself (DROP, REINDEX, SET,
// transactions), the materialized-view text forms, trailing text and nesting limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/lexer.h"
#include "sql_statement_render.h"

namespace qd::test {
namespace {

// The statement openers the dispatch error names, in its order. SELECT, SHOW and EXPLAIN are not
// among them and are refused like any unknown word, while REFRESH is read even though it is not
// listed.
const char* const kWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// Empty text, a lone ; and a comment alone all count as end of input. SET values match whatever
// their letter case and are shown lowercased (Logical as logical, XML as xml), and WAL_SYNC
// renders as a number: full 0, barrier 1, os 2. DROP INDEX and REINDEX name the index by table,
// method and field. The method prints as a number (gin 2, bm25 4, hnsw 6, search 7), and the two
// forms spell their method lists in different case.
TEST(SqlStatementParser, DispatchAndSmallForms) {
  // Prefix for input that ends before any statement word is seen.
  std::string eof = std::string("ERR unexpected end of input, expected ") + kWords;
  // Prefix for a first token that is no statement word; each case appends the token it got.
  std::string words = std::string("ERR expected ") + kWords;
  run_table({
      {"", eof},
      {";", eof},
      {"  -- only a comment", eof},
      {"select 1", words + ", got `Kw(Select)`"},
      {"SHOW TABLES", words + ", got `Kw(Show)`"},
      {"EXPLAIN SELECT * FROM t", words + ", got `Kw(Explain)`"},
      {"frobnicate", words + ", got `Ident(\"frobnicate\")`"},
      {"42", words + ", got `Num(42.0)`"},
      {"INSERT", "ERR unexpected end of input, expected INTO or ("},
      {"INSERT users", "ERR expected INTO or (, got `Ident(\"users\")`"},
      {"DELETE", "ERR unexpected end of input, expected FROM or ("},
      {"DELETE users", "ERR expected FROM or (, got `Ident(\"users\")`"},
      {"CREATE VIEW v AS SELECT 1", "ERR expected TABLE, got `Ident(\"VIEW\")`"},
      {"begin;", "Begin"},
      {"BEGIN TRANSACTION", "Begin"},
      {"commit work", "Commit"},
      {"ROLLBACK", "Rollback"},
      {"COMPACT", "Compact"},
      {"set wal_mode = Logical", "SetWalMode logical"},
      {"SET WAL_MODE = physical", "SetWalMode physical"},
      {"SET WAL_FORMAT = 'json'", "SetWalFormat json"},
      {"SET wal_format = \"BINARY\"", "SetWalFormat binary"},
      {"SET WAL_SYNC = barrier", "SetWalSync 1"},
      {"SET WAL_SYNC = os", "SetWalSync 2"},
      {"SET WAL_SYNC = full", "SetWalSync 0"},
      {"SET max_match_rows = 5000", "SetMaxMatchRows 5000"},
      {"SET WAL_MODE = fast", "ERR expected physical or logical, got `fast`"},
      {"SET WAL_FORMAT = XML", "ERR expected json or binary, got `xml`"},
      {"SET WAL_SYNC = never", "ERR expected full, barrier, or os, got `never`"},
      {"SET wal_level = x", "ERR expected WAL_FORMAT, WAL_MODE, WAL_SYNC, or MAX_MATCH_ROWS, got `wal_level`"},
      {"SET WAL_SYNC os", "ERR expected =, got `Ident(\"os\")`"},
      {"SET WAL_SYNC", "ERR expected =, got `Eof`"},
      {"SET WAL_SYNC =", "ERR unexpected end of input, expected identifier"},
      {"DROP TABLE users", "DropTable users"},
      {"DROP TABLE IF EXISTS public.users", "DropTable users if_exists"},
      {"DROP TABLE PUBLIC.users", "DropTable users"},
      {"DROP TABLE other.users", "ERR schema \"other\" does not exist"},
      {"DROP TABLE IF users", "ERR expected EXISTS, got `Ident(\"users\")`"},
      {"DROP VIEW v", "ERR expected TABLE or INDEX, got `Ident(\"VIEW\")`"},
      {"DROP", "ERR expected TABLE or INDEX, got `Eof`"},
      {"DROP INDEX ON docs USING Hnsw (embedding)", "DropIndex docs embedding 6"},
      {"DROP INDEX IF EXISTS ON docs USING bm25 (body)", "DropIndex docs body 4 if_exists"},
      {"DROP INDEX ON docs USING gin (a, b)", "ERR expected ), got `Comma`"},
      {"DROP INDEX ON docs USING ivf (e)",
       "ERR expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `IVF`"},
      {"DROP INDEX docs USING gin (a)", "ERR invalid value: DROP INDEX names the index by its declaration, not by a name: write DROP INDEX [IF EXISTS] ON table USING method (field)"},
      {"REINDEX ON docs USING gin (title, body)", "Reindex docs [title,body] 2"},
      {"REINDEX ON public.docs USING SEARCH (title)", "Reindex docs [title] 7"},
      {"REINDEX ON docs USING IVF (e)",
       "ERR expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivf`"},
      {"REINDEX docs", "ERR expected ON, got `Ident(\"docs\")`"},
      {"REINDEX ON docs USING gin (a,", "ERR unexpected end of input, expected identifier"},
  });
}

// CREATE MATERIALIZED VIEW keeps the text after AS as written, trimming surrounding spaces and
// trailing semicolons. AUTOINDEX counts as an option only as its own word, with or without WITH.
// Without a valid view form the text is read as CREATE TABLE and fails on MATERIALIZED. REFRESH
// needs VIEW or MATERIALIZED VIEW after it.
TEST(SqlStatementParser, MaterializedViews) {
  run_table({
      {"CREATE MATERIALIZED VIEW top_users AS SELECT * FROM users LIMIT 3",
       "CreateView top_users AS <SELECT * FROM users LIMIT 3>"},
      {"  create materialized view v with autoindex as select * from t ;;; ",
       "CreateView v autoindex AS <select * from t>"},
      {"CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT 1", "CreateView v autoindex AS <SELECT 1>"},
      // A name merely containing the word is not the AUTOINDEX option.
      {"CREATE MATERIALIZED VIEW v_autoindex AS SELECT 1", "CreateView v_autoindex AS <SELECT 1>"},
      // The view name is the token after VIEW, even when it begins with "as".
      {"CREATE MATERIALIZED VIEW as_of AS SELECT * FROM t", "CreateView as_of AS <SELECT * FROM t>"},
      {"CREATE MATERIALIZED VIEW as AS SELECT 1", "CreateView as AS <SELECT 1>"},
      {"CREATE MATERIALIZED VIEW v AS\n  SELECT a.x FROM MATCH (a:people) RETURN a",
       "CreateView v AS <SELECT a.x FROM MATCH (a:people) RETURN a>"},
      {"CREATE MATERIALIZED VIEW v", "ERR expected TABLE, got `Ident(\"MATERIALIZED\")`"},
      {"CREATE MATERIALIZED VIEW v AUTOINDEX", "ERR expected TABLE, got `Ident(\"MATERIALIZED\")`"},
      {"CREATE MATERIALIZED VIEW v USING AS SELECT 1", "ERR expected AS, got `Kw(Using)`"},
      {"CREATE MATERIALIZED VIEW (v) AS SELECT 1", "ERR expected view name, got `LParen`"},
      {"REFRESH VIEW v", "RefreshView v"},
      {"refresh materialized view v;", "RefreshView v"},
      {"REFRESH v", "ERR expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, "
                    "COMMIT, or ROLLBACK, got `Ident(\"REFRESH\")`"},
      {"REFRESH VIEW v now", "ERR expected end of input, got `Ident(\"now\")`"},
  });
}

// Text after a complete statement is refused, never ignored: it would widen a write or
// drop a clause the user meant.
TEST(SqlStatementParser, TrailingTextIsRefused) {
  // Each case is a complete statement followed by one more token; the last case shows a single
  // closing semicolon does not count as trailing text.
  run_table({
      {"DELETE FROM users WHER name = 'x'", "ERR expected end of input, got `Ident(\"WHER\")`"},
      {"UPDATE t SET a = 1 b = 2", "ERR expected end of input, got `Ident(\"b\")`"},
      {"INSERT INTO t (a) VALUES (1) (2)", "ERR expected end of input, got `LParen`"},
      {"COMPACT now", "ERR expected end of input, got `Ident(\"now\")`"},
      {"BEGIN TRANSACTION x", "ERR expected end of input, got `Ident(\"x\")`"},
      {"DROP TABLE a b", "ERR expected end of input, got `Ident(\"b\")`"},
      {"CREATE INDEX ON docs USING btree (a) WHERE x = 1", "ERR expected end of input, got `Kw(Where)`"},
      {"ALTER TABLE t DROP COLUMN c d", "ERR expected end of input, got `Ident(\"d\")`"},
      {"INSERT ('a/1')-[:t]->('b/2') ('c/3')", "ERR expected end of input, got `LParen`"},
      {"DELETE FROM users;", "Delete [{\"Collection\":#{users}}]"},
  });
}

// Wraps inner in depth pairs of parentheses: nested(2, "a") is "((a))".
std::string nested(size_t depth, const std::string& inner) {
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

// The same limit holds for a WHERE, a generated column's expression and NOT chains.
TEST(SqlStatementParser, NestingLimit) {
  // Bracket nesting is refused before parsing; 256 levels are allowed.
  std::string too_deep = "ERR invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  // 257 levels are refused, while 256 are accepted and parse to the same steps as a = 1 without
  // brackets.
  EXPECT_EQ(parse_render("DELETE FROM t WHERE " + nested(257, "a = 1")), too_deep);
  EXPECT_EQ(parse_render("DELETE FROM t WHERE " + nested(256, "a = 1")),
            expand_hashes("Delete [{\"Collection\":#{t}},{\"WhereEq\":[\"a\",1]}]"));
  // A generated column's expression counts toward the limit too; with 257 levels of its own it is
  // over the limit whatever the column list adds.
  EXPECT_EQ(parse_render("CREATE TABLE t (g TEXT GENERATED ALWAYS AS " + nested(257, "a") + ")"), too_deep);

  // NOT chains take nesting levels too: a long chain ends in the nesting error, not in a
  // stack overflow.
  std::string nots;
  // 100000 NOTs, far past 256 levels, with no brackets at all; the error must come from the level
  // count.
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  EXPECT_EQ(parse_render("DELETE FROM t WHERE " + nots + "a = 1"), too_deep);
}

// Lexer failures surface as statement errors unchanged; $0 is refused because parameter numbering
// starts at $1.
TEST(SqlStatementParser, LexerErrorsPassThrough) {
  run_table({
      {"DELETE FROM t WHERE a # 1", "ERR expected valid SQL token, got `#`"},
      {"UPDATE t SET a = $0", "ERR invalid value: parameter index starts at $1, not $0"},
  });
}

// Calls parse_table_name directly on lexer tokens. A public schema prefix is dropped whatever its
// letter case, and another schema is refused. A double-quoted name keeps its space, single-quoted
// text is refused as a text rather than a name, and the keyword index is accepted as a name.
TEST(SqlStatementParser, TableNameReader) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"users", "users"},
      {"\"my table\"", "my table"},
      {"'my table'", "ERR invalid value: a quoted text ('my table') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"my table\")"},
      {"index", "index"},
      {"Public.users", "users"},
      {"public.\"x y\"", "x y"},
      {"public.'x y'", "ERR invalid value: a quoted text ('x y') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"x y\")"},
      {"other.users", "ERR schema \"other\" does not exist"},
      {"public.", "ERR unexpected end of input, expected identifier"},
      {"(", "ERR expected identifier, got `LParen`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every text here must tokenize, so the errors checked come from the name reader, not the
    // lexer.
    auto toks = tokenize_sql(c.text);
    ASSERT_TRUE(toks);
    // The parser takes the tokens by move, so toks is not used after this line.
    Parser p(std::move(*toks));
    auto r = parse_table_name(p);
    // A success yields the bare name, and an error gets the "ERR " prefix to match the expected
    // strings.
    EXPECT_EQ(r ? *r : "ERR " + r.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace qd::test
