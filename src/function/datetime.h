// Date and time for the scalar functions: RFC 3339 reading (strict form), the lenient time
// forms of AGE_DAYS / AGE_HOURS and the date parts, UTC calendar fields, truncation and RFC 3339 output.
// Everything is in UTC on the proleptic Gregorian calendar; no locale, no time-zone files.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qd {

// An instant: whole seconds since 1970-01-01T00:00:00Z and nanoseconds (0 .. 999,999,999).
struct UtcInstant {
  int64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const UtcInstant&) const = default;
};

// UTC calendar fields of an instant.
struct CivilTime {
  int64_t year = 1970;
  uint32_t month = 1;   // 1 .. 12
  uint32_t day = 1;     // 1 .. 31
  uint32_t hour = 0;    // 0 .. 23
  uint32_t minute = 0;  // 0 .. 59
  uint32_t second = 0;  // 0 .. 59
  uint32_t nanos = 0;
  uint32_t weekday = 4;  // Sunday 0 .. Saturday 6
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31; others roll over).
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

CivilTime civil_from_instant(UtcInstant t);

// Strict RFC 3339: YYYY-MM-DD, then "T", "t" or a blank, HH:MM:SS, an optional fraction
// after "." (one or more digits; beyond nine cut, for the readers that drop the fraction), then "Z"/"z" or +HH:MM /
// -HH:MM. Calendar fields are range-checked (a day must exist in its month). The result is
// the instant in UTC; none when the text is not of this form.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// The lenient time of AGE_DAYS / AGE_HOURS as whole seconds since the epoch: a JSON number
// (seconds; floats truncated toward zero, saturating), or a text in the strict form
// (fraction dropped), "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S" or
// "%Y-%m-%d" (the zone-less forms taken as UTC). None for anything else.
std::optional<int64_t> parse_lenient_time(const JsonValue& v);

// A text time of the date parts and DATE_TRUNC: the strict form with its fraction, else the
// zone-less texts that AGE_DAYS reads, as UTC. None when no form matches, and for a fraction
// beyond nine digits, which no instant holds (cutting it would change the time).
std::optional<UtcInstant> parse_time_text(std::string_view text);
// Whether `text` is in the strict form with a fraction of a second beyond nine digits.
bool time_text_beyond_nanos(std::string_view text);

// The timestamp reader's forms: numbers as above; texts in the strict form (fraction
// dropped), "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M" or "%Y-%m-%d %H:%M:%S" (a signed year of up
// to nine digits; the date must exist), or a 10-byte Y-M-D date at midnight UTC whose month
// and day roll over. None for anything else.
std::optional<int64_t> timestamp_to_unix_secs(const JsonValue& v);

// The store stamps `_created_unix` and `_updated_unix` with Unix milliseconds, so a time
// function reads a number in one of those members as milliseconds; every other number it
// reads counts seconds.
bool is_ms_stamp_member(std::string_view name);

// A JSON number of milliseconds since the epoch (floats truncated toward zero, saturating)
// as an instant; none for any other kind.
std::optional<UtcInstant> ms_stamp_instant(const JsonValue& v);

// RFC 3339 text in UTC: YYYY-MM-DDTHH:MM:SS, then a fraction only when nanos is not zero
// (3 digits for whole milliseconds, 6 for whole microseconds, else 9), then "+00:00".
std::string format_rfc3339_utc(UtcInstant t);

// The one form of a time that a TIMESTAMPTZ column holds, NOW() gives and a DEFAULT stamps:
// format_rfc3339_utc of the instant. Within the years 0000 to 9999 these texts order byte by
// byte as their instants do (fixed-width fields, "+" sorting before a fraction's digits).
// A value's instant as a TIMESTAMPTZ column reads it: a number counts seconds (a float's
// fraction as its shortest decimal text writes it, to the nanosecond), a text is read by
// parse_time_text; none for anything else, and for a float with digits finer than a nanosecond.
std::optional<UtcInstant> time_value_instant(const JsonValue& v);
// A decimal text of seconds (digits, an optional point and fraction, an optional exponent) as
// the instant it names exactly, whatever digits a double would keep of it; none for no such
// text, one beyond every time, and one with a nonzero digit finer than the nanosecond
// (`finer` then says so).
std::optional<UtcInstant> seconds_text_instant(std::string_view text, bool* finer = nullptr);
// Whether a float of seconds has digits finer than the nanosecond a time holds.
bool seconds_beyond_nanos(const JsonValue& v);
// The column's text of a value that time_value_instant reads, else none.
std::optional<std::string> time_column_text(const JsonValue& v);
// The text of an instant given in milliseconds since the epoch.
std::string time_text_of_ms(int64_t ms);
// NOW(): the wall clock to the millisecond, as time_text_of_ms writes it.
JsonValue now_time_value();

// Truncation for DATE_TRUNC; `unit` already in lower case: second, minute, hour, day, week
// (to Monday), month, quarter, year; none for any other unit, which names no truncation.
std::optional<UtcInstant> truncate_instant(UtcInstant t, std::string_view unit);
// Whether truncate_instant knows `unit` in any mix of ASCII letter cases.
bool is_truncation_unit(std::string_view unit);

// The wall clock, with its full precision.
UtcInstant utc_now();

}  // namespace qd
