#include "exec/schema_ddl.h"

#include <type_traits>
#include <variant>

#include "core/database.h"
#include "exec/table_schema.h"
#include "format/system_members.h"
#include "sql/lexer.h"
#include "sql/parser.h"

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

namespace {

// A text as the lexer reads it back.
std::string sql_text(const std::string& text) { return written_quoted(text, '\''); }

}  // namespace

std::string schema_ddl_line(const TableSchema& schema) {
  std::string out = "CREATE TABLE " + sql_name(schema.collection) + " (";
  bool first = true;
  for (const FieldDef& f : schema.fields) {
    // The store's clock stamps come with every table; declared again they are refused.
    if (is_clock_member(f.name)) continue;
    if (!first) out += ", ";
    first = false;
    out += sql_name(f.name);
    out += ' ';
    out += column_type_sql(f.ty);
    if (f.is_primary_key) out += " PRIMARY KEY";
    // A `*_at` / `*_time` column's write time comes back with its name.
    if (f.default_uuid4) out += " DEFAULT UUIDV4()";
    if (f.default_uuid5) out += " DEFAULT UUIDV5(" + sql_text(f.default_uuid5->first) + ", " + sql_text(f.default_uuid5->second) + ")";
    if (f.generated) {
      out += " GENERATED ALWAYS AS (";
      out += str_expr_sql(*f.generated);
      out += ')';
    }
  }
  out += ')';
  return out;
}

std::string index_ddl_line(const std::string& table, const IndexName& named) {
  std::string out = "CREATE INDEX " + sql_name(named.name) + " ON " + sql_name(table) + " USING " +
                    std::string(index_method_name(named.method)) + " (";
  for (size_t i = 0; i < named.fields.size(); ++i) {
    if (i) out += ", ";
    out += sql_name(named.fields[i]);
  }
  out += ')';
  return out;
}

std::optional<std::string> schema_ddl_text(const Database& db, std::string_view collection) {
  const TableSchema* schema = find_table_schema(db, collection);
  if (!schema) return std::nullopt;
  // `CREATE TABLE t ()` does not parse: a table of no declared column has no line of its own.
  std::vector<std::string> statements;
  if (!schema->fields.empty()) statements.push_back(schema_ddl_line(*schema));
  for (const IndexName& named : schema->indexes.names) statements.push_back(index_ddl_line(schema->collection, named));
  if (statements.empty()) return std::nullopt;
  std::string out = statements.front();
  for (size_t i = 1; i < statements.size(); ++i) out += ";\n" + statements[i];
  return out;
}

}  // namespace qd
