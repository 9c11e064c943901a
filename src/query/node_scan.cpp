#include "query/node_scan.h"

#include <charconv>

#include "query/value_compare.h"

namespace qd {

std::optional<double> raw_json_number(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  const char* p = raw.data();
  const char* end = p + raw.size();
  const bool neg = *p == '-';
  const char* digits = p + (neg ? 1 : 0);
  if (digits >= end || *digits < '0' || *digits > '9') return std::nullopt;
  // Integers of up to 15 digits are exact in an f64, so they need no general conversion.
  if (end - digits <= 15) {
    uint64_t v = 0;
    const char* q = digits;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) v = v * 10 + uint64_t(*q - '0');
    if (q == end) {
      double d = double(v);
      return neg ? -d : d;  // "-0" is negative zero, as the reader reads it
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(p, end, d);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    auto v = parse_json(raw);  // the reader decides what an out-of-range literal is
    return v ? numeric_value(*v) : std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

std::optional<JsonValue> parse_raw_member(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  switch (raw[0]) {
    case 't': return JsonValue(true);
    case 'f': return JsonValue(false);
    case 'n': return JsonValue(nullptr);
    default: break;
  }
  auto v = parse_json(raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace qd
