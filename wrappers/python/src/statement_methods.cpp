// DB.execute: one data, schema, transaction or setting statement; returns its count, or
// None for a statement queued in the open transaction, whose count COMMIT reports.
#include <utility>
#include <vector>

#include "core/database.h"
#include "db_methods.h"
#include "exec/statement_exec.h"

namespace qdpy {

QD_METHOD(db_execute) {
  std::string_view sql;
  if (!arg_text(argv[0], call.name(0), sql)) return nullptr;
  std::optional<std::vector<qd::JsonValue>> values;
  if (!arg_params(argv[1], call.name(1), values)) return nullptr;
  if (!call.db()) return raise_closed();
  qd::ExecCount n = values ? qd::execute_sql(*call.db(), sql, std::move(*values)) : qd::execute_one(*call.db(), sql);
  if (!n) return raise_engine_error(n.error().to_error());
  if (!*n) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(**n);
}

}  // namespace qdpy
