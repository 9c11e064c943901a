#include "sql/column_values.h"

#include <cctype>
#include <cmath>

#include "core/geometry.h"
#include "core/vector_index.h"
#include "function/datetime.h"
#include "sql/condition_parser.h"
#include "sql/statement_parser.h"
#include "sql/written_numbers.h"
#include "util/unicode.h"

namespace qd {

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

// Floats beyond this may stand for another integer than the one written.
constexpr double kExactFloatInteger = 9007199254740992.0;  // 2^53

// An INTEGER column holds the integers up to 2^53 either way: comparisons, groups and
// aggregates read numbers as doubles, so beyond it 2^53 + 1 would match, group and DELETE
// as 2^53.
bool fits_integer(const JsonValue& value) {
  if (value.is_integer()) {
    std::optional<long long> i = value.integer();
    return i && *i >= -9007199254740992LL && *i <= 9007199254740992LL;
  }
  return std::fabs(value.as_f64()) <= kExactFloatInteger;
}

// A float beyond 2^53 but within 64 bits: a whole number that need not be the one written
// (-9223372036854775809 reads as -2^63).
bool inexact_integer(const JsonValue& value) {
  return value.kind() == JsonValue::Kind::F64 && std::fabs(value.as_f64()) > kExactFloatInteger;
}

// An integer a REAL column can hold as the float of the same value.
bool real_holds(const JsonValue& value) {
  if (!value.is_integer()) return true;
  std::optional<long long> i = value.integer();
  return i && *i >= -9007199254740992LL && *i <= 9007199254740992LL;
}

// A TIMESTAMPTZ number counts seconds; it must name an instant a time text of the column can
// also name, the years 0000 to 9999.
constexpr double kFirstSecond = -62167219200.0;  // 0000-01-01T00:00:00Z
constexpr double kEndSecond = 253402300800.0;    // 10000-01-01T00:00:00Z
// Above and below every time text of the years 0000 to 9999, whose first character is a digit.
constexpr std::string_view kAfterEveryTime = "~";
constexpr std::string_view kBeforeEveryTime = "-";
bool fits_time(const JsonValue& value) {
  double x = *value.number();
  return x >= kFirstSecond && x < kEndSecond;
}

// The instant of a time text, not its fields: '9999-12-31T23:59:59-01:00' is in the year 10000.
bool fits_time_text(const UtcInstant& t) { return double(t.secs) >= kFirstSecond && double(t.secs) < kEndSecond; }

// A number the column's kind takes but whose value lies beyond the kind's range.
bool beyond_range(ColumnType ty, const JsonValue& value) {
  if (ty == ColumnType::Integer) return is_whole_number(value) && !fits_integer(value);
  if (ty == ColumnType::Real) return !real_holds(value);
  if (ty == ColumnType::Timestamptz && value.is_string()) {
    std::optional<UtcInstant> t = parse_time_text(value.as_string());
    return t && !fits_time_text(*t);
  }
  if (ty == ColumnType::Timestamptz) return value.is_number() && !fits_time(value);
  return false;
}

// A time text finer than the nanosecond a time holds: refused by name rather than cut.
QueryError nanos_error(std::string_view name, std::string_view shown) {
  return QueryError::invalid_value("field '" + std::string(name) + "': " + shown_json_text(shown) +
                                   " has a fraction of a second beyond nine digits, finer than the nanosecond a "
                                   "time holds; round it to nine digits");
}

std::optional<QueryError> beyond_nanos(const FieldDef& field, const JsonValue& value) {
  if (field.ty != ColumnType::Timestamptz) return std::nullopt;
  if (value.is_string() ? !time_text_beyond_nanos(value.as_string()) : !seconds_beyond_nanos(value))
    return std::nullopt;
  return nanos_error(field.name, value.to_json());
}
// A float compared with a TIMESTAMPTZ column: the instant of the digits the statement wrote
// it with (written_texts), refused as its writes refuse one finer than a nanosecond. None for
// any other value, and for a float written no finer than it keeps (time_value_instant reads it).
QResult<std::optional<UtcInstant>> compared_seconds(const FieldDef& field, const JsonValue& value) {
  if (value.kind() != JsonValue::Kind::F64) return std::nullopt;
  std::vector<std::string> texts = written_texts(value.as_f64());
  if (texts.size() > 1)
    return std::unexpected(QueryError::invalid_value(
        "field '" + field.name + "' is TIMESTAMPTZ and " + texts[0] + " and " + texts[1] +
        " are one 64-bit float, which keeps no digits to tell the times apart: write each as a time text "
        "('2024-01-01T00:00:00.123456789Z')"));
  if (texts.empty()) {
    if (seconds_beyond_nanos(value)) return std::unexpected(nanos_error(field.name, value.to_json()));
    return std::nullopt;
  }
  bool finer = false;
  std::optional<UtcInstant> t = seconds_text_instant(texts[0], &finer);
  if (finer) return std::unexpected(nanos_error(field.name, texts[0]));
  return t;
}

}  // namespace

std::string column_type_keyword(ColumnType ty) {
  std::string type = column_type_name(ty);
  for (char& c : type) c = char(std::toupper(static_cast<unsigned char>(c)));
  return type;
}

bool column_type_accepts(ColumnType ty, const JsonValue& value) {
  if (value.is_null()) return true;
  switch (ty) {
    case ColumnType::Text: return value.is_string();
    // A whole float (5.0) is the integer it names; a fraction is not.
    case ColumnType::Integer: return is_whole_number(value) && fits_integer(value) && !inexact_integer(value);
    case ColumnType::Real: return value.is_number() && real_holds(value);
    case ColumnType::Bool: return value.is_bool();
    // Seconds since 1970 as the time functions read a number, or a text they read as a time.
    case ColumnType::Timestamptz:
      if (value.is_number()) return fits_time(value) && !seconds_beyond_nanos(value);
      if (!value.is_string()) return false;
      if (std::optional<UtcInstant> t = parse_time_text(value.as_string())) return fits_time_text(*t);
      return false;
    case ColumnType::Geo: return is_geo_column_value(value);
    case ColumnType::Vector: return is_vector_value(value);
    case ColumnType::Json: return true;
  }
  return true;
}

namespace {

QueryError beyond_range_error(const FieldDef& field, std::string_view shown) {
  const char* range = field.ty == ColumnType::Integer ? "-2^53 to 2^53, the integers every comparison reads exactly"
                      : field.ty == ColumnType::Real  ? "integers from -2^53 to 2^53, which a 64-bit float holds exactly"
                                                      : "the years 0000 to 9999 in UTC";
  return QueryError::invalid_value("field '" + field.name + "': " + shown_json_text(shown) + " is beyond the range of " +
                                   column_type_name(field.ty) + " (" + range + ")");
}

}  // namespace

QResult<void> check_column_value(const FieldDef& field, const JsonValue& value) {
  if (column_type_accepts(field.ty, value)) return {};
  if (std::optional<QueryError> e = beyond_nanos(field, value)) return std::unexpected(std::move(*e));
  if (beyond_range(field.ty, value)) return std::unexpected(beyond_range_error(field, value.to_json()));
  // A value shaped as a geometry (a list, or an object with "type" and "coordinates") is told
  // what keeps it from being one; a long one is shown by its start.
  if (field.ty == ColumnType::Geo && (value.is_array() || (value.find("type") && value.find("coordinates")))) {
    return std::unexpected(QueryError::invalid_value("field '" + field.name + "': expected " +
                                                     column_type_name(field.ty) + ", got " + shown_json(value) + " (" +
                                                     geometry_fault(value).value_or("") + ")"));
  }
  return std::unexpected(QueryError::invalid_value("field '" + field.name + "': expected " +
                                                   column_type_name(field.ty) + ", got " + shown_json(value)));
}

QResult<bool> read_column_value(const FieldDef& field, JsonValue& value, std::string_view written) {
  // A whole float in an INTEGER column is the integer: one number keeps one form, whatever
  // road wrote it. Beyond 2^53 a float holds no exact integer; the check refuses it.
  if (field.ty == ColumnType::Integer && value.kind() == JsonValue::Kind::F64) {
    double x = value.as_f64();
    if (std::floor(x) != x || std::fabs(x) > kExactFloatInteger) return false;
    value = JsonValue(static_cast<long long>(x));
    return true;
  }
  // A REAL column holds floats: 5 written by any road is 5.0, so one column sums, groups and
  // shows one kind. An integer no float holds exactly is left for the check to refuse.
  if (field.ty == ColumnType::Real && value.is_integer()) {
    if (!real_holds(value)) return false;
    value = JsonValue(*value.number());
    return true;
  }
  // A time is held as one text of its instant, however it was written (seconds, another
  // offset), so that comparisons, sorts and groups of the column's texts go by instant.
  // A value the column refuses is left for the check to name as written.
  if (field.ty == ColumnType::Timestamptz) {
    if (value.kind() == JsonValue::Kind::F64 && !written.empty()) {
      bool finer = false;
      std::optional<UtcInstant> t = seconds_text_instant(written, &finer);
      if (finer) return std::unexpected(nanos_error(field.name, written));
      // The range is judged on the digits: a float rounds -62167219200.000001 to the first
      // second of the years, which would store another instant than the one written.
      if (!t || !fits_time_text(*t)) return std::unexpected(beyond_range_error(field, written));
      value = JsonValue(format_rfc3339_utc(*t));
      return true;
    }
    if (value.is_null() || !column_type_accepts(field.ty, value)) return false;
    std::optional<std::string> text = time_column_text(value);
    if (!text || (value.is_string() && value.as_string() == *text)) return false;
    value = JsonValue(std::move(*text));
    return true;
  }
  if (field.ty != ColumnType::Geo || !value.is_string()) return false;
  QD_ASSIGN_OR_RETURN(std::optional<JsonValue> read, structured_column_text(field, value.as_string()));
  if (!read) return false;
  value = std::move(*read);
  return true;
}

QResult<bool> read_statement_value(const FieldDef& field, JsonValue& value, std::string_view written) {
  if (field.ty != ColumnType::Json || !value.is_string()) return read_column_value(field, value, written);
  // The value is a member of a row, one level deeper than it reads alone.
  auto parsed = parse_stored_json(value.as_string(), {.max_depth = JsonReadOptions{}.max_depth - 1});
  if (!parsed) {
    return std::unexpected(QueryError::invalid_value(
        "field '" + field.name + "' is JSON and " + shown_json(value) + " is no JSON (" + parsed.error().full_message() +
        "): a JSON column reads a text as JSON, so write a text as a JSON string ('\"text\"'), or declare the "
        "column TEXT"));
  }
  value = std::move(*parsed);
  return true;
}

JsonValue now_statement_text(const FieldDef& field, JsonValue time) {
  if (field.ty != ColumnType::Json || !time.is_string()) return time;
  return JsonValue(time.to_json());
}

QResult<std::optional<JsonValue>> structured_column_text(const FieldDef& field, std::string_view text) {
  QD_ASSIGN_OR_RETURN(std::optional<JsonValue> read, json_text_value(text));
  if (read) return read;
  std::string_view t = trim_white_space(text);
  if (t.empty() || (t.front() != '[' && t.front() != '{')) return std::nullopt;
  // A text opening a list or an object is meant as one: a typo must not turn it into a
  // string the column then holds and finds.
  auto parsed = parse_stored_json(t, {.max_depth = JsonReadOptions{}.max_depth - 1});
  std::string why = parsed ? "not one JSON value" : parsed.error().full_message();
  return std::unexpected(QueryError::invalid_value(
      "field '" + field.name + "' is " + column_type_keyword(field.ty) + " and " + shown_json(JsonValue(std::string(text))) +
      " opens a " + (t.front() == '[' ? "list" : "object") + " that is no JSON (" + why +
      "); write the value as JSON, or declare the column TEXT to keep such texts"));
}

bool keeps_quoted_text(const FieldDef* field) {
  return !field || (field->ty != ColumnType::Geo && field->ty != ColumnType::Json);
}

QResult<bool> read_compared_value(const FieldDef& field, JsonValue& value) {
  if (field.ty == ColumnType::Vector && is_vector_value(value)) {
    QD_TRY(check_f32_components(value));
    value = vector_member(vector_floats(value));
    return true;
  }
  if (field.ty == ColumnType::Timestamptz) {
    if (std::optional<QueryError> e = refused_time_text(field.name, "TIMESTAMPTZ", value))
      return std::unexpected(std::move(*e));
    QD_ASSIGN_OR_RETURN(std::optional<UtcInstant> t, compared_seconds(field, value));
    if (!t) t = time_value_instant(value);
    // A number of seconds too large for an instant still names a time, beyond the column's years.
    std::optional<double> secs = t ? std::optional<double>(double(t->secs)) : value.number();
    if (!secs || std::isnan(*secs)) return false;
    // A time beyond the column's years: its text ('+10000-...') would sort before them, and
    // one far beyond has no text. It reads as a text no time's text reaches, after or before
    // every text the column holds, and equal to none.
    if (*secs >= kEndSecond) value = JsonValue(std::string(kAfterEveryTime));
    else if (*secs < kFirstSecond) value = JsonValue(std::string(kBeforeEveryTime));
    else if (t) value = JsonValue(format_rfc3339_utc(*t));
    else return false;
    return true;
  }
  // NOW() is the JSON string its write gives a JSON column, where a quoted text is JSON text.
  if (field.ty == ColumnType::Json && value.is_string() && running_now_text(value.as_string()))
    value = now_statement_text(field, std::move(value));
  return read_statement_value(field, value);
}

std::optional<QueryError> refused_time_text(std::string_view name, std::string_view kind, const JsonValue& value) {
  if (!value.is_string()) return std::nullopt;
  if (time_text_beyond_nanos(value.as_string())) return nanos_error(name, value.to_json());
  if (time_value_instant(value)) return std::nullopt;
  return QueryError::invalid_value("field '" + std::string(name) + "' is " + std::string(kind) + " and " +
                                   shown_json(value) +
                                   " is no time: compare it with a time text ('2024-03-01T10:30:00Z', '2024-03-01'), "
                                   "a number of seconds, or NOW()");
}

}  // namespace qd
