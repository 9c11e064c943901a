// JSON forms of the declared-table types, both directions: TableSchema, FieldDef, IndexHint
// and ColumnType (the schema_json of CreateTable log records and the "schemas" of a
// snapshot) and AlterTableOp (the op_json of AlterTable log records).
//
// Writers are compact, members in declaration order. Readers take a record as an object
// (members in any order, unknown members skipped, duplicates and missing required members
// refused) or as an array of its members in order; every refusal carries the JSON reader's
// message and position.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/schema_types.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace qd {

// ---- writers ----
void column_type_to_json(ColumnType ty, std::string& out);
void field_def_to_json(const FieldDef& f, std::string& out);
// "vector", "search" and "build_versions" are written only when not empty.
void index_hint_to_json(const IndexHint& h, std::string& out);
void table_schema_to_json(const TableSchema& s, std::string& out);
std::string table_schema_to_json(const TableSchema& s);
// {"op":"<tag>", members...}
std::string alter_table_op_to_json(const AlterTableOp& op);

// ---- stream readers: one value at the reader's position; the caller checks what follows ----
JsonResult<ColumnType> read_column_type(JsonReader& r);
JsonResult<FieldDef> read_field_def(JsonReader& r);
JsonResult<IndexHint> read_index_hint(JsonReader& r);
JsonResult<TableSchema> read_table_schema(JsonReader& r);

// ---- whole texts: one value, only white space after it, at most 127 nested levels ----
JsonResult<TableSchema> table_schema_from_json_str(std::string_view text);
inline JsonResult<TableSchema> table_schema_from_slice(std::string_view bytes) {
  return table_schema_from_json_str(bytes);
}
JsonResult<ColumnType> column_type_from_json_str(std::string_view text);
inline JsonResult<ColumnType> column_type_from_json_slice(std::string_view bytes) {
  return column_type_from_json_str(bytes);
}
JsonResult<AlterTableOp> alter_table_op_from_json(std::string_view text);

// ---- values already read whole (members of an op_json); errors carry no position ----
JsonResult<ColumnType> column_type_from_content(const JsonValue& v);
JsonResult<FieldDef> field_def_from_content(const JsonValue& v);

}  // namespace qd
