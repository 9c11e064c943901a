// The one equality of values that `=`, IN, CASE, attribute filters and every grouping share:
// numbers by exact value whatever form they were written in (5 equals 5.0, 2^53 + 1 is not
// 2^53; NaN equals nothing), also inside arrays and objects, element by element; anything
// else by kind and JSON value. query/value_compare's write_value_key is its hash key.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qd {

bool values_equal(const JsonValue& a, const JsonValue& b);

// A number as its f64 and, from 2^53 in magnitude on (where an f64 may round an integer),
// its exact whole value, so that 2^53 + 1 and 2^53 differ whether integers or floats wrote
// them, and an integer equals a float of the same value. Below 2^53 the f64 is exact.
struct ExactNumber {
  static constexpr double kTwo53 = 9007199254740992.0;
  // Whole floats below this fit `i`; beyond it no 64-bit integer is near.
  static constexpr double kTwo126 = 85070591730234615865843651857942052864.0;

  double f = 0;
  bool whole = false;  // `i` holds the exact value
  __int128 i = 0;
  static ExactNumber of(uint64_t u) { return {double(u), u >= (uint64_t(1) << 53), __int128(u)}; }
  static ExactNumber of(int64_t v) {
    return {double(v), v >= (int64_t(1) << 53) || v <= -(int64_t(1) << 53), __int128(v)};
  }
  // Every float of 2^53 or more is whole.
  static ExactNumber of(double d) {
    const double m = d < 0 ? -d : d;
    if (!(m >= kTwo53 && m < kTwo126)) return {d, false, 0};
    return {d, true, __int128(d)};
  }
};
// Whether the f64 is not the number's value (an integer it rounds).
inline bool f64_rounds(const ExactNumber& n) { return n.whole && n.i != __int128(n.f); }
// Nothing for a value that is no number.
inline std::optional<ExactNumber> exact_number(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64: return ExactNumber::of(v.as_u64());
    case JsonValue::Kind::I64: return ExactNumber::of(v.as_i64());
    case JsonValue::Kind::F64: return ExactNumber::of(v.as_f64());
    default: return std::nullopt;
  }
}
// The numeric bound of an ordered comparison: its f64 and, where that f64 rounds the integer
// written or bound (beyond 2^53), the integer itself, so that the bound compares exactly.
struct NumberBound {
  double f = 0;
  std::optional<__int128> whole;
  NumberBound() = default;
  NumberBound(double d) : f(d) {}
  // A number's bound (0 for anything else).
  static NumberBound of(const JsonValue& v) {
    NumberBound b(v.number().value_or(0.0));
    if (std::optional<ExactNumber> n = exact_number(v); n && f64_rounds(*n)) b.whole = n->i;
    return b;
  }
  operator double() const { return f; }
  ExactNumber exact() const { return whole ? ExactNumber{f, true, *whole} : ExactNumber::of(f); }
  // The bound as the value it was given: an integer that the f64 rounds stays that integer.
  JsonValue json() const {
    if (!whole) return JsonValue(f);
    return *whole < 0 ? JsonValue(static_cast<long long>(*whole)) : JsonValue(static_cast<unsigned long long>(*whole));
  }
  bool operator==(const NumberBound&) const = default;
};
// The number a JSON number text stands for, as the reader reads it; nothing for other text.
std::optional<ExactNumber> exact_number_text(std::string_view raw);
// By value; unordered when either is NaN.
inline std::partial_ordering compare_numbers(const ExactNumber& a, const ExactNumber& b) {
  // Equal f64s below 2^53 are equal values; from there on both hold their whole values.
  if (a.f != b.f || !a.whole || !b.whole) return a.f <=> b.f;
  return a.i <=> b.i;
}
// Appends the exact whole value's digits; false (nothing written) when `n` holds none.
bool write_whole_digits_slow(const ExactNumber& n, std::string& out);
inline bool write_whole_digits(const ExactNumber& n, std::string& out) {
  return n.whole && write_whole_digits_slow(n, out);
}

}  // namespace qd
