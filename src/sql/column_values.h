// A declared column's values: its type's check, and how a value is read into it, as every write
// road reads it and as a value compared with the column is read (compared_values).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/schema_types.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// The declared field of a schema by name, or null.
const FieldDef* find_field(const TableSchema& schema, std::string_view name);

// The types' names as messages and the JSON form write them, in ColumnType order.
inline constexpr std::array<const char*, 8> kColumnTypeNames = {"Text",        "Integer", "Real",   "Bool",
                                                                "Timestamptz", "Geo",     "Vector", "Json"};
inline const char* column_type_name(ColumnType ty) { return kColumnTypeNames[size_t(ty)]; }
// The type as a declaration writes it (INTEGER, VECTOR).
std::string column_type_keyword(ColumnType ty);

// Whether a non-null value is of a column type: Text string; Integer a whole number within
// 64 bits; Real a number (an integer within 2^53, which a float holds exactly); Bool true/false; Timestamptz a number of seconds within the years
// 0000 to 9999 or a text that parse_time_text reads; Geo a
// geometry (is_geo_column_value); Vector a non-empty list of numbers; Json anything. Null
// is accepted by every type.
bool column_type_accepts(ColumnType ty, const JsonValue& value);

// One value against one field. Error: "invalid value: field '{name}': expected {Type},
// got {value as compact JSON}", or for a number beyond an INTEGER or TIMESTAMPTZ range
// "invalid value: field '{name}': {value} is beyond the range of {Type} ({the range})".
QResult<void> check_column_value(const FieldDef& field, const JsonValue& value);

// A value as its column holds it, on every write road (INSERT, bound or not, UPDATE, put,
// put_many, a view's REFRESH, a generated column's computed text): a GEO column holds a
// geometry, never a text, so a text opening a list or an object is read as the value it
// holds (structured_column_text); an INTEGER column holds a whole float up to 2^53 as the
// integer (5.0 is 5), a REAL column an integer as the float (5 is 5.0); a TIMESTAMPTZ column
// holds a time it takes as time_column_text (seconds and offsets become the instant's text in
// UTC). A JSON column holds any value as given: a string `put` gives stays that string
// (read_statement_value reads a statement's text). True when `value` was so read. `written`,
// when not empty, is the text a float was written with: a number of seconds is read from
// those digits, which the float may not keep (1704067200.123456789), and refused when finer
// than a nanosecond or beyond the column's years by those digits, though the float rounds
// into them (-62167219200.000001). Error: structured_column_text's, or those refusals.
QResult<bool> read_column_value(const FieldDef& field, JsonValue& value, std::string_view written = {});

// A value a statement gives `field` (INSERT, literal or bound, UPDATE ... SET, a generated
// column's computed text) or compares with it: a text in a JSON column is JSON text, read
// whole ('5' is 5, 'true' is true, '"x"' is "x", '[1]' is [1]) and refused when it is no
// JSON, naming the reader's error ("invalid value: field 'j' is JSON and \"plain\" is no JSON
// (...)"); then read_column_value. Every statement road reads its values through it, so
// that one text means one value in a JSON column whichever road writes or compares it.
QResult<bool> read_statement_value(const FieldDef& field, JsonValue& value, std::string_view written = {});

// The time text NOW() gives `field` in a statement, in the form read_statement_value reads back
// to that text: a JSON column, which reads a statement's texts as JSON, is given it as a JSON
// string, so it holds the text a TEXT column holds.
JsonValue now_statement_text(const FieldDef& field, JsonValue time);

// A text given to a GEO column: the list or object json_text_value reads from it; none for a
// text opening neither, which the column's check refuses as no geometry. A text opening a list
// or an object ('[' or '{' after white space) that is no JSON is refused, naming the reader's
// error, on every road (each reads through read_column_value): "invalid value: field 'g' is
// GEO and \"[1,\" opens a list that is no JSON (...)".
QResult<std::optional<JsonValue>> structured_column_text(const FieldDef& field, std::string_view text);

// A quoted text a statement (INSERT literal, UPDATE ... SET) writes into `field`, or into an
// undeclared member when `field` is null: a text, as written and as compared, except in a
// GEO or JSON column, which reads it (read_statement_value).
bool keeps_quoted_text(const FieldDef* field);

// A value compared with a column, read as a write reads it into that column, so that a row is
// found by what was written: read_statement_value (a JSON column's text is the JSON value it
// holds, a GEO column's list or object text that value, a whole float in an INTEGER column the
// integer), a TIMESTAMPTZ column's time as its
// UTC text (time_column_text, within the column's years or not; a float from the digits the
// running statement wrote it with, written_texts), a VECTOR column's numbers as
// the 32-bit floats it keeps. The kinds that leave a value as written (TEXT, REAL, BOOL, and a
// text or bool against INTEGER) keep the comparison the query wrote. True when `value` was
// so read. A JSON column reads a time text NOW() gave the running statement (running_now_text)
// as the JSON string a write of NOW() stores (now_statement_text). A TIMESTAMPTZ column refuses
// a text that is no time (as its writes do), and reads a time after its years as one text above
// every time it holds, one before them as one text below, a number of seconds too large for
// any instant too. Error: "invalid value: field
// '{name}' is TIMESTAMPTZ and {text} is no time: ...".
QResult<bool> read_compared_value(const FieldDef& field, JsonValue& value);

// A compared text a time member reads (a TIMESTAMPTZ column, `kind` "TIMESTAMPTZ"; a clock
// member, "a time"), refused when it is no time or finer than the nanosecond a time holds: an
// unread text would match nothing and order before or after every time. Nothing for any
// other value.
std::optional<QueryError> refused_time_text(std::string_view name, std::string_view kind, const JsonValue& value);

}  // namespace qd
