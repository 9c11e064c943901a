#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/lexer.h"
#include "sql/prepared_template.h"
#include "sql/select_parser.h"

namespace qd {
namespace {

std::vector<Token> lex(const std::string& sql) {
  auto t = tokenize_checked(sql);
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : std::vector<Token>{};
}

// Every run gives what a plain parse gives, value for value, error for error; `kept` says
// whether the statement is expected to keep its parse.
void check(const std::string& sql, const std::vector<std::vector<JsonValue>>& runs, bool kept) {
  std::vector<Token> tokens = lex(sql);
  PreparedTemplates templates;
  for (int round = 0; round < 2; ++round) {
    for (const auto& params : runs) {
      QResult<ParsedQuery> want = parse_select(std::span<const Token>(tokens), params);
      QResult<ParsedQuery> got = templates.parse(tokens, params);
      ASSERT_EQ(got.has_value(), want.has_value()) << sql;
      if (want) {
        EXPECT_TRUE(*got == *want) << sql;
      } else {
        EXPECT_EQ(got.error().to_error().message, want.error().to_error().message) << sql;
      }
    }
  }
  EXPECT_EQ(templates.kept_parses() > 0, kept) << sql;
}

TEST(PreparedTemplate, OneHopLookupKeepsItsParse) {
  check("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 AND b.age > $2",
        {{"ann", 30}, {"bob", 30.5}, {"cy", -2}, {"ann", "x"}, {5, 30}, {"ann"}, {"a", nullptr}}, true);
}

TEST(PreparedTemplate, StagesUnionsAndMapsKeepTheirParse) {
  check("SELECT c._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = $1 "
        "WITH b MATCH (b)-[:knows]->(c {age: $2})",
        {{"ann", 3}, {"bob", 4}}, true);
  check("SELECT b._key AS k FROM MATCH (a:p)-->(b) WHERE a._key = $1 UNION "
        "SELECT b._key AS k FROM MATCH (a:q)-->(b) WHERE a._key = $1 AND b.x = $2",
        {{"ann", 1}, {"bob", 2}}, true);
}

TEST(PreparedTemplate, ValuesTheParseReadsAreParsedEveryTime) {
  check("SELECT b._key AS k FROM MATCH (a:people)-->(b) WHERE a._key = $1 LIMIT $2",
        {{"ann", 1}, {"ann", 5}, {"ann", -1}}, false);
  check("SELECT _key FROM people WHERE age > $1", {{1}, {2.5}}, false);
  // The clock is read by the parse: never kept.
  check("SELECT b._key AS k FROM MATCH (a:people)-->(b) WHERE a._key = $1 AND b.t < NOW()", {{"ann"}}, false);
}

}  // namespace
}  // namespace qd
