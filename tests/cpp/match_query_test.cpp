// MATCH queries end to end through the query entry, one per road of the executor, so that
// the sanitizer build walks every path (the Python tests check the answers at length).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database.h"
#include "exec/query_entry.h"

namespace qd {
namespace {

class MatchQueries : public ::testing::Test {
 protected:
  // Six people p0..p5 with names n0, n1, n2 repeating and ages 20, 25, …, 45. Each knows the next
  // two around the ring, which makes 12 edges, and p0 likes p3 with weight 2.
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      std::string key = "p" + std::to_string(i);
      ASSERT_TRUE(db.put("people/" + key, R"({"_collection":"people","name":"n)" + std::to_string(i % 3) +
                                              R"(","age":)" + std::to_string(20 + 5 * i) + "}"));
    }
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(db.link("people/p" + std::to_string(i), "people/p" + std::to_string((i + 1) % 6), "knows"));
      ASSERT_TRUE(db.link("people/p" + std::to_string(i), "people/p" + std::to_string((i + 2) % 6), "knows"));
    }
    ASSERT_TRUE(db.link_meta("people/p0", "people/p3", "likes", R"({"w":2})"));
  }

  // The rows of a query as compact JSON texts.
  std::vector<std::string> rows(const std::string& sql) {
    Result<std::vector<ResultRow>> got = query_rows(db, sql);
    EXPECT_TRUE(got) << sql << ": " << got.error().message;
    std::vector<std::string> out;
    if (!got) return out;
    // A row without a value is shown by its slug.
    for (const ResultRow& r : *got) out.push_back(r.value ? r.value->to_json() : r.slug);
    return out;
  }

  Database db;
};

using Rows = std::vector<std::string>;

TEST_F(MatchQueries, EveryRoad) {
  // Every node has two outgoing knows edges, so the two-hop walks number 6 * 2 * 2 = 24.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*2]->(b)"), Rows{R"({"n":24})"});
  EXPECT_EQ(rows("SELECT b._key AS k FROM MATCH ('people/p0')-[:knows]->(b) WHERE b.age > 25"), Rows{R"({"k":"p2"})"});
  // Only p4 (age 40) and p5 (age 45) pass the filter. Their targets p5, p0, p0, p1 group into n0
  // with two rows summing 40, n1 with 25 and n2 with 45.
  EXPECT_EQ(rows("SELECT b.name AS n, COUNT(*) AS c, SUM(b.age) AS s FROM MATCH (a:people)-[:knows]->(b) "
                 "WHERE a.age >= 40 GROUP BY b.name ORDER BY n"),
            (Rows{R"({"c":2,"n":"n0","s":40})", R"({"c":1,"n":"n1","s":25})", R"({"c":1,"n":"n2","s":45})"}));
  EXPECT_EQ(rows("SELECT DISTINCT b.name AS n FROM MATCH (a:people)-[:knows]-(b) ORDER BY n DESC LIMIT 2"),
            (Rows{R"({"n":"n2"})", R"({"n":"n1"})"}));
  EXPECT_EQ(rows("SELECT length(p) AS l, r.w AS w FROM MATCH p = (a:people)-[r:likes]->(b)"), Rows{R"({"l":1,"w":2})"});
  // After the WITH, each of the six nodes is a b. Only p5 is older than 40, and it knows p0 and
  // p1, so two rows remain.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WITH b, COUNT(*) AS c "
                 "MATCH (b)<-[:knows]-(x) WHERE x.age > 40"),
            Rows{R"({"n":2})"});
  EXPECT_EQ(rows("SELECT p.name AS n FROM MATCH (p:people) WHERE p.age = 45"), Rows{R"({"n":"n2"})"});
  // p3 comes from both sides and UNION keeps it once, leaving p3 and then p2.
  EXPECT_EQ(rows("SELECT a._key AS k FROM MATCH ('people/p0')-[:likes]->(a) UNION "
                 "SELECT a._key AS k FROM MATCH ('people/p1')-[:knows]->(a)"),
            (Rows{R"({"k":"p3"})", R"({"k":"p2"})"}));
  // No node has the label nobody, so MIN over no rows gives null.
  EXPECT_EQ(rows("SELECT MIN(b.age) AS lo FROM MATCH (a:nobody)-[:knows]->(b)"), Rows{R"({"lo":null})"});
}

TEST_F(MatchQueries, RunawayQueriesFailWithTheCap) {
  db.mutable_settings().max_match_rows = 1000;
  // Rows listed, not counted: a count over the range is worked out per node.
  Result<std::vector<ResultRow>> got = query_rows(db, "SELECT b._key AS k FROM MATCH (a:people)-[:knows*1..30]-(b)");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("max_match_rows"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace qd
