// CREATE TABLE, ALTER TABLE, CREATE INDEX, and the evaluation of generated columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/gen_expr_eval.h"
#include "sql_statement_render.h"

namespace qd::test {
namespace {

// Every successful CREATE TABLE ends with the two system time columns, flagged now, and the
// default hash hint on _key. Successful expectations append this tail.
const std::string kTimes = " | _created_unix:Integer now | _updated_unix:Integer now | hash=[_key]";

// _key:Text pk uuid4 is put first when no _key is declared. A declared _key PRIMARY KEY keeps pk
// but gets no uuid4. A _key declared without PRIMARY KEY is kept where it stands, with no key
// column added. A public. prefix is dropped. created_at and start_time get tz now, while
// Created_AT and at do not.
TEST(SqlStatementTable, CreateTable) {
  // The error cases show the limits of the grammar. PRIMARY KEY on any column but _key stops at
  // "expected )". VECTOR takes no dimension, and FLOAT is not a type. DEFAULT accepts only
  // UUIDV4() or UUIDV5 with a UUID-shaped namespace. A generated expression may not use NOW() or
  // an aggregate. Type keywords match in any case, so boolean becomes Bool.
  run_table({
      {"CREATE TABLE users (name TEXT, age INTEGER)",
       "CreateTable users (users) | _key:Text pk uuid4 | name:Text | age:Integer" + kTimes},
      {"CREATE TABLE public.users (_key TEXT PRIMARY KEY, name TEXT)",
       "CreateTable users (users) | _key:Text pk | name:Text" + kTimes},
      {"CREATE TABLE t (a TEXT, _key TEXT)", "CreateTable t (t) | a:Text | _key:Text" + kTimes},
      // Declared time columns are kept, and the system ones appended all the same.
      {"CREATE TABLE t (_created_unix INTEGER)",
       "CreateTable t (t) | _key:Text pk uuid4 | _created_unix:Integer" + kTimes},
      {"CREATE TABLE t (created_at TEXT, start_time INTEGER, Created_AT TEXT, at TEXT)",
       "CreateTable t (t) | _key:Text pk uuid4 | created_at:Text tz now | start_time:Integer tz now | "
       "Created_AT:Text | at:Text" + kTimes},
      {"CREATE TABLE t (v VECTOR, g GEO, j JSON, b BOOL, r REAL, ts TIMESTAMPTZ, bb boolean)",
       "CreateTable t (t) | _key:Text pk uuid4 | v:Vector | g:Geo | j:Json | b:Bool | r:Real | ts:Timestamptz | "
       "bb:Bool" + kTimes},
      {"CREATE TABLE t (k TEXT DEFAULT UUIDV5('6ba7b811-9dad-11d1-80b4-00c04fd430c8', 'x'))",
       "CreateTable t (t) | _key:Text pk uuid4 | k:Text uuid5(6ba7b811-9dad-11d1-80b4-00c04fd430c8,x)" + kTimes},
      {"CREATE TABLE t (k TEXT DEFAULT uuidv4())", "CreateTable t (t) | _key:Text pk uuid4 | k:Text uuid4" + kTimes},
      {"CREATE TABLE t (f TEXT GENERATED ALWAYS AS (lower(first) || ' ' || last) STORED)",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=CONCAT(LOWER(first), ' ', last)" + kTimes},
      {"CREATE TABLE t (f TEXT generated as (CONCAT_WS('-')))",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=CONCAT_WS('-')" + kTimes},
      {"CREATE TABLE t (f TEXT GENERATED AS (concat_ws(', ', a, upper(b)) ), g TEXT GENERATED AS (Coalesce(x, 'n/a')))",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=CONCAT_WS(', ', a, UPPER(b)) | g:Text "
       "gen=COALESCE(x, 'n/a')" + kTimes},
      {"CREATE TABLE t (f TEXT GENERATED AS ((a || b)) STORED)",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=CONCAT(a, b)" + kTimes},
      {"CREATE TABLE t (f TEXT GENERATED AS (concat(a)))",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=CONCAT(a)" + kTimes},
      // Every scalar function a select list reads, and a constant.
      {"CREATE TABLE t (f TEXT GENERATED AS (trim(\"a b\") || 1.5 || TRUE || NULL))",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=CONCAT(TRIM(\"a b\"), 1.5, TRUE, NULL)" + kTimes},
      {"CREATE TABLE t (f TEXT GENERATED AS (date_trunc('day', ts)), g TEXT GENERATED AS (substring(s, 0, 2)))",
       "CreateTable t (t) | _key:Text pk uuid4 | f:Text gen=DATE_TRUNC('day', ts) | g:Text gen=SUBSTRING(s, 0, 2)" +
           kTimes},
      {"CREATE TABLE t (f TEXT GENERATED AS (now()))",
       "ERR invalid value: NOW(...) is not supported in a generated column: its value follows the clock, and a "
       "generated column's value follows from the row alone"},
      {"CREATE TABLE t (f TEXT GENERATED AS (sum(a)))",
       "ERR invalid value: SUM(...) is not supported in a generated column: its expression is one a select list "
       "reads over the row's members: members, constants, ||, CONCAT, CONCAT_WS, COALESCE and the scalar functions "
       "(LOWER, UPPER, LENGTH, TRIM, REPLACE, SUBSTRING, YEAR ... DOW, DATE_TRUNC)"},
      {"CREATE TABLE t (f TEXT GENERATED AS ())", "ERR expected identifier, got `RParen`"},
      {"CREATE TABLE t (f TEXT GENERATED (a))", "ERR expected AS, got `LParen`"},
      {"CREATE TABLE t (id TEXT PRIMARY KEY)", "ERR expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (_key TEXT PRIMARY)", "ERR expected KEY, got `RParen`"},
      {"CREATE TABLE t (c TEXT DEFAULT NOW())",
       "ERR invalid value: DEFAULT takes only UUIDV4() or UUIDV5(namespace, name), got `Ident(\"NOW\")`: a column keeps no other default value; write the value in each INSERT"},
      {"CREATE TABLE t (c TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8' 'b'))",
       "ERR expected ,, got `Str(\"b\")`"},
      {"CREATE TABLE t (c TEXT DEFAULT UUIDV5('a', 'b'))",
       "ERR invalid value: UUIDV5 namespace 'a' is not a UUID; give one such as '6ba7b810-9dad-11d1-80b4-00c04fd430c8' (DNS)"},
      {"CREATE TABLE t (v VECTOR(3))", "ERR expected ), got `LParen`"},
      {"CREATE TABLE t (a FLOAT)", "ERR expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `FLOAT`"},
      {"CREATE TABLE t ()", "ERR expected identifier, got `RParen`"},
      {"CREATE TABLE t (a TEXT", "ERR unexpected end of input, expected )"},
      {"CREATE TABLES t (a TEXT)", "ERR expected TABLE, got `Ident(\"TABLES\")`"},
      {"CREATE", "ERR unexpected end of input, expected TABLE"},
  });
}

// ADD follows the same column rules as CREATE TABLE: updated_at gets tz now, and DEFAULT 0 is
// refused. PRIMARY KEY and NOT NULL are refused outright. VECTOR(3) fails with "expected end of
// input" rather than "expected )", because an added column's definition ends the statement. RENAME
// needs COLUMN or TO, ALTER needs TYPE, and COLUMN is optional after DROP.
TEST(SqlStatementTable, AlterTable) {
  run_table({
      {"ALTER TABLE t RENAME TO u", "AlterTable t RenameTable u"},
      {"ALTER TABLE t RENAME COLUMN c TO d", "AlterTable t RenameColumn c d"},
      {"ALTER TABLE t RENAME c TO d", "ERR expected COLUMN or TO, got `Ident(\"c\")`"},
      {"ALTER TABLE t RENAME COLUMN c d", "ERR expected TO, got `Ident(\"d\")`"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS c", "AlterTable t DropColumn c if_exists"},
      {"ALTER TABLE public.t DROP c", "AlterTable t DropColumn c"},
      {"ALTER TABLE t DROP IF c", "ERR expected EXISTS, got `Ident(\"c\")`"},
      {"ALTER TABLE t ALTER COLUMN c INTEGER", "ERR expected TYPE, got `INTEGER`"},
      {"ALTER TABLE t ALTER c type real", "AlterTable t AlterColumnType c Real"},
      {"ALTER TABLE t ADD COLUMN id TEXT PRIMARY KEY NOT NULL", "ERR invalid value: PRIMARY KEY is only for the _key column: a table's key is its _key"},
      {"ALTER TABLE t ADD c TEXT NOT NULL PRIMARY KEY NOT", "ERR invalid value: NOT NULL is not supported: a column takes null and missing values"},
      {"ALTER TABLE t ADD updated_at TEXT", "AlterTable t AddColumn updated_at:Text tz now"},
      {"ALTER TABLE t ADD k TEXT DEFAULT UUIDV4()", "AlterTable t AddColumn k:Text uuid4"},
      {"ALTER TABLE t ADD f TEXT GENERATED AS (upper(a))", "AlterTable t AddColumn f:Text gen=UPPER(a)"},
      // A default or type argument that cannot be read is refused, not dropped.
      {"ALTER TABLE t ADD c TEXT DEFAULT NOW()",
       "ERR invalid value: DEFAULT takes only UUIDV4() or UUIDV5(namespace, name), got `Ident(\"NOW\")`: a column keeps no other default value; write the value in each INSERT"},
      {"ALTER TABLE t ADD n INTEGER DEFAULT 0",
       "ERR invalid value: DEFAULT takes only UUIDV4() or UUIDV5(namespace, name), got `Num(0.0)`: a column keeps no other default value; write the value in each INSERT"},
      {"ALTER TABLE t ADD v VECTOR(3)", "ERR expected end of input, got `LParen`"},
      {"ALTER TABLE t ADD c TEXT PRIMARY", "ERR unexpected end of input, expected KEY"},
      {"ALTER TABLE t TRUNCATE", "ERR expected ADD, DROP, RENAME, or ALTER, got `Ident(\"TRUNCATE\")`"},
      {"ALTER TABLE t", "ERR expected ADD, DROP, RENAME, or ALTER, got `Eof`"},
      {"ALTER t ADD c TEXT", "ERR expected TABLE, got `Ident(\"t\")`"},
  });
}

// The trailing number is int(method), so these cases pin the index method enum's values. An
// unnamed index renders "-". A double-quoted name may hold a space, but a single-quoted one is
// refused as text. Method names match in any case, and USING is required.
TEST(SqlStatementTable, CreateIndex) {
  run_table({
      {"CREATE INDEX ON docs USING bm25 (body)", "CreateIndex - docs [body] 4"},
      {"CREATE INDEX idx_title ON public.docs USING GIN (title, summary)", "CreateIndex idx_title docs [title,summary] 2"},
      {"CREATE INDEX emb_idx ON docs USING HNSW (embedding)", "CreateIndex emb_idx docs [embedding] 6"},
      {"CREATE INDEX \"my idx\" ON docs USING hash (a)", "CreateIndex my idx docs [a] 1"},
      {"CREATE INDEX 'my idx' ON docs USING hash (a)", "ERR invalid value: a quoted text ('my idx') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"my idx\")"},
      {"CREATE INDEX ON docs USING spatial (geo)", "CreateIndex - docs [geo] 5"},
      {"CREATE INDEX ON docs USING ivfflat (e)",
       "ERR expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivfflat`"},
      {"CREATE INDEX ON docs USING btree ()", "ERR expected identifier, got `RParen`"},
      {"CREATE INDEX ON docs (a)", "ERR expected USING, got `LParen`"},
      {"CREATE INDEX i docs USING btree (a)", "ERR expected ON, got `Ident(\"docs\")`"},
      {"CREATE INDEX ON docs USING btree (a", "ERR unexpected end of input, expected )"},
  });
}

// The default hint holds only _key in its hash list and leaves every other list empty. This is why
// kTimes ends in hash=[_key] with no +other marker.
TEST(SqlStatementTable, NewTableIndexHint) {
  IndexHint h = IndexHint::new_default();
  EXPECT_EQ(h.hash, std::vector<std::string>{"_key"});
  EXPECT_TRUE(h.range.empty() && h.fulltext.empty() && h.bm25.empty() && h.spatial.empty() &&
              h.vector.empty() && h.search.empty() && h.build_versions.empty());
}

TEST(SqlStatementTable, GeneratedColumnEvaluation) {
  // The row has a null member n and an empty text e, and the cases also read m, which the row
  // lacks. The cases below show how absent, null and empty values are treated differently.
  auto row = parse_json(
      R"({"a":"x","b":"y","e":"","n":null,"age":42,"f":42.0,"h":1.5,"tags":["a","b"],"o":{"a":1},"t":true,)"
      R"("city":"straße","name":"ÄRGER","o.a":"dotted"})");
  // ASSERT stops the test here, so *row is never read when parsing failed.
  ASSERT_TRUE(row);
  struct Case {
    const char* expr;
    // std::nullopt means the expression yields no value, which is distinct from the empty text "".
    std::optional<std::string> expected;
  };
  // Absent m and null n both count as no value. CONCAT_WS and CONCAT skip them but keep the empty
  // e, and they yield nothing only when no part has a value. COALESCE returns the first present
  // value, even "". Non-text members give their JSON text, so 42.0 stays 42.0 and arrays stay
  // compact. UPPER maps straße to STRASSE, LENGTH counts 6 characters, and SUBSTRING counts from 1
  // by character. UPPER of a number gives no value.
  const std::vector<Case> cases = {
      {"CONCAT_WS('-', a, m, b)", "x-y"},
      {"CONCAT_WS('-', e, n, a)", "-x"},  // an empty text is a part
      {"CONCAT_WS('-', m)", std::nullopt},  // no value in, no value out
      {"CONCAT_WS('-')", std::nullopt},
      {"CONCAT(a, '-', m)", "x-"},
      {"a || '-' || m", "x-"},
      {"CONCAT(m, n)", std::nullopt},
      {"COALESCE(m, a)", "x"},
      {"COALESCE(n, e, b)", ""},
      {"COALESCE(n, m, b)", "y"},
      {"COALESCE(m)", std::nullopt},
      {"COALESCE(m, '')", ""},
      {"COALESCE(m, age)", "42"},  // the value's text, as the select list's 42
      {"age", "42"},
      {"f", "42.0"},
      {"h", "1.5"},
      {"tags", R"(["a","b"])"},
      {"o", R"({"a":1})"},
      {"t", "true"},
      {"n", std::nullopt},
      {"\"o.a\"", "dotted"},  // the member so named, not a path
      {"e", ""},
      {"UPPER(m)", std::nullopt},
      {"UPPER(e)", ""},
      {"UPPER(city)", "STRASSE"},
      {"LOWER(name)", "ärger"},
      {"LOWER(CONCAT(a, 'ABC'))", "xabc"},
      {"LENGTH(city)", "6"},
      {"UPPER(age)", std::nullopt},
      {"SUBSTRING(UPPER(name), 1, 2)", "ÄR"},  // from the first character
      {"REPLACE(a || b, 'x', 'z')", "zy"},
      {"1.5", "1.5"},
      {"NULL", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // read_generated_text parses an expression on its own, outside any CREATE TABLE.
    QResult<StrExpr> e = read_generated_text(c.expr);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(eval_generated(*e, *row), c.expected);
    // The text the catalog keeps reads back as the same expression.
    QResult<StrExpr> again = read_generated_text(str_expr_sql(*e));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *e);
  }
  // A row that is no object has no fields.
  EXPECT_EQ(eval_generated(strx::Field{{}, "a"}, JsonValue("x")), std::nullopt);
}

}  // namespace
}  // namespace qd::test
