// The transaction buffer: the statements queued between BEGIN and COMMIT, kept parsed so
// COMMIT runs them without reading the text again. Lives only in memory; closing the
// database drops it unrun.
#pragma once
#include <string_view>
#include <vector>

#include "sql/statement.h"
#include "util/query_error.h"

namespace qd {

class Database;

struct TxnBuffer {
  std::vector<Statement> statements;
  // Set once a statement that changes declarations (a schema statement, a view's REFRESH) is
  // queued: the statements queued after it meet other declarations at COMMIT than now.
  bool declarations_change = false;
};

// Whether a transaction is open (BEGIN seen, no COMMIT or ROLLBACK yet).
bool transaction_open(const Database& db);

// Refuses `what` (a store call or a statement that would act at once) while a transaction
// is open: it would survive the ROLLBACK, or be overwritten at COMMIT by a statement queued
// before it. The error names the transaction and how to end it.
QResult<void> refuse_inside_transaction(const Database& db, std::string_view what);

// Queues a data or schema statement in the open transaction, after the checks it can pass
// now: those that read no stored row (the statements queued before it may change every row),
// made on a copy by the code the statement runs at COMMIT (check_update,
// prepare_insert_rows, ...). Those that read declarations are made only while no statement
// queued before it changes one. A statement they refuse is not queued, and the transaction
// stays as it was.
QResult<void> queue_statement(Database& db, Statement statement);

}  // namespace qd
