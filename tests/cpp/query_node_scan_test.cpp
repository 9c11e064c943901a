// Member values read straight from their text agree with the parse of that text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "query/node_scan.h"
#include "query/value_compare.h"

namespace qd {
namespace {

// The texts cover integers at and just past the 64-bit and 2^53 limits, signed zeros, exponents
// that overflow or underflow a double, escaped and multibyte strings, literals and containers, and
// malformed texts such as "tru", "+1" and "1e" that both paths must reject.
const char* const kMemberTexts[] = {
    "0", "-0", "7", "-7", "12", "007", "1.", "-", "1.5", "-0.0", "2.50", "1e2", "1E+2", "-1.5e-3", "1e400", "-1e400",
    "1e-400", "123456789012345678", "1234567890123456789", "18446744073709551615", "18446744073709551616",
    "-9223372036854775808", "-9223372036854775809", "9007199254740993", "0.1", "5e-324", "1.7976931348623157e308",
    "\"\"", "\"plain text\"", "\"caf\xC3\xA9\"", "\"a\\\"b\"", "\"\\u00e9\"", "\"tab\\t\"", "\"slash\\/\"", "true",
    "false", "null", "[1, 2.0,\"x\"]", "{\"b\":1,\"a\":[]}", "{ }", "tru", "\"open", "+1", "0x10", "1e", "--1",
};

TEST(NodeScan, WrittenMemberTextIsTheCanonicalTextOfItsParse) {
  for (const char* raw : kMemberTexts) {
    SCOPED_TRACE(raw);
    // The "prefix" start checks that the writer appends to out instead of replacing it, and that a
    // rejected text leaves out exactly as it was, with nothing half-written.
    std::string out = "prefix";
    bool ok = write_raw_member_json(raw, out);
    auto v = parse_raw_member(raw);
    // Success of the direct writer must match success of the full parse, so any text one path
    // rejects the other rejects too.
    ASSERT_EQ(ok, v.has_value());
    EXPECT_EQ(out, ok ? "prefix" + v->to_json() : std::string("prefix"));
  }
}

TEST(NodeScan, NumberOfAMemberTextIsTheNumberOfItsParse) {
  for (const char* raw : kMemberTexts) {
    SCOPED_TRACE(raw);
    std::optional<double> got = raw_json_number(raw);
    auto v = parse_raw_member(raw);
    std::optional<double> want = v ? numeric_value(*v) : std::nullopt;
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own; "-0" and
      // "-0.0" must read as negative zero on both paths.
      EXPECT_EQ(std::signbit(*got), std::signbit(*want));
    }
  }
}

TEST(NodeScan, PlainStringsAreThoseWithoutEscapes) {
  std::string_view s;
  EXPECT_TRUE(raw_plain_string("\"caf\xC3\xA9\"", s));
  EXPECT_EQ(s, "caf\xC3\xA9");
  EXPECT_TRUE(raw_plain_string("\"\"", s));
  EXPECT_EQ(s, "");
  // An escape makes the string not plain, because the returned view can only point at the raw
  // bytes between the quotes, not at decoded text.
  EXPECT_FALSE(raw_plain_string("\"a\\nb\"", s));
  EXPECT_FALSE(raw_plain_string("12", s));
  EXPECT_FALSE(raw_plain_string("\"", s));
}

}  // namespace
}  // namespace qd
