// Statement execution: the engine side of DB.execute. Parses one statement, runs it against
// one Database and returns the count of things it touched (rows, edges, or 1 for a schema
// change). Every function here takes the statement by value and consumes it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/statement.h"
#include "util/json.h"
#include "util/query_error.h"
#include "util/result.h"

namespace qd {

class Database;

// The result of a statement: a count or the QueryError that stopped it.
using ExecResult = QResult<uint64_t>;

// DB.execute with a parameter list: parses `sql` with `params` and runs the statement.
// A parse error is returned unchanged and nothing runs.
ExecResult execute_sql(Database& db, std::string_view sql, std::vector<JsonValue> params);
// DB.execute without parameters.
ExecResult execute_one(Database& db, std::string_view sql);

// The dispatcher. Control statements (BEGIN, COMMIT, ROLLBACK, COMPACT, SET) run at once;
// while a transaction is open every other statement is queued and 0 is returned.
ExecResult execute_statement(Database& db, Statement statement);

// ---- data statements (insert_exec.cpp, update_exec.cpp, delete_exec.cpp,
//      edge_statement_exec.cpp) ----
ExecResult execute_insert_one(Database& db, stmt::InsertOne s);
ExecResult execute_insert_many(Database& db, stmt::InsertMany s);
ExecResult execute_update(Database& db, stmt::Update s);
ExecResult execute_delete(Database& db, stmt::Delete s);
ExecResult execute_insert_edges(Database& db, stmt::InsertEdge s);
ExecResult execute_delete_edges(Database& db, stmt::DeleteEdge s);
ExecResult execute_update_edge(Database& db, stmt::UpdateEdge s);
ExecResult execute_insert_from_match(Database& db, stmt::InsertFromMatch s);

// UPDATE's text-splicing road: the nodes the steps select get the SET members and
// `_updated_unix` = now_ms written into their payload text; the count of updated nodes.
// Log replay calls it with the logged time.
ExecResult run_update(Database& db, const StepList& steps, std::span<const Assignment> sets, int64_t now_ms);

// ---- schema statements (ddl_exec.cpp, alter_exec.cpp) ----
// CREATE TABLE: stores the schema; 1.
ExecResult execute_create_table(Database& db, stmt::CreateTable s);
// CREATE INDEX: stores the declaration; 1.
ExecResult execute_create_index(Database& db, stmt::CreateIndex s);
// DROP INDEX: 1, or 0 for IF EXISTS of an index that does not exist.
ExecResult execute_drop_index(Database& db, stmt::DropIndex s);
// REINDEX: 1.
ExecResult execute_reindex(Database& db, stmt::Reindex s);
// DROP TABLE: the existence check ("invalid value: table '{}' does not exist", 0 with
// IF EXISTS), the log record, then the removal; the count of removed nodes.
ExecResult execute_drop_table(Database& db, stmt::DropTable s);
// ALTER TABLE: the op's JSON form, the log record, then the change; its count.
ExecResult execute_alter_table(Database& db, stmt::AlterTable s);

// ---- transactions and settings (transaction.cpp) ----
ExecResult execute_begin(Database& db);
ExecResult execute_commit(Database& db);
ExecResult execute_rollback(Database& db);
ExecResult execute_compact(Database& db);
ExecResult execute_set_wal_format(Database& db, stmt::SetWalFormat s);
ExecResult execute_set_wal_mode(Database& db, stmt::SetWalMode s);
ExecResult execute_set_wal_sync(Database& db, stmt::SetWalSync s);

// Refuses an INSERT INTO `collection` whose slug names a row of another collection (a table
// renamed since keeps its rows' slugs).
QResult<void> check_same_collection(const NodeData* node, std::string_view collection, std::string_view slug);

// The slug a write into `table` under `key` goes to: the slug of the table's row keyed `key`
// (table_members_keyed: a renamed table's rows keep their slugs), `<table>/<key>` when the
// table holds none; refused when it holds two, since the write would name both.
QResult<std::string> table_row_slug(const Database& db, std::string_view table, std::string_view key);

}  // namespace qd
