#include "function/datetime.h"

#include <ctime>
#include <limits>

#include "util/numeric.h"

namespace qd {

namespace {

constexpr int64_t kSecsPerDay = 86400;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A cursor over the text with the fixed-width readers the forms need.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool at_end() const { return pos == s.size(); }
  bool eat(char c) {
    if (pos < s.size() && s[pos] == c) { ++pos; return true; }
    return false;
  }
  bool digit_at(size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  // Exactly `n` digits.
  bool fixed(size_t n, uint32_t& out) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!digit_at(pos + i)) return false;
      v = v * 10 + uint32_t(s[pos + i] - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // One or two digits.
  bool short_num(uint32_t& out) {
    if (!digit_at(pos)) return false;
    size_t n = digit_at(pos + 1) ? 2 : 1;
    return fixed(n, out);
  }
};

struct Fields {
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool valid(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

int64_t seconds_of(const Fields& f) {
  return days_from_civil(f.year, f.month, f.day) * kSecsPerDay + int64_t(f.hour) * 3600 +
         int64_t(f.minute) * 60 + f.second;
}

// Date part "YYYY-MM-DD" with exact widths.
bool strict_date(Cursor& c, Fields& f) {
  return c.fixed(4, f.year) && c.eat('-') && c.fixed(2, f.month) && c.eat('-') && c.fixed(2, f.day);
}

// "%Y-%m-%d" with one- or two-digit month and day.
bool loose_date(Cursor& c, Fields& f) {
  return c.fixed(4, f.year) && c.eat('-') && c.short_num(f.month) && c.eat('-') && c.short_num(f.day);
}

// The zone-less forms of the lenient reader: `sep` between date and time, seconds optional
// when `need_seconds` is false and absent.
std::optional<int64_t> naive_form(std::string_view text, char sep, bool with_time, bool with_seconds) {
  Cursor c{text};
  Fields f;
  if (!loose_date(c, f)) return std::nullopt;
  if (with_time) {
    if (!c.eat(sep) || !c.short_num(f.hour) || !c.eat(':') || !c.short_num(f.minute)) return std::nullopt;
    if (with_seconds && (!c.eat(':') || !c.short_num(f.second))) return std::nullopt;
  }
  if (!c.at_end() || !valid(f)) return std::nullopt;
  return seconds_of(f);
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

}  // namespace

int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  // Days from civil, counting years from March so the leap day ends the year.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (int64_t(m) + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + int64_t(d) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_instant(UtcInstant t) {
  CivilTime c;
  const int64_t days = floor_div(t.secs, kSecsPerDay);
  const int64_t rem = t.secs - days * kSecsPerDay;
  c.hour = uint32_t(rem / 3600);
  c.minute = uint32_t(rem % 3600 / 60);
  c.second = uint32_t(rem % 60);
  c.nanos = t.nanos;
  // 1970-01-01 was a Thursday.
  c.weekday = uint32_t(((days % 7) + 7 + 4) % 7);
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = uint32_t(doy - (153 * mp + 2) / 5 + 1);
  c.month = uint32_t(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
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
  if (!c.at_end() || !valid(f)) return std::nullopt;
  return UtcInstant{seconds_of(f) - offset, nanos};
}

std::optional<int64_t> parse_lenient_time(const JsonValue& v) {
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
    case JsonValue::Kind::String:
      break;
    default:
      return std::nullopt;
  }
  std::string_view s = v.as_string();
  if (auto t = parse_rfc3339(s)) return t->secs;
  if (auto t = naive_form(s, 'T', true, true)) return t;
  if (auto t = naive_form(s, 'T', true, false)) return t;
  if (auto t = naive_form(s, ' ', true, true)) return t;
  return naive_form(s, ' ', false, false);
}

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

UtcInstant truncate_instant(UtcInstant t, std::string_view unit) {
  CivilTime c = civil_from_instant(t);
  const int64_t day_start = days_from_civil(c.year, c.month, c.day) * kSecsPerDay;
  if (unit == "second") return {t.secs, 0};
  if (unit == "minute") return {t.secs - c.second, 0};
  if (unit == "hour") return {t.secs - c.second - int64_t(c.minute) * 60, 0};
  if (unit == "day") return {day_start, 0};
  if (unit == "month") return {days_from_civil(c.year, c.month, 1) * kSecsPerDay, 0};
  if (unit == "quarter") {
    uint32_t first = (c.month - 1) / 3 * 3 + 1;
    return {days_from_civil(c.year, first, 1) * kSecsPerDay, 0};
  }
  if (unit == "year") return {days_from_civil(c.year, 1, 1) * kSecsPerDay, 0};
  return t;
}

UtcInstant utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

}  // namespace qd
