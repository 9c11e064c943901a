/*
 * Tests the helpers that read marked column names, and the aggregate accumulators.
 * output_column_name, aggregate_column_source, split_aggregate and is_plain_field_path are checked
 * against tables of marked column texts. In those texts "__AS__" carries an alias, split by \x01
 * from the column it names, and "__AGG__" carries a function and its argument. The accumulator
 * cases feed the same documents twice, once as parsed JsonValues and once as the member's raw JSON
 * text, and expect the same finished JSON from both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/aggregate.h"
#include "util/json.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

TEST(OutputColumnName, EachMarkerForm) {
  struct Case {
    std::string column;
    std::string name;
  };
  // An alias names its column. An aggregate is named by its function in lower case, with COUNTD
  // named count. A JSON path is named by its last segment, which is empty when the path ends in
  // "__". Spatial and UUIDV4 markers stay as they are.
  const Case cases[] = {
      {"price", "price"},
      {"a.b", "a.b"},
      {"_key", "_key"},
      {std::string("__AS__total\x01__AGG__SUM__price"), "total"},
      {"__AS__total", "total"},
      {"__AGG__SUM__price", "sum"},
      {"__AGG__Sum__x", "sum"},
      {"__AGG__countd__tag", "count"},
      {"__AGG__COUNT__*", "count"},
      {"__AGG__COUNT", "count"},
      {"__JP_TEXT__address__city", "city"},
      {"__JP_OBJ__address", "address"},
      {"__JP_OBJ__address__", ""},
      {"__JP_TEXT__\x02" "4:meta4:x__y", "x__y"},
      {"__CASE__{}", "case"},
      {"__ST_AsGeoJSON__geom", "__ST_AsGeoJSON__geom"},
      {"__ST_Centroid__geom", "__ST_Centroid__geom"},
      {"__FUNC__UUIDV4__", "__FUNC__UUIDV4__"},
      // A bracketed function text is named as its "__"-joined form, as rows always were.
      {R"(__FUNC__SUBSTRING[{"field":"t"},{"lit":0},{"lit":"a__b"}])", "__FUNC__SUBSTRING__t__0__'a__b'"},
      {R"(__FUNC__UPPER[{"nope":1}])", R"(__FUNC__UPPER[{"nope":1}])"},
      // A text literal where the joined form held a member is quoted.
      {R"(__FUNC__LOWER[{"lit":"name"}])", "__FUNC__LOWER__'name'"},
      {R"(__FUNC__CONCAT[{"lit":"it's"},{"lit":"b"},{"lit":"c"}])", "__FUNC__CONCAT__'it''s'__'b'__'c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_column_name(c.column), c.name) << c.column;
}

TEST(AggregateColumnSource, LooksThroughOneAlias) {
  struct Case {
    std::string column;
    std::optional<std::string> source;
  };
  // An aggregate column is its own source, and an alias is seen through once, but only when the
  // part after \x01 is a whole aggregate column; "__AGG" without the trailing separator does not
  // count.
  const Case cases[] = {
      {"__AGG__SUM__price", "__AGG__SUM__price"},
      {std::string("__AS__total\x01__AGG__SUM__price"), "__AGG__SUM__price"},
      {"__AS__total", std::nullopt},
      {std::string("__AS__t\x01price"), std::nullopt},
      {std::string("__AS__t\x01__AGG"), std::nullopt},
      {"price", std::nullopt},
      {"__AGG", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = aggregate_column_source(c.column);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.source) << c.column;
  }
}

TEST(SplitAggregate, FunctionUpperCasedArgumentKeepsUnderscores) {
  // The function comes back upper-cased and a missing argument reads as *. Only the first "__"
  // after the function splits, so a__b stays whole.
  EXPECT_EQ(split_aggregate("__AGG__sum__price").function, "SUM");
  EXPECT_EQ(split_aggregate("__AGG__sum__price").argument, "price");
  EXPECT_EQ(split_aggregate("__AGG__COUNT").argument, "*");
  EXPECT_EQ(split_aggregate("__AGG__max__a__b").argument, "a__b");
}

TEST(PlainFieldPath, RejectsMarkersAndOperators) {
  // Dots and single underscores pass; a double underscore, an arrow, a star or parentheses make a
  // path not plain.
  for (const char* c : {"name", "a.b", "_id", "x_y"}) EXPECT_TRUE(is_plain_field_path(c)) << c;
  for (const char* c : {"a__b", "a->b", "*", "f(x)", "__AGG__COUNT__*"}) EXPECT_FALSE(is_plain_field_path(c)) << c;
}

struct AccCase {
  const char* function;
  const char* argument;
  std::vector<const char*> docs;
  const char* result;  // compact JSON
};

class AccumulatorTest : public ::testing::TestWithParam<AccCase> {};

// The member's text read raw (the grouping's payload pass) gives what the parsed document gives.
TEST_P(AccumulatorTest, FeedAndFinish) {
  const AccCase& c = GetParam();
  AggregateAccumulator parsed(c.function, c.argument), raw(c.function, c.argument);
  for (const char* d : c.docs) {
    JsonValue doc = J(d);
    parsed.feed(doc);
    // Raw feeding sees only the top-level member's JSON text, or nullopt when the document is not
    // an object or lacks that member.
    const JsonValue* m = doc.is_object() ? doc.find(c.argument) : nullptr;
    std::optional<std::string> text = m ? std::optional<std::string>(m->to_json()) : std::nullopt;
    raw.feed_raw(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }
  // finish takes the column name, which its error text quotes.
  EXPECT_EQ(parsed.finish("v")->to_json(), c.result);
  EXPECT_EQ(raw.finish("v")->to_json(), c.result);
}

// SUM stays an integer past the signed 64-bit top (9223372036854775808) but turns float past the
// unsigned top or below the signed bottom. Non-numbers are skipped, and no numbers at all gives
// null. MIN and MAX order booleans before numbers before strings, so MAX of "b", 3, "a" is "b".
// COUNT(*) counts every document, COUNT(p) counts only present non-null members, and COUNTD treats
// 1 and 1.0 as one value but "1" as another.
INSTANTIATE_TEST_SUITE_P(
    Functions, AccumulatorTest,
    ::testing::Values(
        AccCase{"sum", "p", {R"({"p":1})", R"({"p":2})", R"({"p":3})"}, "6"},
        AccCase{"SUM", "p", {R"({"p":1})", R"({"p":2.5})"}, "3.5"},
        AccCase{"SUM", "p", {R"({"p":1})", R"({"p":2.0})"}, "3.0"},  // a float once one is a float
        AccCase{"SUM", "p", {R"({"p":9223372036854775807})", R"({"p":1})"}, "9223372036854775808"},
        AccCase{"SUM", "p", {R"({"p":18446744073709551615})", R"({"p":1})"}, "1.8446744073709552e+19"},
        AccCase{"SUM", "p", {R"({"p":-9223372036854775808})", R"({"p":-1})"}, "-9.223372036854776e+18"},
        AccCase{"SUM", "p", {R"({"p":"a"})", R"({"p":"b"})"}, "null"},
        AccCase{"SUM", "p", {R"({"p":"a"})", R"({"p":4})"}, "4"},
        AccCase{"SUM", "p", {}, "null"},
        AccCase{"AVG", "p", {R"({"p":"a"})"}, "null"},
        AccCase{"AVG", "p", {R"({"p":1})", R"({"p":2})", R"({})"}, "1.5"},
        AccCase{"MIN", "p", {R"({"p":"b"})", R"({"p":3})", R"({"p":2})"}, "2"},
        AccCase{"MAX", "p", {R"({"p":"b"})", R"({"p":3})", R"({"p":"a"})"}, R"("b")"},
        AccCase{"MIN", "p", {R"({"p":2.0})", R"({"p":2})"}, "2"},  // of equal numbers, the integer, whatever the order
        AccCase{"MIN", "p", {R"({"p":2})", R"({"p":2.0})"}, "2"},
        AccCase{"MAX", "p", {R"({"p":9007199254740993})", R"({"p":9007199254740992})"}, "9007199254740993"},
        AccCase{"MAX", "p", {R"({"p":"2024-02-01T00:00:00+00:00"})", R"({"p":"2024-03-01T08:00:00+00:00"})"},
                R"("2024-03-01T08:00:00+00:00")"},
        AccCase{"MAX", "p", {R"({"p":-1})", R"({"p":true})"}, "-1"},  // booleans before numbers
        AccCase{"MIN", "p", {R"({"p":true})", R"({"p":false})"}, "false"},
        AccCase{"MIN", "p", {R"({"p":[1]})", R"({"p":{}})", R"({"p":null})"}, "null"},
        AccCase{"MAX", "p", {R"({"q":1})"}, "null"},
        AccCase{"COUNT", "*", {R"({"p":"a"})", "[]", "null"}, "3"},
        AccCase{"COUNT", "p", {R"({"p":"a"})", R"({"p":1})", R"({"p":null})", R"({"p":[]})", "{}"}, "3"},
        AccCase{"COUNT", "*", {}, "0"},
        AccCase{"COUNTD", "p", {R"({"p":1})", R"({"p":1.0})", R"({"p":"1"})", R"({"p":1})", R"({"p":null})", "{}"}, "2"},  // 1 and 1.0 are one
        AccCase{"MEDIAN", "p", {R"({"p":1})"}, "null"}));

// The argument a.b is read as one member name, so only the second document, whose key is "a.b",
// counts, and the nested 5 is ignored.
TEST(Accumulator, NestedMembersAreNotRead) {
  AggregateAccumulator acc("SUM", "a.b");
  acc.feed(J(R"({"a":{"b":5}})"));
  acc.feed(J(R"({"a.b":2})"));
  EXPECT_EQ(acc.finish("v")->to_json(), "2");
}

// A float sum past the float range is refused naming its column, where null would read as
// "no numbers"; the average of the same numbers is exact.
TEST(Accumulator, FloatSumPastTheRangeIsRefused) {
  // 1e308 + 1e308 overflows the double range: SUM fails with an error naming column s, while AVG
  // of the same pair still returns 1e308.
  for (const char* fn : {"SUM", "AVG"}) {
    AggregateAccumulator parsed(fn, "p"), raw(fn, "p");
    for (const char* d : {R"({"p":1e308})", R"({"p":1e308})"}) {
      parsed.feed(J(d));
      raw.feed_raw(J(d).find("p")->to_json());
    }
    for (const AggregateAccumulator* acc : {&parsed, &raw}) {
      Result<JsonValue> v = acc->finish("s");
      if (std::string_view(fn) == "AVG") {
        ASSERT_TRUE(v);
        EXPECT_EQ(v->to_json(), "1e+308");
      } else {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, "SUM in column 's' is beyond the range of a 64-bit float: the numbers' sum overflows");
      }
    }
  }
}

}  // namespace
}  // namespace qd
