/*
 * Implements the shared readers of the strict plan formats. Each typed read first checks the next
 * token through expect_token, so a value of the wrong kind fails as "invalid type" without calling
 * that kind's read, and only then hands off to the JsonReader. A fixed array is read with
 * open_fixed_array, then need_element before each slot, then close_fixed_array. A variant object
 * ends with close_variant_object. The message builders give errors placed at the reader's
 * position, while plain_error gives one with no position.
 */
#include "format/plan_json_util.h"

#include <cmath>
#include <limits>

#include "format/json_members.h"

namespace qd::planjson {

namespace {

// The next value must be of kind `k`; any other is "invalid type: ..., expected <expectation>".
R<void> expect_token(JsonReader& r, JsonToken k, std::string_view expectation) {
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  if (t != k) return Unexpected(r.invalid_type(expectation));
  return {};
}

}  // namespace

R<JsonToken> peek_value(JsonReader& r) {
  auto t = r.peek();
  if (!t) return Unexpected(t.error());
  // At the end of the text, callers that need a value get the EOF message instead of a type
  // mismatch against End.
  if (*t == JsonToken::End) return Unexpected(r.error("EOF while parsing a value"));
  return *t;
}

R<void> read_json_null(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::Null, "unit"));
  return r.read_null();
}

R<void> open_fixed_array(JsonReader& r, std::string_view expectation) {
  QD_TRY(expect_token(r, JsonToken::Array, expectation));
  return r.begin_array();
}

R<void> need_element(JsonReader& r, size_t index, std::string_view length_text) {
  QD_ASSIGN_OR_RETURN(bool more, r.next_element());
  // index counts the elements already read: a variant expecting 2 elements that is given one fails
  // with "invalid length 1".
  if (!more) return Unexpected(r.invalid_length(index, length_text));
  return {};
}

R<void> close_fixed_array(JsonReader& r) {
  r.skip_ws();
  std::string_view text = r.text();
  size_t p = r.position();
  // A value glued to the last one with no comma counts as trailing characters; a ',' or the end of
  // the text is left to next_element's own errors.
  if (p < text.size() && text[p] != ']' && text[p] != ',') {
    return Unexpected(r.peek_error("trailing characters"));
  }
  // "]" closes; the end of the text is the reader's own EOF error; "," "]" is its
  // trailing-comma error.
  QD_ASSIGN_OR_RETURN(bool more, r.next_element());
  // A further element after a comma means the array holds more values than its fixed length.
  if (more) return Unexpected(r.peek_error("trailing characters"));
  return {};
}

R<void> open_list(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::Array, "a sequence"));
  return r.begin_array();
}

R<void> close_variant_object(JsonReader& r) {
  r.skip_ws();
  std::string_view text = r.text();
  size_t p = r.position();
  if (p >= text.size()) return Unexpected(r.error("EOF while parsing an object"));
  // Only '}' may follow the payload, so a comma leading to a second member gives "expected value".
  if (text[p] != '}') return Unexpected(r.peek_error("expected value"));
  // next_key consumes the closing brace; only its error matters here, not the key result.
  auto key = r.next_key();
  if (!key) return Unexpected(key.error());
  return {};
}

R<std::string> read_string_as(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::String, "a string"));
  return r.read_string();
}

R<bool> read_bool_as(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::Bool, "a boolean"));
  return r.read_bool();
}

R<double> read_f64_as(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::Number, "f64"));
  auto n = r.read_number();
  if (!n) return Unexpected(n.error());
  return n->as_f64();
}

R<JsonValue> read_number_value(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::Number, "f64"));
  auto n = r.read_number();
  if (!n) return Unexpected(n.error());
  return n->to_value();
}

R<float> read_f32_as(JsonReader& r) {
  QD_TRY(expect_token(r, JsonToken::Number, "f32"));
  auto n = r.read_number();
  if (!n) return Unexpected(n.error());
  // Narrowing: values beyond the f32 range become infinite.
  return static_cast<float>(n->as_f64());
}

R<uint64_t> read_uint_as(JsonReader& r, uint64_t max, std::string_view name) {
  QD_TRY(expect_token(r, JsonToken::Number, name));
  auto n = r.read_number();
  if (!n) return Unexpected(n.error());
  // The literal text is copied so that messages show the number as written, such as `1.0`.
  std::string text(n->text);
  // A literal like 5.0 or 1e3 is refused even when its value is whole.
  if (n->has_fraction_or_exponent || n->kind == JsonNumber::Kind::F64) {
    return Unexpected(r.error("invalid type: floating point `" + text + "`, expected " + std::string(name)));
  }
  if (n->kind == JsonNumber::Kind::I64) {
    // For example, -1 gives "invalid value: integer `-1`, expected u32".
    if (n->i < 0) {
      return Unexpected(r.error("invalid value: integer `" + text + "`, expected " + std::string(name)));
    }
    return uint64_t(n->i);
  }
  // With max 4294967295 for u32, the value 4294967296 is refused as an invalid value.
  if (n->u > max) {
    return Unexpected(r.error("invalid value: integer `" + text + "`, expected " + std::string(name)));
  }
  return n->u;
}

// For name "Foo" and names {"A", "B"}, this builds "unknown variant `Foo`, expected one of `A`,
// `B`".
std::string unknown_variant_text(std::string_view name, std::span<const char* const> names) {
  std::string msg = "unknown variant `";
  msg += name;
  msg += "`, expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += names[i];
    msg += '`';
  }
  return msg;
}

JsonError unknown_variant(const JsonReader& r, std::string_view name,
                          std::span<const char* const> names) {
  return r.error(unknown_variant_text(name, names));
}

const char* shape_expectation(PayloadShape s) {
  switch (s) {
    case PayloadShape::Tuple: return "tuple variant";
    case PayloadShape::Struct: return "struct variant";
    // Newtype and any other shape fall here.
    default: return "newtype variant";
  }
}

JsonError unit_variant_error(const JsonReader& r, std::string_view kind) {
  return r.error("invalid type: unit variant, expected " + std::string(kind));
}

// The scan is linear and the first match wins, so a repeated name resolves to its earliest index.
int find_name(std::string_view name, std::span<const char* const> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return int(i);
  }
  return -1;
}

std::string describe_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case JsonValue::Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    // The number is formatted with format_f64 rather than to_string.
    case JsonValue::Kind::F64: return "floating point `" + format_f64(v.as_f64()) + "`";
    case JsonValue::Kind::String: return "string \"" + v.as_string() + "\"";
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "value";
}

JsonError plain_error(std::string message) {
  // Only the message is set; every other field keeps its default.
  JsonError e;
  e.message = std::move(message);
  return e;
}

}  // namespace qd::planjson
