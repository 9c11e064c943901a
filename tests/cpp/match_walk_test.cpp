// The walk engine: which walks a hop produces, in which order, under a limit and a budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database.h"
#include "match/walk.h"

namespace qd {
namespace {

// Every hop follows edge type "e" and binds its end to x; a min above the max yields no walks.
MatchHop hop(uint32_t min, uint32_t max, bool backward = false, bool undirected = false) {
  MatchHop h;
  h.type_hash = edge_type_hash_of("e");
  h.min_hops = min;
  h.max_hops = max;
  h.backward = backward;
  h.undirected = undirected;
  h.target_var = "x";
  return h;
}

struct Graph {
  Database db;
  // A node is stored on its first appearance, with an empty object. Each pair adds one edge of
  // type e.
  explicit Graph(const std::vector<std::pair<std::string, std::string>>& edges) {
    for (const auto& [a, b] : edges) {
      for (const std::string& s : {a, b}) {
        if (!db.exists("n/" + s)) {
          EXPECT_TRUE(db.put("n/" + s, "{}"));
        }
      }
      EXPECT_TRUE(db.link("n/" + a, "n/" + b, "e"));
    }
  }
  // The last node of each walk, by key.
  std::vector<std::string> ends(const std::string& start, std::vector<MatchHop> hops,
                                std::optional<uint64_t> limit = std::nullopt) {
    // Walks the hops from one start under a budget of 1000 and an optional limit. It returns the
    // last node of each walk, in order, with the "n/" prefix cut off.
    MatchBudget budget(1000);
    std::vector<NodeId> starts = {node_id_of("n/" + start)};
    Result<WalkSet> walks = expand_walks(db, starts, hops, budget, {limit});
    EXPECT_TRUE(walks);
    std::vector<std::string> out;
    for (size_t w = 0; w < walks->size(); ++w) {
      out.push_back(std::string(*db.node_slug_in_memory(walks->node(w, hops.size()))).substr(2));
    }
    return out;
  }
};

using Ends = std::vector<std::string>;

TEST(MatchWalks, HopFormsOnSmallGraphs) {
  Graph chain({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(chain.ends("a", {hop(0, 2)}), (Ends{"b", "c"}));  // depth 0 is never produced
  EXPECT_EQ(chain.ends("a", {hop(1, 0)}), Ends{});
  // Backward from c, the shorter walk comes first: b at depth 1, then a.
  EXPECT_EQ(chain.ends("c", {hop(1, 2, true)}), (Ends{"b", "a"}));
  EXPECT_EQ(chain.ends("a", {hop(1, 1), hop(1, 1)}), (Ends{"c"}));

  Graph both({{"a", "b"}, {"b", "a"}});
  // Undirected: the outgoing list first; a single hop takes both edges.
  EXPECT_EQ(both.ends("a", {hop(1, 1, false, true)}), (Ends{"b", "b"}));
  // Directed walks of up to 4 hops around the two-cycle give one walk per depth, ending at b, a,
  // b, a.
  EXPECT_EQ(both.ends("a", {hop(1, 4)}), (Ends{"b", "a", "b", "a"}));

  Graph loop(std::vector<std::pair<std::string, std::string>>{{"a", "a"}});
  // The loop is one edge: an undirected hop takes it once per depth.
  EXPECT_EQ(loop.ends("a", {hop(1, 2, false, true)}), (Ends{"a", "a"}));
  EXPECT_EQ(loop.ends("a", {hop(1, 2)}), (Ends{"a", "a"}));
  EXPECT_EQ(loop.ends("a", {hop(1, 1, false, true)}), (Ends{"a"}));
}

TEST(MatchWalks, LimitCutsOnlyTheLastStage) {
  std::vector<std::pair<std::string, std::string>> edges;
  for (int i = 0; i < 12; ++i) edges.emplace_back("a", "m" + std::to_string(i));
  edges.emplace_back("m11", "z");  // only the last neighbour goes on
  Graph g(edges);
  const Ends all = g.ends("a", {hop(1, 1)}, 12);
  // A limit of 5 keeps the first five entries of the order that a limit of 12 gives.
  EXPECT_EQ(g.ends("a", {hop(1, 1)}, 5), Ends(all.begin(), all.begin() + 5));
  // Because the limit cuts only the last stage, all twelve first hops are kept, and the one walk
  // through m11 ends at z.
  EXPECT_EQ(g.ends("a", {hop(1, 1), hop(1, 1)}, 1), Ends{"z"});
  // There are 13 walks, 12 at depth 1 and one at depth 2, so a limit of 12 drops one.
  EXPECT_EQ(g.ends("a", {hop(1, 2)}, 12).size(), 12u);
}

TEST(MatchWalks, EdgesToMissingNodesAreSkipped) {
  Database db;
  ASSERT_TRUE(db.put("n/a", "{}"));
  ASSERT_TRUE(db.link("n/a", "n/ghost", "e"));
  MatchBudget budget(100);
  // n/ghost is linked but never stored, and n/none is never stored, so neither yields a walk.
  std::vector<NodeId> starts = {node_id_of("n/a"), node_id_of("n/none")};
  std::vector<MatchHop> hops = {hop(1, 1)};
  Result<WalkSet> walks = expand_walks(db, starts, hops, budget);
  ASSERT_TRUE(walks);
  EXPECT_EQ(walks->size(), 0u);
}

TEST(MatchWalks, BudgetStopsARunawayExpansion) {
  // Two nodes joined both ways and each with a self-loop branch fast on undirected hops of up to
  // 40, passing 50 walks early.
  Graph g({{"a", "b"}, {"b", "a"}, {"a", "a"}, {"b", "b"}});
  MatchBudget budget(50);
  std::vector<NodeId> starts = {node_id_of("n/a")};
  std::vector<MatchHop> hops = {hop(1, 40, false, true)};
  Result<WalkSet> walks = expand_walks(g.db, starts, hops, budget);
  ASSERT_FALSE(walks);
  EXPECT_NE(walks.error().message.find("max_match_rows"), std::string::npos) << walks.error().message;
}

TEST(MatchWalks, BudgetCountsNeverWrapUnderTheCap) {
  MatchBudget budget(1000);
  EXPECT_TRUE(budget.take(10));
  EXPECT_FALSE(budget.take(UINT64_MAX));  // 10 + (2^64 - 1) would wrap to 9
  EXPECT_TRUE(budget.exhausted());
  MatchBudget exact(1000);
  EXPECT_TRUE(exact.take(990));
  // 990 + 10 reaches the cap of 1000 exactly and is allowed; one more is refused.
  EXPECT_TRUE(exact.take(10));
  EXPECT_FALSE(exact.take(1));
}

}  // namespace
}  // namespace qd
