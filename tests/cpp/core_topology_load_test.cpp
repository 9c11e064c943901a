// Loading topology files into a Database gives back the nodes, memberships and edges of the
// database they were written from.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/topology_files.h"
#include "core/topology_view.h"

namespace qd {
namespace {

std::unique_ptr<TopologyView> view_of(const Database& db) {
  auto images = encode_topology_files(topology_input_of(db));
  EXPECT_TRUE(images) << images.error().message;
  TopologyImageSet set;
  for (size_t f = 0; f < kTopologyFileCount; ++f) set[f] = ByteImage(images->files[f]);
  auto view = TopologyView::open(std::move(set));
  EXPECT_TRUE(view) << view.error().message;
  return std::move(*view);
}

using EdgeRow = std::tuple<std::string, std::string, std::string, std::string>;

// Every edge seen from both ends, with absent texts as "-".
std::vector<EdgeRow> edges_of(const Database& db, const std::vector<std::string>& keys) {
  std::vector<EdgeRow> out;
  for (const std::string& k : keys) {
    for (bool outgoing : {true, false}) {
      for (const EdgeRecord& e : outgoing ? db.edges_from(k) : db.edges_to(k)) {
        out.emplace_back(e.from_slug.value_or("-"), e.to_slug.value_or("-"), e.edge_type.value_or("-"),
                         e.meta_json.value_or("-"));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TopologyLoad, GivesBackNodesMembershipAndEdges) {
  Database a;
  ASSERT_TRUE(a.put("people/ann", R"({"_collection":"people","name":"Ann"})"));
  ASSERT_TRUE(a.put("people/bob", R"({"_collection":"people","name":"Bob"})"));
  ASSERT_TRUE(a.put("places/oslo", R"({"_collection":"places"})"));
  ASSERT_TRUE(a.put("loose", R"({"x":1})"));
  ASSERT_TRUE(a.link("people/ann", "people/bob", "knows"));
  ASSERT_TRUE(a.link("people/ann", "people/bob", "knows"));  // parallel edges stay two
  ASSERT_TRUE(a.link_meta("people/bob", "places/oslo", "lives", R"({"since":2020,"note":"x"})"));
  ASSERT_TRUE(a.link_meta("people/bob", "places/oslo", "visits", R"({"_key":"k1","n":1.5})"));
  // Ends that are no stored node, on either side.
  ASSERT_TRUE(a.link("people/ann", "ghosts/gus", "haunts"));
  ASSERT_TRUE(a.link_meta("ghosts/gil", "places/oslo", "haunts", R"({"loud":true})"));

  Database b;
  auto view = view_of(a);
  ASSERT_TRUE(b.load_topology(*view));

  std::vector<std::string> keys = {"people/ann", "people/bob", "places/oslo", "loose", "ghosts/gus", "ghosts/gil"};
  auto slugs = [](const Database& db) {
    auto s = db.all_slugs();
    std::sort(s.begin(), s.end());
    return s;
  };
  EXPECT_EQ(slugs(b), slugs(a));
  EXPECT_EQ(b.edge_count(), a.edge_count());
  EXPECT_EQ(edges_of(b, keys), edges_of(a, keys));
  for (const char* k : {"people/ann", "people/bob", "places/oslo", "loose"}) {
    NodeId id = node_id_of(k);
    EXPECT_EQ(b.payload_location(id), a.payload_location(id)) << k;
    EXPECT_EQ(b.node_data(id)->collection(), a.node_data(id)->collection()) << k;
  }
  for (const char* c : {"people", "places"}) {
    const MemberList* ma = a.member_list(collection_hash_of(c));
    const MemberList* mb = b.member_list(collection_hash_of(c));
    ASSERT_TRUE(ma && mb) << c;
    std::vector<NodeId> la, lb;
    ma->for_each([&](NodeId id) { la.push_back(id); });
    mb->for_each([&](NodeId id) { lb.push_back(id); });
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    EXPECT_EQ(lb, la) << c;
  }
  // A keyed edge keeps replacing by its key after the load.
  ASSERT_TRUE(b.link_meta("people/bob", "places/oslo", "visits", R"({"_key":"k1","n":2})"));
  EXPECT_EQ(b.edge_count(), a.edge_count());
}

}  // namespace
}  // namespace qd
