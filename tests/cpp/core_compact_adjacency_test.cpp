/*
 * Checks that a CompactAdjacency built from a Database matches its node table and edge maps entry
 * for entry. compact_list and map_list turn both forms into the same (neighbour id, type hash)
 * lists, with 0 for an end that is no stored node, and expect_matches_maps compares them per dense
 * number and direction. The tests cover which writes make a built form stale and which keep it
 * current. They also cover the table and store versions, a threaded build against a serial one,
 * the count of reads that triggers a build, the sole edge type and the empty graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/compact_adjacency.h"
#include "core/database.h"

namespace qd {
namespace {

using Entry = std::pair<NodeId, EdgeTypeHash>;  // neighbour (0 = no stored node), type

// One node's list as the compact form holds it, neighbours turned back into ids.
std::vector<Entry> compact_list(const CompactAdjacency& c, bool incoming, CompactAdjacency::Dense d) {
  std::vector<Entry> out;
  // neighbours and types are parallel spans for one node in one direction, so index k of each
  // describes the same entry.
  auto nbs = c.neighbours(incoming, d);
  auto types = c.types(incoming, d);
  for (size_t k = 0; k < nbs.size(); ++k) {
    // kMissing marks an end with no dense number; mapping it to 0 lets it compare equal to
    // map_list's entry for the same end.
    NodeId nb = nbs[k] == CompactAdjacency::kMissing ? 0 : c.id_of(nbs[k]);
    // types holds the build's own type numbers; type_hash turns each back into the hash the edge
    // maps store.
    out.emplace_back(nb, c.type_hash(types[k]));
  }
  return out;
}

std::vector<Entry> map_list(const Database& db, const AdjMap& map, NodeId id) {
  std::vector<Entry> out;
  if (auto it = map.find(id); it != map.end()) {
    // An end that is no stored node becomes 0, as compact_list does for kMissing.
    for (const AdjEntry& e : it->second) out.emplace_back(db.contains_id(e.neighbour) ? e.neighbour : 0, e.type);
  }
  return out;
}

void expect_matches_maps(const Database& db, const CompactAdjacency& c) {
  // Only stored nodes get dense numbers, so an end like people/ghost adds nothing to the count.
  ASSERT_EQ(c.node_count(), db.nodes().size());
  CompactAdjacency::Dense d = 0;
  for (const auto& [id, node] : db.nodes()) {
    ASSERT_EQ(c.id_of(d), id);  // dense numbers follow the node table
    EXPECT_EQ(c.slug(d), node.slug());
    EXPECT_EQ(c.dense_of(id), d);
    EXPECT_EQ(compact_list(c, false, d), map_list(db, db.edges().out_edges, id));
    EXPECT_EQ(compact_list(c, true, d), map_list(db, db.edges().in_edges, id));
    ++d;
  }
  // people/ghost appears as an edge end in fill, yet it still has no dense number.
  EXPECT_EQ(c.dense_of(node_id_of("people/ghost")), std::nullopt);
}

void fill(Database& db) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(db.put("people/p" + std::to_string(i), R"({"_collection":"people"})"));
  }
  db.link("people/p0", "people/p1", "knows");
  db.link("people/p0", "people/p1", "knows");  // parallel
  db.link("people/p0", "people/p1", "likes");
  db.link("people/p2", "people/p2", "knows");  // self-loop
  db.link("people/p3", "people/ghost", "knows");  // an end that is no node
  db.link("people/ghost", "people/p4", "likes");
  // The meta {"w":2} is what unlink_where matches later in EveryWriteMakesItStale.
  ASSERT_TRUE(db.link_meta("people/p4", "people/p0", "knows", R"({"w":2})"));
  db.link("people/p5", "people/p0", "likes");
}

TEST(CompactAdjacency, ListsEqualTheMapsInOrder) {
  Database db;
  fill(db);
  // A slug too long for the inline buffer, linked both ways.
  const std::string long_slug = "people/" + std::string(40, 'x');
  ASSERT_TRUE(db.put(long_slug, R"({"_collection":"people"})"));
  db.link(long_slug, "people/p0", "knows");
  db.link("people/p0", long_slug, "knows");
  auto c = db.compact_adjacency(true);
  ASSERT_TRUE(c);
  expect_matches_maps(db, *c);
  // The 8 links of fill plus the 2 with the long slug make 10 outgoing entries; dropping ghost→p4
  // leaves 9.
  EXPECT_EQ(c->entry_count(false), 9u);  // the ghost's own list is left out
  EXPECT_EQ(c->type_number(edge_type_hash_of("nope")), CompactAdjacency::kNoType);
  EXPECT_GT(c->memory_bytes(), 0u);
  // Current: handed out again without building.
  EXPECT_EQ(db.compact_adjacency(false), c);
}

TEST(CompactAdjacency, EveryWriteMakesItStale) {
  const std::vector<std::pair<std::string, std::function<void(Database&)>>> writes = {
      {"put new", [](Database& db) { ASSERT_TRUE(db.put("people/p9", R"({"_collection":"people"})")); }},
      {"remove", [](Database& db) { ASSERT_TRUE(db.remove("people/p1")); }},
      {"remove unlinked", [](Database& db) { ASSERT_TRUE(db.remove("people/p5")); }},
      {"link", [](Database& db) { db.link("people/p1", "people/p0", "knows"); }},
      {"link to no node", [](Database& db) { db.link("people/p1", "people/none", "knows"); }},
      {"link_meta", [](Database& db) { ASSERT_TRUE(db.link_meta("people/p1", "people/p3", "likes", R"({"w":1})")); }},
      {"unlink", [](Database& db) { db.unlink("people/p0", "people/p1", "knows"); }},
      {"unlink_where", [](Database& db) { ASSERT_TRUE(db.unlink_where("people/p4", "people/p0", "knows", R"({"w":2})")); }},
      {"rollback", [](Database& db) {
         db.begin_undo();
         ASSERT_TRUE(db.remove("people/p0"));
         // Built while the removal is pending: rollback_undo puts p0 back, and the check below
         // expects this form to be stale afterwards.
         auto mid = db.compact_adjacency(true);
         ASSERT_TRUE(mid);
         db.rollback_undo();
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Database db;
    fill(db);
    ASSERT_TRUE(db.compact_adjacency(true));
    write(db);
    // Passing false asks only for a current form without building, so a stale one shows as
    // nullptr.
    EXPECT_EQ(db.compact_adjacency(false), nullptr);
    auto again = db.compact_adjacency(true);
    ASSERT_TRUE(again);
    expect_matches_maps(db, *again);
  }
}

TEST(CompactAdjacency, RewritingANodeKeepsItCurrent) {
  // A rewrite leaves the ids and lists as they are: nothing the compact form holds changes.
  Database db;
  fill(db);
  auto c = db.compact_adjacency(true);
  ASSERT_TRUE(db.put("people/p1", R"({"_collection":"people","a":1})"));
  // Moving p2 to another collection counts as a rewrite too: ids and lists stay as they were.
  ASSERT_TRUE(db.put("people/p2", R"({"_collection":"others"})"));
  auto after = db.compact_adjacency(false);
  ASSERT_TRUE(after);
  expect_matches_maps(db, *after);
}

TEST(CompactAdjacency, VersionsNeverRepeat) {
  NodeTable table;
  std::vector<uint64_t> seen{table.version()};
  auto changed = [&] {
    // Each version is checked against every earlier one, not only the last, so a version that
    // returns to an old value fails.
    EXPECT_NE(table.version(), seen.back());
    for (uint64_t v : seen) EXPECT_NE(table.version(), v);
    seen.push_back(table.version());
  };
  table.insert_new(1, NodeData("a/1", nullptr, nullptr, 0, 0));
  changed();
  // Assigning over an existing id changes the version even though the table's size stays the same.
  table.insert_or_assign(1, NodeData("a/1", nullptr, nullptr, 1, 0));
  changed();
  table.insert_or_assign(2, NodeData("a/2", nullptr, nullptr, 2, 0));
  changed();
  table.extract(2);
  changed();
  const uint64_t before = table.version();
  EXPECT_FALSE(table.extract(2));  // nothing taken: nothing changed
  EXPECT_EQ(table.version(), before);
  table.clear();
  changed();

  // A fresh store never shares the version of another, so a cache cannot outlive a reset.
  EdgeStore a, b;
  EXPECT_NE(a.version(), b.version());
  const uint64_t v = a.version();
  a.add(1, 2, 7, "t");
  EXPECT_NE(a.version(), v);
  const uint64_t w = a.version();
  a.remove(1, 2, 7);
  EXPECT_NE(a.version(), w);
}

// Enough nodes for several pieces per direction, edges of three types met in different
// orders by different pieces, and ends that are no stored node.
void fill_large(Database& db) {
  const int n = 30000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put("people/p" + std::to_string(i), R"({"_collection":"people"})"));
  std::mt19937 r(5);
  const char* types[] = {"knows", "likes", "hates"};
  for (int i = 0; i < 4 * n; ++i) {
    // Ends range over 0..30049, so about 50 in every 30050 ends are no node.
    const int a = int(r() % (n + 50)), b = int(r() % (n + 50));  // p30000 and up are no node
    // The first 200 links are hates; after that, each link picks knows or likes at random. r() is
    // drawn for a type only from i = 200 on.
    db.link("people/p" + std::to_string(a), "people/p" + std::to_string(b), types[i < 200 ? 2 : r() % 2]);
  }
}

TEST(CompactAdjacency, ThreadedBuildEqualsSerial) {
  Database db;
  fill_large(db);
  auto serial = CompactAdjacency::build(db.nodes(), db.edges(), /*parallel=*/false);
  auto threaded = CompactAdjacency::build(db.nodes(), db.edges(), /*parallel=*/true);
  ASSERT_TRUE(serial && threaded);
  expect_matches_maps(db, *threaded);
  ASSERT_EQ(threaded->type_count(), 3u);
  ASSERT_EQ(serial->type_count(), 3u);
  // The type numbers must name the same hashes in both builds, so the threaded pieces agree on
  // numbering however each met the types.
  for (uint16_t t = 0; t < 3; ++t) EXPECT_EQ(serial->type_hash(t), threaded->type_hash(t));
  ASSERT_EQ(serial->node_count(), threaded->node_count());
  for (CompactAdjacency::Dense d = 0; d < serial->node_count(); ++d) {
    ASSERT_EQ(serial->id_of(d), threaded->id_of(d));
    ASSERT_EQ(serial->slug(d), threaded->slug(d));
    for (bool in : {false, true}) {
      auto a = serial->neighbours(in, d), b = threaded->neighbours(in, d);
      // The four-iterator std::equal also requires equal lengths.
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << d;
      auto ta = serial->types(in, d), tb = threaded->types(in, d);
      ASSERT_TRUE(std::equal(ta.begin(), ta.end(), tb.begin(), tb.end())) << d;
    }
  }
}

TEST(CompactAdjacency, BuiltOnceReadsRepayIt) {
  Database db;
  fill(db);
  // 6 nodes and 8 edges: a build reads 22, and waits for half that many reads.
  const uint64_t due = (db.nodes().size() + 2 * db.edge_count()) / 2;
  ASSERT_EQ(due, 11u);
  // Reads add up across calls: 10 here leaves the count one short of 11, and the next call's 1
  // reaches it and builds.
  EXPECT_EQ(db.compact_adjacency_after(due - 1), nullptr);
  auto c = db.compact_adjacency_after(1);
  ASSERT_TRUE(c);
  expect_matches_maps(db, *c);
  // Once built and still current, zero further reads hand back the same object.
  EXPECT_EQ(db.compact_adjacency_after(0), c);
}

TEST(CompactAdjacency, AWriteBetweenReadsStartsTheCountAgain) {
  const std::vector<std::pair<std::string, std::function<void(Database&)>>> writes = {
      {"put new", [](Database& db) { ASSERT_TRUE(db.put("people/p9", R"({"_collection":"people"})")); }},
      {"remove", [](Database& db) { ASSERT_TRUE(db.remove("people/p5")); }},
      {"link", [](Database& db) { db.link("people/p1", "people/p0", "knows"); }},
      {"unlink", [](Database& db) { db.unlink("people/p0", "people/p1", "likes"); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Database db;
    fill(db);
    EXPECT_EQ(db.compact_adjacency_after(8), nullptr);
    write(db);
    const uint64_t due = (db.nodes().size() + 2 * db.edge_count()) / 2;
    // For "put new", due is (7 + 16) / 2 = 11. Had the earlier 8 survived the write, 8 + 10 would
    // already pass it.
    EXPECT_EQ(db.compact_adjacency_after(due - 1), nullptr);  // the 8 before no longer count
    auto c = db.compact_adjacency_after(1);
    ASSERT_TRUE(c);
    expect_matches_maps(db, *c);
  }
  // A rewrite changes nothing the count stands for.
  Database db;
  fill(db);
  EXPECT_EQ(db.compact_adjacency_after(8), nullptr);
  ASSERT_TRUE(db.put("people/p1", R"({"_collection":"people","a":1})"));
  // The rewrite keeps the 8 reads, and 8 + 3 reaches fill's due of 11, so this builds.
  EXPECT_TRUE(db.compact_adjacency_after(3));
}

TEST(CompactAdjacency, SoleEdgeType) {
  // One type ever named: known at once, with no reads counted.
  Database one;
  EXPECT_EQ(one.sole_edge_type(), std::nullopt);  // no edges
  one.link("a/1", "a/2", "knows");
  one.link("a/2", "a/1", "knows");
  EXPECT_EQ(one.sole_edge_type(), edge_type_hash_of("knows"));
  one.unlink("a/1", "a/2", "knows");
  one.unlink("a/2", "a/1", "knows");
  EXPECT_EQ(one.sole_edge_type(), std::nullopt);
  // A second type named, then gone: the pass over the lists answers once reads repay it.
  Database two;
  two.link("a/1", "a/2", "knows");
  two.link("a/1", "a/3", "likes");
  two.unlink("a/1", "a/3", "likes");
  EXPECT_EQ(two.sole_edge_type(), std::nullopt);
  // The count of 100 lets the pass over the lists run. With likes gone from every list, knows is
  // found to be the only type.
  two.compact_adjacency_after(100);
  EXPECT_EQ(two.sole_edge_type(), edge_type_hash_of("knows"));
  two.link("a/2", "a/3", "likes");
  two.compact_adjacency_after(100);
  EXPECT_EQ(two.sole_edge_type(), std::nullopt);
}

TEST(CompactAdjacency, EmptyGraph) {
  Database db;
  // Building over no nodes and no edges still yields a form, with every count zero.
  auto c = db.compact_adjacency(true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->node_count(), 0u);
  EXPECT_EQ(c->entry_count(true), 0u);
}

}  // namespace
}  // namespace qd
