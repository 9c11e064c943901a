#include "query/node_scan.h"

#include <charconv>
#include <cmath>

#include "query/value_compare.h"
#include "util/ascii.h"

namespace qd {

namespace {

// True when `raw` is a whole JSON number text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_text(std::string_view raw) {
  size_t i = 0, n = raw.size();
  if (i < n && raw[i] == '-') ++i;
  if (i >= n) return false;
  if (raw[i] == '0') {
    ++i;
  } else {
    if (!is_ascii_digit(raw[i])) return false;
    while (i < n && is_ascii_digit(raw[i])) ++i;
  }
  if (i < n && raw[i] == '.') {
    ++i;
    if (i >= n || !is_ascii_digit(raw[i])) return false;
    while (i < n && is_ascii_digit(raw[i])) ++i;
  }
  if (i < n && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    if (i < n && (raw[i] == '+' || raw[i] == '-')) ++i;
    if (i >= n || !is_ascii_digit(raw[i])) return false;
    while (i < n && is_ascii_digit(raw[i])) ++i;
  }
  return i == n;
}

}  // namespace

std::optional<double> raw_json_number(std::string_view raw) {
  if (raw.empty() || (raw.front() != '-' && !is_ascii_digit(raw.front())) || !json_number_text(raw)) return std::nullopt;
  const char* p = raw.data();
  const char* end = p + raw.size();
  const bool neg = *p == '-';
  const char* digits = p + (neg ? 1 : 0);
  // Integers of up to 15 digits are exact in an f64, so they need no general conversion.
  if (end - digits <= 15) {
    uint64_t v = 0;
    const char* q = digits;
    for (; q < end && is_ascii_digit(*q); ++q) v = v * 10 + uint64_t(*q - '0');
    if (q == end) {
      double d = double(v);
      return neg && v ? -d : d;  // "-0" is the integer 0, as the reader reads it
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

std::optional<ExactNumber> raw_exact_number(std::string_view raw) {
  std::optional<double> d = raw_json_number(raw);
  if (!d) return std::nullopt;
  // Below 2^53 the f64 is the value; from there on the digits decide.
  if (std::fabs(*d) < 9007199254740992.0) return ExactNumber::of(*d);
  return exact_number_text(raw);
}

namespace {

// The canonical JSON text (as_key false) or the value key (true) of a member text.
bool write_raw_member(std::string_view raw, std::string& out, bool as_key) {
  if (raw.empty()) return false;
  const char c = raw.front();
  if (c == '"') {
    std::string_view contents;
    // Without escapes the text holds no quote, backslash or control byte, which is
    // exactly what the canonical writer copies as it is.
    if (raw_plain_string(raw, contents)) {
      out.append(raw);
      return true;
    }
  } else if (c == '-' || is_ascii_digit(c)) {
    if (!json_number_text(raw)) return false;
    const bool neg = c == '-';
    const size_t digits = raw.size() - (neg ? 1 : 0);
    const bool integer = raw.find_first_of(".eE") == std::string_view::npos;
    // Integers of up to 18 digits read as U64 or I64 and are written back digit for digit,
    // and those of up to 15 are their own key; "-0" is the integer 0, which the reader writes.
    if (integer && digits <= (as_key ? 15u : 18u) && !(neg && raw[1] == '0')) {
      out.append(raw);
      return true;
    }
    if (as_key) {
      if (auto d = raw_exact_number(raw)) {
        write_number_key(*d, out);
        return true;
      }
    } else if (!integer) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      if (ec == std::errc() && ptr == raw.data() + raw.size()) {
        write_json_f64(out, d);
        return true;
      }
    }
  } else if (raw == "true" || raw == "false" || raw == "null") {
    out.append(raw);
    return true;
  }
  auto v = parse_raw_member(raw);
  if (!v) return false;
  if (as_key) write_value_key(*v, out);
  else v->write_json(out);
  return true;
}

}  // namespace

bool write_raw_member_json(std::string_view raw, std::string& out) { return write_raw_member(raw, out, false); }

bool write_raw_member_key(std::string_view raw, std::string& out) { return write_raw_member(raw, out, true); }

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
