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
  const bool reads_clock = sql.find("NOW()") != std::string::npos;
  PreparedTemplates templates;
  for (int round = 0; round < 2; ++round) {
    for (const auto& params : runs) {
      QResult<ParsedQuery> want = parse_select(std::span<const Token>(tokens), params);
      QResult<ParsedQuery> got = templates.parse(tokens, params);
      // Each parse reads the clock for NOW(): when the millisecond turned between the two
      // parses they differ by that alone, so parse both again.
      for (int retry = 0; reads_clock && retry < 20 && want && got && !(*got == *want); ++retry) {
        want = parse_select(std::span<const Token>(tokens), params);
        got = templates.parse(tokens, params);
      }
      ASSERT_EQ(got.has_value(), want.has_value()) << sql;
      if (want) {
        EXPECT_TRUE(*got == *want) << sql;
      } else {
        EXPECT_EQ(got.error().to_error().message, want.error().to_error().message) << sql;
      }
    }
  }
  EXPECT_EQ(templates.kept_parses() > 0, kept) << sql;

  // Lists of numbers handed over as floats (what the binding does with NumPy vectors) give
  // what a plain parse of the same numbers as JSON gives, through the same templates.
  for (int round = 0; round < 2; ++round) {
    for (const auto& params : runs) {
      std::vector<JsonValue> bound = params, placeholders = params;
      std::vector<std::optional<std::vector<float>>> floats(params.size());
      for (size_t i = 0; i < params.size(); ++i) {
        if (!params[i].is_array()) continue;
        std::vector<float> f;
        JsonArray as_json;
        bool numbers = true;
        for (const JsonValue& e : params[i].as_array()) {
          std::optional<double> n = e.number();
          if (!n) { numbers = false; break; }
          f.push_back(float(*n));
          as_json.push_back(JsonValue(double(f.back())));
        }
        if (!numbers) continue;
        bound[i] = JsonValue(std::move(as_json));
        placeholders[i] = JsonValue(nullptr);
        floats[i] = std::move(f);
      }
      QResult<ParsedQuery> want = parse_select(std::span<const Token>(tokens), bound);
      QResult<ParsedQuery> got = templates.parse(tokens, placeholders, floats);
      for (int retry = 0; reads_clock && retry < 20 && want && got && !(*got == *want); ++retry) {
        want = parse_select(std::span<const Token>(tokens), bound);
        got = templates.parse(tokens, placeholders, floats);
      }
      ASSERT_EQ(got.has_value(), want.has_value()) << sql;
      if (want) {
        EXPECT_TRUE(*got == *want) << sql;
      } else {
        EXPECT_EQ(got.error().to_error().message, want.error().to_error().message) << sql;
      }
    }
  }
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
  // The clock is read by the parse: never kept.
  check("SELECT b._key AS k FROM MATCH (a:people)-->(b) WHERE a._key = $1 AND b.t < NOW()", {{"ann"}}, false);
}

JsonValue list(std::initializer_list<JsonValue> items) { return JsonValue(JsonArray(items)); }

TEST(PreparedTemplate, QueryVectorsOfPlainSelectsKeepTheirParse) {
  const std::vector<std::vector<JsonValue>> vectors{
      {list({0.5, -1.0, 2.0})}, {list({1e-30, 3.0e38, -0.0})}, {list({1, 2, 3})},
      {list({0.25, 0.5})}, {list({})}, {list({1.0, 2.0, 3.0, 4.0, 5.0})}, {list({0.5, -1.0, 2.0})}};
  check("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)", vectors, true);
  check("SELECT _key FROM ALL WHERE VECTOR_NEAR(emb, $1, 3)", vectors, true);
  check("SELECT _key FROM docs ORDER BY emb <-> $1 LIMIT 5", vectors, true);
  // One value read twice, and two values: each lands in its own step.
  check("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10) ORDER BY emb <=> $1", vectors, true);
  check("SELECT title FROM docs WHERE VECTOR_NEAR(emb, $1, 10) ORDER BY other <#> $2 LIMIT 3",
        {{list({1.0, 2.0}), list({3.0})}, {list({-1.0, 0.0}), list({4.0})}, {list({1.0}), list({3.0, 9.0})}}, true);
  // Beside a range bound, which lands in a step of its own.
  check("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10) AND age > $2",
        {{list({1.0, 2.0}), 3}, {list({3.0, 4.0}), 5}}, true);
}

TEST(PreparedTemplate, ComparedValuesAndKeysOfPlainSelectsKeepTheirParse) {
  const std::vector<std::vector<JsonValue>> keys{{"ann"}, {"bob"}, {""}, {"a/b"}, {"\xc3\xa9 \\ \""}};
  check("SELECT * FROM users WHERE _key = $1", keys, true);
  // `_id` names the one node to read: its slug goes into the plan, which is parsed again per value.
  check("SELECT name FROM users WHERE _id = $1 AND age = 3", keys, false);
  check("SELECT * FROM users WHERE age = $1", {{30}, {-2}, {0}, {30.5}, {-0.5}, {uint64_t(1) << 63}, {"x"}}, true);
  check("SELECT name, city FROM users WHERE city = $1 AND age <> $2 LIMIT 10", {{"Oslo", 3}, {"Rome", 4.5}}, true);
  check("SELECT * FROM users WHERE city IN ($1, $2, 'Oslo')", {{"Rome", "Bern"}, {1, 2}}, true);
  check("SELECT * FROM users WHERE _key = $1 AND city = $1", keys, true);
  check("SELECT _key FROM people WHERE age > $1", {{1}, {2.5}}, true);
  check("SELECT _key FROM people WHERE age BETWEEN $1 AND $2 AND score <= $2", {{1, 2}, {2.5, -3}}, true);
  // Values of other kinds, and values a nested condition compares, are parsed every time.
  check("SELECT * FROM users WHERE age = $1", {{nullptr}, {true}}, false);
  check("SELECT * FROM users WHERE age = 1 OR city = $1", {{"Oslo"}, {"Rome"}}, false);
}

TEST(PreparedTemplate, ListsReadAnyOtherWayAreParsedEveryTime) {
  // A list compared as a value, or in a MATCH literal.
  check("SELECT _key FROM docs WHERE v = $1", {{list({1.0, 2.0})}, {list({3.0, 4.0})}}, false);
  check("SELECT b._key AS k FROM MATCH (a:people)-->(b) WHERE a._key = $1 AND b.v = $2",
        {{"ann", list({1.0})}, {"bob", list({2.0})}}, false);
  check("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10) AND t < NOW()", {{list({1.0})}}, false);
  // Lists the vector cannot take give the plain parse's error on every run.
  check("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)",
        {{list({"a", 1.0})}, {list({nullptr})}, {list({list({1.0})})}, {"text"}, {1.5}, {}}, false);
}

}  // namespace
}  // namespace qd
