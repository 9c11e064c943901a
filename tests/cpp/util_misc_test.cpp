/*
 * Runs table-driven checks of small utilities: saturating float-to-integer conversion, the message
 * templates of statement errors and their conversion to engine errors, errno and fatal errors,
 * root-locale case mapping and character classes, UTF-8 decoding with replacement, and random
 * bytes with the clock. Each row holds an input and every expected output, and failures print the
 * input so the failing row can be found.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/clock.h"
#include "util/numeric.h"
#include "util/query_error.h"
#include "util/result.h"
#include "util/unicode.h"

namespace qd {
namespace {

TEST(Saturating, FloatToInteger) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double d;
    int64_t i64;
    uint64_t u64;
    int32_t i32;
    uint32_t u32;
  };
  // Conversion truncates toward zero, then clamps: -0.9 and 2.9 lose their fraction, NaN gives 0
  // in every width, and negatives give 0 for unsigned targets. 9223372036854775808.0 is 2^63, one
  // past INT64_MAX, so i64 clamps while u64 holds it exactly; 18446744073709549568.0 is 2^64 −
  // 2048, still in range for u64. 4294967295.5 truncates to 4294967295, which fits u32 but clamps
  // in i32.
  const Case cases[] = {
      {nan, 0, 0, 0, 0},
      {inf, INT64_MAX, UINT64_MAX, INT32_MAX, UINT32_MAX},
      {-inf, INT64_MIN, 0, INT32_MIN, 0},
      {0.0, 0, 0, 0, 0},
      {-0.9, 0, 0, 0, 0},
      {2.9, 2, 2, 2, 2},
      {-2.9, -2, 0, -2, 0},
      {9223372036854775808.0, INT64_MAX, 9223372036854775808ull, INT32_MAX, UINT32_MAX},
      {-9223372036854775808.0, INT64_MIN, 0, INT32_MIN, 0},
      {1e30, INT64_MAX, UINT64_MAX, INT32_MAX, UINT32_MAX},
      {18446744073709549568.0, INT64_MAX, 18446744073709549568ull, INT32_MAX, UINT32_MAX},
      {4294967295.5, 4294967295, 4294967295, INT32_MAX, UINT32_MAX},
      {2147483648.0, 2147483648, 2147483648, INT32_MAX, 2147483648u},
      {-2147483649.0, -2147483649, 0, INT32_MIN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sat_f64_to_i64(c.d), c.i64) << c.d;
    EXPECT_EQ(sat_f64_to_u64(c.d), c.u64) << c.d;
    EXPECT_EQ(sat_f64_to_i32(c.d), c.i32) << c.d;
    EXPECT_EQ(sat_f64_to_u32(c.d), c.u32) << c.d;
  }
  EXPECT_EQ(sat_u64_to_u32(5), 5u);
  // 2^40 needs more than 32 bits, so the result clamps to UINT32_MAX instead of keeping the low
  // bits, which would be 0.
  EXPECT_EQ(sat_u64_to_u32(uint64_t(1) << 40), UINT32_MAX);
}

TEST(QueryErrorText, Templates) {
  struct Case {
    QueryError e;
    const char* text;
  };
  // Each row pairs a factory with its full rendered text, and the loop also checks that to_error
  // keeps that exact text under kind Query.
  const Case cases[] = {
      {QueryError::expected("identifier", "Kw(From)"), "expected identifier, got `Kw(From)`"},
      {QueryError::unexpected_eof("FROM"), "unexpected end of input, expected FROM"},
      {QueryError::invalid_number("1.2.3"), "invalid number: `1.2.3`"},
      {QueryError::missing_field("_key"), "INSERT requires a `_key` field"},
      {QueryError::field_count_mismatch(3, 2), "field count (3) does not match value count (2)"},
      {QueryError::invalid_value("bad `x`"), "invalid value: bad `x`"},
      {QueryError::index_not_built("docs", "bm25", "body"),
       "bm25 index on docs.body is declared but not built.\n  Hint: REINDEX ON docs USING bm25 (body)"},
      {QueryError::index_build_failed("docs", "hnsw", "emb", "no vectors"),
       "cannot build hnsw index on docs.emb: no vectors.\n  Hint: once data is ready, run: REINDEX ON docs USING hnsw (emb)"},
      {QueryError::not_grouped("name"), "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {QueryError::param_out_of_range(3, 2), "parameter $3 out of range (only 2 parameter(s) provided)"},
      {QueryError::param_type(1, "array of numbers"), "parameter $1: expected array of numbers"},
      {QueryError::transaction("COMMIT without an active transaction"), "transaction error: COMMIT without an active transaction"},
      {QueryError::schema_not_found("person"), "schema \"person\" does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    Error e = c.e.to_error();
    EXPECT_EQ(e.kind, ErrorKind::Query);
    EXPECT_EQ(e.message, c.text);
  }
}

TEST(ErrorValues, FromErrnoAndFatal) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::Io);
  EXPECT_EQ(e.os_code, ENOENT);
  // The message is the platform's strerror text followed by the raw code, so the literal 2 relies
  // on ENOENT having that value.
  EXPECT_EQ(e.message, std::string(std::strerror(ENOENT)) + " (os error 2)");
  try {
    fatal("log write failed");
    FAIL();
  } catch (const Fatal& f) {
    EXPECT_EQ(f.message, "log write failed");
  }
}

TEST(Unicode, CaseMappingRootLocale) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"Hello, World 1", "hello, world 1", "HELLO, WORLD 1"},
      {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE"},              // ß upper-cases to SS
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul", "\xc4\xb0STANBUL"},       // İ, no Turkish tailoring
      {"\xce\x9f\xce\xb4\xcf\x8c\xcf\x82", "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82", "\xce\x9f\xce\x94\xce\x8c\xce\xa3"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},      // Deseret, outside the BMP
      {"a\xff" "b", "a\xef\xbf\xbd" "b", "A\xef\xbf\xbd" "B"},            // malformed byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

TEST(Unicode, CharacterClasses) {
  // Classes follow Unicode properties rather than ASCII: U+3000 and U+0085 count as white space, a
  // letter-number counts as both alphabetic and numeric, and digits from other scripts and
  // fractions are numeric.
  EXPECT_TRUE(is_white_space(' '));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_TRUE(is_alphabetic('q'));
  EXPECT_TRUE(is_alphabetic(0x4E2D));
  EXPECT_TRUE(is_alphabetic(0x2160));  // Roman numeral one: Nl and Alphabetic
  EXPECT_FALSE(is_alphabetic('5'));
  EXPECT_TRUE(is_numeric('5'));
  EXPECT_TRUE(is_numeric(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(is_numeric(0x00BD));  // one half (No)
  EXPECT_TRUE(is_numeric(0x2160));
  EXPECT_FALSE(is_numeric('x'));
}

TEST(Unicode, Utf8DecodeIsSafe) {
  struct Case {
    std::string in;
    std::vector<char32_t> cps;
  };
  const Case cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
      {"\x80", {0xFFFD}},
      {"\xc3", {0xFFFD}},
      {"\xe2\x82", {0xFFFD}},                  // truncated sequence is one replacement
      {"\xe2\x82x", {0xFFFD, 'x'}},
      {"\xc0\xaf", {0xFFFD, 0xFFFD}},          // overlong
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // encoded surrogate
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    // The loop advances by the length each call reports, and the ASSERT keeps it from spinning on
    // bad input. Each call yields one code point, U+FFFD for a malformed unit, whatever number of
    // bytes that unit spans.
    for (size_t i = 0; i < c.in.size();) {
      Utf8Char ch = utf8_decode(c.in, i);
      ASSERT_GE(ch.len, 1u);
      got.push_back(ch.cp);
      i += ch.len;
    }
    EXPECT_EQ(got, c.cps) << c.in;
    EXPECT_EQ(utf8_length(c.in), c.cps.size());
    // A row is valid exactly when its expected code points include no replacement character.
    EXPECT_EQ(utf8_valid(c.in), std::find(c.cps.begin(), c.cps.end(), char32_t(0xFFFD)) == c.cps.end());
  }
  // Validity concerns the encoding alone: a well-formed sequence passes even when it is the same
  // bytes that sanitize writes for bad input.
  EXPECT_TRUE(utf8_valid("\xef\xbf\xbd"));
  EXPECT_EQ(utf8_sanitize("a\xffz"), "a\xef\xbf\xbdz");
  std::string out;
  // A scalar value is encoded as is, while a surrogate or a value above U+10FFFF is written as the
  // replacement sequence.
  utf8_append(out, 0x1F600);
  utf8_append(out, 0xD800);
  utf8_append(out, 0x110000);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Clock, RandomBytesFillBuffer) {
  unsigned char a[64] = {}, b[64] = {};
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  // Two 64-byte draws match only with negligible probability; a fill that did nothing would leave
  // both buffers zero and fail here.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_GT(now_unix_ms(), int64_t(1600000000000));
}

}  // namespace
}  // namespace qd
