// What Python cannot see of the data statements: field-index entries after UPDATE and
// INSERT, the write-scope flags around a statement, and refusals of malformed edge filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database.h"
#include "core/field_indexes.h"
#include "exec/statement_exec.h"

namespace qd {
namespace {

// The ids listed under `key` in the btree index of (collection, field).
std::vector<NodeId> ids_under(const Database& db, std::string_view collection, std::string_view field,
                              const FieldKey& key) {
  const BtreeIndex* index = field_indexes(db).btree_index(collection_hash_of(collection), field);
  if (!index) return {};
  auto it = index->find(key);
  return it == index->end() ? std::vector<NodeId>{} : it->second.to_vector();
}

class ExecStatementUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.put("t/a", R"({"_collection":"t","n":1,"inner":{"n":7}})"));
    ASSERT_TRUE(db.put("t/b", R"({"_collection":"t","inner":{"n":1}})"));
    field_indexes(db).build(db, collection_hash_of("t"), "n");
  }
  void run(std::string_view sql) {
    auto r = execute_one(db, sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  Database db;
  NodeId a = node_id_of("t/a"), b = node_id_of("t/b");
};

TEST_F(ExecStatementUpkeep, UpdateMovesIndexEntriesFromTopLevelOldValue) {
  // b has no top-level n (only a nested one): it leaves the null entry, not the entry 1.
  ASSERT_EQ(ids_under(db, "t", "n", FieldKey::number(1)), std::vector<NodeId>{a});
  ASSERT_EQ(ids_under(db, "t", "n", FieldKey::null()), std::vector<NodeId>{b});
  run("UPDATE t SET n = 5");
  EXPECT_TRUE(ids_under(db, "t", "n", FieldKey::number(1)).empty());
  EXPECT_TRUE(ids_under(db, "t", "n", FieldKey::null()).empty());
  auto five = ids_under(db, "t", "n", FieldKey::number(5));
  std::sort(five.begin(), five.end());
  std::vector<NodeId> both{a, b};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(five, both);
  // The nested member is untouched.
  EXPECT_EQ(db.get_value("t/b")->find("inner")->find("n")->as_u64(), 1u);
}

TEST_F(ExecStatementUpkeep, UpdateOfOtherFieldKeepsEntries) {
  run("UPDATE t SET other = 'x' WHERE _key = 'a'");
  EXPECT_EQ(ids_under(db, "t", "n", FieldKey::number(1)), std::vector<NodeId>{a});
}

TEST_F(ExecStatementUpkeep, InsertAndDeleteKeepIndexInStep) {
  run("INSERT INTO t (_key, n) VALUES ('c', 1), ('d', 2), ('a', 2)");
  auto one = ids_under(db, "t", "n", FieldKey::number(1));
  EXPECT_EQ(one, std::vector<NodeId>{node_id_of("t/c")});
  EXPECT_EQ(ids_under(db, "t", "n", FieldKey::number(2)).size(), 2u);
  run("DELETE FROM t WHERE n = 2");
  EXPECT_TRUE(ids_under(db, "t", "n", FieldKey::number(2)).empty());
  EXPECT_EQ(db.node_count(), 2u);
}

// ALTER TABLE rewrites payloads through the same upkeep: the field index follows a renamed
// column and a renamed table, holds each node once, and goes with a dropped column.
TEST_F(ExecStatementUpkeep, AlterTableKeepsTheFieldIndexInStep) {
  run("CREATE TABLE t (n INTEGER)");
  run("ALTER TABLE t RENAME COLUMN n TO m");
  EXPECT_EQ(field_indexes(db).btree_index(collection_hash_of("t"), "n"), nullptr);
  EXPECT_EQ(ids_under(db, "t", "m", FieldKey::number(1)), std::vector<NodeId>{a});
  EXPECT_EQ(ids_under(db, "t", "m", FieldKey::null()), std::vector<NodeId>{b});
  run("ALTER TABLE t RENAME TO u");
  EXPECT_EQ(field_indexes(db).btree_index(collection_hash_of("t"), "m"), nullptr);
  EXPECT_EQ(ids_under(db, "u", "m", FieldKey::number(1)), std::vector<NodeId>{a});
  EXPECT_EQ(ids_under(db, "u", "m", FieldKey::null()), std::vector<NodeId>{b});
  EXPECT_EQ(db.nodes().find(a)->collection(), "u");
  EXPECT_EQ(db.member_list(collection_hash_of("u"))->size(), 2u);
  run("ALTER TABLE u DROP COLUMN m");
  EXPECT_EQ(field_indexes(db).btree_index(collection_hash_of("u"), "m"), nullptr);
  EXPECT_EQ(db.get_value("t/a")->find("m"), nullptr);
}

// Each statement puts the write-scope flags back as it found them, so one run inside an
// outer scope (a COMMIT) leaves that scope's flags raised.
TEST_F(ExecStatementUpkeep, StatementsRestoreOuterScopeFlags) {
  const char* statements[] = {
      "INSERT INTO t (_key) VALUES ('x'), ('y')",
      "INSERT INTO t (_key) VALUES ('z')",
      "UPDATE t SET n = 3",
      "UPDATE t SET v = [1.5]",  // refused: no vector store, flags still restored
      "DELETE FROM t WHERE _key = 'x'",
      "INSERT ('t/a')-[:e]->('t/b')",
      "DELETE ('t/a')-[:e {w: 1}]->('t/b')",
  };
  for (bool outer : {false, true}) {
    for (const char* sql : statements) {
      db.set_bulk(outer);
      db.set_defer_text_indexes(outer);
      (void)execute_one(db, sql);
      EXPECT_EQ(db.bulk(), outer) << sql;
      EXPECT_EQ(db.text_indexes_deferred(), outer) << sql;
    }
  }
  db.set_bulk(false);
  db.set_defer_text_indexes(false);
}

TEST_F(ExecStatementUpkeep, CommitRestoresFlagsAndDepth) {
  run("BEGIN");
  run("INSERT INTO t (_key) VALUES ('x'), ('y')");
  run("DELETE FROM t WHERE _key = 'x'");
  auto r = execute_one(db, "COMMIT");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_FALSE(db.bulk());
  EXPECT_FALSE(db.text_indexes_deferred());
  EXPECT_EQ(db.txn_apply_depth(), 0);
}

// A property filter that is not an object must not select every parallel edge.
TEST_F(ExecStatementUpkeep, NonObjectEdgeFilterIsRefused) {
  db.link("t/a", "t/b", "e");
  ASSERT_TRUE(db.link_meta("t/a", "t/b", "e", R"({"w":1})"));
  stmt::DeleteEdge del;
  del.edges.push_back(EdgeDeleteSpec{"t/a", "t/b", "e", JsonValue(5)});
  EXPECT_FALSE(execute_statement(db, Statement(del)));
  stmt::UpdateEdge upd;
  upd.from_key = "t/a";
  upd.to_key = "t/b";
  upd.edge_type = "e";
  upd.assignments.push_back(Assignment{"w", JsonValue(2)});
  upd.properties = JsonValue("x");
  EXPECT_FALSE(execute_statement(db, Statement(upd)));
  EXPECT_EQ(db.edge_count(), 2u);
  EXPECT_EQ(db.edge_properties(db.out_neighbors(node_id_of("t/a")).entries()[1])->find("w")->as_u64(), 1u);
}

}  // namespace
}  // namespace qd
