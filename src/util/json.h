// JsonValue: the engine's JSON value with a hand-written reader and canonical writer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace qd {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
// Members sorted by key as unsigned bytes (a proper prefix first); keys unique.
using JsonObject = std::vector<JsonMember>;

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() = default;
  // A copy assigns into a null value: the variant's own copy constructor, when copying a text
  // or a list throws bad_alloc, destroys an alternative it never built (libstdc++ 12), which
  // ended the process where a failed allocation must be a MemoryError.
  JsonValue(const JsonValue& other) { v_ = other.v_; }
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  // Non-negative integers are U64, negative ones I64 (the reader's rule too).
  JsonValue(int v) { set_int(v); }
  JsonValue(long v) { set_int(v); }
  JsonValue(long long v) { set_int(v); }
  JsonValue(unsigned v) : v_(uint64_t(v)) {}
  JsonValue(unsigned long v) : v_(uint64_t(v)) {}
  JsonValue(unsigned long long v) : v_(uint64_t(v)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  // Sorts the members and keeps the last of equal keys.
  static JsonValue object(JsonObject members);
  static JsonValue empty_object() { JsonValue v; v.v_ = JsonObject{}; return v; }

  Kind kind() const { return Kind(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { Kind k = kind(); return k == Kind::U64 || k == Kind::I64 || k == Kind::F64; }
  bool is_integer() const { Kind k = kind(); return k == Kind::U64 || k == Kind::I64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Any number as f64 (integers converted); nullopt for non-numbers.
  std::optional<double> number() const;
  // Integer value if it fits i64 (U64 above i64 max gives nullopt; floats give nullopt).
  std::optional<int64_t> integer() const;

  // Object access; null/absent for non-objects.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Inserts or replaces, keeping the sort order. The value must be an object.
  void set(std::string key, JsonValue value);
  bool erase(std::string_view key);

  // Structural equality; numbers compare by kind and value (U64 1 != F64 1.0).
  bool operator==(const JsonValue& other) const = default;

  // Canonical compact text (sorted keys, shortest round-trip floats, shared escaping).
  std::string to_json() const;
  void write_json(std::string& out) const;

 private:
  template <class I>
  void set_int(I v) {
    if (v < 0) v_ = int64_t(v); else v_ = uint64_t(v);
  }
  std::variant<JsonNull, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v_;
};

// Members gathered in any order and made one object at the end: n members cost n log n,
// where n set() calls on a growing object move its members n * n times. As with set(), the
// last member of a key wins.
class JsonObjectBuilder {
 public:
  void set(std::string key, JsonValue value) { members_.emplace_back(std::move(key), std::move(value)); }
  JsonValue finish() { return JsonValue::object(std::move(members_)); }

 private:
  JsonObject members_;
};

// Byte-wise key order used for object members: unsigned bytes, a proper prefix first.
inline bool json_key_less(std::string_view a, std::string_view b) { return a < b; }

// ---- Reader ----

struct JsonError {
  std::string message;  // the reader's text, e.g. "EOF while parsing an object"
  size_t line = 0;      // one-based; 0 when the error has no position
  size_t column = 0;
  // message + " at line L column C" when line != 0.
  std::string full_message() const;
  Error to_error() const { return Error::json(full_message()); }
};

inline Error as_error(JsonError&& e, std::type_identity<Error>) { return e.to_error(); }

// The reader's message for a value nested past JsonReadOptions::max_depth.
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";

struct JsonReadOptions {
  size_t max_depth = 128;  // the 128th nested array/object open at once is refused
  // A key given twice in one object is refused (repeated_member_message); else the last is kept.
  bool refuse_repeated_keys = false;
  // An integer beyond -2^63 .. 2^64 - 1 is refused (wide_integer_message) rather than read as
  // the nearest float: every road that takes a caller's JSON to store asks for this.
  bool refuse_wide_integers = false;
};

// Parses exactly one JSON value; white space around it is allowed, anything else after
// it is "trailing characters".
std::expected<JsonValue, JsonError> parse_json(std::string_view text, JsonReadOptions opts = {});

// A JSON text the system stores as a value (a quoted JSON text written into a member, edge
// metadata, an edge's props and sets, an UPDATE's values), from a caller now or from the log:
// an object at any depth naming a member twice is refused, since keeping one of its values
// would drop the other without a word, and so is an integer no 64-bit integer holds, as a
// literal and a bound int are, rather than read as the nearest float. The log's replay reads
// a record with this same reader, so what a live write refuses no open takes.
inline std::expected<JsonValue, JsonError> parse_stored_json(std::string_view text, JsonReadOptions opts = {}) {
  opts.refuse_repeated_keys = opts.refuse_wide_integers = true;
  return parse_json(text, opts);
}
// "member \"a\" is given twice: a JSON object names each member once": the one refusal of a
// name given twice in a stored JSON object, by every road.
std::string repeated_member_message(std::string_view name);
// A value as a refusal quotes it: its JSON text, a long one by its start and "...", cut between
// characters, so that no message carries a document-sized value. shown_json_text cuts a text
// already written so.
std::string shown_json(const JsonValue& value);
std::string shown_json_text(std::string_view text);

// ---- Writer pieces shared by typed record writers ----

// Appends `s` as a JSON string with the shared escaping rule (\" \\ \b \t \n \f \r, other
// controls as \u00xx lower-case, everything else verbatim).
void write_json_string(std::string& out, std::string_view s);
// Whether write_json_string would escape anything in `s` ('"', '\\' or a control).
inline bool json_string_needs_escape(std::string_view s) {
  for (char c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

struct FloatFormat {
  // Plain notation when 10^d lies in [min_plain, max_plain), d being the decimal exponent
  // of the value's first significant shortest digit (so 1e-7f counts as 1e-7, not as the
  // double just below it); exponent notation otherwise. Zero is always plain.
  double min_plain = 1e-7;
  double max_plain = 1e16;
  // Exponent sign for non-negative powers: "1e+300" (true) or "1e300".
  bool exp_plus = true;
};
// Shortest text that reads back as the same f64; whole values keep ".0";
// exponent form "1e+300", "2.5e-300". Non-finite values write "null".
void write_json_f64(std::string& out, double d, FloatFormat fmt = {});
// The same rule for f32 values (shortest text that reads back as the same f32).
void write_json_f32(std::string& out, float f, FloatFormat fmt = {});
std::string format_f64(double d, FloatFormat fmt = {});

}  // namespace qd
