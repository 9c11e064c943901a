// Date/time reading and writing and the UUID text forms behind the scalar functions.
#include <gtest/gtest.h>

#include <set>

#include "function/datetime.h"
#include "function/uuid.h"

namespace qd {
namespace {

// Each text is read to seconds since the epoch plus nanoseconds. Lower-case t and z and a space
// separator are accepted. An offset is subtracted, so 10:30+02:00 gives 08:30 UTC, 1709281800.
// Fraction digits past the ninth are dropped, not rounded. A missing zone, a one-digit month, an
// empty fraction, trailing text or an impossible date gives no value.
TEST(DateTime, Rfc3339ReadsToUtc) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
    uint32_t nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", 0, 0},
      {"1970-01-01 00:00:01Z", 1, 0},
      {"2024-03-01T10:30:00+02:00", 1709281800, 0},
      {"2024-03-01T10:30:00-00:30", 1709290800, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2024-05-17T13:45:10.5Z", 1715953510, 500000000},
      {"2024-05-17T13:45:10.123456789123Z", 1715953510, 123456789},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2023-02-29T00:00:00Z", std::nullopt, 0},  // no such day
      {"2024-13-01T00:00:00Z", std::nullopt, 0},
      {"2024-03-01T24:00:00Z", std::nullopt, 0},
      {"2024-03-01T10:30:00", std::nullopt, 0},  // zone required
      {"2024-03-01 10:30", std::nullopt, 0},
      {"2024-3-01T10:30:00Z", std::nullopt, 0},
      {"2024-03-01T10:30:00.Z", std::nullopt, 0},
      {"2024-03-01T10:30:00Zx", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<UtcInstant> t = parse_rfc3339(c.text);
    // Checking presence first means c.secs is dereferenced only in cases that expect a value;
    // nanos is compared only then.
    ASSERT_EQ(t.has_value(), c.secs.has_value());
    if (t) {
      EXPECT_EQ(t->secs, *c.secs);
      EXPECT_EQ(t->nanos, c.nanos);
    }
  }
}

TEST(DateTime, CivilRoundTripsAcrossEras) {
  // Every 97th day over ±800 years, through leap years and century rules.
  for (int64_t day = -292000; day <= 292000; day += 97) {
    // 3723 seconds past midnight is 01:02:03, so every day must come back with that time and the
    // same day count.
    CivilTime c = civil_from_instant({day * 86400 + 3723, 0});
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), day);
    ASSERT_EQ(c.hour, 1u);
    ASSERT_EQ(c.minute, 2u);
    ASSERT_EQ(c.second, 3u);
  }
  // Weekdays count from Sunday as 0: 2024-03-03 is a Sunday. One second before the epoch falls on
  // Wednesday 1969-12-31, giving 3, so negative instants floor into the previous day.
  CivilTime sunday = civil_from_instant(*parse_rfc3339("2024-03-03T00:00:00Z"));
  EXPECT_EQ(sunday.weekday, 0u);
  CivilTime before_epoch = civil_from_instant({-1, 0});
  EXPECT_EQ(before_epoch.year, 1969);
  EXPECT_EQ(before_epoch.weekday, 3u);  // Wednesday
}

// The fraction is written in groups of three digits, as few as the nanoseconds need: 5000000 gives
// .005, 1000 gives .000001, 1 gives all nine. Zero nanoseconds writes no fraction, and the offset
// is always +00:00.
TEST(DateTime, OutputFractionWidth) {
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2024-05-17T13:45:10+00:00"},
      {5000000, "2024-05-17T13:45:10.005+00:00"},
      {500000000, "2024-05-17T13:45:10.500+00:00"},
      {1000, "2024-05-17T13:45:10.000001+00:00"},
      {1, "2024-05-17T13:45:10.000000001+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_utc({1715953510, c.nanos}), c.text);
}

TEST(DateTime, TimeColumnTextIsTheInstantInUtc) {
  struct Case {
    JsonValue value;
    std::optional<std::string> text;
  };
  // Offsets fold into UTC, so the first two texts name one instant and give one text. A bare date
  // is midnight, and numbers are seconds since the epoch with fractions kept. -0.25 floors to
  // 23:59:59.750 of the day before. Non-date text, booleans and null give nothing.
  const Case cases[] = {
      {JsonValue("2024-01-01T00:30:00+01:00"), "2023-12-31T23:30:00+00:00"},
      {JsonValue("2023-12-31T23:30:00Z"), "2023-12-31T23:30:00+00:00"},
      {JsonValue("2024-03-01"), "2024-03-01T00:00:00+00:00"},
      {JsonValue(int64_t(1704067200)), "2024-01-01T00:00:00+00:00"},
      {JsonValue(1704067200.5), "2024-01-01T00:00:00.500+00:00"},
      {JsonValue(-0.25), "1969-12-31T23:59:59.750+00:00"},
      {JsonValue("2024-01-01T00:00:00.5Z"), "2024-01-01T00:00:00.500+00:00"},
      {JsonValue("noon"), std::nullopt},
      {JsonValue(true), std::nullopt},
      {JsonValue(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(time_column_text(c.value), c.text) << c.value.to_json();
  // The texts order byte by byte as their instants, fractions and whole seconds alike.
  const int64_t ms[] = {-62167219200000, -1, 0, 1, 999, 1000, 1001, 1704067200000, 253402300799999};
  // Neighbouring values must give strictly rising texts. 999 against 1000 crosses a whole second,
  // and 1000 against 1001 needs a whole second's text to sort before the same second with a
  // fraction.
  for (size_t i = 1; i < std::size(ms); ++i) EXPECT_LT(time_text_of_ms(ms[i - 1]), time_text_of_ms(ms[i])) << ms[i];
}

TEST(DateTime, Truncation) {
  const UtcInstant t = *parse_rfc3339("2024-05-17T13:45:10.5Z");
  struct Case {
    const char* unit;
    const char* text;
  };
  // 2024-05-17 is a Friday, so 'week' goes back to Monday 2024-05-13. 'quarter' goes to April 1
  // for May, and 'second' drops the half second.
  const Case cases[] = {
      {"second", "2024-05-17T13:45:10+00:00"},  {"minute", "2024-05-17T13:45:00+00:00"},
      {"hour", "2024-05-17T13:00:00+00:00"},    {"day", "2024-05-17T00:00:00+00:00"},
      {"month", "2024-05-01T00:00:00+00:00"},   {"quarter", "2024-04-01T00:00:00+00:00"},
      {"year", "2024-01-01T00:00:00+00:00"},    {"week", "2024-05-13T00:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_utc(*truncate_instant(t, c.unit)), c.text) << c.unit;
  // An unknown unit gives an empty optional, which is why the loop above dereferences only known
  // units.
  EXPECT_FALSE(truncate_instant(t, "fortnight"));
}

TEST(DateTime, LenientForms) {
  struct Case {
    JsonValue v;
    std::optional<int64_t> secs;
  };
  // Numbers truncate toward zero (12.9 to 12, -12.9 to -12) and clamp at INT64_MAX when too large.
  // Strings may be a bare date, use a space or T, omit seconds or the zone (read as UTC), carry an
  // offset, and lose any fraction. Trailing text after a date fails.
  const Case cases[] = {
      {JsonValue(uint64_t(1700000000)), 1700000000},
      {JsonValue(int64_t(-5)), -5},
      {JsonValue(12.9), 12},
      {JsonValue(-12.9), -12},
      {JsonValue(uint64_t(UINT64_MAX)), INT64_MAX},
      {JsonValue(1e300), INT64_MAX},
      {JsonValue("2024-01-01"), 1704067200},
      {JsonValue("2024-01-01 00:00:10"), 1704067210},
      {JsonValue("2024-01-01T00:01"), 1704067260},
      {JsonValue("2024-01-01T00:00:10"), 1704067210},
      {JsonValue("2024-01-01T02:00:00+02:00"), 1704067200},
      {JsonValue("2024-01-01T00:00:00.75Z"), 1704067200},
      {JsonValue("2024-01-01x"), std::nullopt},
      {JsonValue("not a date"), std::nullopt},
      {JsonValue(true), std::nullopt},
      {JsonValue(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lenient_time(c.v), c.secs) << c.v.to_json();
}

// The two readers share every form but the year of "%Y" and the date-only form.
TEST(DateTime, LenientAndTimestampFormsDifferOnlyThere) {
  struct Case {
    const char* text;
    std::optional<int64_t> age, timestamp;
  };
  // Only the timestamp reader takes a signed year and rolls an out-of-range day over: February 30
  // of 2024 lands on 2024-03-01 (1709251200), and day -5 of January on 2023-12-26 (1703548800).
  // Only the lenient reader takes a one-digit month and day.
  const Case cases[] = {
      {"2024-01-15T10:00:00", 1705312800, 1705312800},
      {"+2024-01-15T10:00:00", std::nullopt, 1705312800},
      {"-1-01-01 00:00:00", std::nullopt, -62198755200},
      {"2024-1-5", 1704412800, std::nullopt},
      {"2024-02-30", std::nullopt, 1709251200},
      {"2024-01--5", std::nullopt, 1703548800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_lenient_time(JsonValue(c.text)), c.age) << c.text;
    EXPECT_EQ(timestamp_to_unix_secs(JsonValue(c.text)), c.timestamp) << c.text;
  }
}

// Bare hex, upper case, braces and a lower-case urn:uuid: prefix all parse to the same bytes and
// print back in the lower-case hyphenated form.
TEST(Uuid, TextForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const char* forms[] = {"6ba7b8109dad11d180b400c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                         "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                         "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"};
  for (const char* f : forms) {
    std::optional<UuidBytes> b = uuid_parse(f);
    ASSERT_TRUE(b) << f;
    EXPECT_EQ(uuid_to_text(*b), canonical);
  }
  // A short string, a misplaced hyphen, brackets, a non-hex digit and an upper-case URN prefix are
  // all rejected.
  const char* bad[] = {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
                       "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                       "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"};
  for (const char* f : bad) EXPECT_FALSE(uuid_parse(f)) << f;
}

TEST(Uuid, Version5KnownValues) {
  // Reference values of RFC 4122 version 5 (DNS and URL namespaces).
  EXPECT_EQ(uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "alpha"), "1ecf6c63-8cd3-53fe-b653-1c1b56b3275b");
  EXPECT_EQ(uuid_v5("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "h\xC3\xA9llo"),
            "102d6fae-a0b0-5a7a-b980-5e8cfb1690db");
  // A namespace that is no UUID names none: no UUID comes of it.
  EXPECT_EQ(uuid_v5("not a uuid", "alpha"), std::nullopt);
}

TEST(Uuid, Version4Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    // Index 14 is the first digit of the third group, the version; index 19 is the first digit of
    // the fourth group, whose top two bits give 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qd
