#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/database.h"

namespace qd {
namespace {

using EdgeTuple = std::tuple<NodeId, NodeId, EdgeTypeHash, EdgeRef>;

// Every edge must appear once in its source's outgoing list and once in its target's
// incoming list with the same type and reference.
void expect_adjacency_consistent(const EdgeStore& es) {
  std::vector<EdgeTuple> from_out, from_in;
  for (const auto& [src, list] : es.out_edges)
    for (const auto& e : list) from_out.emplace_back(src, e.neighbour, e.type, e.ref);
  for (const auto& [dst, list] : es.in_edges)
    for (const auto& e : list) from_in.emplace_back(e.neighbour, dst, e.type, e.ref);
  std::sort(from_out.begin(), from_out.end());
  std::sort(from_in.begin(), from_in.end());
  EXPECT_EQ(from_out, from_in);
}

std::vector<AdjEntry> out_of(const Database& db, std::string_view slug) {
  auto n = db.out_neighbors(node_id_of(slug));
  return {n.entries().begin(), n.entries().end()};
}

std::vector<std::string> metas_from(const Database& db, std::string_view slug) {
  std::vector<std::string> out;
  for (const auto& r : db.edges_from(slug)) out.push_back(r.meta_json.value_or("-"));
  return out;
}

class EdgeStoreTest : public ::testing::Test {
 protected:
  Database db;
  EdgeTypeHash T = edge_type_hash_of("T");
};

TEST_F(EdgeStoreTest, ParallelLinksAndUnlinkRemovesAll) {
  db.link("a", "b", "T");
  db.link("a", "b", "T");
  db.link("a", "b", "U");
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1})"));
  EXPECT_EQ(db.edge_count(), 4u);
  db.unlink("a", "b", "T");
  auto rest = out_of(db, "a");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].type, edge_type_hash_of("U"));
  // Emptied lists stay in place: reads give an empty list, not none.
  db.unlink("a", "b", "U");
  auto n = db.out_neighbors(node_id_of("a"));
  EXPECT_TRUE(n);
  EXPECT_TRUE(n.entries().empty());
  EXPECT_FALSE(db.out_neighbors(node_id_of("never")));
  expect_adjacency_consistent(db.edges);
  db.unlink("x", "y", "T");  // absent edge: nothing happens
  expect_adjacency_consistent(db.edges);
}

TEST_F(EdgeStoreTest, MetadataSplitsIntoFastLaneAndBag) {
  struct Case {
    const char* meta;
    const char* properties;  // edge_properties as JSON, "-" for none
    const char* bag;         // edge_metadata as JSON
  };
  const Case cases[] = {
      {R"({"w":2,"tag":"x"})", R"({"tag":"x","w":2})", R"({"tag":"x"})"},
      {R"({"w":1.5})", R"({"w":1.5})", "null"},
      {R"({"ok":true,"n":-3})", R"({"n":-3,"ok":true})", "null"},
      {"5", "-", "5"},
      {"{}", "-", "null"},
      {R"({"a":[1],"z":null})", R"({"a":[1],"z":null})", R"({"a":[1],"z":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    Database d;
    ASSERT_TRUE(d.link_meta("a", "b", "T", c.meta));
    auto list = out_of(d, "a");
    ASSERT_EQ(list.size(), 1u);
    auto props = d.edge_properties(list[0]);
    EXPECT_EQ(props ? props->to_json() : "-", c.properties);
    auto bag = d.edge_metadata(list[0].ref);
    ASSERT_TRUE(bag);
    EXPECT_EQ(bag->to_json(), c.bag);
  }
  EXPECT_FALSE(db.edge_metadata(-1));
  EXPECT_FALSE(db.edge_metadata(0));
  EXPECT_FALSE(db.edge_metadata(int32_t(0x80000000u)));
}

TEST_F(EdgeStoreTest, ColumnKindIsFixedByItsFirstValue) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"ok":true})"));
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"ok":7})"));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"ok":true})", R"({"ok":true})"}));
  // A link without metadata has no properties.
  db.link("a", "d", "T");
  EXPECT_EQ(metas_from(db, "a").back(), "-");
}

TEST_F(EdgeStoreTest, KeyedEdgesReplaceMetadataInPlace) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k1","w":1})"));
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"_key":"k1"})"));
  auto list = out_of(db, "a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].neighbour, node_id_of("b"));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"_key":"k1"})"}));
  // A number `_key` keys nothing.
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":5})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":5})"));
  EXPECT_EQ(out_of(db, "a").size(), 3u);
  expect_adjacency_consistent(db.edges);
}

TEST_F(EdgeStoreTest, UnlinkForgetsOnlyTheKeysOfRemovedEdges) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k1"})"));
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"_key":"k2","w":1})"));
  db.unlink("a", "b", "T");
  // k2 still names the a->c edge: this updates it instead of adding a second one.
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"_key":"k2","w":2})"));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"_key":"k2","w":2})"}));
  // k1 is gone: a keyed link for it makes a new edge.
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k1"})"));
  EXPECT_EQ(out_of(db, "a").size(), 2u);
  // unlink_where with matching props forgets the key of the removed edge only.
  EXPECT_EQ(db.unlink_where("a", "c", "T", R"({"w":2})"), 1u);
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"_key":"k2"})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k1","x":1})"));
  EXPECT_EQ(out_of(db, "a").size(), 2u);
  expect_adjacency_consistent(db.edges);
}

TEST_F(EdgeStoreTest, NodeRemovalCleansBothDirectionsAndKeys) {
  ASSERT_TRUE(db.put("n/a", R"({"_collection":"n"})"));
  ASSERT_TRUE(db.put("n/b", R"({"_collection":"n"})"));
  ASSERT_TRUE(db.put("n/c", R"({"_collection":"n"})"));
  db.link("n/a", "n/b", "T");
  db.link("n/b", "n/c", "T");
  db.link("n/c", "n/a", "T");
  db.link("n/c", "n/b", "U");
  db.link("n/a", "n/a", "T");  // self-loop
  ASSERT_TRUE(db.link_meta("n/c", "n/a", "K", R"({"_key":"k"})"));
  ASSERT_TRUE(db.link_meta("n/a", "n/c", "K", R"({"_key":"k"})"));

  db.remove("n/a");
  NodeId a = node_id_of("n/a");
  EXPECT_FALSE(db.edges.out_edges.contains(a));
  EXPECT_FALSE(db.edges.in_edges.contains(a));
  for (const auto& [id, list] : db.edges.out_edges)
    for (const auto& e : list) EXPECT_NE(e.neighbour, a);
  for (const auto& [id, list] : db.edges.in_edges)
    for (const auto& e : list) EXPECT_NE(e.neighbour, a);
  // The other entries keep their order.
  auto c_out = out_of(db, "n/c");
  ASSERT_EQ(c_out.size(), 1u);
  EXPECT_EQ(c_out[0].type, edge_type_hash_of("U"));
  expect_adjacency_consistent(db.edges);

  // Keys of removed edges are forgotten in both directions: keyed links make new edges.
  ASSERT_TRUE(db.link_meta("n/c", "n/a", "K", R"({"_key":"k"})"));
  EXPECT_EQ(out_of(db, "n/c").size(), 2u);
  ASSERT_TRUE(db.link_meta("n/a", "n/c", "K", R"({"_key":"k"})"));
  EXPECT_EQ(out_of(db, "n/a").size(), 1u);
  expect_adjacency_consistent(db.edges);
}

TEST_F(EdgeStoreTest, UpdateEdgeMatchingAndSetting) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1.0,"tags":[1.0]})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1})"));
  db.link("a", "b", "T");
  // Numbers match across integer and float forms; arrays compare by stored form.
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"w":1})", R"({"hit":true})"), 2u);
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"tags":[1]})", R"({"x":1})"), 0u);
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"tags":[1.0]})", R"({"x":1})"), 1u);
  // Empty props select every metadata edge, never the plain link.
  EXPECT_EQ(db.update_edge("a", "b", "T", "{}", R"({"w":5})"), 2u);
  EXPECT_EQ(metas_from(db, "a"),
            (std::vector<std::string>{R"({"hit":true,"tags":[1.0],"w":5,"x":1})", R"({"hit":true,"w":5})", "-"}));
  // Invalid sets: count of matches, nothing changes.
  EXPECT_EQ(db.update_edge("a", "b", "T", "{}", "{oops"), 2u);
  // A non-number set over a fast-lane number is what reads back.
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"x":1})", R"({"w":"heavy"})"), 1u);
  EXPECT_EQ(metas_from(db, "a")[0], R"({"hit":true,"tags":[1.0],"w":"heavy","x":1})");
  // A bag that is not an object is replaced by an object of the set members.
  ASSERT_TRUE(db.link_meta("a", "c", "T", "7"));
  EXPECT_EQ(db.update_edge("a", "c", "T", "{}", R"({"color":"red"})"), 1u);
  EXPECT_EQ(metas_from(db, "a").back(), R"({"color":"red"})");
}

TEST_F(EdgeStoreTest, UnlinkWhere) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":2})"));
  db.link("a", "b", "T");
  db.link("a", "c", "T");
  EXPECT_EQ(db.unlink_where("a", "b", "T", R"({"w":1})"), 1u);
  EXPECT_EQ(db.unlink_where("a", "b", "T", R"({"w":9})"), 0u);
  EXPECT_EQ(out_of(db, "a").size(), 3u);
  expect_adjacency_consistent(db.edges);
  // A non-object props text removes every a->b edge of the type, plain links included.
  EXPECT_EQ(db.unlink_where("a", "b", "T", "[]"), 2u);
  auto rest = out_of(db, "a");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].neighbour, node_id_of("c"));
  EXPECT_EQ(db.unlink_where("a", "b", "T", "not json"), 0u);
  expect_adjacency_consistent(db.edges);
}

TEST_F(EdgeStoreTest, LinkMetaRefusesInvalidJson) {
  auto st = db.link_meta("a", "b", "T", "{");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(db.edge_count(), 0u);
  EXPECT_TRUE(db.edges.meta_bags.empty());
}

TEST(EdgeColumn, ValueAt) {
  EdgeColumn c;
  c.values = {std::numeric_limits<double>::quiet_NaN(), 3.0, -2.0, 0.5, -0.0, std::numeric_limits<double>::infinity(), 9007199254740992.0};
  EXPECT_FALSE(c.value_at(0));
  EXPECT_EQ(c.value_at(1)->to_json(), "3");
  EXPECT_EQ(c.value_at(2)->to_json(), "-2");
  EXPECT_EQ(c.value_at(3)->to_json(), "0.5");
  EXPECT_EQ(c.value_at(4)->to_json(), "0");
  EXPECT_FALSE(c.value_at(5));  // infinite
  EXPECT_TRUE(c.value_at(6)->kind() == JsonValue::Kind::F64);  // 2^53 stays a float
  EXPECT_FALSE(c.value_at(7));
  EXPECT_FALSE(c.value_at(-1));
  c.is_bool = 1;
  EXPECT_EQ(c.value_at(1)->to_json(), "true");
}

}  // namespace
}  // namespace qd
