// The transaction buffer: the statements queued between BEGIN and COMMIT, kept parsed so
// COMMIT runs them without reading the text again. Lives only in memory; closing the
// database drops it unrun.
#pragma once
#include <vector>

#include "sql/statement.h"

namespace qd {

class Database;

struct TxnBuffer {
  std::vector<Statement> statements;
};

// Whether a transaction is open (BEGIN seen, no COMMIT or ROLLBACK yet).
bool transaction_open(const Database& db);

// Queues a data or schema statement in the open transaction.
void queue_statement(Database& db, Statement statement);

}  // namespace qd
