// first_match_label: the source label a materialized view reads from its query text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sql/match_label.h"

namespace qd {
namespace {

TEST(SqlMatchLabel, FindsTheFirstNodeLabelOfTheFirstMatch) {
  // (query text, label)
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"SELECT s._key AS id FROM MATCH (s:students)-[:takes]->(c)", "students"},
      {"select * from match (s:Students)", "Students"},  // found in any case, cut as written
      {"SELECT * FROM MATCH (s)", "s"},
      {"SELECT * FROM MATCH (s:people{name:'x'})", "people"},
      {"SELECT * FROM MATCH (:places)-[r]->(b)", "places"},
      {"SELECT * FROM MATCH (a:x:y)", "x:y"},            // only the first ':' separates
      {"SELECT * FROM MATCH (a:b,c)", "b"},
      {"SELECT * FROM MATCH (a:b-[:k]->(c:d)", "b"},
      {"SELECT * FROM MATCH\t(a:b\n)", "b"},
      {"MATCH (a:one) UNION MATCH (b:two)", "one"},
      {"SELECT * FROM students", std::nullopt},           // no MATCH
      {"SELECT * FROM MATCH", std::nullopt},              // no '(' after it
      {"SELECT * FROM MATCH ()", std::nullopt},
      {"SELECT * FROM MATCH ( s:x)", std::nullopt},       // stops at the space
      {"SELECT * FROM MATCH (s: x)", std::nullopt},       // nothing after the ':'
      {"SELECT matches FROM t WHERE f(x:y)", "y"},        // any "match", as the scan has it
      {"", std::nullopt},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(first_match_label(text), label) << text;
}

TEST(SqlMatchLabel, ResultPointsIntoTheText) {
  std::string text = "SELECT * FROM MATCH (n:nodes)";
  auto label = first_match_label(text);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->data(), text.data() + text.find("nodes"));
}

}  // namespace
}  // namespace qd
