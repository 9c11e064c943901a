// BEGIN, COMMIT and ROLLBACK over the transaction buffer, and the statements that change
// engine settings (COMPACT, SET WAL_FORMAT, SET WAL_MODE, SET WAL_SYNC).
#include "exec/transaction.h"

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

}  // namespace

bool transaction_open(const Database& db) { return db.txn_buffer() != nullptr; }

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
  // The log's TxnBegin record is appended here once the log writer exists; replay applies
  // the records up to the matching TxnEnd only when that TxnEnd is read.
  uint64_t total = 0;
  std::optional<QueryError> failed;
  {
    ApplyDepth depth(db);
    for (Statement& s : buffer->statements) {
      ExecResult r = execute_statement(db, std::move(s));
      if (!r) {
        failed = std::move(r.error());
        break;
      }
      total += *r;
    }
  }
  // The TxnEnd record goes here, whether the loop failed or not.
  if (failed) {
    // The listeners never hear of a transaction that failed part-way.
    db.discard_pending_changes();
    scope.close();
    return std::unexpected(std::move(*failed));
  }
  scope.close();
  return total;
}

ExecResult execute_rollback(Database& db) {
  db.discard_pending_changes();
  if (!db.txn_buffer()) return std::unexpected(QueryError::transaction("ROLLBACK without an active transaction"));
  db.take_txn_buffer();  // dropped with its queued statements
  return 0;
}

ExecResult execute_compact(Database& db) {
  if (auto st = db.checkpoint(); !st) return std::unexpected(QueryError::transaction("COMPACT failed: " + st.error().message));
  return 0;
}

ExecResult execute_set_wal_format(Database& db, stmt::SetWalFormat s) {
  db.mutable_settings().wal_format = s.binary ? 1 : 0;
  // The checkpoint ends the current log and opens a fresh one in the stored format.
  if (auto st = db.checkpoint(); !st) {
    return std::unexpected(QueryError::transaction("SET WAL_FORMAT failed: " + st.error().message));
  }
  return 0;
}

ExecResult execute_set_wal_mode(Database& db, stmt::SetWalMode s) {
  db.mutable_settings().wal_mode = s.logical ? 1 : 0;
  return 0;
}

ExecResult execute_set_wal_sync(Database& db, stmt::SetWalSync s) {
  db.mutable_settings().wal_sync_mode = s.mode;
  // The open log writer takes a copy of the setting here once it exists.
  return 0;
}

}  // namespace qd
