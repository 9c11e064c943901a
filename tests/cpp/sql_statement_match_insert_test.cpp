// MATCH ... INSERT: the source lowered to steps, the edge type and metadata, the target
// slug, and the forms refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_statement_render.h"

namespace qd::test {
namespace {

// The rendered steps for a source `(s:students)` with no filter: a single Collection step. Cases
// that vary only the edge or the target build their expected text from it and append the tail, so
// a change in how a plain source lowers needs only this line changed.
const std::string kSrc = R"([{"Collection":#{students}}])";

// Accepted forms. The target may be a slug (classroom/C), a quoted slug, a parameter, or a
// labelled node whose map holds only _key; all of them render as label/key. Edge properties render
// sorted by name (role before since), and an empty map renders as "-".
TEST(SqlStatementMatchInsert, Forms) {
  // Cases give the SQL, the expected text, then any parameters. In the source, a label gives a
  // Collection step and a bare `(s)` gives none. An equality on _key over a labelled source
  // becomes start=Keyed and drops the Collection step, while a non-text key gives start=Nothing.
  // Range bounds render as floats (10 becomes 10.0, and $1 bound to 7 becomes 7.0), but equalities
  // keep the value as given. Property-map filters come before WHERE filters, in the map's order.
  run_table({
      {"MATCH (s:students) WHERE s.year = 2 INSERT (s)-[:enrolled_in]->(classroom/C)",
       R"(InsertFromMatch [{"Collection":#{students}},{"WhereEq":["year",2]}] -[enrolled_in -]-> classroom/C)"},
      {"MATCH (s:students) INSERT (s)-[:enrolled_in {since: 2024, role: 'x'}]->(classroom/C)",
       "InsertFromMatch " + kSrc + R"( -[enrolled_in {"role":"x","since":2024}]-> classroom/C)"},
      {"MATCH (s:students) INSERT (s)-[:t {}]->(a/b)", "InsertFromMatch " + kSrc + " -[t -]-> a/b"},

      {"MATCH (s:students) INSERT (s)-[:t]->(c:classroom {_key: 'C'})", "InsertFromMatch " + kSrc + " -[t -]-> classroom/C"},
      {"MATCH (s:students) INSERT (s)-[:t]->(:classroom {name: 'n', _key: 'C'})",
       "ERR invalid value: INSERT target takes no member but _key, which names the node linked to; name is not "
       "written: write the node first (INSERT INTO ... VALUES), then link to it"},
      {"MATCH (s:students) INSERT (s)-[:t]->('classroom/C')", "InsertFromMatch " + kSrc + " -[t -]-> classroom/C"},
      {"MATCH (s:students) INSERT (s)-[:t]->($1)", "InsertFromMatch " + kSrc + " -[t -]-> classroom/C",
       {JsonValue("classroom/C")}},
      {"MATCH (s) INSERT (s)-[:t]->(a/b)", "InsertFromMatch [] -[t -]-> a/b"},
      // A key tests the start as a MATCH select's does: `(s)` is the node "s" whatever follows.
      {"MATCH (s) WHERE s._key = 'b' INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch [{"WhereEq":["_key","b"]}] -[t -]-> a/b)"},
      {"MATCH (s:students {_key: 'b'}) INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch start=Keyed:#{students}/b [{"WhereEq":["_key","b"]}] -[t -]-> a/b)"},
      {"MATCH (s) WHERE s._key = 5 INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch [{"WhereEq":["_key",5]}] -[t -]-> a/b)"},
      {"MATCH (s:students) WHERE s._key = 5 INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch start=Nothing [{"WhereEq":["_key",5]}] -[t -]-> a/b)"},
      {"MATCH (s:students) WHERE s.age > 10 INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch [{"Collection":#{students}},{"WhereGt":["age",10.0]}] -[t -]-> a/b)"},

      {"MATCH (s:students) WHERE s.a >= 1 AND s.a <= 5 AND s.b < $1 AND s.c != 'x' AND s.d <> NULL "
       "INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch [{"Collection":#{students}},{"WhereGte":["a",1.0]},{"WhereLte":["a",5.0]},)"
       R"({"WhereLt":["b",7.0]},{"WhereNeq":["c","x"]},{"WhereNeq":["d",null]}] -[t -]-> a/b)",
       {JsonValue(7)}},
      // The source's property map filters like WHERE equalities, before them.
      {"MATCH (s:students {name: 'Ali', year: 2}) WHERE s.age > 3 INSERT (s)-[:t]->(a/b)",
       R"(InsertFromMatch [{"Collection":#{students}},{"WhereEq":["name","Ali"]},{"WhereEq":["year",2]},)"
       R"({"WhereGt":["age",3.0]}] -[t -]-> a/b)"},
  });
}

// Refused forms include a missing colon before the edge type, repeated or comma-less property
// maps, and wrong or missing arrows. A link from anything but the MATCH variable is refused, as is
// an unknown variable in WHERE. So are a target with neither label nor slug, or one with no
// non-empty string _key, and null or boolean comparison bounds. LIKE and OR in the condition are
// refused, along with text after the target. A source of `(:students)` or `()` is refused because
// INSERT needs a named variable to link from.
TEST(SqlStatementMatchInsert, Refusals) {
  // Each case gives only SQL and the expected error, so no parameters are bound; every one must
  // fail, since dropping a filter or a target quietly would link more nodes than the text names.
  run_table({
      // Words the statement would not act on.
      {"MATCH (s:students) INSERT (s)-[enrolled_in]->(classroom/C)", "ERR expected :, got `Ident(\"enrolled_in\")`"},
      {"MATCH (s:students) INSERT (s)-[:t {a: 1, a: 2}]->(a/b)", "ERR invalid value: property a of one map is given twice"},
      {"MATCH (s:students) INSERT (s)-[:t {a: 1 b: 2}]->(a/b)", "ERR expected , or }, got `Ident(\"b\")`"},
      {"MATCH (s:students) INSERT (s)-[:t](a/b)", "ERR expected ->, got `LParen`"},
      {"MATCH (s:students) INSERT (x)-[:t]->(a/b)",
       "ERR invalid value: INSERT links from the MATCH variable: write (s)-[:type]->(target)"},
      {"MATCH (s:students) WHERE x.age > 10 INSERT (s)-[:t]->(a/b)", "ERR invalid value: unknown variable x"},
      {"MATCH (s:students) INSERT (s)-[:t]->(c)",
       "ERR expected named target like (classroom/C) or (:label {_key: val}), got `variable 'c' without label or "
       "slug`"},
      {"MATCH (s:students) INSERT (s)-[:t]->()", "ERR expected named target like (classroom/C), got `unnamed node`"},
      {"MATCH (:students) INSERT (s)-[:t]->(a/b)",
       "ERR expected named node like (p:people) in MATCH source, got `Some(\"students\")`"},
      {"MATCH () INSERT (s)-[:t]->(a/b)", "ERR expected named node like (p:people) in MATCH source, got `None`"},
      // A target without a string key would link every match to a node nobody named.
      {"MATCH (s:students) INSERT (s)-[:t]->(:classroom)",
       "ERR invalid value: INSERT target (:classroom) needs a non-empty string _key, like (:classroom {_key: 'k'})"},
      {"MATCH (s:students) INSERT (s)-[:t]->(:classroom {_key: 7})",
       "ERR invalid value: INSERT target (:classroom) needs a non-empty string _key, like (:classroom {_key: 'k'})"},
      {"MATCH (s:students) INSERT (s)-[:t]->(c:classroom {_key: ''})",
       "ERR invalid value: INSERT target (:classroom) needs a non-empty string _key, like (:classroom {_key: 'k'})"},
      // A bound that is neither number nor text would otherwise drop the filter and link every node.
      {"MATCH (s:students) WHERE s.age <= NULL INSERT (s)-[:t]->(a/b)",
       "ERR invalid value: comparison `s.age <=` needs a numeric or text bound, got null"},
      {"MATCH (s:students) WHERE s.age > true INSERT (s)-[:t]->(a/b)",
       "ERR invalid value: comparison `s.age >` needs a numeric or text bound, got a boolean"},
      {"MATCH (s:students) INSERT (s)-[:t]-(x/y)", "ERR expected ->, got `Dash`"},
      {"MATCH (s:students) INSERT (s)[:t]->(a/b)", "ERR expected -, got `LBracket`"},
      {"MATCH (s:students) INSERT (s)", "ERR expected -, got `Eof`"},
      {"MATCH (s:students) INSERT (s)-:t]->(a/b)", "ERR expected [, got `Colon`"},
      {"MATCH (s:students) INSERT (s)-[:t {w 1}]->(a/b)", "ERR expected :, got `Num(1.0)`"},
      {"MATCH (s:students) INSERT (s)-[:t]", "ERR expected ->, got `Eof`"},
      {"MATCH (s:students) WHERE s age = 1 INSERT (s)-[:t]->(a/b)", "ERR expected ., got `Ident(\"age\")`"},
      {"MATCH (s:students) WHERE s.age LIKE 'x' INSERT (s)-[:t]->(a/b)",
       "ERR invalid value: LIKE after s.age is not supported in a graph condition (a comparison of a member with a "
       "value, joined by AND): write s.age ILIKE 'pattern' for a match that ignores case, or the test in a plain "
       "WHERE over the collection"},
      {"MATCH (s:students) WHERE s.age", "ERR expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`"},
      {"MATCH (s:students) WHERE s.a = 1 OR s.b = 2 INSERT (s)-[:t]->(a/b)", "ERR invalid value: OR is not supported in a MATCH ... INSERT's WHERE (conditions there are joined by AND only)"},
      {"MATCH (s:students) INSERT (s)-[:t]->(a/b) WHERE s.a = 1", "ERR expected end of input, got `Kw(Where)`"},
      {"MATCH s INSERT (s)-[:t]->(a/b)", "ERR expected (, got `Ident(\"s\")`"},
  });
}

}  // namespace
}  // namespace qd::test
