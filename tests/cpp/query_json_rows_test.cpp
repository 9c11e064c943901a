/*
 * Checks how query results given as JSON rows are ordered, cut and deduplicated.
 * sort_rows_by_order_key orders rows by one member, ranking kinds, comparing texts by content and
 * keeping equal keys in input order. order_json_values compares two possibly absent values.
 * finish_json_rows sorts, applies a limit and wraps each value in a ResultRow, and dedupe_rows
 * drops rows whose value has the same compact text as an earlier one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/json_rows.h"
#include "util/json.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

// Parses each text into a JsonValue.
std::vector<JsonValue> rows_of(std::initializer_list<const char*> texts) {
  std::vector<JsonValue> out;
  for (const char* t : texts) out.push_back(J(t));
  return out;
}

// Each row's compact text is followed by a space, so every expected string ends with one.
std::string joined(const std::vector<JsonValue>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.to_json() + " ";
  return out;
}

// Ascending ranks the kinds as missing, null, false, true, numbers, texts, arrays and then
// objects. Descending is the exact reverse, so a missing key comes first ascending and last
// descending.
TEST(SortRowsByOrderKey, MixedKindsAscendingAndDescending) {
  auto rows = rows_of({R"({"x":3})", R"({"x":"b"})", "{}", R"({"x":1.5})", R"({"x":"a"})", R"({"x":true})",
                       R"({"x":null})", R"({"x":[1]})", R"({"x":false})", R"({"x":{"k":1}})"});
  sort_rows_by_order_key(rows, "x", true);
  EXPECT_EQ(joined(rows),
            R"({} {"x":null} {"x":false} {"x":true} {"x":1.5} {"x":3} {"x":"a"} {"x":"b"} {"x":[1]} {"x":{"k":1}} )");
  sort_rows_by_order_key(rows, "x", false);
  EXPECT_EQ(joined(rows),
            R"({"x":{"k":1}} {"x":[1]} {"x":"b"} {"x":"a"} {"x":3} {"x":1.5} {"x":true} {"x":false} {"x":null} {} )");
}

// The fourth argument true puts null and then missing last in both directions, while the present
// values still follow the direction.
TEST(SortRowsByOrderKey, NoValueLastInEitherDirection) {
  auto rows = rows_of({R"({"x":2})", R"({"x":null})", "{}", R"({"x":1})"});
  sort_rows_by_order_key(rows, "x", true, true);
  EXPECT_EQ(joined(rows), R"({"x":1} {"x":2} {"x":null} {} )");
  sort_rows_by_order_key(rows, "x", false, true);
  EXPECT_EQ(joined(rows), R"({"x":2} {"x":1} {"x":null} {} )");
}

// Texts compare byte by byte on content, so "10" sorts before "9", "Ann" before "a", and a prefix
// before its extensions.
TEST(SortRowsByOrderKey, StringsByContentNotByQuotedText) {
  // Quoted, "Ann Lee" would come first (space 0x20 < quote 0x22).
  auto rows = rows_of({R"({"n":"Ann Lee"})", R"({"n":"Ann"})", R"({"n":"10"})", R"({"n":"9"})", R"({"n":"a\"b"})",
                       R"({"n":"a"})"});
  sort_rows_by_order_key(rows, "n", true);
  EXPECT_EQ(joined(rows), R"({"n":"10"} {"n":"9"} {"n":"Ann"} {"n":"Ann Lee"} {"n":"a"} {"n":"a\"b"} )");
}

// The sort is stable: 10 and 10.0 keep i0 before i2 in both directions, and the missing rows keep
// i3 before i4. Descending therefore does not reverse the order of equal keys.
TEST(SortRowsByOrderKey, EqualKeysKeepInputOrder) {
  auto rows = rows_of({R"({"x":10,"i":0})", R"({"x":2,"i":1})", R"({"x":10.0,"i":2})", R"({"i":3})", R"({"i":4})"});
  sort_rows_by_order_key(rows, "x", true);
  EXPECT_EQ(joined(rows), R"({"i":3} {"i":4} {"i":1,"x":2} {"i":0,"x":10} {"i":2,"x":10.0} )");
  sort_rows_by_order_key(rows, "x", false);
  EXPECT_EQ(joined(rows), R"({"i":0,"x":10} {"i":2,"x":10.0} {"i":1,"x":2} {"i":3} {"i":4} )");
  auto none = rows_of({R"({"i":1})", R"({"i":0})"});
  // When no row has the key, all keys are equal and the input order stays.
  sort_rows_by_order_key(none, "missing", false);
  EXPECT_EQ(joined(none), R"({"i":1} {"i":0} )");
}

// An absent value ranks below null, and false ranks below true. A text against a number, a bool
// against a number, and unsigned 2 against 2.0 all compare equivalent. Texts compare by content,
// so "Ann" comes before "Ann Lee".
TEST(OrderJsonValues, KindsThatDoNotCompareAreEqual) {
  JsonValue s("a"), n(1), t(true), f(false), nul, u(uint64_t(2)), d(2.0);
  EXPECT_EQ(order_json_values(nullptr, &nul), std::weak_ordering::less);
  EXPECT_EQ(order_json_values(&nul, nullptr), std::weak_ordering::greater);
  EXPECT_EQ(order_json_values(nullptr, nullptr), std::weak_ordering::equivalent);
  EXPECT_EQ(order_json_values(&s, &n), std::weak_ordering::equivalent);
  EXPECT_EQ(order_json_values(&t, &n), std::weak_ordering::equivalent);
  EXPECT_EQ(order_json_values(&f, &t), std::weak_ordering::less);
  EXPECT_EQ(order_json_values(&u, &d), std::weak_ordering::equivalent);
  JsonValue ann("Ann"), ann_lee("Ann Lee");
  EXPECT_EQ(order_json_values(&ann, &ann_lee), std::weak_ordering::less);
}

// Sorts ascending by x, then keeps the first 2 rows. Each ResultRow gets an empty slug and node id
// 0. A limit of 0 gives nothing, a limit of 99 keeps all 5 rows, and empty input stays empty.
TEST(FinishJsonRows, SortsThenLimits) {
  auto rows = rows_of({R"({"x":5})", R"({"x":1})", R"({"x":4})", R"({"x":2})", R"({"x":3})"});
  auto out = finish_json_rows(rows, OrderByColumn{"x", true}, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value->to_json(), R"({"x":1})");
  EXPECT_EQ(out[1].value->to_json(), R"({"x":2})");
  EXPECT_EQ(out[0].slug, "");
  EXPECT_EQ(out[0].node_id, 0u);
  EXPECT_TRUE(finish_json_rows(rows, std::nullopt, 0).empty());
  EXPECT_EQ(finish_json_rows(rows, std::nullopt, 99).size(), 5u);
  EXPECT_TRUE(finish_json_rows({}, OrderByColumn{"x", false}, 3).empty());
}

TEST(DedupeRows, KeysAreCompactTextsOfValues) {
  std::vector<ResultRow> rows{
      {"a", J(R"({"x":1})"), 1}, {"b", J(R"({"x":1})"), 2}, {"c", J(R"({"x":1.0})"), 3},
      {"d", std::nullopt, 4},    {"e", std::nullopt, 5},    {"f", J("null"), 6},
  };
  // The first row for each key is kept: b and c repeat a, since 1 and 1.0 share a key. e repeats
  // d, and f, a JSON null, is dropped as well, so no value and null count as the same key.
  dedupe_rows(rows);
  std::string slugs;
  for (const auto& r : rows) slugs += r.slug;
  EXPECT_EQ(slugs, "ad");  // 1 and 1.0 are one value
}

}  // namespace
}  // namespace qd
