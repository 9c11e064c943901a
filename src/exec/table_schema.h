// Declared tables: lookup in the Database's catalog, the column type check that INSERT,
// UPDATE and ALTER share, and the filling of column defaults and generated columns.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema_types.h"
#include "sql/statement.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

class Database;

// The declared schema of a collection, or null. The pointer is valid until the next schema
// statement (CREATE/DROP/ALTER TABLE, CREATE INDEX).
const TableSchema* find_table_schema(const Database& db, std::string_view collection);
TableSchema* find_table_schema(Database& db, std::string_view collection);

// The declared field of a schema by name, or null.
const FieldDef* find_field(const TableSchema& schema, std::string_view name);

// The types' names as messages and the JSON form write them, in ColumnType order.
inline constexpr std::array<const char*, 8> kColumnTypeNames = {"Text",        "Integer", "Real",   "Bool",
                                                                "Timestamptz", "Geo",     "Vector", "Json"};
inline const char* column_type_name(ColumnType ty) { return kColumnTypeNames[size_t(ty)]; }

// Whether a non-null value's JSON kind is accepted by a column type:
// Text string; Integer a whole number; Real number; Bool true/false; Timestamptz a number
// or a text that parse_time_text reads;
// Geo array or object; Vector array; Json anything. Null is accepted by every type.
bool column_type_accepts(ColumnType ty, const JsonValue& value);

// One value against one field. Error: "invalid value: field '{name}': expected {Type},
// got {value as compact JSON}".
QResult<void> check_column_value(const FieldDef& field, const JsonValue& value);

// Every declared field present in the object `row`, in declaration order, against its type
// (first failure returned). Fields the schema does not declare are not checked; a `row`
// that is not an object passes (the store refuses it later).
QResult<void> check_row_types(const TableSchema& schema, const JsonValue& row);

// Every SET item whose name is a declared field, in SET order, against its type.
QResult<void> check_assignments(const TableSchema& schema, std::span<const Assignment> sets);

// Column defaults for an object `row`, in declaration order, for fields the row lacks
// (present fields, even null, are left alone): default_uuid4 a new v4 UUID; else
// default_uuid5 the v5 UUID of (namespace, name); else, for a Timestamptz column with
// default_now, the time `now_ms` (milliseconds since the epoch) as RFC 3339 text in UTC;
// a column of another type is never stamped. The system fields _created_unix / _updated_unix are left to the
// store, which stamps them on every write. A non-object row is left unchanged.
void fill_column_defaults(const TableSchema& schema, JsonValue& row, int64_t now_ms);

// Generated columns of an object `row`, in declaration order: each is set to the text of
// its expression over the row as it is at that moment (later ones see earlier ones),
// replacing any value. A non-object row is left unchanged.
void fill_generated_columns(const TableSchema& schema, JsonValue& row);

// Names of the schema's Geo columns, in declaration order.
std::vector<std::string> geo_column_names(const TableSchema& schema);

}  // namespace qd
