// Internal helpers of the strict plan readers (steps, score expressions, CASE records,
// metrics, literals, generated-column expressions). They follow one set of rules: a
// value of the wrong kind is "invalid type", a fixed-length array that is too short is
// "invalid length", one that is too long is "trailing characters".
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace qd::planjson {

template <class T>
using R = JsonResult<T>;
using Unexpected = std::unexpected<JsonError>;

// The kind of the next value; the end of the text is "EOF while parsing a value".
R<JsonToken> peek_value(JsonReader& r);

// A JSON null as the payload of a unit variant ("invalid type: ..., expected unit").
R<void> read_json_null(JsonReader& r);

// Opens an array that must hold a fixed number of values; anything else is
// "invalid type: ..., expected <expectation>".
R<void> open_fixed_array(JsonReader& r, std::string_view expectation);
// Before element `index` (0-based) of a fixed-length array: a closed array is
// "invalid length <index>, expected <length_text>".
R<void> need_element(JsonReader& r, size_t index, std::string_view length_text);
// After the last element: "]" closes; "," "]" is "trailing comma"; any other value or
// text is "trailing characters".
R<void> close_fixed_array(JsonReader& r);

// Opens a list (any length): anything but an array is "invalid type: ..., expected a sequence".
R<void> open_list(JsonReader& r);

// Closes a one-member variant object: "}" closes, the end of the text is
// "EOF while parsing an object", anything else (such as a second member) "expected value".
R<void> close_variant_object(JsonReader& r);

// Typed scalars; the comment names the expectation of the invalid-type message.
R<std::string> read_string_as(JsonReader& r);              // "a string"
R<bool> read_bool_as(JsonReader& r);                       // "a boolean"
R<double> read_f64_as(JsonReader& r);                      // "f64"; integers converted
R<JsonValue> read_number_value(JsonReader& r);             // "f64"; an integer stays one
R<float> read_f32_as(JsonReader& r);                       // "f32"; narrowed from f64
// An unsigned integer without fraction or exponent, at most `max`. A fraction, an
// exponent or a value beyond u64 is an invalid type; a negative value or one above `max`
// an invalid value. `name` is "u64", "u32" or "usize".
R<uint64_t> read_uint_as(JsonReader& r, uint64_t max, std::string_view name);

// "unknown variant `name`, expected one of `A`, `B`, ...", at the reader's position or as
// the bare text (for buffered values).
JsonError unknown_variant(const JsonReader& r, std::string_view name,
                          std::span<const char* const> names);
std::string unknown_variant_text(std::string_view name, std::span<const char* const> names);
// "invalid type: unit variant, expected <kind>"
JsonError unit_variant_error(const JsonReader& r, std::string_view kind);

// Looks `name` up in `names`; -1 when absent.
int find_name(std::string_view name, std::span<const char* const> names);

// Which fields a struct reader insists on: `object_required` has bit i set when fields[i]
// must be a member of the object form (missing ones are named in field order);
// `array_min` is the fewest values the array form may hold.
struct StructRules {
  uint64_t object_required;
  size_t array_min;
};

// The first `n` fields are required in both forms.
constexpr StructRules required_prefix(size_t n) {
  return {n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1, n};
}

// Reads a struct given as an object (members in any order, unknown members skipped, no
// duplicates) or as an array of the member values in order; `expect` names it in messages
// ("struct CaseCond"). Absent fields that `rules` allows keep whatever the caller preset.
// `read_field(i)` reads the value of fields[i].
template <class ReadField>
R<void> read_struct_fields(JsonReader& r, std::string_view expect, std::span<const char* const> fields,
                           ReadField&& read_field, StructRules rules) {
  const size_t required = std::min(rules.array_min, fields.size());
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t == JsonToken::Array) {
    std::string length = std::string(expect) + " with " + std::to_string(fields.size()) +
                         (fields.size() == 1 ? " element" : " elements");
    QD_TRY(r.begin_array());
    for (size_t i = 0; i < fields.size(); ++i) {
      auto more = r.next_element();
      if (!more) return Unexpected(more.error());
      if (!*more) {
        if (i < required) return Unexpected(r.invalid_length(i, length));
        return {};  // the array ended: trailing optional fields keep their presets
      }
      QD_TRY(read_field(i));
    }
    return close_fixed_array(r);
  }
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type(expect));
  QD_TRY(r.begin_object());
  uint64_t seen = 0;  // structs are small: one bit a field
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    if (!*key) break;
    int idx = find_name(**key, fields);
    if (idx < 0) {
      QD_TRY(r.skip_value());
      continue;
    }
    if (seen >> idx & 1) return Unexpected(r.duplicate_field(fields[size_t(idx)]));
    seen |= uint64_t(1) << idx;
    QD_TRY(read_field(size_t(idx)));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if ((rules.object_required >> i & 1) && !(seen >> i & 1)) return Unexpected(r.missing_field(fields[i]));
  }
  return {};
}

// The first `required` fields must be present in either form.
template <class ReadField>
R<void> read_struct_fields(JsonReader& r, std::string_view expect, std::span<const char* const> fields,
                           ReadField&& read_field, size_t required = SIZE_MAX) {
  return read_struct_fields(r, expect, fields, std::forward<ReadField>(read_field),
                            required_prefix(std::min(required, fields.size())));
}

// An enum written as a bare "Name" (unit variants) or `{"Name": payload}`. `read_bare(index)`
// gives the value of a bare name or its error; `read_payload(index)` reads the payload of
// the named variant.
template <class T, class ReadBare, class ReadPayload>
R<T> read_named_variant(JsonReader& r, std::span<const char* const> names, ReadBare read_bare,
                        ReadPayload read_payload) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t == JsonToken::String) {
    auto name = r.read_string_view();
    if (!name) return Unexpected(name.error());
    int idx = find_name(*name, names);
    if (idx < 0) return Unexpected(unknown_variant(r, *name, names));
    return read_bare(size_t(idx));
  }
  if (*t != JsonToken::Object) return Unexpected(r.peek_error("expected value"));
  QD_TRY(r.begin_object());
  auto key = r.next_key();
  if (!key) return Unexpected(key.error());
  if (!*key) return Unexpected(r.error("expected value"));
  int idx = find_name(**key, names);
  if (idx < 0) return Unexpected(unknown_variant(r, **key, names));
  R<T> value = read_payload(size_t(idx));
  if (!value) return value;
  QD_TRY(close_variant_object(r));
  return value;
}

// How a buffered value reads in an "invalid type" message (`string "a"`, `integer `1``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`).
std::string describe_value(const JsonValue& v);
// An error without a position (for values read from a buffered JsonValue).
JsonError plain_error(std::string message);

}  // namespace qd::planjson
