/*
 * Builds the value keys, IN-list lookups, sort order and comparison rules that filters, grouping
 * and ORDER BY share. write_value_key turns a value into compact JSON text whose numbers are
 * normalized through exact_number, so equal values get one key. ValueKeySet hashes those keys for
 * long, finite IN lists and scans with values_equal otherwise; InSetCache builds one set lazily
 * and shares it across threads through an atomic pointer. sort_compare ranks kinds and then
 * compares within a kind, while eval_compare_op, compare_values and member_holds each reduce a
 * comparison to a -1/0/1 result that order_holds tests against the operator.
 */
#include "query/value_compare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "index/like.h"
#include "query/step.h"

namespace qd {

std::optional<double> numeric_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64: return static_cast<double>(v.as_u64());
    case JsonValue::Kind::I64: return static_cast<double>(v.as_i64());
    case JsonValue::Kind::F64: return v.as_f64();
    default: return std::nullopt;
  }
}

// Whole values below 1e15 are written as integer digits, so 3.0 and the integer 3 both give "3";
// the bound keeps the int64 cast in range. A fractional value such as 2.5 takes the f64 text
// instead.
void write_number_key(double d, std::string& out) {
  if (d == 0) {
    out += '0';  // -0 equals 0
  } else if (std::trunc(d) == d && std::fabs(d) < 1e15) {
    // 24 bytes hold any int64 in decimal with its sign (at most 20 characters).
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, int64_t(d));
    out.append(buf, end);
  } else {
    write_json_f64(out, d);
  }
}

void write_number_key(const ExactNumber& n, std::string& out) {
  // When write_whole_digits declines, the key falls back to the number's f64 form.
  if (!write_whole_digits(n, out)) write_number_key(n.f, out);
}

void write_value_key(const JsonValue& v, std::string& out) {
  switch (v.kind()) {
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    // Every number goes through exact_number, so an integer and a float of one value share a key;
    // the dereference relies on the kind being numeric.
    case JsonValue::Kind::F64: write_number_key(*exact_number(v), out); return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& x : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value_key(x, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      // Members are written in their stored order, so two objects share a key only when that order
      // matches.
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_value_key(x, out);
      }
      out += '}';
      return;
    }
    // Null, booleans and strings are written as their own JSON text.
    default: v.write_json(out); return;
  }
}

namespace {

// Recursively false when any nested F64 is NaN or infinite; integers are always finite.
bool finite_numbers_only(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::F64: return std::isfinite(v.as_f64());
    case JsonValue::Kind::Array:
      for (const JsonValue& x : v.as_array())
        if (!finite_numbers_only(x)) return false;
      return true;
    case JsonValue::Kind::Object:
      for (const auto& [k, x] : v.as_object())
        if (!finite_numbers_only(x)) return false;
      return true;
    default: return true;
  }
}

// Lists of up to this many values are scanned rather than hashed.
constexpr size_t kLinearInList = 8;

}  // namespace

// A short list, or one holding a non-finite number, keeps a pointer to the caller's vector and is
// compared by values_equal, so `values` must outlive the set. For example, ten integers are
// hashed, but ten values including one NaN are scanned.
ValueKeySet::ValueKeySet(const std::vector<JsonValue>& values) {
  if (values.size() <= kLinearInList || !std::all_of(values.begin(), values.end(), finite_numbers_only)) {
    linear_ = &values;
    return;
  }
  keys_.reserve(values.size());
  for (const JsonValue& v : values) keys_.insert(value_key(v));
}

bool ValueKeySet::contains_key(std::string& key) const { return keys_.contains(key); }

bool ValueKeySet::contains(const JsonValue& v) const {
  if (linear_) return std::any_of(linear_->begin(), linear_->end(), [&](const JsonValue& x) { return values_equal(v, x); });
  if (!finite_numbers_only(v)) return false;  // the list holds no non-finite number to equal it
  std::string key;
  write_value_key(v, key);
  return contains_key(key);
}

// A string's key is its JSON-quoted text, the same form write_value_key writes, so a probe needs
// no JsonValue.
bool ValueKeySet::contains_text(std::string_view text) const {
  if (linear_) {
    for (const JsonValue& x : *linear_)
      if (x.is_string() && x.as_string() == text) return true;
    return false;
  }
  std::string key;
  write_json_string(key, text);
  return contains_key(key);
}

bool ValueKeySet::contains_number(const ExactNumber& n) const {
  if (linear_) {
    for (const JsonValue& x : *linear_)
      if (x.is_number() && compare_numbers(*exact_number(x), n) == 0) return true;
    return false;
  }
  // A hashed list holds no non-finite number, because such lists stay linear, so a non-finite
  // probe cannot match.
  if (!std::isfinite(n.f)) return false;
  std::string key;
  write_number_key(n, key);
  return contains_key(key);
}

// Assignment drops the cached set instead of copying it; the next get rebuilds it from the values
// it is given.
InSetCache& InSetCache::operator=(const InSetCache&) {
  delete set_.exchange(nullptr);
  return *this;
}

InSetCache::~InSetCache() { delete set_.load(); }

// Lazy build without a lock. The acquire load sees a set that another thread published. When two
// threads race, the loser's compare_exchange fails and leaves the winner's pointer in `expected`.
// Only the first build's `values` are ever used, so every call must pass the same list.
const ValueKeySet& InSetCache::get(const std::vector<JsonValue>& values) const {
  if (const ValueKeySet* have = set_.load(std::memory_order_acquire)) return *have;
  auto* made = new ValueKeySet(values);
  const ValueKeySet* expected = nullptr;
  if (set_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread built it first
  return *expected;
}

// Examples: 1e16 gives the uint64 10000000000000000, -3.0 gives the int64 -3, and 2.5 stays a
// float. NaN fails the trunc test, and infinity fails both range tests, so both stay floats. The
// bounds are -2^63 inclusive and 2^64 exclusive, which keeps each cast in range.
JsonValue number_key_form(double d) {
  if (d == 0) return JsonValue(uint64_t(0));
  // Every whole value a 64-bit integer holds shows as one: an integer of 10^15 or more grouped
  // as a float changed its kind, also in a view's rows.
  if (std::trunc(d) == d) {
    if (d < 0 && d >= -9223372036854775808.0) return JsonValue(int64_t(d));
    if (d > 0 && d < 18446744073709551616.0) return JsonValue(uint64_t(d));
  }
  return JsonValue(d);
}

std::string value_key(const JsonValue& v) {
  std::string out;
  write_value_key(v, out);
  return out;
}

SortRank sort_rank(const JsonValue* v) {
  if (!v) return SortRank::Absent;
  switch (v->kind()) {
    case JsonValue::Kind::Null: return SortRank::Null;
    case JsonValue::Kind::Bool: return SortRank::Bool;
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    case JsonValue::Kind::F64: return SortRank::Number;
    case JsonValue::Kind::String: return SortRank::Text;
    case JsonValue::Kind::Array: return SortRank::Array;
    case JsonValue::Kind::Object: return SortRank::Object;
  }
  // Reached only for a kind outside the enum.
  return SortRank::Object;
}

int sort_compare(const JsonValue& a, const JsonValue& b) {
  const SortRank ra = sort_rank(&a), rb = sort_rank(&b);
  if (ra != rb) return ra < rb ? -1 : 1;
  auto by_size = [](size_t x, size_t y) { return x == y ? 0 : (x < y ? -1 : 1); };
  switch (ra) {
    // Gives false before true: false minus true is -1.
    case SortRank::Bool: return int(a.as_bool()) - int(b.as_bool());
    case SortRank::Number: return sort_numbers(*exact_number(a), *exact_number(b));
    case SortRank::Text: return text_compare(a.as_string(), b.as_string());
    case SortRank::Array: {
      const JsonArray &x = a.as_array(), &y = b.as_array();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = sort_compare(x[i], y[i])) return c;
      // When one array is a prefix of the other, the shorter one sorts first.
      return by_size(x.size(), y.size());
    }
    case SortRank::Object: {
      // Members are kept in name order, so two objects compare name by name.
      const JsonObject &x = a.as_object(), &y = b.as_object();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // Names decide before values: {"a":2} sorts before {"b":1} whatever the values are.
        if (int c = text_compare(x[i].first, y[i].first)) return c;
        if (int c = sort_compare(x[i].second, y[i].second)) return c;
      }
      return by_size(x.size(), y.size());
    }
    default: return 0;
  }
}

int sort_numbers(const ExactNumber& a, const ExactNumber& b) {
  const std::partial_ordering c = compare_numbers(a, b);
  // Unordered arises only with NaN: two NaNs compare equal, and a NaN sorts after any number. For
  // example, NaN against 1 gives 1.
  if (c == std::partial_ordering::unordered) {
    const bool na = std::isnan(a.f), nb = std::isnan(b.f);
    return na == nb ? 0 : (na ? 1 : -1);
  }
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int text_compare(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp is skipped for a zero length, where an empty view's data may be null. Example: "ab"
  // against "abc" is equal over two bytes, so the shorter sorts first and the result is -1.
  if (n) {
    int c = std::memcmp(a.data(), b.data(), n);  // memcmp compares unsigned bytes
    if (c) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

bool order_holds(CmpOp op, int c);

}  // namespace

bool text_order_holds(std::string_view value, CmpOp op, std::string_view bound) {
  return order_holds(op, text_compare(value, bound));
}

namespace {

// Maps a -1/0/1 result onto the operator; ILike never holds on an order result.
bool order_holds(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Eq: return c == 0;
    case CmpOp::Neq: return c != 0;
    case CmpOp::Lt: return c < 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Lte: return c <= 0;
    case CmpOp::Gte: return c >= 0;
    case CmpOp::ILike: return false;
  }
  return false;
}

// Both values must be numbers, since exact_number is dereferenced. With a NaN only Neq holds, so
// NaN = NaN and NaN < 1 are both false.
bool number_holds(CmpOp op, const JsonValue& x, const JsonValue& y) {
  const std::partial_ordering c = compare_numbers(*exact_number(x), *exact_number(y));
  if (c == std::partial_ordering::unordered) return op == CmpOp::Neq;  // NaN
  return order_holds(op, c < 0 ? -1 : c > 0 ? 1 : 0);
}

}  // namespace

// Eq and Neq accept any kinds through values_equal; order operators over mixed kinds, such as a
// number against a string, give false.
bool eval_compare_op(const JsonValue& left, CmpOp op, const JsonValue& right) {
  switch (op) {
    case CmpOp::Eq: return values_equal(left, right);
    case CmpOp::Neq: return !values_equal(left, right);
    case CmpOp::Lt:
    case CmpOp::Gt:
    case CmpOp::Lte:
    case CmpOp::Gte:
      if (left.is_number() && right.is_number()) return number_holds(op, left, right);
      if (left.is_string() && right.is_string()) return order_holds(op, text_compare(left.as_string(), right.as_string()));
      return false;
    case CmpOp::ILike:
      return left.is_string() && right.is_string() && ilike_matches(left.as_string(), right.as_string());
  }
  return false;
}

bool compare_values(CmpOp op, const JsonValue& left, const JsonValue& right) {
  // Nulls are settled first: null = null is true, while null != 5 and 5 != null are true and 5 <
  // null is false.
  if (left.is_null()) return right.is_null() ? op == CmpOp::Eq : op == CmpOp::Neq;
  if (right.is_null()) return op == CmpOp::Neq;
  switch (left.kind()) {
    case JsonValue::Kind::Bool:
      // A bool against any other kind, and any order operator between bools, gives false, even for
      // Neq.
      if (!right.is_bool()) return false;
      if (op == CmpOp::Eq) return left.as_bool() == right.as_bool();
      if (op == CmpOp::Neq) return left.as_bool() != right.as_bool();
      return false;
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    case JsonValue::Kind::F64:
      if (!right.is_number()) return false;
      return number_holds(op, left, right);
    case JsonValue::Kind::String:
      if (!right.is_string()) return false;
      if (op == CmpOp::ILike) return ilike_matches(left.as_string(), right.as_string());
      return order_holds(op, text_compare(left.as_string(), right.as_string()));
    default:
      return false;  // arrays and objects: Neq only against null, handled above
  }
}

// A missing member satisfies only Neq. Eq uses values_equal, so arrays and objects can match; the
// other operators use compare_values, so the kinds must agree. Example: the string "5" != 5 holds,
// because the two values are not equal.
bool member_holds(CmpOp op, const JsonValue* member, const JsonValue& value) {
  if (op == CmpOp::Neq) return !member || eval_compare_op(*member, op, value);
  return member && (op == CmpOp::Eq ? eval_compare_op(*member, op, value) : compare_values(op, *member, value));
}

}  // namespace qd
