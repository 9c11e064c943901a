// JSON forms of declared tables and table alterations: writer texts, reader leniency and
// the exact refusal texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/gen_expr.h"
#include "exec/schema_json.h"

namespace qd {
namespace {

// Builds a column with only its name and type set; the written form of such a column shows false
// or null for every other member.
FieldDef column(std::string name, ColumnType ty) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

// A schema touching each kind of column default: a uuid4 primary key, a timestamptz defaulting to
// now, a uuid5 default whose name part holds a double quote, a generated column, and a Geo column
// named "where".
TableSchema users_schema() {
  TableSchema s;
  s.collection = "users";
  FieldDef key = column("_key", ColumnType::Text);
  key.is_primary_key = true;
  key.default_uuid4 = true;
  FieldDef at = column("signed_at", ColumnType::Timestamptz);
  at.is_timestamptz = true;
  at.default_now = true;
  FieldDef ref = column("ref", ColumnType::Text);
  ref.default_uuid5 = std::make_pair(std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), std::string("a\"b"));
  FieldDef full = column("full", ColumnType::Text);
  // The tree is CONCAT_WS with separator " " over first and LOWER(last); the writer keeps it as
  // the text CONCAT_WS(' ', first, LOWER(last)).
  full.generated = str_expr_of(GenExpr{gen::ConcatWs{" ", {GenExpr{gen::Field{"first"}}, GenExpr{gen::Lower{GenExpr{gen::Field{"last"}}}}}}});
  s.fields = {key, column("age", ColumnType::Integer), at, ref, full, column("where", ColumnType::Geo)};
  s.indexes = IndexHint::new_default();
  return s;
}

// Gives the error's full message for failure output; the refusal cases compare the bare message
// member instead.
std::string error_text(const JsonError& e) { return e.full_message(); }

TEST(ExecSchemaJson, WritesTheCompactForm) {
  TableSchema s;
  s.collection = "t";
  s.fields = {column("a", ColumnType::Bool)};
  s.indexes = IndexHint::new_default();
  // Every field is written with all eight members and the index hint with its five base lists; a
  // default hint holds "_key" as its one hash field.
  EXPECT_EQ(table_schema_to_json(s),
            R"({"collection":"t","fields":[{"name":"a","ty":"Bool","is_primary_key":false,"is_timestamptz":false,)"
            R"("default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}],)"
            R"("indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})");

  // Optional index members appear only when not empty, in declaration order.
  s.fields.clear();
  s.indexes.search = {{"name"}};
  EXPECT_EQ(table_schema_to_json(s),
            R"({"collection":"t","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],)"
            R"("spatial":[],"search":[["name"]]}})");
  s.indexes.vector = {"emb"};
  // 4294967295 is the largest u32 and is written unchanged.
  s.indexes.build_versions = {{"btree:age", 4294967295u}};
  EXPECT_EQ(table_schema_to_json(s),
            R"({"collection":"t","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],)"
            R"("spatial":[],"vector":["emb"],"search":[["name"]],"build_versions":{"btree:age":4294967295}}})");
  // Named indexes come last, with the method written in lower case.
  s.indexes.names = {{"i1", IndexMethod::Search, {"name"}}};
  EXPECT_EQ(table_schema_to_json(s),
            R"({"collection":"t","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],)"
            R"("spatial":[],"vector":["emb"],"search":[["name"]],"build_versions":{"btree:age":4294967295},)"
            R"("names":[{"name":"i1","method":"search","fields":["name"]}]}})");
}

TEST(ExecSchemaJson, EverySchemaReadsBackEqual) {
  TableSchema full = users_schema();
  full.indexes.range = {"age"};
  full.indexes.fulltext = {"full"};
  full.indexes.bm25 = {"full"};
  full.indexes.spatial = {"where"};
  full.indexes.vector = {"emb"};
  full.indexes.search = {{"full", "title"}, {"title"}};
  // Build versions of 2 and 0 both survive the round trip.
  full.indexes.build_versions = {{"btree:age", 2}, {"gin:full", 0}};
  full.indexes.names = {{"by_age", IndexMethod::Btree, {"age"}}, {"s", IndexMethod::Search, {"full", "title"}}};
  TableSchema empty;
  empty.collection = "e";
  // Each schema must read back equal and rewrite to the same text byte for byte; empty keeps its
  // default-constructed indexes rather than new_default.
  for (const TableSchema& s : {users_schema(), full, empty}) {
    std::string text = table_schema_to_json(s);
    SCOPED_TRACE(text);
    auto back = table_schema_from_json_str(text);
    ASSERT_TRUE(back) << error_text(back.error());
    EXPECT_EQ(*back, s);
    EXPECT_EQ(table_schema_to_json(*back), text);
  }
}

// A generated column is kept as its text; the tree an older build kept reads as the same
// expression, in a table's record and in an ADD COLUMN's.
TEST(ExecSchemaJson, AGeneratedColumnKeptAsATreeReadsAsItsText) {
  const TableSchema s = users_schema();
  const std::string text = table_schema_to_json(s);
  const std::string kept = R"x("generated":"CONCAT_WS(' ', first, LOWER(last))")x";
  ASSERT_NE(text.find(kept), std::string::npos) << text;
  // The text form is swapped for the tree form of the same expression; reading must give the same
  // schema, and writing it again restores the text form.
  std::string old = text;
  old.replace(old.find(kept), kept.size(), R"("generated":{"ConcatWs":[" ",[{"Field":"first"},{"Lower":{"Field":"last"}}]]})");
  auto back = table_schema_from_json_str(old);
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(table_schema_to_json(*back), text);

  // fields[4] is the generated column "full", so its ADD COLUMN record carries the same kept text.
  const std::string add = alter_table_op_to_json(alter::AddColumn{s.fields[4]});
  ASSERT_NE(add.find(kept), std::string::npos) << add;
  std::string old_add = add;
  old_add.replace(old_add.find(kept), kept.size(), R"("generated":{"Upper":{"Field":"a b"}})");
  auto op = alter_table_op_from_json(old_add);
  ASSERT_TRUE(op) << error_text(op.error());
  FieldDef upper = s.fields[4];
  // The tree read from the altered record is UPPER over field "a b"; written back, the name "a b"
  // appears in double quotes inside the kept text.
  upper.generated = str_expr_of(GenExpr{gen::Upper{GenExpr{gen::Field{"a b"}}}});
  EXPECT_EQ(*op, AlterTableOp(alter::AddColumn{upper}));
  EXPECT_NE(alter_table_op_to_json(*op).find(R"x("generated":"UPPER(\"a b\")")x"), std::string::npos);

  // A kept text the reader refuses fails the record, naming the expression.
  std::string bad = text;
  bad.replace(bad.find(kept), kept.size(), R"x("generated":"NOW()")x");
  auto refused = table_schema_from_json_str(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused.error()).find("generated column expression \"NOW()\""), std::string::npos)
      << error_text(refused.error());
}

TEST(ExecSchemaJson, ViewColumnsAreMarkedAndReadBackMarked) {
  TableSchema view;
  view.collection = "w";
  view.fields = {column("at", ColumnType::Timestamptz)};
  view.view_columns = true;
  const std::string text = table_schema_to_json(view);
  // With view_columns set, the mark is written as the record's last member.
  EXPECT_TRUE(text.ends_with(R"(,"view_columns":true})")) << text;
  auto back = table_schema_from_json_str(text);
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_EQ(*back, view);
  // A record without the mark, as every older writer wrote, is a table.
  view.view_columns = false;
  // A schema with the mark cleared reads back with view_columns false.
  back = table_schema_from_json_str(table_schema_to_json(view));
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_FALSE(back->view_columns);
}

TEST(ExecSchemaJson, ReaderAcceptsOtherSpellings) {
  struct Case {
    const char* text;
    TableSchema want;
  };
  TableSchema users;
  users.collection = "users";
  users.indexes = IndexHint::new_default();
  TableSchema typed = users;
  typed.fields = {column("j", ColumnType::Json)};
  // The first case is a three-item array with the rest at defaults; the second has members in any
  // order, spaces and newlines, and an unknown "comment" member that is skipped. The third gives
  // ty as the map {"Json":null}, skips an unknown "note" in the field and reads indexes as a
  // five-item array; the fourth gives a field as a five-item array and indexes as eight items
  // ending in an empty object; the fifth shows that empty vector and build_versions lists equal
  // the default hint.
  const Case cases[] = {
      {R"(["users", [], [["_key"], [], [], [], []]])", users},
      {" { \"indexes\" : {\"spatial\":[],\"bm25\":[],\"fulltext\":[],\"range\":[],\"hash\":[\"_key\"]},\n"
       " \"fields\":[], \"comment\": {\"x\": [1, {\"y\": null}]}, \"collection\": \"users\" } ",
       users},
      {R"({"collection":"users","fields":[{"name":"j","ty":{"Json":null},"is_primary_key":false,)"
       R"("is_timestamptz":false,"default_now":false,"note":[1]}],"indexes":[["_key"],[],[],[],[]]})",
       typed},
      {R"({"collection":"users","fields":[["j","Json",false,false,false]],"indexes":[["_key"],[],[],[],[],[],[],{}]})",
       typed},
      {R"({"collection":"users","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],)"
       R"("spatial":[],"vector":[],"build_versions":{}}})",
       users},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = table_schema_from_json_str(c.text);
    ASSERT_TRUE(s) << error_text(s.error());
    EXPECT_EQ(*s, c.want);
  }
  // A key given twice in build_versions keeps the later value.
  auto s = table_schema_from_json_str(
      R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],)"
      R"("build_versions":{"btree:a":1,"btree:a":4294967295}}})");
  ASSERT_TRUE(s) << error_text(s.error());
  // Duplicate keys inside the build_versions map are allowed, unlike a duplicate field name in a
  // record, which the refusals below reject.
  EXPECT_EQ(s->indexes.build_versions.at("btree:a"), 4294967295u);
  // The older flat list of search fields reads as one declaration.
  auto flat = table_schema_from_json_str(
      R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],)"
      R"("search":["title","body"]}})");
  ASSERT_TRUE(flat) << error_text(flat.error());
  EXPECT_EQ(flat->indexes.search, (std::vector<std::vector<std::string>>{{"title", "body"}}));
  // Each search declaration must be a list of strings; a number inside refuses the record.
  auto bad = table_schema_from_json_str(
      R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],)"
      R"("search":[[1]]}})");
  EXPECT_FALSE(bad);
  auto unknown_method = table_schema_from_json_str(
      R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],)"
      R"("names":[{"name":"i","method":"ivfflat","fields":["a"]}]}})");
  ASSERT_FALSE(unknown_method);
  // An unknown index method refuses the record, and the message names it.
  EXPECT_NE(unknown_method.error().message.find("ivfflat"), std::string::npos) << unknown_method.error().message;
}

// Builds an otherwise valid record whose one build_versions entry "k" holds the raw JSON text
// given, so the u32 bounds can be probed.
std::string hint_with_versions(const char* value) {
  return std::string(R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],)") +
         R"("spatial":[],"build_versions":{"k":)" + value + "}}}";
}

// Wraps one field's JSON text in an otherwise valid record, so each refusal comes from the column
// alone.
std::string with_column(const char* column_text) {
  return std::string(R"({"collection":"t","fields":[)") + column_text +
         R"(],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})";
}

TEST(ExecSchemaJson, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;  // the error text without its position
  };
  // The indexes object needs all five base lists, spatial included, while vector, search and
  // build_versions may be absent. Type names are case-sensitive, and a ty map must hold exactly
  // one type with null as its value. A field array of nine items is refused as trailing characters
  // and one of four as too short; 4294967296 is one past the largest u32; empty input ends at EOF.
  const Case cases[] = {
      {R"({"collection":"t","fields":[]})", "missing field `indexes`"},
      {R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[]}})",
       "missing field `spatial`"},
      {with_column(R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":false})"),
       "missing field `default_now`"},
      {with_column(R"({"name":"a","ty":"text","is_primary_key":false,"is_timestamptz":false,"default_now":false})"),
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Bool`, `Timestamptz`, `Geo`, "
       "`Vector`, `Json`"},
      {with_column(R"({"name":"a","ty":{"Json":1},"is_primary_key":false,"is_timestamptz":false,"default_now":false})"),
       "invalid type: integer `1`, expected unit"},
      {with_column(R"({"name":"a","ty":{},"is_primary_key":false,"is_timestamptz":false,"default_now":false})"),
       "expected value"},
      {with_column(R"({"name":"a","ty":7,"is_primary_key":false,"is_timestamptz":false,"default_now":false})"),
       "expected value"},
      {with_column(R"({"name":"a","ty":{"Json":null,"Text":null},"is_primary_key":false,"is_timestamptz":false,"default_now":false})"),
       "expected value"},
      {with_column(R"({"name":"a","name":"b"})"), "duplicate field `name`"},
      {with_column(R"({"name":"a","ty":"Text","is_primary_key":0,"is_timestamptz":false,"default_now":false})"),
       "invalid type: integer `0`, expected a boolean"},
      {with_column(R"(["a","Text",false,false,false,false,null,null,1])"), "trailing characters"},
      {with_column(R"(["a","Text",false,false])"), "invalid length 4, expected struct FieldDef with 8 elements"},
      {R"(["users", []])", "invalid length 2, expected struct TableSchema with 8 elements"},
      {"null", "invalid type: null, expected struct TableSchema"},
      {R"({"collection":1})", "invalid type: integer `1`, expected a string"},
      {hint_with_versions("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {hint_with_versions("-1"), "invalid value: integer `-1`, expected u32"},
      {hint_with_versions("1.5"), "invalid type: floating point `1.5`, expected u32"},
      {R"(["users", [], [["_key"], [], [], [], []]] x)", "trailing characters"},
      {R"(["users", [], [["_key"], [], [], [], []]] [])", "trailing characters"},
      {"", "EOF while parsing a value"},
      // The record's own object is the first level; a skipped member nests the rest.
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", "missing field `collection`"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
  };
  // In the nesting cases the record's object plus 126 arrays is 127 levels and reads far enough to
  // miss collection, while 127 arrays makes 128 levels and hits the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = table_schema_from_json_str(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_NE(s.error().line, 0u) << "refusals carry a position";
  }
}

TEST(ExecSchemaJson, AlterOpsRoundTrip) {
  FieldDef def = users_schema().fields[3];  // a version-5 default
  FieldDef gen_def = users_schema().fields[4];  // a generated column
  struct Case {
    AlterTableOp op;
    std::string text;
  };
  // A Json type, whether altered or added, gets keeps_json_texts:true after the other members; the
  // Real and Timestamptz cases show other types write no such member.
  const Case cases[] = {
      {alter::AddColumn{column("n", ColumnType::Real)},
       R"({"op":"add_column","def":{"name":"n","ty":"Real","is_primary_key":false,"is_timestamptz":false,)"
       R"("default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}})"},
      {alter::DropColumn{"age", true}, R"({"op":"drop_column","name":"age","if_exists":true})"},
      {alter::RenameColumn{"a", "b\"c"}, R"({"op":"rename_column","old_name":"a","new_name":"b\"c"})"},
      {alter::RenameTable{"t2"}, R"({"op":"rename_table","new_name":"t2"})"},
      {alter::AlterColumnType{"n", ColumnType::Timestamptz}, R"({"op":"alter_column_type","name":"n","ty":"Timestamptz"})"},
      {alter::AddColumn{def}, ""},
      {alter::AddColumn{gen_def}, ""},
      // A JSON column's ALTER is marked as one that keeps the rows' texts.
      {alter::AlterColumnType{"j", ColumnType::Json},
       R"({"op":"alter_column_type","name":"j","ty":"Json","keeps_json_texts":true})"},
      {alter::AddColumn{column("j", ColumnType::Json)},
       R"({"op":"add_column","def":{"name":"j","ty":"Json","is_primary_key":false,"is_timestamptz":false,)"
       R"("default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null},"keeps_json_texts":true})"},
  };
  for (const Case& c : cases) {
    std::string text = alter_table_op_to_json(c.op);
    SCOPED_TRACE(text);
    // Cases with an empty expected text check only that the op survives writing and reading.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    auto back = alter_table_op_from_json(text);
    ASSERT_TRUE(back) << error_text(back.error());
    // Every op, the uuid5 default and the generated column included, must read back equal to what
    // was written.
    EXPECT_EQ(*back, c.op);
  }
}

TEST(ExecSchemaJson, AlterOpReaderForms) {
  struct Case {
    const char* text;
    AlterTableOp want;
  };
  // The reader takes object members in any order and the positional array form tagged by its first
  // item; unknown members are skipped, even a "name" holding an object on rename_table, which has
  // no name member. ty may be a one-key map, and an added column may be a five-item array.
  const Case cases[] = {
      {R"({"name":"age","op":"drop_column","if_exists":false})", alter::DropColumn{"age", false}},
      {R"(["rename_column","a","b"])", alter::RenameColumn{"a", "b"}},
      {R"({"op":"rename_table","new_name":"t2","note":1,"name":{"x":[]}})", alter::RenameTable{"t2"}},
      {R"({"op":"alter_column_type","name":"n","ty":{"Integer":null}})", alter::AlterColumnType{"n", ColumnType::Integer}},
      {R"( ["add_column", ["n","Geo",false,false,false]] )", alter::AddColumn{column("n", ColumnType::Geo)}},
      {R"({"def":{"ty":"Vector","name":"v","default_now":false,"is_timestamptz":false,"is_primary_key":false},"op":"add_column"})",
       alter::AddColumn{column("v", ColumnType::Vector)}},
      // A JSON column's ALTER without the mark is an older build's, which read the rows' texts.
      {R"({"op":"alter_column_type","name":"j","ty":"Json"})", alter::AlterColumnType{"j", ColumnType::Json, false}},
      {R"( ["add_column", ["j","Json",false,false,false]] )", alter::AddColumn{column("j", ColumnType::Json), false}},
      {R"({"op":"alter_column_type","name":"n","ty":"Text","keeps_json_texts":false})",
       alter::AlterColumnType{"n", ColumnType::Text}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto op = alter_table_op_from_json(c.text);
    ASSERT_TRUE(op) << error_text(op.error());
    EXPECT_EQ(*op, c.want);
  }
}

TEST(ExecSchemaJson, AlterOpReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The array form must match each variant's member count, [] fails as a missing op, and
  // duplicates of op or name are refused. Here ty {} and 7 get messages naming the map and string
  // forms, where the table reader gives only "expected value". A bare string or null is refused as
  // not an AlterTableOp object, and the nesting limit falls at the same depth as for tables.
  const Case cases[] = {
      {R"(["rename_column","a"])",
       "invalid length 1, expected struct variant AlterTableOp::RenameColumn with 2 elements"},
      {R"(["add_column"])", "invalid length 0, expected struct variant AlterTableOp::AddColumn with 1 element"},
      {R"(["rename_table","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `op`"},
      {R"({"name":"a"})", "missing field `op`"},
      {R"({"op":"drop_column","name":"age"})", "missing field `if_exists`"},
      {R"({"op":"drop_column","if_exists":false})", "missing field `name`"},
      {R"({"op":"drop_column","name":"a","if_exists":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"drop_column","name":"a","name":"b","if_exists":true})", "duplicate field `name`"},
      {R"({"op":"alter_column_type","name":"j","ty":"Json","keeps_json_texts":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"Rename_Table","new_name":"t"})",
       "unknown variant `Rename_Table`, expected one of `add_column`, `drop_column`, `rename_column`, "
       "`rename_table`, `alter_column_type`"},
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"op":"rename_table","op":"rename_table","new_name":"t"})", "duplicate field `op`"},
      {R"({"op":"alter_column_type","name":"n","ty":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":"alter_column_type","name":"n","ty":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"op":"alter_column_type","name":"n","ty":{"Text":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"op":"alter_column_type","name":"n","ty":"Float"})",
       "unknown variant `Float`, expected one of `Text`, `Integer`, `Real`, `Bool`, `Timestamptz`, `Geo`, "
       "`Vector`, `Json`"},
      {R"({"op":"add_column","def":{"name":"n","ty":"Text"}})", "missing field `is_primary_key`"},
      {R"("drop_column")", "invalid type: string \"drop_column\", expected internally tagged enum AlterTableOp"},
      {"null", "invalid type: null, expected internally tagged enum AlterTableOp"},
      {R"({"op":"rename_table","new_name":"t"} 1)", "trailing characters"},
      {"{\"op\":\"rename_table\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}",
       "missing field `new_name`"},
      {"{\"op\":\"rename_table\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto op = alter_table_op_from_json(c.text);
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().message, c.message);
    EXPECT_NE(op.error().line, 0u) << "refusals carry a position";
  }
}

}  // namespace
}  // namespace qd
