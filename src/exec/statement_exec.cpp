// DB.execute: parse one statement, then run it now, queue it in the open transaction, or
// hand it to the code that carries it out.
#include "exec/statement_exec.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/database.h"
#include "core/log_sink.h"
#include "core/write_unit.h"
#include "exec/statement_cache.h"
#include "exec/transaction.h"
#include "exec/views.h"
#include "sql/statement_parser.h"
#include "sql/written_numbers.h"

namespace qd {

namespace {

bool is_control(StatementKind k) { return k >= StatementKind::Begin; }

// The statements that act on the database itself rather than on its data: run at once inside
// a transaction they would survive its ROLLBACK, and queued they would act at a COMMIT that
// reports nothing of them.
std::optional<std::string_view> outside_transaction_only(StatementKind k) {
  switch (k) {
    case StatementKind::Compact: return "COMPACT";
    case StatementKind::SetWalFormat: return "SET WAL_FORMAT";
    case StatementKind::SetWalMode: return "SET WAL_MODE";
    case StatementKind::SetWalSync: return "SET WAL_SYNC";
    case StatementKind::SetMaxMatchRows: return "SET MAX_MATCH_ROWS";
    default: return std::nullopt;
  }
}

// A statement that writes counts once toward the automatic checkpoint when it ends: its own
// writes ran in a bulk scope, which counts none of them. A single-row INSERT stores through
// put, which counts itself.
bool counts_as_write(StatementKind k) {
  return (k > StatementKind::InsertOne && k < StatementKind::Begin) || k == StatementKind::Commit;
}

}  // namespace

ExecCount execute_sql(Database& db, std::string_view sql, std::vector<JsonValue> params) {
  // A single-row INSERT of parameters repeats with new values: its text is read once.
  {
    WriteUnit unit(db);
    if (auto done = run_cached_insert(db, sql, params)) return unit.finish(std::move(*done));
  }
  QD_ASSIGN_OR_RETURN(auto parsed, parse_statement(sql, std::move(params)));
  return execute_statement(db, std::move(parsed));
}

ExecCount execute_one(Database& db, std::string_view sql) { return execute_sql(db, sql, {}); }

ExecCount execute_statement(Database& db, Statement statement) {
  // Inside a transaction only the control statements run at once; everything else waits for
  // COMMIT, checked as far as it can be now.
  const StatementKind kind = statement_kind(statement);
  // A read-only open refuses every write statement whatever it would match; the row limit
  // is the session's own and writes nothing.
  if (kind != StatementKind::SetMaxMatchRows && db.read_only())
    return std::unexpected(QueryError::verbatim(kReadOnlyRefusal));
  if (transaction_open(db)) {
    if (!is_control(kind)) {
      QD_TRY(queue_statement(db, std::move(statement)));
      return std::nullopt;
    }
    if (auto name = outside_transaction_only(kind)) QD_TRY(refuse_inside_transaction(db, *name));
  }
  QD_ASSIGN_OR_RETURN(uint64_t n, run_statement(db, std::move(statement)));
  return n;
}

ExecResult run_statement(Database& db, Statement statement) {
  const StatementKind kind = statement_kind(statement);
  // A statement is one unit: one that fails at any row leaves nothing, in memory or in the
  // log. Those that replace the log and the payload file (a checkpoint) run on their own.
  const WrittenNumbersScope written(statement.written);
  std::optional<WriteUnit> unit;
  if (kind != StatementKind::Begin && kind != StatementKind::Rollback && !outside_transaction_only(kind))
    unit.emplace(db);
  ExecResult result = std::visit(
      [&db](auto&& s) -> ExecResult {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, stmt::InsertOne>) return execute_insert_one(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::Delete>) return execute_delete(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::Update>) return execute_update(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::InsertMany>) return execute_insert_many(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::InsertEdge>) return execute_insert_edges(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::DeleteEdge>) return execute_delete_edges(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::UpdateEdge>) return execute_update_edge(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::InsertFromMatch>) return execute_insert_from_match(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::CreateTable>) return execute_create_table(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::CreateIndex>) return execute_create_index(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::CreateMaterializedView>) return execute_create_view(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::RefreshMaterializedView>) return execute_refresh_view(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::DropTable>) return execute_drop_table(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::DropIndex>) return execute_drop_index(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::AlterTable>) return execute_alter_table(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::Reindex>) return execute_reindex(db, std::move(s));
        else if constexpr (std::is_same_v<S, stmt::Begin>) return execute_begin(db);
        else if constexpr (std::is_same_v<S, stmt::Commit>) return execute_commit(db);
        else if constexpr (std::is_same_v<S, stmt::Rollback>) return execute_rollback(db);
        else if constexpr (std::is_same_v<S, stmt::Compact>) return execute_compact(db);
        else if constexpr (std::is_same_v<S, stmt::SetWalFormat>) return execute_set_wal_format(db, s);
        else if constexpr (std::is_same_v<S, stmt::SetWalMode>) return execute_set_wal_mode(db, s);
        else if constexpr (std::is_same_v<S, stmt::SetWalSync>) return execute_set_wal_sync(db, s);
        else {
          static_assert(std::is_same_v<S, stmt::SetMaxMatchRows>);
          db.mutable_settings().max_match_rows = s.rows;
          db.mutable_settings().max_match_rows_set = true;
          return 0;
        }
      },
      statement.base());
  // Inside a COMMIT the hook holds back until the COMMIT's own count.
  if (counts_as_write(kind)) db.after_write();
  return unit ? unit->finish(std::move(result)) : result;
}

}  // namespace qd
