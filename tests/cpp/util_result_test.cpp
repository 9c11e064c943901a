/*
 * Exercises error propagation through the result types: small helpers chain QD_ASSIGN_OR_RETURN
 * and QD_TRY across functions that return statement results, engine results or plain status. The
 * tests check three things: an error of the same type passes through unchanged and stops the loop;
 * a statement or JSON error becomes an engine Error of the matching kind when it crosses into an
 * engine result; each factory fills the named fields of its variant. Static asserts fix which
 * error conversions exist.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json.h"
#include "util/query_error.h"
#include "util/result.h"

namespace qd {
namespace {

QResult<int> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(QueryError::invalid_number(std::string(1, c)));
  return c - '0';
}

// Same error type: the error passes through untouched, kind and fields included.
QResult<int> sum_digits(const std::string& s, int* calls) {
  int sum = 0;
  for (char c : s) {
    // The count goes up before the parse, so it records every character examined: on "1x3" it
    // reaches 2, which shows the macro returned at 'x'.
    ++*calls;
    QD_ASSIGN_OR_RETURN(int d, parse_digit(c));
    sum += d;
  }
  return sum;
}

// A statement error leaving for engine code becomes an Error of kind Query.
Result<int> engine_sum(const std::string& s) {
  int calls = 0;
  QD_ASSIGN_OR_RETURN(int v, sum_digits(s, &calls));
  return v;
}

Status engine_check(const std::string& s) {
  // at(0) throws on an empty string instead of giving an error result, so callers must pass at
  // least one character.
  QD_TRY(parse_digit(s.at(0)));
  return {};
}

Status json_check(std::string_view text) {
  QD_TRY(parse_json(text));
  return {};
}

TEST(ErrorPropagation, SameTypePassesThrough) {
  int calls = 0;
  auto ok = sum_digits("123", &calls);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 6);
  EXPECT_EQ(calls, 3);

  calls = 0;
  auto bad = sum_digits("1x3", &calls);
  ASSERT_FALSE(bad);
  EXPECT_EQ(calls, 2);  // stops at the first failure
  EXPECT_TRUE(bad.error().is<QueryError::InvalidNumber>());
  EXPECT_EQ(bad.error().message(), "invalid number: `x`");
}

TEST(ErrorPropagation, ConvertsToTheCallersErrorType) {
  auto sum = engine_sum("4y");
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().kind, ErrorKind::Query);
  EXPECT_EQ(sum.error().message, "invalid number: `y`");
  EXPECT_EQ(*engine_sum("45"), 9);

  auto st = engine_check("z");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Query);
  EXPECT_TRUE(engine_check("7"));

  auto js = json_check("[1,");
  ASSERT_FALSE(js);
  EXPECT_EQ(js.error().kind, ErrorKind::Json);
  // The converted Error carries the JSON error's full_message(), so the expected text comes from
  // parsing the same input again.
  EXPECT_EQ(js.error().message, parse_json("[1,").error().full_message());
}

// The factories' arguments land in the fields named after them.
TEST(QueryErrorFields, NamedByKind) {
  auto built = QueryError::index_build_failed("docs", "hnsw", "emb", "no vectors");
  const auto& b = std::get<QueryError::IndexBuildFailed>(built.detail);
  EXPECT_EQ(b.collection, "docs");
  EXPECT_EQ(b.method, "hnsw");
  EXPECT_EQ(b.field, "emb");
  EXPECT_EQ(b.reason, "no vectors");

  auto range = QueryError::param_out_of_range(3, 2);
  EXPECT_EQ(std::get<QueryError::ParamOutOfRange>(range.detail).index, 3u);
  EXPECT_EQ(std::get<QueryError::ParamOutOfRange>(range.detail).provided, 2u);

  auto got = QueryError::expected("identifier", "Kw(From)");
  EXPECT_EQ(std::get<QueryError::Expected>(got.detail).expected, "identifier");
  EXPECT_EQ(std::get<QueryError::Expected>(got.detail).got, "Kw(From)");

  EXPECT_TRUE(QueryError{}.is<QueryError::InvalidValue>());
}

// Only declared conversions compile: an engine Error does not silently become a
// statement error.
static_assert(std::is_convertible_v<detail::ForwardedError<QueryError>, Result<int>>);
static_assert(std::is_convertible_v<detail::ForwardedError<JsonError>, Status>);
static_assert(std::is_convertible_v<detail::ForwardedError<Error>, Result<std::string>>);
static_assert(!std::is_convertible_v<detail::ForwardedError<Error>, QResult<int>>);
static_assert(!std::is_convertible_v<detail::ForwardedError<QueryError>, std::expected<int, JsonError>>);

}  // namespace
}  // namespace qd
