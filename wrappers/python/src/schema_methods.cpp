// DB methods over declared schemas and SHOW statements: show, schema_ddl.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "db_methods.h"
#include "exec/schema_ddl.h"
#include "exec/show_exec.h"

namespace qdpy {

QD_METHOD(db_show) {
  std::string_view sql;
  if (!arg_text(argv[0], call.name(0), sql)) return nullptr;
  if (!call.db()) return raise_closed();
  qd::QResult<std::vector<qd::ResultRow>> rows = qd::show_statement(*call.db(), sql);
  if (!rows) return raise_engine_error(rows.error().to_error());
  // Each row keeps its slug, and its payload is set only when the row carries a value.
  std::vector<HitValue> hits;
  hits.reserve(rows->size());
  for (qd::ResultRow& r : *rows) {
    HitValue h;
    h.slug = std::move(r.slug);
    if (r.value) h.payload = r.value->to_json();
    hits.push_back(std::move(h));
  }
  // The whole rows vector is converted before hits_to_list is called, so any engine error has
  // already been raised by this point.
  return hits_to_list(std::move(hits));
}

QD_METHOD(db_schema_ddl) {
  std::string_view collection;
  if (!arg_table_name(argv[0], call.name(0), "schema_ddl", "a table name", collection)) return nullptr;
  if (!call.db()) return raise_closed();
  std::optional<std::string> ddl = qd::schema_ddl_text(*call.db(), collection);
  // Returns None when schema_ddl_text has no text for this collection.
  if (!ddl) Py_RETURN_NONE;
  return str_from_utf8(*ddl);
}

}  // namespace qdpy
