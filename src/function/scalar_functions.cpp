/*
 * Implements the scalar functions listed in a name-sorted registration table. Each evaluator takes
 * the call's argument values, reads texts, numbers or times from them, and returns a JSON value,
 * giving null when an argument does not suit. find_scalar_function upper-cases a name and
 * binary-searches the table. call_scalar_function pads short argument lists up to the row's
 * minimum, and eval_scalar_function chains the two. The time functions read their argument through
 * time_arg, which uses the datetime readers, while NOW, AGE_* and UUIDV4 take fresh clock or
 * random input on every call.
 */
#include "function/scalar_functions.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "function/datetime.h"
#include "function/uuid.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace qd {

namespace {

// The shared null: returned for unsuitable input, and lent by arg for a position past the end, so
// evaluators never index beyond args.
const JsonValue kNull;

const JsonValue& arg(std::span<const JsonValue> args, size_t i) {
  return i < args.size() ? args[i] : kNull;
}

// Points at the argument's own text, or gives nullptr when it is not a string; a missing argument
// reads as kNull and so also gives nullptr.
const std::string* text_arg(std::span<const JsonValue> args, size_t i) {
  const JsonValue& v = arg(args, i);
  return v.is_string() ? &v.as_string() : nullptr;
}

// A SUBSTRING position: non-negative integers count as their value, other numbers as 1.
// The projection column carries start and length as decimal digit texts, read the same way.
std::optional<uint64_t> substring_number(const JsonValue& v) {
  // Each case yields a 1-based character position; none comes only from a non-numeric kind or a
  // string that is not all digits, and it makes the whole SUBSTRING null.
  switch (v.kind()) {
    case JsonValue::Kind::U64:
      return v.as_u64();
    case JsonValue::Kind::I64:
      return v.as_i64() >= 0 ? uint64_t(v.as_i64()) : 1;
    case JsonValue::Kind::F64: {
      double d = v.as_f64();
      // The upper bound is 2^64, so the cast stays within u64; a fraction such as 2.5, a negative
      // value or NaN fails the test and reads as position 1.
      if (d >= 0.0 && d < 18446744073709551616.0 && std::floor(d) == d) return uint64_t(d);
      return 1;
    }
    case JsonValue::Kind::String: {
      const std::string& s = v.as_string();
      // At most 19 digits: 9,999,999,999,999,999,999 is below 2^64, so the accumulation cannot
      // wrap; a 20-digit text is refused outright.
      if (s.empty() || s.size() > 19) return std::nullopt;
      uint64_t n = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
      }
      return n;
    }
    default:
      return std::nullopt;
  }
}

JsonValue substring(std::span<const JsonValue> args) {
  const std::string* s = text_arg(args, 0);
  if (!s) return kNull;
  std::optional<uint64_t> start, length;
  // With three or more arguments, start and length are read separately; with exactly two, only the
  // joined form below gives a length; a single argument leaves both unset and the result is null.
  if (args.size() >= 3) {
    start = substring_number(args[1]);
    length = substring_number(args[2]);
  } else if (args.size() == 2 && args[1].is_string()) {
    // Start and length joined by one underscore in a single piece ("2_3").
    const std::string& joined = args[1].as_string();
    // No underscore leaves start and length unset, so the call gives null; for "2_3" start reads
    // "2" and length reads "3".
    size_t us = joined.find('_');
    if (us != std::string::npos) {
      start = substring_number(JsonValue(joined.substr(0, us)));
      length = substring_number(JsonValue(joined.substr(us + 1)));
    }
  }
  if (!start || !length) return kNull;
  // Position 0 means the first character. Example: "héllo" with start 2 and length 3 skips h
  // (index 1), then copies é, l, l to give "éll"; length 0 or a start past the end gives an empty
  // text.
  uint64_t first = *start == 0 ? 1 : *start;
  std::string out;
  uint64_t index = 0, taken = 0;
  size_t pos = 0;
  while (pos < s->size() && taken < *length) {
    // Steps one UTF-8 character at a time, so multi-byte characters are copied whole; c.len is
    // that character's byte count.
    Utf8Char c = utf8_decode(*s, pos);
    ++index;
    if (index >= first) {
      out.append(*s, pos, c.len);
      ++taken;
    }
    pos += c.len;
  }
  return JsonValue(std::move(out));
}

JsonValue replace(std::span<const JsonValue> args) {
  const std::string* s = text_arg(args, 0);
  const std::string* from = text_arg(args, 1);
  const std::string* to = text_arg(args, 2);
  if (!s || !from || !to) return kNull;
  // An empty pattern occurs nowhere, as in SQL engines: the text comes back unchanged.
  if (from->empty()) return JsonValue(*s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s->find(*from, pos);
    if (hit == std::string::npos) break;
    // Checked before each append with the size the result would reach if this were the last match.
    // Example: "aaa" with "a" replaced by "bb" checks 4, then 5, then 6, the final length.
    check_built_text("REPLACE", out.size() + (hit - pos) + to->size() + (s->size() - hit - from->size()));
    out.append(*s, pos, hit - pos);
    out += *to;
    // Searching resumes after the match, so matches never overlap and text inserted from `to` is
    // never searched again.
    pos = hit + from->size();
  }
  out.append(*s, pos, std::string::npos);
  return JsonValue(std::move(out));
}

// A time argument of the date parts and DATE_TRUNC: a text read as AGE_DAYS reads it (a
// zone-less text in UTC), or a number of seconds since 1970 within the years 0000 to 9999, as
// a TIMESTAMPTZ column holds one; none for anything else, which has no year, not year 0.
bool is_time_number(const JsonValue& v) {
  // The bounds are 0000-01-01T00:00:00Z (-62167219200) and 10000-01-01T00:00:00Z (253402300800),
  // the latter excluded.
  std::optional<double> x = v.number();
  return x && *x >= -62167219200.0 && *x < 253402300800.0;
}

std::optional<UtcInstant> time_arg(std::span<const JsonValue> args, size_t i) {
  const JsonValue& v = arg(args, i);
  // A text goes straight to parse_time_text; only numbers face the year-range test first.
  if (v.is_string()) return parse_time_text(v.as_string());
  if (!is_time_number(v)) return std::nullopt;
  return time_value_instant(v);
}

template <class F>
JsonValue date_part(std::span<const JsonValue> args, F&& part) {
  std::optional<UtcInstant> inst = time_arg(args, 0);
  return inst ? part(civil_from_instant(*inst)) : kNull;
}

JsonValue date_trunc(std::span<const JsonValue> args) {
  const std::string* unit = text_arg(args, 0);
  std::optional<UtcInstant> inst = time_arg(args, 1);
  if (!unit || !inst) return kNull;
  // An unknown unit gives none and so null; the truncated instant comes back as RFC 3339 text, not
  // as a number.
  std::optional<UtcInstant> cut = truncate_instant(*inst, to_lower(*unit));
  return cut ? JsonValue(format_rfc3339_utc(*cut)) : kNull;
}

JsonValue age(std::span<const JsonValue> args, int64_t unit_secs) {
  // A number past the years 0000 to 9999 is no time and has no age, as it has no YEAR.
  const JsonValue& v = arg(args, 0);
  if (!v.is_string() && !is_time_number(v)) return kNull;
  std::optional<int64_t> then = parse_lenient_time(v);
  if (!then) return kNull;
  int64_t now = utc_now().secs;
  // A clock reading before 1970 counts as the epoch.
  if (now < 0) now = 0;
  // Wide arithmetic: a time near either end of the i64 range must not overflow.
  __int128 diff = __int128(now) - __int128(*then);
  // Division truncates toward zero: a time 90,000 seconds ago is 1 day old, one 90,000 seconds
  // ahead is -1; non-negative quotients return unsigned, negative ones signed.
  __int128 q = diff / unit_secs;
  if (q >= 0) return JsonValue(uint64_t(q));
  return JsonValue(int64_t(q));
}

JsonValue now(std::span<const JsonValue>) { return now_time_value(); }

JsonValue length(std::span<const JsonValue> args) {
  const std::string* s = text_arg(args, 0);
  return s ? JsonValue(uint64_t(utf8_length(*s))) : kNull;
}

template <std::string (*Map)(std::string_view)>
JsonValue mapped_text(std::span<const JsonValue> args) {
  const std::string* s = text_arg(args, 0);
  return s ? JsonValue(Map(*s)) : kNull;
}

template <bool Left, bool Right>
JsonValue trim(std::span<const JsonValue> args) {
  const std::string* s = text_arg(args, 0);
  if (!s) return kNull;
  std::string_view v = *s;
  size_t begin = Left ? skip_white_space(v, 0) : 0;
  // For an all-blank text begin lands past end (for "   " begin 3, end 0); the clamp below turns
  // that into an empty result.
  size_t end = Right ? trim_trailing_white_space(v).size() : v.size();
  if (end < begin) end = begin;
  return JsonValue(std::string(v.substr(begin, end - begin)));
}

JsonValue year(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(int64_t(c.year)); });
}
JsonValue month(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t(c.month)); });
}
JsonValue day(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t(c.day)); });
}
JsonValue hour(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t(c.hour)); });
}
JsonValue minute(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t(c.minute)); });
}
JsonValue second(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t(c.second)); });
}
JsonValue quarter(std::span<const JsonValue> a) {
  // Months 1..3 give 1, 4..6 give 2; November gives (11 - 1) / 3 + 1 = 4.
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t((c.month - 1) / 3 + 1)); });
}
JsonValue dow(std::span<const JsonValue> a) {
  return date_part(a, [](const CivilTime& c) { return JsonValue(uint64_t(c.weekday)); });
}

JsonValue age_days(std::span<const JsonValue> a) { return age(a, 86400); }
JsonValue age_hours(std::span<const JsonValue> a) { return age(a, 3600); }

JsonValue json_array_length(std::span<const JsonValue> args) {
  const JsonValue& a = arg(args, 0);
  return a.is_array() ? JsonValue(uint64_t(a.as_array().size())) : kNull;
}

JsonValue uuidv4(std::span<const JsonValue>) { return JsonValue(uuid_v4()); }

JsonValue uuidv5(std::span<const JsonValue> args) {
  const std::string* ns = text_arg(args, 0);
  const std::string* nm = text_arg(args, 1);
  if (!ns || !nm) return kNull;
  std::optional<std::string> id = uuid_v5(*ns, *nm);
  return id ? JsonValue(std::move(*id)) : kNull;
}

// Sorted by name for the binary search below.
constexpr ScalarFunction kFunctions[] = {
    {"AGE_DAYS", 1, 1, age_days, 0b1},
    {"AGE_HOURS", 1, 1, age_hours, 0b1},
    {"DATE_TRUNC", 2, 2, date_trunc, 0b10},
    {"DAY", 1, 1, day, 0b1},
    {"DOW", 1, 1, dow, 0b1},
    {"HOUR", 1, 1, hour, 0b1},
    {"JSON_ARRAY_LENGTH", 1, 1, json_array_length},
    {"LEN", 1, 1, length},
    {"LENGTH", 1, 1, length},
    {"LOWER", 1, 1, mapped_text<to_lower>},
    {"LTRIM", 1, 1, trim<true, false>},
    {"MINUTE", 1, 1, minute, 0b1},
    {"MONTH", 1, 1, month, 0b1},
    {"NOW", 0, 0, now},
    {"QUARTER", 1, 1, quarter, 0b1},
    {"REPLACE", 3, 3, replace},
    {"RTRIM", 1, 1, trim<false, true>},
    {"SECOND", 1, 1, second, 0b1},
    {"SUBSTRING", 1, 3, substring},
    {"TRIM", 1, 1, trim<true, true>},
    {"UPPER", 1, 1, mapped_text<to_upper>},
    {"UUIDV4", 0, 0, uuidv4},
    {"UUIDV5", 2, 2, uuidv5},
    {"YEAR", 1, 1, year, 0b1},
};

}  // namespace

const ScalarFunction* find_scalar_function(std::string_view name) {
  // No table name is longer than 17 bytes, so a longer name cannot match; the 32-byte cap keeps
  // the upper-cased copy inside buf.
  if (name.size() > 32) return nullptr;
  char buf[32];
  for (size_t i = 0; i < name.size(); ++i) buf[i] = ascii_upper(name[i]);
  const std::string_view key(buf, name.size());
  // lower_bound needs kFunctions sorted byte-wise by name, so a new row must go at its sorted
  // place ("LEN" before "LENGTH"); "length" becomes "LENGTH" and lands on its row.
  auto it = std::lower_bound(std::begin(kFunctions), std::end(kFunctions), key,
                             [](const ScalarFunction& f, std::string_view k) { return f.name < k; });
  return it != std::end(kFunctions) && it->name == key ? &*it : nullptr;
}

JsonValue call_scalar_function(const ScalarFunction& fn, std::span<const JsonValue> args) {
  if (args.size() >= fn.min_args) return fn.eval(args);
  std::vector<JsonValue> padded(args.begin(), args.end());
  // resize appends default-constructed values, as kNull is, so a missing argument reads as null:
  // UUIDV5 called with one argument gets a null second one and returns null.
  padded.resize(fn.min_args);
  return fn.eval(padded);
}

JsonValue eval_scalar_function(std::string_view name, std::span<const JsonValue> args) {
  const ScalarFunction* fn = find_scalar_function(name);
  return fn ? call_scalar_function(*fn, args) : kNull;
}

}  // namespace qd
