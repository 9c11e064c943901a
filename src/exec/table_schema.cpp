#include "exec/table_schema.h"

#include <cmath>

#include "core/database.h"
#include "function/datetime.h"
#include "format/system_members.h"
#include "function/uuid.h"
#include "sql/gen_expr_eval.h"

namespace qd {

const TableSchema* find_table_schema(const Database& db, std::string_view collection) {
  return db.catalog().find(collection);
}

TableSchema* find_table_schema(Database& db, std::string_view collection) {
  return db.mutable_catalog().find(collection);
}

const FieldDef* find_field(const TableSchema& schema, std::string_view name) {
  for (const FieldDef& f : schema.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

bool is_whole_number(const JsonValue& value) {
  if (value.is_integer()) return true;
  if (!value.is_number()) return false;
  double x = value.as_f64();
  return std::floor(x) == x;
}

}  // namespace

bool column_type_accepts(ColumnType ty, const JsonValue& value) {
  if (value.is_null()) return true;
  switch (ty) {
    case ColumnType::Text: return value.is_string();
    // Number literals are floats, so a whole float is an integer; a fraction is not.
    case ColumnType::Integer: return is_whole_number(value);
    case ColumnType::Real: return value.is_number();
    case ColumnType::Bool: return value.is_bool();
    // Seconds since 1970 as the time functions read a number, or a text they read as a time.
    case ColumnType::Timestamptz:
      return value.is_number() || (value.is_string() && parse_time_text(value.as_string()).has_value());
    case ColumnType::Geo: return value.is_array() || value.is_object();
    case ColumnType::Vector: return value.is_array();
    case ColumnType::Json: return true;
  }
  return true;
}

QResult<void> check_column_value(const FieldDef& field, const JsonValue& value) {
  if (column_type_accepts(field.ty, value)) return {};
  return std::unexpected(QueryError::invalid_value("field '" + field.name + "': expected " +
                                                   column_type_name(field.ty) + ", got " + value.to_json()));
}

QResult<void> check_row_types(const TableSchema& schema, const JsonValue& row) {
  if (!row.is_object()) return {};
  for (const FieldDef& f : schema.fields) {
    const JsonValue* v = row.find(f.name);
    if (!v) continue;
    if (auto ok = check_column_value(f, *v); !ok) return ok;
  }
  return {};
}

QResult<void> check_assignments(const TableSchema& schema, std::span<const Assignment> sets) {
  for (const Assignment& a : sets) {
    const FieldDef* f = find_field(schema, a.field);
    if (!f) continue;
    if (auto ok = check_column_value(*f, a.value); !ok) return ok;
  }
  return {};
}

namespace {

// The name rule marks *_at and *_time columns of every type; only a TIMESTAMPTZ one takes
// the time, so a column keeps the kind its declaration names.
bool takes_write_time(const FieldDef& f) {
  return f.default_now && f.ty == ColumnType::Timestamptz && !is_clock_member(f.name);
}

JsonValue now_value(int64_t now_ms) {
  // Floor division so that instants before 1970 keep a fraction in [0, 1000) ms.
  int64_t secs = now_ms / 1000;
  int64_t rem = now_ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  return JsonValue(format_rfc3339_utc(UtcInstant{secs, uint32_t(rem) * 1000000u}));
}

}  // namespace

void fill_column_defaults(const TableSchema& schema, JsonValue& row, int64_t now_ms) {
  if (!row.is_object()) return;
  for (const FieldDef& f : schema.fields) {
    if (row.find(f.name)) continue;
    if (f.default_uuid4) {
      row.set(f.name, JsonValue(uuid_v4()));
    } else if (f.default_uuid5) {
      row.set(f.name, JsonValue(uuid_v5(f.default_uuid5->first, f.default_uuid5->second)));
    } else if (takes_write_time(f)) {
      row.set(f.name, now_value(now_ms));
    }
  }
}

void fill_generated_columns(const TableSchema& schema, JsonValue& row) {
  if (!row.is_object()) return;
  for (const FieldDef& f : schema.fields) {
    if (!f.generated) continue;
    row.set(f.name, JsonValue(eval_generated(*f.generated, row)));
  }
}

std::vector<std::string> geo_column_names(const TableSchema& schema) {
  std::vector<std::string> out;
  for (const FieldDef& f : schema.fields) {
    if (f.ty == ColumnType::Geo) out.push_back(f.name);
  }
  return out;
}


}  // namespace qd
