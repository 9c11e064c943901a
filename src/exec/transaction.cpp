// BEGIN, COMMIT and ROLLBACK over the transaction buffer, and the statements that change
// engine settings (COMPACT, SET WAL_FORMAT, SET WAL_MODE, SET WAL_SYNC).
#include "exec/transaction.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/database.h"
#include "exec/ddl_exec.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "exec/views.h"
#include "sql/written_numbers.h"

namespace qd {

namespace {

void delete_buffer(TxnBuffer* b) { delete b; }

// Counts a COMMIT in progress for its length, so the listeners stay quiet until it ends,
// also when a statement inside it closes a write scope of its own.
class ApplyDepth {
 public:
  explicit ApplyDepth(Database& db) : db_(db) { db_.begin_txn_apply(); }
  ~ApplyDepth() { db_.end_txn_apply(); }
  ApplyDepth(const ApplyDepth&) = delete;
  ApplyDepth& operator=(const ApplyDepth&) = delete;

 private:
  Database& db_;
};

}  // namespace

bool transaction_open(const Database& db) { return db.txn_buffer() != nullptr; }

QResult<void> refuse_inside_transaction(const Database& db, std::string_view what) {
  if (!transaction_open(db)) return {};
  return std::unexpected(QueryError::transaction(std::string(what) +
                                                 " inside a transaction is not supported: run it before BEGIN "
                                                 "or after COMMIT or ROLLBACK"));
}

namespace {

// The data statements read and write rows only; every other queued statement may change a
// declaration the checks read.
bool changes_declarations(StatementKind k) { return k >= StatementKind::CreateTable; }

// What a queued statement will meet at COMMIT that is known when it is called.
enum class Known {
  Nothing,       // a schema statement or REFRESH queued before may change the declarations
  Declarations,  // only data statements queued before, which may change the rows
  Everything,    // nothing queued before: COMMIT runs it over the database as it is now
};

QResult<void> check_queued(Database& db, const Statement& statement, Known known) {
  const WrittenNumbersScope written(statement.written);
  const bool declared = known != Known::Nothing;
  return std::visit(
      [&](const auto& s) -> QResult<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, stmt::InsertEdge>) return check_insert_edges(s);
        else if constexpr (std::is_same_v<S, stmt::DeleteEdge>) return check_delete_edges(s);
        else if constexpr (std::is_same_v<S, stmt::UpdateEdge>) return check_update_edge(s);
        else if constexpr (std::is_same_v<S, stmt::InsertFromMatch>) {
          QD_TRY(check_insert_from_match(s));
          stmt::InsertFromMatch copy = s;
          return declared ? bind_insert_source(db, copy) : QResult<void>{};
        }
        else if constexpr (std::is_same_v<S, stmt::AlterTable>) {
          if (!declared) return check_alter_alone(s.op);
          const AlterRun run = known == Known::Everything ? AlterRun::CheckWhole : AlterRun::CheckDeclarations;
          QD_TRY(alter_table(db, s.collection, s.op, run));
          return {};
        }
        else if constexpr (std::is_same_v<S, stmt::CreateMaterializedView>) return check_view_query(s.name, s.query);
        else if constexpr (std::is_same_v<S, stmt::CreateTable>) {
          TableSchema schema = s.schema;
          schema.collection = s.collection;
          if (!declared) return check_declared_columns(schema, /*logged=*/false);
          return check_create_table(db, schema, /*with_rows=*/known == Known::Everything);
        } else if (!declared) {
          if constexpr (std::is_same_v<S, stmt::InsertOne>) return check_insert_table(s.collection);
          // Two rows written alike name one key whatever the declarations become.
          if constexpr (std::is_same_v<S, stmt::InsertMany>) return check_insert_rows_alone(s.collection, s.rows);
          return {};
        } else if constexpr (std::is_same_v<S, stmt::InsertOne> || std::is_same_v<S, stmt::InsertMany>) {
          std::vector<InsertRow> rows;
          if constexpr (std::is_same_v<S, stmt::InsertOne>) rows.push_back(s.row);
          else rows = s.rows;
          // The store's vectors may change before COMMIT; the rows' own lengths may not.
          VectorChecks checks(db, /*held=*/false);
          return prepare_insert_rows(db, s.collection, rows, db.write_time_ms(), checks);
        } else if constexpr (std::is_same_v<S, stmt::Update>) {
          stmt::Update copy = s;
          return check_update(db, copy);
        } else if constexpr (std::is_same_v<S, stmt::Delete>) {
          stmt::Delete copy = s;
          return check_delete(db, copy);
        } else if constexpr (std::is_same_v<S, stmt::CreateIndex>) {
          return check_create_index(db, s);
        } else if constexpr (std::is_same_v<S, stmt::DropIndex>) {
          return check_drop_index(db, s);
        } else if constexpr (std::is_same_v<S, stmt::RefreshMaterializedView>) {
          return check_refresh_view(db, s.name);
        } else {
          return {};
        }
      },
      statement.base());
}

}  // namespace

QResult<void> queue_statement(Database& db, Statement statement) {
  TxnBuffer& buffer = *db.txn_buffer();
  const Known known = buffer.declarations_change ? Known::Nothing
                      : buffer.statements.empty() ? Known::Everything
                                                  : Known::Declarations;
  QD_TRY(check_queued(db, statement, known));
  buffer.declarations_change = buffer.declarations_change || changes_declarations(statement_kind(statement));
  buffer.statements.push_back(std::move(statement));
  return {};
}

ExecResult execute_begin(Database& db) {
  if (db.txn_buffer()) {
    return std::unexpected(
        QueryError::transaction("BEGIN inside an active transaction (nested BEGIN not supported)"));
  }
  db.set_txn_buffer(OwnedPart<TxnBuffer>(new TxnBuffer, &delete_buffer));
  return 0;
}

ExecResult execute_commit(Database& db) {
  if (!db.txn_buffer()) return std::unexpected(QueryError::transaction("COMMIT without an active transaction"));
  OwnedPart<TxnBuffer> buffer = db.take_txn_buffer();

  // One write scope for the whole transaction: its statements log without syncing and the
  // text indexes they touch are rebuilt once, at the end.
  StatementScope scope(db, /*defer_text=*/true);
  // Replay applies the records after TxnBegin only when it reads the matching TxnEnd.
  QD_TRY(log_statement(db, wal::TxnBegin{}));
  uint64_t total = 0;
  std::optional<QueryError> failed;
  {
    ApplyDepth depth(db);
    const size_t count = buffer->statements.size();
    for (size_t i = 0; i < count; ++i) {
      ExecResult r = run_statement(db, std::move(buffer->statements[i]));
      if (!r) {
        // All or nothing: the COMMIT's unit (run_statement) undoes the statements before
        // it with whatever it changed, and takes their records out of the log.
        failed = QueryError::transaction("statement " + std::to_string(i + 1) + " of " + std::to_string(count) +
                                         " failed, so the transaction was undone: " + r.error().message());
        break;
      }
      total += *r;
    }
  }
  if (failed) {
    // The listeners never hear of a transaction that failed part-way.
    db.discard_pending_changes();
    scope.close();
    return std::unexpected(std::move(*failed));
  }
  QD_TRY(log_statement(db, wal::TxnEnd{}));
  scope.close();
  return total;
}

ExecResult execute_rollback(Database& db) {
  db.discard_pending_changes();
  if (!db.txn_buffer()) return std::unexpected(QueryError::transaction("ROLLBACK without an active transaction"));
  db.take_txn_buffer();  // dropped with its queued statements
  return 0;
}

namespace {

// A failed checkpoint as the statement's error; a read-only database's refusal reads as the
// methods' refusal does.
QueryError checkpoint_error(std::string_view statement, const Error& e) {
  return QueryError::verbatim(e.kind == ErrorKind::ReadOnly ? e.message : std::string(statement) + " failed: " + e.message);
}

// An in-memory database keeps no log, so a setting of its log would act on nothing; a
// read-only one (a file or an object store) writes none, and refuses as its writes do.
QResult<void> check_has_log(Database& db, std::string_view statement) {
  if (db.read_only()) return std::unexpected(QueryError::verbatim(kReadOnlyRefusal));
  if (db.dir()) return {};
  return std::unexpected(QueryError::invalid_value(std::string(statement) +
                                                   " is not supported on an in-memory database: it keeps no log"));
}

}  // namespace

ExecResult execute_compact(Database& db) {
  if (auto st = db.checkpoint(); !st) return std::unexpected(checkpoint_error("COMPACT", st.error()));
  return 0;
}

ExecResult execute_set_wal_format(Database& db, stmt::SetWalFormat s) {
  QD_TRY(check_has_log(db, "SET WAL_FORMAT"));
  db.mutable_settings().wal_format = s.binary ? 1 : 0;
  // The checkpoint ends the current log and opens a fresh one in the stored format.
  if (auto st = db.checkpoint(); !st) return std::unexpected(checkpoint_error("SET WAL_FORMAT", st.error()));
  return 0;
}

ExecResult execute_set_wal_mode(Database& db, stmt::SetWalMode s) {
  QD_TRY(check_has_log(db, "SET WAL_MODE"));
  db.mutable_settings().wal_mode = s.logical ? 1 : 0;
  return 0;
}

ExecResult execute_set_wal_sync(Database& db, stmt::SetWalSync s) {
  QD_TRY(check_has_log(db, "SET WAL_SYNC"));
  db.mutable_settings().wal_sync_mode = s.mode;
  if (LogSink* log = db.log()) log->set_sync_mode(s.mode);
  return 0;
}

}  // namespace qd
