/*
 * Reads number text into an ExactNumber, writes an integer's digits, and compares JSON values for
 * equality. Numbers are matched by value rather than by how they were written.
 */
#include "util/value_equal.h"

#include <charconv>
#include <cmath>

namespace qd {

std::optional<ExactNumber> exact_number_text(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  const char* end = raw.data() + raw.size();
  // Only plain integer text takes the from_chars path. Text starting "-0" goes to the reader,
  // since integer parsing would read "-0" as plain 0.
  if (raw.find_first_of(".eE") == std::string_view::npos && !(raw.size() > 1 && raw[0] == '-' && raw[1] == '0')) {
    if (raw[0] == '-') {
      int64_t v = 0;
      // p == end rejects trailing bytes. Text that fails here, such as 18446744073709551616, which
      // overflows uint64_t, falls through to parse_json.
      if (auto [p, ec] = std::from_chars(raw.data(), end, v); ec == std::errc() && p == end) return ExactNumber::of(v);
    } else {
      uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(raw.data(), end, u); ec == std::errc() && p == end) return ExactNumber::of(u);
    }
  }
  auto v = parse_json(raw);  // floats, and integers beyond 64 bits, as the reader reads them
  return v ? exact_number(*v) : std::nullopt;
}

bool write_whole_digits_slow(const ExactNumber& n, std::string& out) {
  char buf[48];
  char* p = buf + sizeof buf;
  const bool neg = n.i < 0;
  // Negating in unsigned 128-bit arithmetic cannot overflow, even for the most negative i. For i =
  // -205 the loop writes 5, 0, 2 from the back, and the sign then gives "-205".
  unsigned __int128 m = neg ? -(unsigned __int128)(n.i) : (unsigned __int128)(n.i);
  do {
    *--p = char('0' + int(m % 10));
    m /= 10;
  } while (m);
  if (neg) *--p = '-';
  out.append(p, buf + sizeof buf);
  return true;
}

bool values_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    const double x = *a.number(), y = *b.number();
    if (x != y) return false;  // NaN never equal
    // Below 2^53, equal doubles mean equal numbers. Above it, distinct integers such as 2^53 and
    // 2^53 + 1 can read as one double, so their exact forms decide.
    return std::fabs(x) < ExactNumber::kTwo53 || compare_numbers(*exact_number(a), *exact_number(b)) == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      // Members are kept sorted by key, so equal key sets line up position by position.
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !values_equal(x[i].second, y[i].second)) return false;
      return true;
    }
    default: return false;
  }
}

}  // namespace qd
