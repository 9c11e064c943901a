// Loading topology files into a Database gives back the nodes, memberships and edges of the
// database they were written from.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/topology_files.h"
#include "core/topology_view.h"

namespace qd {
namespace {

// Runs a database through the path its topology files take: encode its topology input, wrap each
// of the kTopologyFileCount images as a ByteImage and open a view over the set. A failed step is
// reported as a test failure carrying its error message.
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
  // Each edge is listed once from its source's edges_from and once from its target's edges_to, so
  // an edge with both ends in keys appears twice. A load that restored only one direction would
  // then show as missing rows.
  std::vector<EdgeRow> out;
  for (const std::string& k : keys) {
    for (bool outgoing : {true, false}) {
      for (const EdgeRecord& e : outgoing ? db.edges_from(k) : db.edges_to(k)) {
        out.emplace_back(e.from_slug.value_or("-"), e.to_slug.value_or("-"), e.edge_type.value_or("-"),
                         e.meta_json.value_or("-"));
      }
    }
  }
  // Sorting makes the comparison independent of list order, while parallel edges stay as separate
  // equal rows.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a database with nodes in two collections and in none, parallel edges, metadata edges and
// edges whose ends are not stored, loads its topology files into an empty database, and compares
// the two side by side.
TEST(TopologyLoad, GivesBackNodesMembershipAndEdges) {
  Database a;
  ASSERT_TRUE(a.put("people/ann", R"({"_collection":"people","name":"Ann"})"));
  ASSERT_TRUE(a.put("people/bob", R"({"_collection":"people","name":"Bob"})"));
  ASSERT_TRUE(a.put("places/oslo", R"({"_collection":"places"})"));
  ASSERT_TRUE(a.put("loose", R"({"x":1})"));
  ASSERT_TRUE(a.link("people/ann", "people/bob", "knows"));
  ASSERT_TRUE(a.link("people/ann", "people/bob", "knows"));  // parallel edges stay two
  ASSERT_TRUE(a.link_meta("people/bob", "places/oslo", "lives", R"({"since":2020,"note":"x"})"));
  // The _key field in this metadata is what the last step of the test relinks by.
  ASSERT_TRUE(a.link_meta("people/bob", "places/oslo", "visits", R"({"_key":"k1","n":1.5})"));
  // Ends that are no stored node, on either side.
  ASSERT_TRUE(a.link("people/ann", "ghosts/gus", "haunts"));
  ASSERT_TRUE(a.link_meta("ghosts/gil", "places/oslo", "haunts", R"({"loud":true})"));

  Database b;
  auto view = view_of(a);
  ASSERT_TRUE(b.load_topology(*view));

  // The ghost ends are included so that edges_of also reads their side of the dangling edges.
  std::vector<std::string> keys = {"people/ann", "people/bob", "places/oslo", "loose", "ghosts/gus", "ghosts/gil"};
  auto slugs = [](const Database& db) {
    auto s = db.all_slugs();
    std::sort(s.begin(), s.end());
    return s;
  };
  EXPECT_EQ(slugs(b), slugs(a));
  EXPECT_EQ(b.edge_count(), a.edge_count());
  EXPECT_EQ(edges_of(b, keys), edges_of(a, keys));
  // Only stored nodes are checked here, because ghost ends have no node data; loose has no
  // collection, so its empty collection is compared too.
  for (const char* k : {"people/ann", "people/bob", "places/oslo", "loose"}) {
    NodeId id = node_id_of(k);
    EXPECT_EQ(b.payload_location(id), a.payload_location(id)) << k;
    EXPECT_EQ(b.node_data(id)->collection(), a.node_data(id)->collection()) << k;
  }
  // Member lists are compared as sorted sets here; their scan order is checked by the next test.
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
  // a holds six edges, so if the load dropped the key, this link would add a seventh instead of
  // replacing the visits edge.
  EXPECT_EQ(b.edge_count(), a.edge_count());
}

// Slugs of a collection's members in scan order.
std::vector<std::string> members_of(const Database& db, std::string_view collection) {
  std::vector<std::string> out;
  const MemberList* list = db.member_list(collection_hash_of(collection));
  // A collection with no member list gives an empty result rather than an error.
  if (!list) return out;
  list->for_each([&](NodeId id) { out.emplace_back(db.node_data(id)->slug()); });
  return out;
}

// collections.bin rebuilt from lists of record indices, one per collection of dict.bin.
std::string collections_file(const std::vector<std::vector<uint64_t>>& lists) {
  std::string out;
  write_topology_header(out, topology_file_info(TopologyFile::Collections).magic);
  put_u64(out, lists.size());
  std::vector<std::string> encoded(lists.size());
  for (size_t c = 0; c < lists.size(); ++c) encode_index_list(encoded[c], lists[c]);
  // Layout: a 16-byte header, the list count at byte 16, then count + 1 absolute offsets from byte
  // 24, so the encoded lists begin at 24 + 8 * (count + 1) = 32 + 8 * count. For one list the data
  // starts at byte 40.
  uint64_t at = 32 + 8 * lists.size();
  for (const std::string& e : encoded) {
    put_u64(out, at);
    at += e.size();
  }
  // The closing offset marks where the last list ends.
  put_u64(out, at);
  for (const std::string& e : encoded) out.append(e);
  return out;
}

TEST(TopologyLoad, DamagedOrReplacingFilesKeepEachNodeOnceInScanOrder) {
  // Scan order differs from id order, so a load that lost it would show.
  Database a;
  for (const char* k : {"people/cyd", "people/ann", "people/bob", "people/dan"}) {
    ASSERT_TRUE(a.put(k, R"({"_collection":"people"})"));
  }
  // The expected order is read back from a itself rather than taken from the insertion order
  // above.
  const std::vector<std::string> scan = members_of(a, "people");
  auto images = encode_topology_files(topology_input_of(a));
  ASSERT_TRUE(images) << images.error().message;
  // Reopens a view of the untouched images for each call and returns the slug's record index,
  // which is the number collections.bin stores for a member.
  auto index_of = [&](std::string_view slug) {
    TopologyImageSet set;
    for (size_t f = 0; f < kTopologyFileCount; ++f) set[f] = ByteImage(images->files[f]);
    return *(*TopologyView::open(std::move(set)))->find_node_index(node_id_of(slug));
  };
  // Record indices in a's scan order: the content a well-formed collections.bin holds for people.
  auto scan_indices = [&] {
    std::vector<uint64_t> out;
    for (const std::string& k : scan) out.push_back(index_of(k));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(TopologyImages&)> damage;
    std::function<void(Database&)> before;  // the loading database's own state
    std::vector<std::string> people;        // members after the load, in scan order
    bool refused = false;                   // a member list no checkpoint writes fails the load
  };
  const Case cases[] = {
      {"well formed", [](TopologyImages&) {}, [](Database&) {}, scan},
      {"a member listed twice",
       [&](TopologyImages& im) {
         // Appending the first member again gives a list with a duplicate. The rebuilt file holds
         // one collection, matching people, the only collection a has.
         std::vector<uint64_t> list = scan_indices();
         list.push_back(list[0]);
         im[TopologyFile::Collections] = collections_file({list});
       },
       [](Database&) {}, {}, true},
      {"a member index past the end",
       [&](TopologyImages& im) {
         std::vector<uint64_t> list = scan_indices();
         // 99 lies beyond the four records; it is placed after the first member.
         list.insert(list.begin() + 1, 99);
         im[TopologyFile::Collections] = collections_file({list});
       },
       [](Database&) {}, {}, true},
      {"two records with one slug: the later stays",
       [&](TopologyImages& im) {
         // bob's record carries ann's slug (same length): one node, listed once.
         std::string& slugs = im[TopologyFile::Slugs];
         // Slug offsets start at byte 24, one 8-byte entry per record, so this reads where bob's
         // slug text begins.
         uint64_t bob = index_of("people/bob");
         uint64_t at = load_u64(slugs, 24 + 8 * bob);
         // Ten bytes cover the whole of people/bob, so the record now reads people/ann while
         // keeping bob's id.
         std::memcpy(slugs.data() + at, "people/ann", 10);
       },
       [](Database&) {}, {}, true},  // a slug that does not hash to its record's id
      {"a node the database already holds is replaced",
       [](TopologyImages&) {},
       [](Database& b) { ASSERT_TRUE(b.put("people/bob", R"({"_collection":"people"})")); },
       scan},
  };
  // Each case starts from a fresh copy of the good images and a fresh empty database.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyImages damaged = *images;
    c.damage(damaged);
    TopologyImageSet set;
    for (size_t f = 0; f < kTopologyFileCount; ++f) set[f] = ByteImage(damaged.files[f]);
    auto view = TopologyView::open(std::move(set));
    // Open succeeds in every case: these damages are caught by load_topology, not by the view.
    ASSERT_TRUE(view) << view.error().message;
    Database b;
    c.before(b);
    if (c.refused) {
      EXPECT_FALSE(b.load_topology(**view));
      continue;
    }
    ASSERT_TRUE(b.load_topology(**view));
    EXPECT_EQ(members_of(b, "people"), c.people);
    // A node count equal to the member count shows that no node was stored twice, including bob
    // when b already held it.
    EXPECT_EQ(b.node_count(), c.people.size());
  }
}

}  // namespace
}  // namespace qd
