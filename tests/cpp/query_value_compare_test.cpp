#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/field_path.h"
#include "query/node_scan.h"
#include "function/datetime.h"
#include "query/value_compare.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CmpCase {
  const char* left;
  CmpOp op;
  const char* right;
  bool eval;     // eval_compare_op(left, op, right)
  bool compare;  // compare_values(op, left, right)
};

class CompareTest : public ::testing::TestWithParam<CmpCase> {};

TEST_P(CompareTest, BothFunctions) {
  const CmpCase& c = GetParam();
  JsonValue l = J(c.left), r = J(c.right);
  EXPECT_EQ(eval_compare_op(l, c.op, r), c.eval) << c.left << " op" << int(c.op) << " " << c.right;
  EXPECT_EQ(compare_values(c.op, l, r), c.compare) << c.left << " op" << int(c.op) << " " << c.right;
}

INSTANTIATE_TEST_SUITE_P(
    Values, CompareTest,
    ::testing::Values(
        CmpCase{"1", CmpOp::Eq, "1.0", true, true},
        // Integers compare exactly, an integer and a float by value.
        CmpCase{"9007199254740993", CmpOp::Eq, "9007199254740992", false, false},
        CmpCase{"9007199254740993", CmpOp::Gt, "9007199254740992.0", true, true},
        CmpCase{"9007199254740992", CmpOp::Eq, "9007199254740992.0", true, true},
        CmpCase{"18446744073709551615", CmpOp::Lt, "1.8446744073709552e19", true, true},
        CmpCase{"\"5\"", CmpOp::Eq, "5", false, false}, CmpCase{"\"5\"", CmpOp::Neq, "5", true, false},
        CmpCase{"\"5\"", CmpOp::Neq, "null", true, true}, CmpCase{"true", CmpOp::Eq, "true", true, true},
        CmpCase{"false", CmpOp::Lt, "true", false, false}, CmpCase{"true", CmpOp::Neq, "1", true, false},
        CmpCase{"[1,2]", CmpOp::Eq, "[1,2]", true, false}, CmpCase{"[1,2]", CmpOp::Neq, "null", true, true},
        CmpCase{"null", CmpOp::Eq, "null", true, true}, CmpCase{"null", CmpOp::Lte, "null", false, false},
        CmpCase{"null", CmpOp::Neq, "3", true, true}, CmpCase{"\"abc\"", CmpOp::Lt, "\"abd\"", true, true},
        CmpCase{"\"ab\"", CmpOp::Lt, "\"abc\"", true, true}, CmpCase{"\"Z\"", CmpOp::Lt, "\"a\"", true, true},
        CmpCase{"\"é\"", CmpOp::Gt, "\"z\"", true, true}, CmpCase{"2", CmpOp::Gte, "2.0", true, true},
        CmpCase{"\"Hello World\"", CmpOp::ILike, "\"%WORLD%\"", true, true},
        CmpCase{"3", CmpOp::ILike, "\"3\"", false, false}));

TEST(CompareTest, NaNIsOnlyNeq) {
  JsonValue nan(kNaN), one(1.0);
  for (CmpOp op : {CmpOp::Eq, CmpOp::Lt, CmpOp::Gt, CmpOp::Lte, CmpOp::Gte}) {
    EXPECT_FALSE(eval_compare_op(nan, op, one));
    EXPECT_FALSE(compare_values(op, nan, one));
    EXPECT_FALSE(compare_values(op, nan, nan));
  }
  EXPECT_TRUE(eval_compare_op(nan, CmpOp::Neq, one));
  EXPECT_TRUE(compare_values(CmpOp::Neq, nan, one));
  EXPECT_TRUE(eval_compare_op(nan, CmpOp::Neq, nan));
}

TEST(ValuesEqualTest, NumbersByValueInEveryForm) {
  EXPECT_TRUE(values_equal(J("1"), J("1.0")));
  EXPECT_TRUE(values_equal(J("[1,2]"), J("[1.0,2.0]")));
  EXPECT_TRUE(values_equal(J(R"({"a":[1,{"b":null}]})"), J(R"({"a":[1.0,{"b":null}]})")));
  EXPECT_FALSE(values_equal(J(R"({"a":1})"), J(R"({"a":1,"b":2})")));
  EXPECT_FALSE(values_equal(J("1"), J("\"1\"")));
  EXPECT_FALSE(values_equal(J("1"), J("true")));
  EXPECT_FALSE(values_equal(JsonValue(kNaN), JsonValue(kNaN)));
}

// The key is one exactly where values_equal holds, from a value and from its raw text alike.
TEST(ValueKeyTest, OneKeyPerValue) {
  const char* same[][2] = {{"5", "5.0"}, {"-0.0", "0"}, {"[1,2]", "[1.0,2e0]"}, {R"({"a":[1]})", R"({"a":[1.0]})"},
                           {"9007199254740992", "9007199254740992.0"}, {"10000000000000000000", "1e19"},
                           {"1e20", "100000000000000000000"}};
  for (const auto& [a, b] : same) {
    EXPECT_EQ(value_key(J(a)), value_key(J(b))) << a << " " << b;
    std::string ka, kb;
    ASSERT_TRUE(write_raw_member_key(a, ka));
    ASSERT_TRUE(write_raw_member_key(b, kb));
    EXPECT_EQ(ka, value_key(J(a))) << a;
    EXPECT_EQ(kb, value_key(J(b))) << b;
  }
  // Integers beyond 2^53 are keyed exactly: an f64 would round 2^53 + 1 to 2^53.
  for (const char* other : {"9007199254740992", "9007199254740992.0"}) {
    EXPECT_NE(value_key(J("9007199254740993")), value_key(J(other))) << other;
    std::string raw;
    ASSERT_TRUE(write_raw_member_key(other, raw));
    EXPECT_EQ(raw, value_key(J(other)));
  }
  EXPECT_NE(value_key(J("5")), value_key(J("\"5\"")));
  EXPECT_NE(value_key(J("1")), value_key(J("true")));
  EXPECT_EQ(value_key(J("[5.0,-0.0,2.5]")), value_key(J("[5,0,2.5]")));
}

struct PathCase {
  const char* path;
  const char* doc;
  const char* want;  // JSON text, nullptr for nothing
};

class FieldPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(FieldPathTest, Lookup) {
  const PathCase& c = GetParam();
  auto got = lookup_field_path(c.path, J(c.doc));
  if (!c.want) {
    EXPECT_FALSE(got.has_value()) << c.path << " in " << c.doc;
  } else {
    ASSERT_TRUE(got.has_value()) << c.path << " in " << c.doc;
    EXPECT_EQ(got->to_json(), J(c.want).to_json());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FieldPathTest,
    ::testing::Values(PathCase{"__JP_TEXT__address__city", R"({"address":{"city":"Oslo"}})", "\"Oslo\""},
                      PathCase{"__JP_TEXT__address__city", R"({"address":{"city":7}})", "\"7\""},
                      PathCase{"__JP_TEXT__address__city", R"({"address":{"city":null}})", "null"},
                      PathCase{"__JP_TEXT__address__city", R"({"address":"x"})", nullptr},
                      PathCase{"__JP_TEXT__a", R"({"a":{"z":[1,2]}})", R"("{\"z\":[1,2]}")"},
                      PathCase{"__JP_OBJ__address", R"({"address":{"city":"Oslo"}})", R"({"city":"Oslo"})"},
                      PathCase{"__JP_OBJ__tags", R"({"tags":[1]})", "[1]"},
                      PathCase{"__JP_OBJ__a____b", R"({"a":{"":{"b":3}}})", "3"},
                      // Texts written before counted keys keep splitting at every "__".
                      PathCase{"__JP_OBJ__meta__x__y", R"({"meta":{"x__y":1,"x":{"y":2}}})", "2"},
                      PathCase{"__JP_OBJ__\x02" "4:meta4:x__y", R"({"meta":{"x__y":1,"x":{"y":2}}})", "1"},
                      PathCase{"__JP_TEXT__\x02" "4:meta0:", R"({"meta":{"":null}})", "null"},
                      PathCase{"__JP_OBJ__\x02" "4:meta9:x", R"({"meta":{"x":1}})", nullptr},
                      PathCase{"__JP_OBJ__\x02" "4:metax", R"({"meta":{"x":1}})", nullptr},
                      PathCase{"__JP_OBJ__\x02", R"({"meta":{"x":1}})", nullptr},
                      PathCase{"a.b", R"({"a":{"b":1}})", nullptr}, PathCase{"a.b", R"({"a.b":1})", "1"},
                      PathCase{"age", R"({"age":null})", "null"}, PathCase{"age", "[1]", nullptr}));

TEST(FieldPathTest, Root) {
  EXPECT_EQ(field_path_root("__JP_OBJ__address__city"), "address");
  EXPECT_EQ(field_path_root("__JP_TEXT__tags"), "tags");
  EXPECT_EQ(field_path_root("name"), "name");
  EXPECT_EQ(field_path_root("__JP_TEXT__\x02" "4:a__b1:c"), "a__b");
}

struct TimeCase {
  const char* value;
  std::optional<int64_t> secs;
};

class TimestampTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimestampTest, Reads) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(timestamp_to_unix_secs(J(c.value)), c.secs) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimestampTest,
    ::testing::Values(TimeCase{"1700000000", 1700000000}, TimeCase{"1700000000.9", 1700000000},
                      TimeCase{"-1.5", -1}, TimeCase{"1e300", INT64_MAX}, TimeCase{"-1e300", INT64_MIN},
                      TimeCase{"18446744073709551615", INT64_MAX},
                      TimeCase{"\"2024-01-15T10:00:00+02:00\"", 1705305600},
                      TimeCase{"\"2024-01-15T10:00:00Z\"", 1705312800},
                      TimeCase{"\"2024-01-15t10:00:00.25Z\"", 1705312800},
                      TimeCase{"\"2024-01-15T10:00:00\"", 1705312800},
                      TimeCase{"\"2024-01-15 10:00:00\"", 1705312800}, TimeCase{"\"2024-01-15T10:00\"", 1705312800},
                      TimeCase{"\"2024-01-15\"", 1705276800}, TimeCase{"\"2024-02-30\"", 1709251200},
                      TimeCase{"\"2024-01--5\"", 1703548800}, TimeCase{"\"2024-1-5\"", std::nullopt},
                      TimeCase{"\"2024011500\"", std::nullopt},
                      TimeCase{"\"2024-01-15T10:00:00.5\"", std::nullopt},
                      TimeCase{"\"2023-02-29T10:00:00\"", std::nullopt}, TimeCase{"true", std::nullopt},
                      TimeCase{"null", std::nullopt}, TimeCase{"{}", std::nullopt},
                      TimeCase{"\"not a date\"", std::nullopt}));

}  // namespace
}  // namespace qd
