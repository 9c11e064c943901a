// The CREATE TABLE text of a declared table (column names, types, PRIMARY KEY marks, DEFAULTs
// and generated expressions), and the CREATE INDEX of each index a name was given.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "catalog/schema_types.h"
#include "sql/string_expr.h"

namespace qd {

class Database;

// The SQL word of a column type: "TEXT", "INTEGER", "REAL", "BOOLEAN", "TIMESTAMPTZ",
// "GEO", "VECTOR", "JSON".
const char* column_type_sql(ColumnType ty);

// "CREATE TABLE name (col TYPE [PRIMARY KEY] [DEFAULT UUIDV4() | DEFAULT UUIDV5(ns, name)]
// [GENERATED ALWAYS AS (...)], ...)"
// for the schema, a text CREATE TABLE
// reads back: a name that is no plain word (a keyword, `a b`) is quoted, and the clock stamps
// every table has (_created_unix, _updated_unix) are left out.
std::string schema_ddl_line(const TableSchema& schema);

// "CREATE INDEX name ON table USING method (field, ...)" for a named declaration of the table.
std::string index_ddl_line(const std::string& table, const IndexName& named);

// The statements of the table declared under exactly `collection` (case-sensitive), or none:
// its CREATE TABLE (when it declares columns), then the CREATE INDEX of each named index in
// the order the names were given, each after the one before and ";\n".
std::optional<std::string> schema_ddl_text(const Database& db, std::string_view collection);

}  // namespace qd
