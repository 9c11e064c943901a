#include "exec/schema_ddl.h"

#include "core/database.h"
#include "exec/table_schema.h"

namespace qd {

const char* column_type_sql(ColumnType ty) {
  switch (ty) {
    case ColumnType::Text: return "TEXT";
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Bool: return "BOOLEAN";
    case ColumnType::Timestamptz: return "TIMESTAMPTZ";
    case ColumnType::Geo: return "GEO";
    case ColumnType::Vector: return "VECTOR";
    case ColumnType::Json: return "JSON";
  }
  return "JSON";
}

std::string schema_ddl_line(const TableSchema& schema) {
  std::string out = "CREATE TABLE " + schema.collection + " (";
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDef& f = schema.fields[i];
    if (i) out += ", ";
    out += f.name;
    out += ' ';
    out += column_type_sql(f.ty);
    if (f.is_primary_key) out += " PRIMARY KEY";
  }
  out += ')';
  return out;
}

std::optional<std::string> schema_ddl_text(const Database& db, std::string_view collection) {
  const TableSchema* schema = find_table_schema(db, collection);
  // `CREATE TABLE t ()` does not parse: a table of no declared column has no DDL to offer.
  if (!schema || schema->fields.empty()) return std::nullopt;
  return schema_ddl_line(*schema);
}

}  // namespace qd
