#include "function/datetime.h"

#include <absl/time/civil_time.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "format/system_members.h"
#include "util/ascii.h"
#include "util/clock.h"
#include "util/numeric.h"

namespace qd {

namespace {

// Civil time counts from here; absl's civil types do the calendar (proleptic Gregorian).
constexpr absl::CivilSecond kEpoch(1970, 1, 1, 0, 0, 0);

// A cursor over the text with the fixed-width readers the forms need.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool at_end() const { return pos == s.size(); }
  bool eat(char c) {
    if (pos < s.size() && s[pos] == c) { ++pos; return true; }
    return false;
  }
  bool digit_at(size_t i) const { return i < s.size() && is_ascii_digit(s[i]); }
  // Exactly `n` digits.
  template <class T>
  bool fixed(size_t n, T& out) {
    T v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!digit_at(pos + i)) return false;
      v = v * 10 + T(s[pos + i] - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // One or two digits (strftime fields accept a missing zero pad when reading).
  bool short_num(int64_t& out) {
    if (!digit_at(pos)) return false;
    return fixed(digit_at(pos + 1) ? 2 : 1, out);
  }
  // An optionally signed year of one to nine digits.
  bool signed_year(int64_t& out) {
    bool neg = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg = s[pos++] == '-';
    size_t n = 0;
    while (n < 9 && digit_at(pos + n)) ++n;
    if (n == 0 || !fixed(n, out)) return false;
    if (neg) out = -out;
    return true;
  }
};

struct Fields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds since the epoch of calendar fields that name an existing day and time of day;
// none otherwise (the civil type would roll them over, so a changed field means invalid).
std::optional<int64_t> checked_seconds(const Fields& f) {
  const absl::CivilSecond t(f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (t.year() != f.year || t.month() != f.month || t.day() != f.day || t.hour() != f.hour ||
      t.minute() != f.minute || t.second() != f.second)
    return std::nullopt;
  return t - kEpoch;
}

// Date part "YYYY-MM-DD" with exact widths.
bool strict_date(Cursor& c, Fields& f) {
  return c.fixed(4, f.year) && c.eat('-') && c.fixed(2, f.month) && c.eat('-') && c.fixed(2, f.day);
}

// The two sets of zone-less forms: those of AGE_DAYS / AGE_HOURS and those of the timestamp
// reader. They differ in the year of "%Y" and in the date-only form.
enum class LenientForms { Age, Timestamp };

// "%Y-%m-%d", then unless `date_only` `sep` and "%H:%M", then ":%S" when `with_seconds`;
// read as UTC. The whole text must match and name an existing time.
std::optional<int64_t> zoneless_form(std::string_view text, LenientForms forms, bool date_only, char sep,
                                     bool with_seconds) {
  Cursor c{text};
  Fields f;
  const bool year = forms == LenientForms::Age ? c.fixed(4, f.year) : c.signed_year(f.year);
  if (!year || !c.eat('-') || !c.short_num(f.month) || !c.eat('-') || !c.short_num(f.day)) return std::nullopt;
  if (!date_only) {
    if (!c.eat(sep) || !c.short_num(f.hour) || !c.eat(':') || !c.short_num(f.minute)) return std::nullopt;
    if (with_seconds && (!c.eat(':') || !c.short_num(f.second))) return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  return checked_seconds(f);
}

bool parse_i64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A 10-byte Y-M-D text at midnight UTC, cut at its first two "-"; month and day are not
// checked but roll over by the Julian-day-number formula (every division truncating), whose
// results for out-of-range months differ from the civil calendar's, so it stays as it is.
std::optional<int64_t> ten_byte_date(std::string_view s) {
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
  const int64_t sdays = (1461 * (year + ma) + 7012800) / 4 + (367 * (month - 12 * ma) - 734) / 12 -
                        (3 * ((year + ma + 4900) / 100)) / 4 + day;
  return sdays * 86400 - 213638083200LL;
}

// A JSON number as a signed 64-bit count (floats truncated toward zero, saturating); none
// for any other kind.
std::optional<int64_t> whole_number(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64: {
      uint64_t u = v.as_u64();
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                               : int64_t(u);
    }
    case JsonValue::Kind::I64:
      return v.as_i64();
    case JsonValue::Kind::F64:
      return sat_f64_to_i64(v.as_f64());
    default:
      return std::nullopt;
  }
}

// The three zone-less date-times and then the date-only form of `forms`.
std::optional<int64_t> zoneless_time(std::string_view s, LenientForms forms) {
  if (auto t = zoneless_form(s, forms, false, 'T', true)) return t;
  if (auto t = zoneless_form(s, forms, false, 'T', false)) return t;
  if (auto t = zoneless_form(s, forms, false, ' ', true)) return t;
  if (forms == LenientForms::Age) return zoneless_form(s, forms, true, ' ', false);
  return ten_byte_date(s);
}

// The one reader of the lenient time forms: a number is seconds already; a text is tried
// against the strict form (fraction dropped) and then the zone-less forms.
std::optional<int64_t> read_lenient_time(const JsonValue& v, LenientForms forms) {
  if (!v.is_string()) return whole_number(v);
  std::string_view s = v.as_string();
  if (auto t = parse_rfc3339(s)) return t->secs;
  return zoneless_time(s, forms);
}

void append_padded(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

int64_t seconds_of(absl::CivilSecond t) { return t - kEpoch; }

}  // namespace

int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  return absl::CivilDay(y, m, d) - absl::CivilDay(kEpoch);
}

CivilTime civil_from_instant(UtcInstant t) {
  const absl::CivilSecond s = kEpoch + t.secs;
  CivilTime c;
  c.year = s.year();
  c.month = uint32_t(s.month());
  c.day = uint32_t(s.day());
  c.hour = uint32_t(s.hour());
  c.minute = uint32_t(s.minute());
  c.second = uint32_t(s.second());
  c.nanos = t.nanos;
  // absl counts Monday as 0; ours start on Sunday.
  c.weekday = uint32_t((int(absl::GetWeekday(absl::CivilDay(s))) + 1) % 7);
  return c;
}

namespace {

// parse_rfc3339, also counting the fraction's digits.
std::optional<UtcInstant> read_rfc3339(std::string_view text, size_t& fraction_digits) {
  Cursor c{text};
  Fields f;
  if (!strict_date(c, f)) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  if (!c.fixed(2, f.hour) || !c.eat(':') || !c.fixed(2, f.minute) || !c.eat(':') || !c.fixed(2, f.second))
    return std::nullopt;
  uint32_t nanos = 0;
  if (c.eat('.')) {
    if (!c.digit_at(c.pos)) return std::nullopt;
    uint32_t scale = 100000000;
    while (c.digit_at(c.pos)) {
      nanos += uint32_t(c.s[c.pos] - '0') * scale;
      scale /= 10;
      ++c.pos;
      ++fraction_digits;
    }
  }
  int64_t offset = 0;
  if (c.eat('Z') || c.eat('z')) {
  } else {
    int sign = 0;
    if (c.eat('+')) sign = 1;
    else if (c.eat('-')) sign = -1;
    else return std::nullopt;
    uint32_t oh = 0, om = 0;
    if (!c.fixed(2, oh) || !c.eat(':') || !c.fixed(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (int64_t(oh) * 3600 + int64_t(om) * 60);
  }
  if (!c.at_end()) return std::nullopt;
  std::optional<int64_t> secs = checked_seconds(f);
  if (!secs) return std::nullopt;
  return UtcInstant{*secs - offset, nanos};
}

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
  size_t digits = 0;
  return read_rfc3339(text, digits);
}

bool time_text_beyond_nanos(std::string_view text) {
  size_t digits = 0;
  return read_rfc3339(text, digits) && digits > 9;
}

std::optional<int64_t> parse_lenient_time(const JsonValue& v) { return read_lenient_time(v, LenientForms::Age); }

std::optional<UtcInstant> parse_time_text(std::string_view text) {
  size_t digits = 0;
  if (auto t = read_rfc3339(text, digits)) return digits > 9 ? std::nullopt : t;
  if (auto t = zoneless_time(text, LenientForms::Age)) return UtcInstant{*t, 0};
  return std::nullopt;
}

std::optional<int64_t> timestamp_to_unix_secs(const JsonValue& v) {
  return read_lenient_time(v, LenientForms::Timestamp);
}

bool is_ms_stamp_member(std::string_view name) { return is_clock_member(name); }

namespace {

UtcInstant instant_of_ms(int64_t ms) {
  int64_t secs = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    --secs;
    rem += 1000;
  }
  return UtcInstant{secs, uint32_t(rem) * 1000000u};
}

}  // namespace

std::optional<UtcInstant> ms_stamp_instant(const JsonValue& v) {
  std::optional<int64_t> ms = whole_number(v);
  if (!ms) return std::nullopt;
  return instant_of_ms(*ms);
}

namespace {

// A float of seconds as the instant its shortest decimal text names (0.123456789 is 123456789
// ns, 4e-07 is 400 ns): the digits written, not the binary fraction the double rounds them to.
std::optional<UtcInstant> seconds_instant(double x, bool* finer) {
  // Beyond this no double holds a fraction, and the years a column takes lie well inside.
  if (!std::isfinite(x) || std::fabs(x) > 9.0e15) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  if (ec != std::errc()) return std::nullopt;
  return seconds_text_instant(std::string_view(buf, size_t(end - buf)), finer);
}

}  // namespace

std::optional<UtcInstant> seconds_text_instant(std::string_view text, bool* finer) {
  const char* p = text.data();
  const char* end = p + text.size();
  const bool neg = p < end && *p == '-';
  if (neg) ++p;
  __int128 digits = 0;
  int scale = 0;  // the power of ten of the last digit read
  int held = 0;   // digits kept after leading zeros: more than any time's nanoseconds need
  bool after_point = false, any = false;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.' && !after_point) {
      after_point = true;
      continue;
    }
    if (*p < '0' || *p > '9') return std::nullopt;
    any = true;
    if (after_point) --scale;
    if (held > 30) {
      // A digit past those held: a nonzero one is finer than any nanosecond kept; before the
      // point the number is far beyond every time.
      if (!after_point) return std::nullopt;
      if (*p != '0') {
        if (finer) *finer = true;
        return std::nullopt;
      }
      ++scale;
      continue;
    }
    digits = digits * 10 + (*p - '0');
    if (digits != 0) ++held;
  }
  if (!any) return std::nullopt;
  if (p < end) {
    int exp = 0;
    auto [q, ec] = std::from_chars(p + 1 + (p + 1 < end && *(p + 1) == '+'), end, exp);
    if (ec != std::errc() || q != end || exp > 40 || exp < -400) return std::nullopt;
    scale += exp;
  }
  while (digits != 0 && digits % 10 == 0 && scale < 0) {
    digits /= 10;
    ++scale;
  }
  if (digits == 0) return UtcInstant{0, 0};
  if (scale < -9) {
    if (finer) *finer = true;
    return std::nullopt;
  }
  // Beyond 10^20 seconds no time is named; the nanoseconds then fit 128 bits.
  if (held + scale > 20) return std::nullopt;
  __int128 nanos = digits;
  for (int i = 0; i < scale + 9; ++i) nanos *= 10;
  if (neg) nanos = -nanos;
  __int128 secs = nanos / 1000000000;
  __int128 rest = nanos % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --secs;
  }
  return UtcInstant{int64_t(secs), uint32_t(rest)};
}

namespace {
}  // namespace

bool seconds_beyond_nanos(const JsonValue& v) {
  if (v.kind() != JsonValue::Kind::F64) return false;
  bool finer = false;
  seconds_instant(v.as_f64(), &finer);
  return finer;
}

std::optional<UtcInstant> time_value_instant(const JsonValue& v) {
  if (v.is_string()) return parse_time_text(v.as_string());
  if (v.is_integer()) {
    std::optional<long long> i = v.integer();
    if (!i) return std::nullopt;
    return UtcInstant{int64_t(*i), 0};
  }
  if (!v.is_number()) return std::nullopt;
  return seconds_instant(v.as_f64(), nullptr);
}

std::optional<std::string> time_column_text(const JsonValue& v) {
  std::optional<UtcInstant> t = time_value_instant(v);
  if (!t) return std::nullopt;
  return format_rfc3339_utc(*t);
}

std::string time_text_of_ms(int64_t ms) { return format_rfc3339_utc(instant_of_ms(ms)); }

JsonValue now_time_value() { return JsonValue(time_text_of_ms(now_unix_ms())); }

std::string format_rfc3339_utc(UtcInstant t) {
  CivilTime c = civil_from_instant(t);
  std::string out;
  out.reserve(36);
  int64_t year = c.year;
  if (year < 0) {
    out.push_back('-');
    append_padded(out, uint64_t(-year), 4);
  } else {
    if (year > 9999) out.push_back('+');
    append_padded(out, uint64_t(year), 4);
  }
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, c.hour, 2);
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
  if (c.nanos != 0) {
    out.push_back('.');
    if (c.nanos % 1000000 == 0) append_padded(out, c.nanos / 1000000, 3);
    else if (c.nanos % 1000 == 0) append_padded(out, c.nanos / 1000, 6);
    else append_padded(out, c.nanos, 9);
  }
  out += "+00:00";
  return out;
}

std::optional<UtcInstant> truncate_instant(UtcInstant t, std::string_view unit) {
  const absl::CivilSecond s = kEpoch + t.secs;
  if (unit == "second") return UtcInstant{t.secs, 0};
  if (unit == "minute") return UtcInstant{seconds_of(absl::CivilMinute(s)), 0};
  if (unit == "hour") return UtcInstant{seconds_of(absl::CivilHour(s)), 0};
  if (unit == "day") return UtcInstant{seconds_of(absl::CivilDay(s)), 0};
  // ISO weeks begin on Monday: the Monday on or before the day.
  if (unit == "week")
    return UtcInstant{seconds_of(absl::PrevWeekday(absl::CivilDay(s) + 1, absl::Weekday::monday)), 0};
  if (unit == "month") return UtcInstant{seconds_of(absl::CivilMonth(s)), 0};
  if (unit == "quarter")
    return UtcInstant{seconds_of(absl::CivilMonth(s.year(), (s.month() - 1) / 3 * 3 + 1)), 0};
  if (unit == "year") return UtcInstant{seconds_of(absl::CivilYear(s)), 0};
  return std::nullopt;
}

bool is_truncation_unit(std::string_view unit) {
  return truncate_instant(UtcInstant{0, 0}, to_ascii_lower(unit)).has_value();
}

UtcInstant utc_now() {
  const WallTime w = wall_clock();
  return {w.secs, w.nanos};
}

}  // namespace qd
