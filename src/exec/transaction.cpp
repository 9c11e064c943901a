// BEGIN, COMMIT and ROLLBACK over the transaction buffer, and the statements that change
// engine settings (COMPACT, SET WAL_FORMAT, SET WAL_MODE, SET WAL_SYNC).
#include "exec/transaction.h"

#include <string>
#include <utility>

#include "core/database.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"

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

// Journals the COMMIT's changes for its length; roll_back() puts them back. The journal is
// dropped when the scope ends, also when a Fatal stops the COMMIT.
class UndoScope {
 public:
  explicit UndoScope(Database& db) : db_(db) { db_.begin_undo(); }
  ~UndoScope() { db_.commit_undo(); }
  UndoScope(const UndoScope&) = delete;
  UndoScope& operator=(const UndoScope&) = delete;
  void roll_back() { db_.rollback_undo(); }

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

void queue_statement(Database& db, Statement statement) {
  db.txn_buffer()->statements.push_back(std::move(statement));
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
    UndoScope undo(db);
    const size_t count = buffer->statements.size();
    for (size_t i = 0; i < count; ++i) {
      ExecResult r = execute_statement(db, std::move(buffer->statements[i]));
      if (!r) {
        // All or nothing: the statements before it are undone with whatever it changed.
        undo.roll_back();
        failed = QueryError::transaction("statement " + std::to_string(i + 1) + " of " + std::to_string(count) +
                                         " failed, so the transaction was undone: " + r.error().message());
        break;
      }
      total += *r;
    }
  }
  if (failed) {
    // The records of the failed statements are never closed by their TxnEnd: a new, empty
    // transaction makes replay drop them, and keeps later records out of the open one.
    QD_TRY(log_statement(db, wal::TxnBegin{}));
    QD_TRY(log_statement(db, wal::TxnEnd{}));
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
