// Statement execution: the engine side of DB.execute. Parses one statement, runs it against
// one Database and returns the count of things it touched (rows, edges, or 1 for a schema
// change), or queues it in the open transaction, where its count is not known until COMMIT.
// Every function here takes the statement by value and consumes it.
#pragma once
#include <cstdint>
#include <optional>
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
class VectorChecks;

// The result of a statement that ran: a count or the QueryError that stopped it.
using ExecResult = QResult<uint64_t>;
// What DB.execute reports: the count of a statement that ran, none for one queued in the open
// transaction (nothing has run; COMMIT reports the count), or the QueryError that refused it.
using ExecCount = QResult<std::optional<uint64_t>>;

// DB.execute with a parameter list: parses `sql` with `params` and runs or queues the
// statement. A parse error is returned unchanged and nothing runs.
ExecCount execute_sql(Database& db, std::string_view sql, std::vector<JsonValue> params);
// DB.execute without parameters.
ExecCount execute_one(Database& db, std::string_view sql);

// The dispatcher. Control statements (BEGIN, COMMIT, ROLLBACK, COMPACT, SET) run at once;
// while a transaction is open every other statement is checked as far as the declarations
// decide (queue_statement) and queued, and its count is none.
ExecCount execute_statement(Database& db, Statement statement);
// Runs the statement now, as one write unit (COMMIT runs its queued statements so).
ExecResult run_statement(Database& db, Statement statement);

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

// ---- the checks a data statement makes before it reads a stored row: of its values against
//      the declarations and of its own items against one another. Each statement makes them
//      as it runs; a statement queued in a transaction makes them on a copy when it is queued,
//      so what they refuse raises at the call, not at COMMIT. ----
// The table an INSERT names, as each row's put would take it as `_collection`
// (collection_refusal), before any declaration is read.
QResult<void> check_insert_table(std::string_view collection);
// The table's name and the rows' keys, each named once: the checks of a multi-row INSERT that
// read no declaration.
QResult<void> check_insert_rows_alone(std::string_view collection, std::span<const InsertRow> rows);
// An INSERT's rows: the table's name (check_insert_table), each row completed from its
// table's declaration (schema completion, the column checks, the vector checks, its slug),
// and no key written by two rows ("rows 1 and 2 both write 't/2': ...").
QResult<void> prepare_insert_rows(const Database& db, const std::string& collection, std::span<InsertRow> rows,
                                  int64_t now_ms, VectorChecks& checks);
// UPDATE: the compared values of its WHERE and each SET value read as the table's columns
// read them, and each SET value against its column's type, whichever rows it selects.
QResult<void> check_update(const Database& db, stmt::Update& s);
// DELETE: the compared values of its WHERE.
QResult<void> check_delete(const Database& db, stmt::Delete& s);
// Edge INSERT: each edge's names and attributes (a `_key` a text), and no edge key written twice ("edges 1 and
// 2 both write ...").
QResult<void> check_insert_edges(const stmt::InsertEdge& s);
// Edge DELETE: each pattern's names and property filter.
QResult<void> check_delete_edges(const stmt::DeleteEdge& s);
// Edge UPDATE: its names, property filter and SET list, as update_edge reads them.
QResult<void> check_update_edge(const stmt::UpdateEdge& s);
// MATCH ... INSERT: the attributes it gives every edge and its edge type.
QResult<void> check_insert_from_match(const stmt::InsertFromMatch& s);
// The source's compared values read as the source's table reads them (as its MATCH select
// reads them), a value that table refuses being the error.
QResult<void> bind_insert_source(const Database& db, stmt::InsertFromMatch& s);
// CREATE INDEX: its name, and the declaration against the table's columns.
QResult<void> check_create_index(const Database& db, const stmt::CreateIndex& s);
// What DROP INDEX refuses: an index the table does not declare, unless IF EXISTS.
QResult<void> check_drop_index(const Database& db, const stmt::DropIndex& s);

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
