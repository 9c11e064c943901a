// The rows a materialized view stores: which result rows count, how the identifier is
// chosen, and the automatic index plan.
#include <gtest/gtest.h>

#include "core/database.h"
#include "exec/statement_exec.h"
#include "exec/views.h"

namespace qd {
namespace {

// Parses JSON written inline in a test; the text must be valid JSON, because the result is
// dereferenced without a check.
JsonValue parsed(std::string_view text) { return *parse_json(text); }

// Only the value varies between rows: the source slug is fixed at "src/x" and the third field at
// 0, so each case depends on its JSON alone.
ResultRow row(std::optional<JsonValue> v) { return ResultRow{"src/x", std::move(v), 0}; }

// Six rows go in and three come out: the absent value, the array and the string are dropped. The
// stored text lists members in byte order, with _collection first because '_' sorts below the
// lowercase letters. A row with only an id gets a _key copied from it, so "i2" yields the slug
// "top/i2".
TEST(ViewRows, OnlyObjectsCountAndTheIdentifierIsSet) {
  std::vector<ResultRow> rows;
  rows.push_back(row(std::nullopt));
  rows.push_back(row(parsed("[1,2]")));
  rows.push_back(row(parsed("\"text\"")));
  rows.push_back(row(parsed(R"({"_key":"k1","name":"A"})")));
  rows.push_back(row(parsed(R"({"id":"i2","v":1})")));
  rows.push_back(row(parsed(R"({"id":"i3","_key":"k3","_id":"src/k3"})")));
  // The view name "top" prefixes each slug and becomes each row's _collection.
  auto out = view_rows_of("top", std::move(rows));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].slug, "top/k1");
  EXPECT_EQ((*out)[0].text, R"({"_collection":"top","_key":"k1","name":"A"})");
  EXPECT_EQ((*out)[1].slug, "top/i2");
  EXPECT_EQ((*out)[1].id, "i2");
  EXPECT_EQ((*out)[1].text, R"({"_collection":"top","_key":"i2","id":"i2","v":1})");
  // A whole node's row: its id keys it, and its _key and _id give way to the view node's own.
  EXPECT_EQ((*out)[2].text, R"({"_collection":"top","_id":"top/i3","_key":"i3","id":"i3"})");
}

// A row keyed by its id has no _key of its own to keep, and "v/" is a row no key names.
TEST(ViewRows, AKeyBesideTheIdAndAnEmptyIdAreRefused) {
  // Each pair gives a second row and the tail of the expected message. The first row is valid, so
  // the refusal comes from the second. These messages name no row number, unlike the ones in the
  // next test.
  for (auto [text, message] : {std::pair{R"({"id":"i2","_key":"k2"})",
                                         "column '_key' is written by the system; give it another name with AS"},
                               std::pair{R"({"id":""})", "a row has the empty id; a row is stored under a key of at least one character"},
                               std::pair{R"({"_key":""})", "a row has the empty id; a row is stored under a key of at least one character"}}) {
    std::vector<ResultRow> rows;
    rows.push_back(row(parsed(R"({"_key":"fine"})")));
    rows.push_back(row(parsed(text)));
    auto out = view_rows_of("v", std::move(rows));
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message(), std::string("invalid value: materialized view 'v': ") + message);
  }
}

// The failing row is the second one pushed, and the messages call it "row 2", so rows are counted
// from one. A number, a null and a missing id are all refused.
TEST(ViewRows, IdentifierMustBeAString) {
  for (auto [text, message] : {std::pair{R"({"id":5,"_key":"k"})", std::string(": row 2 has the id 5, not a text; a row is stored under a text key")},
                               std::pair{R"({"name":"A"})", std::string(": row 2 has no id: the member its 'id' (or '_key') column reads is missing there, and every row needs one")},
                               std::pair{R"({"_key":7})", std::string(": row 2 has the id 7, not a text; a row is stored under a text key")},
                               std::pair{R"({"id":null})", std::string(": row 2 has the id null, not a text; a row is stored under a text key")}}) {
    std::vector<ResultRow> rows;
    rows.push_back(row(parsed(R"({"_key":"fine"})")));
    rows.push_back(row(parsed(text)));
    auto out = view_rows_of("v", std::move(rows));
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message(), "invalid value: materialized view 'v'" + message) << text;
  }
}

// The text list comes from string members of the stored row, not from the source schema, so src's
// TEXT column "name" is absent. Only "g" counts as geometry because "h" has no coordinates. The
// number "n" goes in no list. The vector list holds src's VECTOR columns in declared order.
TEST(ViewRows, IndexPlanReadsTheRowsAndTheSourceVectors) {
  Database db;
  ASSERT_TRUE(execute_one(db, "CREATE TABLE src (name TEXT, emb VECTOR, more VECTOR)"));
  ASSERT_TRUE(db.put("v/a", R"({"_collection":"v","_key":"a","id":"a","b":"x","a":"y","g":{"type":"Point","coordinates":[1,2]},"h":{"type":"Point"},"n":1})"));
  ViewIndexPlan plan = plan_view_indexes(db, "v", "src");
  EXPECT_EQ(plan.text, (std::vector<std::string>{"a", "b"}));  // name order; _key, _collection, id left out
  EXPECT_EQ(plan.geometry, (std::vector<std::string>{"g"}));
  EXPECT_EQ(plan.vector, (std::vector<std::string>{"emb", "more"}));
  // A view or table that does not exist yields an empty plan rather than an error.
  ViewIndexPlan empty = plan_view_indexes(db, "nothing", "missing_table");
  EXPECT_TRUE(empty.text.empty() && empty.geometry.empty() && empty.vector.empty());
}

}  // namespace
}  // namespace qd
