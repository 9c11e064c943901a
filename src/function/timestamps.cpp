/*
 * Turns a JSON value into whole Unix seconds. Numbers pass through, with unsigned ones saturated
 * at the i64 maximum. Texts are tried against a strict RFC 3339 reader, three strftime-like forms
 * and finally a rolling Y-M-D date; the first match wins. The readers share cursor helpers that
 * advance `pos` only on success, a range check for dates and times, and days_from_civil to turn
 * calendar fields into seconds. No fraction of a second survives.
 */
#include "function/timestamps.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "util/numeric.h"

namespace qd {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool fixed_digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Reads one or two digits (strftime fields accept a missing zero pad when parsing).
bool short_digits(std::string_view s, size_t& pos, int64_t& out) {
  if (pos >= s.size() || !is_digit(s[pos])) return false;
  int64_t v = s[pos++] - '0';
  if (pos < s.size() && is_digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  out = v;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date(int64_t y, int64_t m, int64_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // February gets 29 days only in leap years: 1900 is not one (divisible by 100), 2000 is
  // (divisible by 400).
  int64_t lim = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  return d <= lim;
}

bool valid_time(int64_t h, int64_t mi, int64_t s) { return h <= 23 && mi <= 59 && s <= 59; }

// Days since 1970-01-01 of a valid proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so the leap day ends a year. Example 1970-01-01: y becomes 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division for negative years: subtracting 399 puts year -1 in era -1, not era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t to_secs(int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t s) {
  return days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<int64_t> rfc3339(std::string_view s) {
  size_t p = 0;
  int64_t y, m, d, h, mi, sec;
  if (!fixed_digits(s, p, 4, y) || !literal(s, p, '-') || !fixed_digits(s, p, 2, m) || !literal(s, p, '-') ||
      !fixed_digits(s, p, 2, d))
    return std::nullopt;
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  if (!fixed_digits(s, p, 2, h) || !literal(s, p, ':') || !fixed_digits(s, p, 2, mi) || !literal(s, p, ':') ||
      !fixed_digits(s, p, 2, sec))
    return std::nullopt;
  // The fraction needs at least one digit and is then skipped, since the result holds whole
  // seconds.
  if (literal(s, p, '.')) {
    size_t start = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == start) return std::nullopt;
  }
  if (p >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int64_t oh, om;
    if (!fixed_digits(s, p, 2, oh) || !literal(s, p, ':') || !fixed_digits(s, p, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted: "2020-01-01T01:00:00+01:00" gives
    // the same seconds as "2020-01-01T00:00:00Z".
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // Values are checked only after the whole form matched; a date of 02-30 or a time of 24:00:00
  // gives none.
  if (!valid_date(y, m, d) || !valid_time(h, mi, sec)) return std::nullopt;
  return to_secs(y, m, d, h, mi, sec) - offset;
}

// "%Y-%m-%d<sep>%H:%M[:%S]" read as UTC; `with_seconds` selects the form.
std::optional<int64_t> strftime_form(std::string_view s, char sep, bool with_seconds) {
  size_t p = 0;
  bool neg = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
  size_t ys = p;
  int64_t y = 0;
  while (p < s.size() && is_digit(s[p]) && p - ys < 9) y = y * 10 + (s[p++] - '0');
  if (p == ys) return std::nullopt;
  if (neg) y = -y;
  int64_t m, d, h, mi, sec = 0;
  if (!literal(s, p, '-') || !short_digits(s, p, m) || !literal(s, p, '-') || !short_digits(s, p, d) ||
      !literal(s, p, sep) || !short_digits(s, p, h) || !literal(s, p, ':') || !short_digits(s, p, mi))
    return std::nullopt;
  if (with_seconds && (!literal(s, p, ':') || !short_digits(s, p, sec))) return std::nullopt;
  if (p != s.size()) return std::nullopt;
  if (!valid_date(y, m, d) || !valid_time(h, mi, sec)) return std::nullopt;
  return to_secs(y, m, d, h, mi, sec);
}

bool parse_i64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // std::from_chars rejects a leading '+', so one is dropped here; a lone "+" is refused.
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A 10-byte Y-M-D text at midnight UTC; month and day roll over as the day-number rule
// makes them. Wrapping arithmetic keeps absurd parts from overflowing.
std::optional<int64_t> loose_date(std::string_view s) {
  if (s.size() != 10) return std::nullopt;
  size_t a = s.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = s.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  int64_t year, month, day;
  if (!parse_i64(s.substr(0, a), year) || !parse_i64(s.substr(a + 1, b - a - 1), month) ||
      !parse_i64(s.substr(b + 1), day))
    return std::nullopt;
  // Ten bytes hold at most a few digits per part, so nothing here can overflow.
  const int64_t ma = (month - 14) / 12;
  // Example 1970-01-01: ma is -1, giving 2472377 + 336 - 51 + 1 = 2472663 days, exactly the
  // constant below divided by 86400, so the result is 0. Month 13 gives ma 0, which puts
  // 2021-13-01 on 2022-01-01.
  const int64_t sdays = (1461 * (year + ma) + 7012800) / 4 + (367 * (month - 12 * ma) - 734) / 12 -
                        (3 * ((year + ma + 4900) / 100)) / 4 + day;
  return sdays * 86400 - 213638083200LL;
}

}  // namespace

std::optional<int64_t> timestamp_to_unix_secs(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64: {
      uint64_t u = v.as_u64();
      // Values above the i64 maximum saturate rather than wrap to negative.
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    case JsonValue::Kind::I64: return v.as_i64();
    case JsonValue::Kind::F64: return sat_f64_to_i64(v.as_f64());
    case JsonValue::Kind::String: {
      std::string_view s = v.as_string();
      // Stricter forms are tried first, the T form with seconds before the one without, and
      // loose_date sees only what none of the others read.
      if (auto t = rfc3339(s)) return t;
      if (auto t = strftime_form(s, 'T', true)) return t;
      if (auto t = strftime_form(s, 'T', false)) return t;
      if (auto t = strftime_form(s, ' ', true)) return t;
      return loose_date(s);
    }
    default: return std::nullopt;
  }
}

}  // namespace qd
