// Query entry pieces that Python reaches only through whole queries: the SHOW word test,
// the union merge, edge lookup for MATCH paths, and which road answers with ready rows.
#include <gtest/gtest.h>

#include "core/database.h"
#include "exec/query_entry.h"

namespace qd {
namespace {

TEST(QueryEntry, ShowWordDetection) {
  struct Case {
    const char* text;
    bool show;
  };
  const Case cases[] = {
      {"SHOW TABLES", true},         {"  show tables", true},      {"\n\tShOw edges", true},
      {"\xE2\x80\x83SHOW TABLES", true},  // em space (Unicode white space)
      {"SHOW", true},                {"SHOWTABLES", false},         {"SHOW;", false},
      {"SHOWX TABLES", false},       {"", false},                   {"   ", false},
      {"SELECT * FROM show", false}, {"sh ow", false},
  };
  for (const Case& c : cases) EXPECT_EQ(starts_with_show_word(c.text), c.show) << c.text;
}

ResultRow row(std::string slug, std::optional<JsonValue> v) { return ResultRow{std::move(slug), std::move(v), 0}; }

TEST(QueryEntry, UnionMergeKeepsFirstAppearance) {
  JsonValue a = JsonValue::object({{"n", JsonValue(uint64_t(1))}});
  JsonValue b = JsonValue::object({{"n", JsonValue(uint64_t(2))}});
  JsonValue a_float = JsonValue::object({{"n", JsonValue(1.0)}});
  std::vector<std::vector<ResultRow>> arms = {
      {row("", a), row("", b), row("", a)},
      {row("", b), row("x/1", std::nullopt), row("", a_float), row("x/1", std::nullopt)},
  };
  std::vector<ResultRow> merged = merge_union_rows(std::move(arms));
  // 1.0 is the value 1 that the first arm gave already.
  std::vector<ResultRow> want = {row("", a), row("", b), row("x/1", std::nullopt)};
  EXPECT_EQ(merged, want);
}

TEST(QueryEntry, CollectNodeEdgesFirstStoredWins) {
  Database db;
  db.link("a/1", "b/1", "knows");
  ASSERT_TRUE(db.link_meta("a/1", "b/1", "likes", R"({"w":2})"));
  db.link("a/1", "c/1", "likes");
  const NodeId a = node_id_of("a/1"), b = node_id_of("b/1"), c = node_id_of("c/1");

  auto any = collect_node_edges(db, a, b, 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first, "knows");
  EXPECT_EQ(any->second, JsonValue::empty_object());

  auto likes = collect_node_edges(db, a, b, edge_type_hash_of("likes"));
  ASSERT_TRUE(likes);
  EXPECT_EQ(likes->first, "likes");
  EXPECT_EQ(likes->second.to_json(), R"({"w":2})");

  EXPECT_FALSE(collect_node_edges(db, a, c, edge_type_hash_of("knows")));
  EXPECT_FALSE(collect_node_edges(db, b, a, 0));
}

TEST(QueryEntry, EveryRoadAnswersWithRowsOrSteps) {
  Database db;
  // MATCH selects, their unions, shortest paths and joins are answered as ready rows.
  for (const ParsedQuery& q : {ParsedQuery(pq::Select{}), ParsedQuery(pq::Union{}), ParsedQuery(pq::ShortestPath{}),
                               ParsedQuery(pq::MultiFromJoin{})}) {
    Result<QueryPlan> plan = run_prepared_query(db, q);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_TRUE(plan->precomputed);
  }
  Result<QueryPlan> steps = run_prepared_query(db, pq::Steps{{step::All{}}});
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->steps.size(), 1u);
  EXPECT_FALSE(steps->precomputed);
  EXPECT_EQ(steps->db, &db);
}

}  // namespace
}  // namespace qd
