// DB.explain: the plan of a query as hits, one per plan row; with analyze the query runs
// once and a summary row follows. The rows go straight to hits, not through the pipeline.
#include <utility>
#include <vector>

#include "core/database.h"
#include "db_methods.h"
#include "exec/explain.h"

namespace qdpy {

QD_METHOD(db_explain) {
  std::string_view sql;
  if (!arg_text(argv[0], call.name(0), sql)) return nullptr;
  bool analyze = false;
  if (!arg_flag(argv[1], call.name(1), false, analyze)) return nullptr;
  if (!call.db()) return raise_closed();
  qd::Result<std::vector<qd::ResultRow>> rows =
      analyze ? qd::explain_analyze(*call.db(), sql) : qd::explain_plan(*call.db(), sql);
  if (!rows) return raise_engine_error(rows.error());
  return rows_to_hits(std::move(*rows));
}

}  // namespace qdpy
