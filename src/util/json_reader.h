// JsonReader: a streaming pull reader over JSON text. parse_json and the strict typed-record
// readers (plan steps, schemas, log records) are all built on it, so every JSON failure
// carries the same texts and positions.
//
// Positions: line and column are one-based and name the last character consumed when the
// error was found; a character that was only looked at to decide a failure counts as
// consumed. Line 0 means "no position".
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace qd {

template <class T>
using JsonResult = std::expected<T, JsonError>;

// "integer <digits> is beyond the 64-bit range (-2^63 to 2^64 - 1); write it with .0 for a
// float, or as a text".
std::string wide_integer_message(std::string_view digits);
// Whether `e` is that refusal (a text that is JSON but for such digits).
bool is_wide_integer_error(const JsonError& e);

// Kind of the next value, decided by its first byte (End: only white space is left).
enum class JsonToken : uint8_t { Null, Bool, Number, String, Array, Object, End };

struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 };
  // Integers that fit 64 bits are exact: non-negative -> U64, negative -> I64. Integers
  // beyond the 64-bit range and numbers with a fraction or exponent are F64.
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  // The text had a '.' fraction or an exponent (so "1.0" and "1e2" are F64, "1" is not).
  bool has_fraction_or_exponent = false;
  std::string_view text;  // the number's source text, a view into the reader's input

  double as_f64() const { return kind == Kind::U64 ? double(u) : kind == Kind::I64 ? double(i) : f; }
  JsonValue to_value() const;
};

class JsonReader {
 public:
  // `text` must outlive the reader (views handed out point into it).
  explicit JsonReader(std::string_view text, JsonReadOptions opts = {});
  // From now on an integer written without fraction or exponent beyond -2^63 .. 2^64 - 1 is
  // refused (wide_integer_message), as a literal or a bound int that size is, rather than
  // read as the nearest float.
  void refuse_wide_integers() { refuse_wide_integers_ = true; }

  // ---- low level ----
  // Skips space, tab, line feed and carriage return.
  void skip_ws() {
    const char* p = begin_ + pos_;
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    pos_ = size_t(p - begin_);
  }
  // Skips white space; the kind of the next value without consuming it. A byte that starts
  // no value gives "expected value" (End at the end of the text is not an error here).
  JsonResult<JsonToken> peek();

  // Skips white space; the next byte without consuming it, or -1 at the end of the text.
  int peek_byte();
  // Consumes one byte (after a peek_byte that returned one).
  void bump() { ++pos_; }

  // ---- scalars (each skips leading white space; a value of another kind gives
  // invalid_type(expected)) ----
  JsonResult<void> read_null(std::string_view expected = "unit");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // Escapes undone; strings must be valid UTF-8 ("invalid unicode code point").
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  // Same, appended to `out` (lets callers reuse a buffer).
  JsonResult<void> read_string_into(std::string& out, std::string_view expected = "a string");
  // A view valid until the next call on this reader: into the input when the string has no
  // escapes (no copy), otherwise into the reader's scratch buffer.
  JsonResult<std::string_view> read_string_view(std::string_view expected = "a string");
  // Any number; another value gives invalid_type(expected).
  JsonResult<JsonNumber> read_number(std::string_view expected = "a number");
  // Unsigned integer fields: an integer without fraction or exponent, not negative, at most
  // `max`. A negative integer or one above `max` is invalid_value ("invalid value: integer
  // `-1`, expected u32"); a fraction/exponent, an integer beyond 64 bits or another kind of
  // value is invalid_type ("invalid type: floating point `1.5`, expected u64").
  JsonResult<uint64_t> read_uint(uint64_t max, std::string_view expected);
  JsonResult<uint64_t> read_u64() { return read_uint(UINT64_MAX, "u64"); }
  JsonResult<uint32_t> read_u32();
  // Signed 64-bit integer field (same rules, range of i64, expected "i64").
  JsonResult<int64_t> read_i64();
  // Any number, integers converted to f64.
  JsonResult<double> read_f64(std::string_view expected = "f64");

  // ---- arrays ----
  // Consumes '[' and takes a nesting level; another value gives invalid_type(expected).
  JsonResult<void> begin_array(std::string_view expected = "a sequence");
  // True when another element follows (consumes the ',' between elements); false when the
  // array ends (consumes ']' and gives the level back). Errors: "expected `,` or `]`",
  // "trailing comma", "EOF while parsing a list", "EOF while parsing a value".
  JsonResult<bool> next_element();
  // For fixed-length arrays read with next_element: the array must close here (']'
  // consumed, level given back). A further element gives "trailing characters", a ','
  // before ']' "trailing comma".
  JsonResult<void> end_array();

  // ---- objects ----
  // Consumes '{' and takes a nesting level; another value gives invalid_type(expected).
  JsonResult<void> begin_object(std::string_view expected = "a map");
  // The next key with its ':' consumed (the value is next), or nullopt when the object
  // ends ('}' consumed, level given back). The view is valid until the next call.
  // Errors: "key must be a string", "expected `:`", "expected `,` or `}`", "trailing comma",
  // "EOF while parsing an object".
  JsonResult<std::optional<std::string_view>> next_key();
  // The object must close here: '}' consumed and level given back; a ',' gives "trailing
  // comma" and anything else "trailing characters".
  JsonResult<void> end_object();

  // ---- whole values ----
  JsonResult<void> skip_value();
  JsonResult<JsonValue> read_value();
  // Only white space may remain, else "trailing characters".
  JsonResult<void> finish();

  // ---- errors at the current position (for typed readers' own messages) ----
  // `message` at the last consumed character.
  JsonError error(std::string message) const;
  // `message` at a byte offset saved earlier with position() (the error names the
  // character before that offset, i.e. the last one consumed then).
  JsonError error_at(size_t pos, std::string message) const;
  // `message` counting the next non-white-space character as consumed (the position the
  // reader itself uses for a value it refuses by its first byte).
  JsonError peek_error(std::string message);
  // "invalid type: <found>, expected <expected>", describing the next value (`string
  // "abc"`, "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence",
  // "map"). A scalar is consumed to describe it and the error points just past it; an
  // array or object is not consumed and the error points at its bracket. A malformed value
  // gives the syntax error instead.
  JsonError invalid_type(std::string_view expected);
  // The description above of a value already read, for checks made after reading.
  static std::string describe(const JsonNumber& n);
  // "invalid length N, expected <expected>".
  JsonError invalid_length(size_t len, std::string_view expected) const;
  // "invalid value: <found>, expected <expected>"; `found` is the caller's description.
  JsonError invalid_value(std::string_view found, std::string_view expected) const;
  // "unknown variant `v`, expected one of `a`, `b`" ("expected `a`" for one,
  // "there are no variants" for none).
  JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) const;
  // "unknown field `f`, expected one of `a`, `b`" (same list forms, "there are no fields").
  JsonError unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) const;
  // "missing field `f`".
  JsonError missing_field(std::string_view field) const;
  // "duplicate field `f`".
  JsonError duplicate_field(std::string_view field) const;
  // repeated_member_message(name): what refuse_repeated_keys reports.
  JsonError repeated_member(std::string_view name) const;

  // Byte offset of the next unconsumed character.
  size_t position() const { return pos_; }
  // Arrays/objects open right now.
  size_t depth() const { return depth_; }
  std::string_view text() const { return {begin_, size_t(end_ - begin_)}; }

 private:
  JsonResult<void> enter(bool array);
  void leave();
  // After the opening quote: the string's bytes appended to `out`, or (out == nullptr)
  // only checked. Sets `*view` to the text when it had no escapes and out == nullptr.
  JsonResult<void> parse_string(std::string* out, std::string_view* view);
  JsonResult<JsonNumber> parse_number();
  JsonResult<void> parse_ident(const char* rest);
  JsonResult<void> parse_into(JsonValue& out);
  JsonResult<bool> after_element(char close, const char* eof_message, const char* expected_message);
  void take_members(size_t base, JsonObject& obj);
  JsonResult<bool> has_next(char close);
  JsonError position_error(size_t offset, std::string message) const;

  const char* begin_;
  const char* end_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t max_depth_;
  bool refuse_repeated_keys_;
  bool refuse_wide_integers_;
  std::optional<std::string> repeated_;  // the first key take_members found twice
  // One byte per open container: whether it is an array, and whether its first element is
  // still to come (for the comma rule).
  std::string first_;
  std::string scratch_;
  // Elements and members of the containers read_value has open.
  std::vector<JsonValue> elem_stack_;
  std::vector<JsonMember> member_stack_;
  std::vector<uint32_t> order_;
};

// For a decimal text ([-]digits[.digits][e[sign]digits]) that std::from_chars reported out
// of range: true when the magnitude is too large (rather than too small) for a double.
bool decimal_overflows(std::string_view t);

}  // namespace qd
