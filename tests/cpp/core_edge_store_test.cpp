#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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
  expect_adjacency_consistent(db.edges());
  db.unlink("x", "y", "T");  // absent edge: nothing happens
  expect_adjacency_consistent(db.edges());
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
    // A bare value comes only from logs and files written before link_meta refused it.
    if (c.meta[0] == '{') {
      ASSERT_TRUE(d.link_meta("a", "b", "T", c.meta));
    } else {
      auto refused = d.link_meta("a", "b", "T", c.meta);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "meta_json must be a JSON object");
      ASSERT_TRUE(d.apply_link_meta("a", "b", "T", c.meta));
    }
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

TEST_F(EdgeStoreTest, ColumnsKeepTheKindOfEachValue) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"ok":true})"));
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"ok":7})"));
  ASSERT_TRUE(db.link_meta("a", "c", "T", R"({"ok":2.0,"big":9007199254740993})"));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"ok":true})", R"({"ok":7})",
                                                           R"({"big":9007199254740993,"ok":2.0})"}));
  // Exact values stay in the columns; an integer an f64 cannot hold rides the bag.
  const FastLane& lane = db.edges().fast_lane;
  for (EdgeRef r : {0, 1, 2}) EXPECT_EQ(lane.row(r).size(), 1u);
  EXPECT_EQ(lane.value_at(1, "ok")->to_json(), "7");
  EXPECT_FALSE(lane.value_at(2, "big"));
  EXPECT_EQ(db.edge_metadata(2)->to_json(), R"({"big":9007199254740993})");
  EXPECT_EQ(db.edges().property(2, "big")->to_json(), "9007199254740993");
  // A link without metadata has no properties.
  db.link("a", "d", "T");
  const std::vector<std::string> metas = metas_from(db, "a");
  EXPECT_EQ(std::count(metas.begin(), metas.end(), "-"), 1);
}

TEST_F(EdgeStoreTest, KeyedEdgesReplaceMetadataInPlace) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k1","w":1})"));
  // The key is held by a -> b: another target is refused, the same one replaces in place.
  EXPECT_FALSE(db.link_meta("a", "c", "T", R"({"_key":"k1"})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k1"})"));
  auto list = out_of(db, "a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].neighbour, node_id_of("b"));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"_key":"k1"})"}));
  // A `_key` that is no text is refused, adding no edge.
  EXPECT_FALSE(db.link_meta("a", "b", "T", R"({"_key":5})"));
  EXPECT_EQ(out_of(db, "a").size(), 1u);
  expect_adjacency_consistent(db.edges());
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
  expect_adjacency_consistent(db.edges());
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
  EXPECT_FALSE(db.edges().out_edges.contains(a));
  EXPECT_FALSE(db.edges().in_edges.contains(a));
  for (const auto& [id, list] : db.edges().out_edges)
    for (const auto& e : list) EXPECT_NE(e.neighbour, a);
  for (const auto& [id, list] : db.edges().in_edges)
    for (const auto& e : list) EXPECT_NE(e.neighbour, a);
  // The other entries keep their order.
  auto c_out = out_of(db, "n/c");
  ASSERT_EQ(c_out.size(), 1u);
  EXPECT_EQ(c_out[0].type, edge_type_hash_of("U"));
  expect_adjacency_consistent(db.edges());

  // Keys of removed edges are forgotten in both directions: keyed links make new edges.
  ASSERT_TRUE(db.link_meta("n/c", "n/a", "K", R"({"_key":"k"})"));
  EXPECT_EQ(out_of(db, "n/c").size(), 2u);
  ASSERT_TRUE(db.link_meta("n/a", "n/c", "K", R"({"_key":"k"})"));
  EXPECT_EQ(out_of(db, "n/a").size(), 1u);
  expect_adjacency_consistent(db.edges());
}

TEST_F(EdgeStoreTest, UpdateEdgeMatchingAndSetting) {
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1.0,"tags":[1.0]})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1})"));
  db.link("a", "b", "T");
  // Numbers match across integer and float forms, inside arrays too.
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"w":1})", R"({"hit":true})"), 2u);
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"tags":[1]})", R"({"x":1})"), 1u);
  EXPECT_EQ(db.update_edge("a", "b", "T", R"({"tags":[2.0]})", R"({"x":1})"), 0u);
  // Empty props select every edge of the type, the plain link too.
  EXPECT_EQ(db.update_edge("a", "b", "T", "{}", R"({"w":5})"), 3u);
  EXPECT_EQ(metas_from(db, "a"),
            (std::vector<std::string>{R"({"hit":true,"tags":[1.0],"w":5,"x":1})", R"({"hit":true,"w":5})", R"({"w":5})"}));
  // Refused texts change nothing.
  for (auto [props, sets, message] : {std::tuple{"{}", "{oops", "key must be a string at line 1 column 2"},
                                      std::tuple{"{}", "[]", "sets must be a JSON object"},
                                      std::tuple{"7", R"({"w":1})", "props must be a JSON object"}}) {
    auto r = db.update_edge("a", "b", "T", props, sets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(metas_from(db, "a")[1], R"({"hit":true,"w":5})");
  // A non-number set over a fast-lane number is what reads back, and the other way round;
  // each member keeps one home.
  EXPECT_EQ(*db.update_edge("a", "b", "T", R"({"x":1})", R"({"w":"heavy"})"), 1u);
  EXPECT_EQ(metas_from(db, "a")[0], R"({"hit":true,"tags":[1.0],"w":"heavy","x":1})");
  EXPECT_FALSE(db.edges().property(0, "w")->is_number());
  EXPECT_EQ(*db.update_edge("a", "b", "T", R"({"x":1})", R"({"w":0.5,"tags":3})"), 1u);
  EXPECT_EQ(metas_from(db, "a")[0], R"({"hit":true,"tags":3,"w":0.5,"x":1})");
  EXPECT_EQ(db.edge_metadata(0)->to_json(), "{}");
  // A bag that is not an object is replaced by an object of the set members.
  ASSERT_TRUE(db.apply_link_meta("a", "c", "T", "7"));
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
  expect_adjacency_consistent(db.edges());
  // Texts that are not a JSON object are refused and remove nothing.
  for (const char* props : {"[]", "not json", ""}) {
    SCOPED_TRACE(props);
    EXPECT_FALSE(db.unlink_where("a", "b", "T", props));
  }
  EXPECT_EQ(out_of(db, "a").size(), 3u);
  // No condition removes every a->b edge of the type, plain links included.
  EXPECT_EQ(db.unlink_where("a", "b", "T", "{}"), 2u);
  auto rest = out_of(db, "a");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].neighbour, node_id_of("c"));
  expect_adjacency_consistent(db.edges());
}

TEST_F(EdgeStoreTest, LinkMetaRefusesInvalidJson) {
  auto st = db.link_meta("a", "b", "T", "{");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(db.edge_count(), 0u);
  EXPECT_TRUE(db.edges().meta_bags.empty());
}

TEST(FastLane, ReadsBackTheKindWritten) {
  FastLane c;
  c.set(1, "v", 3.0, FastKind::UInt);
  c.set(2, "v", -2.0, FastKind::Int);
  c.set(3, "v", 2.0, FastKind::Float);
  c.set(4, "v", -0.0, FastKind::Float);
  c.set(5, "v", 1.0, FastKind::Bool);
  c.set(6, "v", 9007199254740992.0, FastKind::UInt);
  EXPECT_FALSE(c.value_at(0, "v"));  // a row nothing wrote
  EXPECT_EQ(c.value_at(1, "v")->to_json(), "3");
  EXPECT_EQ(c.value_at(2, "v")->to_json(), "-2");
  EXPECT_EQ(c.value_at(3, "v")->to_json(), "2.0");
  EXPECT_EQ(c.value_at(4, "v")->to_json(), "-0.0");
  EXPECT_EQ(c.value_at(5, "v")->to_json(), "true");
  EXPECT_EQ(c.value_at(6, "v")->to_json(), "9007199254740992");
  EXPECT_FALSE(c.value_at(7, "v"));
  EXPECT_FALSE(c.value_at(-1, "v"));
  EXPECT_FALSE(c.value_at(1, "w"));
  c.clear(3, "v");
  EXPECT_FALSE(c.value_at(3, "v"));
  c.clear(100, "v");  // past the end: nothing to do
  EXPECT_EQ(c.row_count(), 7u);
}

// Each row holds only the members its edge wrote, in member order, whatever order they came in.
TEST(FastLane, RowsHoldOnlyTheirMembers) {
  FastLane c;
  for (uint32_t r = 0; r < 1000; ++r) c.set(r, "m" + std::to_string(r), double(r), FastKind::UInt);
  for (uint32_t r = 0; r < 1000; ++r) ASSERT_EQ(c.row(EdgeRef(r)).size(), 1u);
  c.set(5, "b", 1.0, FastKind::Bool);
  c.set(5, "a", 2.5, FastKind::Float);
  std::vector<std::string> names;
  for (const FastCell& cell : c.row(5)) names.push_back(c.name_of(cell));
  EXPECT_EQ(names, (std::vector<std::string>{"m5", "b", "a"}));
  c.clear_row(5);
  EXPECT_TRUE(c.row(5).empty());
  c.truncate(10);
  EXPECT_EQ(c.row_count(), 10u);
}

TEST(FastLane, FastValueOfKeepsOnlyExactValues) {
  struct Case {
    const char* json;
    bool fast;
  };
  const Case cases[] = {
      {"true", true},
      {"0", true},
      {"9007199254740993", false},  // 2^53 + 1 has no f64
      {"1152921504606846976", true},  // 2^60 has one
      {"18446744073709551615", false},
      {"-9223372036854775808", true},  // -2^63 is exact
      {"-9223372036854775807", false},
      {"2.5", true},
      {"\"7\"", false},
      {"null", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parse_json(c.json);
    ASSERT_TRUE(v);
    auto fast = fast_value_of(*v);
    ASSERT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    FastLane lane;
    lane.set(0, "v", fast->first, fast->second);
    EXPECT_EQ(*lane.value_at(0, "v"), *v);
  }
}


// Every way an edge with metadata goes frees its reference for the next one: a loop of
// links and unlinks keeps the bags and columns at their first size, and a reused
// reference reads only what its new edge wrote, whatever the old edge's type.
TEST_F(EdgeStoreTest, UnlinkedMetadataIsReusedNotLeaked) {
  ASSERT_TRUE(db.put("x", "{}"));
  ASSERT_TRUE(db.link_meta("k", "l", "K", R"({"_key":"e","w":7})"));
  auto column_rows = [&] { return db.edges().fast_lane.row_count(); };
  struct Way {
    const char* name;
    std::function<void()> unlink;
  };
  const Way ways[] = {
      {"unlink", [&] { db.unlink("a", "b", "T"); }},
      {"unlink_where", [&] { ASSERT_EQ(db.unlink_where("a", "b", "T", R"({"w":1})"), 1u); }},
      {"source removal", [&] {
         db.remove("a");
         ASSERT_TRUE(db.put("a", "{}"));
       }},
      {"target removal", [&] {
         db.remove("b");
         ASSERT_TRUE(db.put("b", "{}"));
       }},
  };
  ASSERT_TRUE(db.put("a", "{}"));
  ASSERT_TRUE(db.put("b", "{}"));
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"w":1,"on":true,"s":"t","_key":"k"})"));
      way.unlink();
    }
    EXPECT_EQ(db.edges().meta_bags.size(), 2u);
    EXPECT_EQ(column_rows(), 2u);
    EXPECT_EQ(db.edges().free_refs.size(), 1u);
    expect_adjacency_consistent(db.edges());
  }
  // The freed reference, once the T edge's, now serves a U edge and then a T edge again.
  ASSERT_TRUE(db.link_meta("x", "b", "U", R"({"z":0.5})"));
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k"})"));
  EXPECT_EQ(metas_from(db, "x"), (std::vector<std::string>{R"({"z":0.5})"}));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"_key":"k"})"}));
  EXPECT_EQ(metas_from(db, "k"), (std::vector<std::string>{R"({"_key":"e","w":7})"}));
  EXPECT_EQ(db.edges().meta_bags.size(), 3u);
  // The key of the removed edge was forgotten, so it keys the new edge.
  ASSERT_TRUE(db.link_meta("a", "b", "T", R"({"_key":"k","w":3})"));
  EXPECT_EQ(metas_from(db, "a"), (std::vector<std::string>{R"({"_key":"k","w":3})"}));
}

}  // namespace
}  // namespace qd
