/*
 * Tests the byte formats of the topology files and the TopologyView that reads them.
 * encode_topology_files turns a TopologyInput into one image per file, and image_set wraps those
 * as ByteImage buffers. TopologyView::open then checks headers, counts and offset tables before
 * any lookup; records it does not walk are checked when read, with the failure kept for
 * take_damage. SmallGraph is the shared input for the round-trip, legacy and damage tests, which
 * copy its encoded images and overwrite bytes at the offsets the format fixes. Writer refusals and
 * opening from a directory on disk come last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/database.h"
#include "core/topology_files.h"
#include "core/topology_view.h"
#include "format/topology_format.h"
#include "temp_dir.h"
#include "test_support.h"

namespace qd {
namespace {

using test::hex;

// Overwrites bytes already in b in place at byte offset at, so b must be at least at + sizeof v
// long. The tests use these to damage encoded images without changing their size.
void set_u64(std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, sizeof v); }
void set_u32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

TopologyImageSet image_set(const TopologyImages& images) {
  TopologyImageSet set;
  for (size_t f = 0; f < kTopologyFileCount; ++f) set[f] = ByteImage(images.files[f]);
  return set;
}

Result<std::unique_ptr<TopologyView>> open_images(const TopologyImages& images) {
  return TopologyView::open(image_set(images));
}

// If encoding fails, the test is marked failed and empty images are returned so the caller can
// carry on.
TopologyImages encode(const TopologyInput& input) {
  auto images = encode_topology_files(input);
  EXPECT_TRUE(images) << images.error().message;
  return images ? *images : TopologyImages{};
}

// ---------------- byte formats ----------------

TEST(TopologyFormat, HeadersAndEmptyFiles) {
  // Empty input still gives every file its header and fixed tables. Each header is the 8-byte
  // magic, a 4-byte version 2 and 4 zero bytes; the count at byte 16 follows, so 24 bytes is the
  // smallest file size.
  TopologyImages empty = encode({});
  struct Case {
    TopologyFile file;
    std::string header_hex;
    size_t size;
  };
  const Case cases[] = {
      {TopologyFile::Nodes, "51 44 4e 4f 44 45 00 00 02 00 00 00 00 00 00 00", 24},
      {TopologyFile::Idx, "51 44 49 44 58 00 00 00 02 00 00 00 00 00 00 00", 24},
      {TopologyFile::Slugs, "51 44 53 4c 55 47 00 00 02 00 00 00 00 00 00 00", 32},
      {TopologyFile::Dict, "51 44 44 49 43 54 00 00 02 00 00 00 00 00 00 00", 24},
      {TopologyFile::AdjFwd, "51 44 41 44 4a 46 00 00 02 00 00 00 00 00 00 00", 40},
      {TopologyFile::AdjRev, "51 44 41 44 4a 52 00 00 02 00 00 00 00 00 00 00", 40},
      {TopologyFile::EdgeMeta, "51 44 45 4d 45 54 00 00 02 00 00 00 00 00 00 00", 32},
      {TopologyFile::Spatial, "51 44 53 50 41 54 00 00 02 00 00 00 00 00 00 00", 24},
      {TopologyFile::Collections, "51 44 43 4f 4c 4c 00 00 02 00 00 00 00 00 00 00", 32},
  };
  for (const Case& c : cases) {
    const std::string& b = empty[c.file];
    SCOPED_TRACE(std::string(topology_file_info(c.file).name));
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(hex(b.substr(0, 16)), c.header_hex);
    EXPECT_EQ(load_u64(b, 16), 0u);  // every count is 0
  }
  // Offset tables hold the one offset that ends the empty area.
  EXPECT_EQ(hex(empty[TopologyFile::Slugs].substr(16)), "00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00");
  // After its zero count, adj_fwd.bin carries two values, both 0x28 = 40, which is its length. Its
  // offset table proper starts at byte 32, which is where the damage test's list_start reads it.
  EXPECT_EQ(hex(empty[TopologyFile::AdjFwd].substr(16)),
            "00 00 00 00 00 00 00 00 28 00 00 00 00 00 00 00 28 00 00 00 00 00 00 00");
  // dict.bin has no offset table: the 8 bytes after its header are all zero.
  EXPECT_EQ(hex(empty[TopologyFile::Dict].substr(16)), "00 00 00 00 00 00 00 00");
  ASSERT_TRUE(open_images(empty));
}

// A list is stored as a count, then 2-bit width codes for all entries packed four to a byte, then
// each index's difference from the previous one in 1, 2, 4 or 8 little-endian bytes. For {5, 300,
// 70000}, the differences 5, 295 and 69700 take 1, 2 and 4 bytes; codes 0, 1 and 2 pack to 0x24,
// and 69700 is written as 44 10 01 00.
TEST(TopologyFormat, IndexLists) {
  struct Case {
    std::vector<uint64_t> indices;
    std::string bytes_hex;
  };
  const Case cases[] = {
      {{}, "00"},
      {{5, 300, 70000}, "03 24 05 27 01 44 10 01 00"},
      {{7, 7}, "02 00 07 00"},  // parallel edges: a delta of 0
      {{0x100000000ull}, "01 03 00 00 00 00 01 00 00 00"},
      {{1, 2, 3, 4, 5}, "05 00 00 01 01 01 01 01"},
  };
  for (const Case& c : cases) {
    std::string out;
    encode_index_list(out, c.indices);
    EXPECT_EQ(hex(out), c.bytes_hex);
    auto back = decode_index_list(out, 0, out.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->indices, c.indices);
    // end is the position just past the list, where a caller would read the next list.
    EXPECT_EQ(back->end, out.size());
    // Any range that ends early is refused, never read past.
    for (size_t cut = 0; cut < out.size(); ++cut) EXPECT_FALSE(decode_index_list(out, 0, cut)) << cut;
  }
  // A count far beyond the bytes left is refused before anything is reserved.
  std::string huge = "\xff\xff\xff\xff\xff\xff\xff\xff\x7f";
  EXPECT_FALSE(decode_index_list(huge, 0, huge.size()));
}

// A header is the 8-byte magic, a 32-bit version and a 32-bit zero. Versions 0 to 2 pass, and a
// higher version is refused with its number in the message. A single wrong magic byte, another
// file's magic, a header cut to 15 bytes or empty input all give the magic error.
TEST(TopologyFormat, HeaderCheck) {
  const std::string magic("QDIDX\0\0\0", 8);
  auto header = [&](std::string m, uint32_t version) {
    std::string b = m;
    put_u32(b, version);
    put_u32(b, 0);
    return b;
  };
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {header(magic, 2), ""},
      {header(magic, 0), ""},
      {header(magic, 1), ""},
      {header(magic, 3), "topology: version 3 newer than supported 2"},
      {header(magic, 0xFFFFFFFF), "topology: version 4294967295 newer than supported 2"},
      {header(std::string("QDIDX\0\0X", 8), 2), "topology: bad or missing magic"},
      {header(std::string("QDNODE\0\0", 8), 2), "topology: bad or missing magic"},
      {header(magic, 2).substr(0, 15), "topology: bad or missing magic"},
      {"", "topology: bad or missing magic"},
  };
  for (const Case& c : cases) {
    Status s = check_topology_header(c.bytes, magic);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << hex(c.bytes);
    } else {
      ASSERT_FALSE(s) << hex(c.bytes);
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

TEST(TopologyFormat, IdColumnIsBounded) {
  // b is 24 zero bytes followed by four 16-byte rows, each an id and then a zero. Reads that stay
  // inside the rows give the ids; starting at record 1 with a last argument of 1 gives 11 and 13.
  // A count past the fourth row, a start that runs off the end and arguments of ~0 are refused.
  std::string b(24, '\0');
  for (uint64_t v : {10, 11, 12, 13}) {
    put_u64(b, v);
    put_u64(b, 0);
  }
  EXPECT_EQ(topology_read_id_column(b, 24, 0, 4, 0), (std::vector<uint64_t>{10, 11, 12, 13}));
  EXPECT_EQ(topology_read_id_column(b, 24, 1, 2, 1), (std::vector<uint64_t>{11, 13}));
  EXPECT_EQ(topology_read_id_column(b, 24, 0, 0, 0), std::vector<uint64_t>{});
  EXPECT_FALSE(topology_read_id_column(b, 24, 0, 5, 0));
  EXPECT_FALSE(topology_read_id_column(b, 24, 3, 2, 0));
  EXPECT_FALSE(topology_read_id_column(b, ~0ull, ~0ull, 1, ~0ull));
  EXPECT_FALSE(topology_read_id_column(b, 24, 0, 2, ~0ull));
}

// ---------------- a graph written and read back ----------------

// A small graph: nodes in two collections and none, spatial records, metadata edges,
// parallel edges, and edges whose ends are no nodes.
struct SmallGraph {
  TopologyInput input;
  // Each node's payload length is set to its offset plus 7, so every node has distinct values.
  // There are four stored nodes, with loose in no collection, and seven edges: two parallel
  // ann-to-bob knows edges (one plain, one with metadata), two with a ghost end, and a self-loop
  // on loose.
  SmallGraph() {
    auto node = [&](std::string_view slug, std::string_view coll, std::optional<SpatialMeta> spatial, uint64_t off) {
      input.nodes.push_back({node_id_of(slug), slug, coll, spatial, off, uint32_t(off + 7)});
    };
    node("people/ann", "people", std::nullopt, 0);
    node("people/bob", "people", SpatialMeta{1.5, 2.5, 1, 2, 3, 4}, 100);
    node("places/oslo", "places", SpatialMeta{59.9, 10.7, 59.8, 10.6, 60.0, 10.9}, 200);
    node("loose", "", std::nullopt, 300);
    auto edge = [&](std::string_view from, std::string_view to, std::string_view type, std::optional<std::string> meta) {
      input.edges.push_back({node_id_of(from), node_id_of(to), type, std::move(meta)});
    };
    edge("people/ann", "people/bob", "knows", std::nullopt);
    edge("people/ann", "people/bob", "knows", R"({"since":2019})");
    edge("people/ann", "places/oslo", "lives_in", R"({"years":3})");
    edge("people/bob", "places/oslo", "lives_in", std::nullopt);
    edge("people/ann", "ghost/target", "knows", R"({"note":"dangling"})");
    edge("ghost/source", "people/bob", "follows", std::nullopt);
    edge("loose", "loose", "self", std::nullopt);
  }
};

using EdgeKey = std::tuple<NodeId, NodeId, std::string, std::string>;  // from, to, type, meta

// Every edge the view lists, from the forward lists and again from the reverse lists.
std::pair<std::multiset<EdgeKey>, std::multiset<EdgeKey>> view_edges(const TopologyView& view,
                                                                        const std::vector<NodeId>& ids) {
  // Edge type hashes map back to names through the view's type list. Each edge is recorded once
  // from its source's forward list and once from its target's reverse list, as (from, to, type,
  // meta) in both cases. The multiset keeps parallel edges apart, and an edge without metadata
  // text reads as -.
  std::map<EdgeTypeHash, std::string> names;
  for (const auto& n : view.edge_type_names()) names[edge_type_hash_of(n)] = n;
  std::multiset<EdgeKey> fwd, rev;
  for (NodeId id : ids) {
    for (bool outgoing : {true, false}) {
      auto list = view.neighbors(outgoing, id);
      EXPECT_TRUE(list);
      for (const AdjEntry& e : *list) {
        std::string meta(view.edge_meta_text(e.ref).value_or("-"));
        if (outgoing) fwd.insert({id, e.neighbour, names[e.type], meta});
        else rev.insert({e.neighbour, id, names[e.type], meta});
      }
    }
  }
  return {fwd, rev};
}

TEST(TopologyView, SmallGraphRoundTrip) {
  SmallGraph g;
  TopologyImages images = encode(g.input);
  auto opened = open_images(images);
  ASSERT_TRUE(opened) << opened.error().message;
  const TopologyView& view = **opened;
  EXPECT_EQ(view.version(), 2u);
  EXPECT_EQ(view.node_count(), 6u);  // four nodes, two edge ends
  // Collection names are numbered by first appearance in id order.
  EXPECT_EQ(view.collection_names(), (node_id_of("places/oslo") < std::min(node_id_of("people/ann"), node_id_of("people/bob"))
                                          ? std::vector<std::string>{"places", "people"}
                                          : std::vector<std::string>{"people", "places"}));

  // Every field of each input row comes back through node(), and slug_at and node_record agree
  // with the index that node() reports.
  for (const TopologyNodeRow& row : g.input.nodes) {
    SCOPED_TRACE(std::string(row.slug));
    auto node = view.node(row.id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->slug, row.slug);
    EXPECT_EQ(node->collection, row.collection);
    EXPECT_EQ(node->spatial, row.spatial);
    EXPECT_EQ(node->payload_offset, row.payload_offset);
    EXPECT_EQ(node->payload_len, row.payload_len);
    EXPECT_EQ(view.slug_at(node->index), row.slug);
    EXPECT_EQ(view.node_record(node->index)->id, row.id);
  }
  // Edge ends are found by id, for their edges, but are no nodes.
  for (std::string_view ghost : {"ghost/target", "ghost/source"}) {
    auto i = view.find_node_index(node_id_of(ghost));
    ASSERT_TRUE(i);
    EXPECT_TRUE(view.node_record(*i)->edge_end_only);
    EXPECT_FALSE(view.node(node_id_of(ghost)));
  }
  EXPECT_FALSE(view.find_node_index(node_id_of("nobody")));
  EXPECT_FALSE(view.node(node_id_of("nobody")));

  // Collects every edge end, stored or not, once each, so both directions are walked for all of
  // them.
  std::vector<NodeId> ids;
  std::multiset<EdgeKey> expected;
  for (const auto& e : g.input.edges) {
    ids.push_back(e.from);
    ids.push_back(e.to);
    expected.insert({e.from, e.to, std::string(e.type_name), e.meta_json.value_or("-")});
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The forward and the reverse lists must each hold all seven edges, no more and no fewer.
  auto [fwd, rev] = view_edges(view, ids);
  EXPECT_EQ(fwd, expected);
  EXPECT_EQ(rev, expected);

  // Parallel edges keep the order they were given in.
  auto ann = view.neighbors(true, node_id_of("people/ann"));
  ASSERT_TRUE(ann);
  std::vector<std::string> to_bob;
  for (const AdjEntry& e : *ann)
    if (e.neighbour == node_id_of("people/bob")) to_bob.emplace_back(view.edge_meta_text(e.ref).value_or("-"));
  EXPECT_EQ(to_bob, (std::vector<std::string>{"-", R"({"since":2019})"}));

  // collection_node_ids gives an error, no list, or a list of ids; people's list holds ann and
  // bob.
  auto people = view.collection_node_ids(collection_hash_of("people"));
  ASSERT_TRUE(people && *people);
  EXPECT_EQ(std::set<NodeId>((*people)->begin(), (*people)->end()),
            (std::set<NodeId>{node_id_of("people/ann"), node_id_of("people/bob")}));
  EXPECT_TRUE(std::is_sorted((*people)->begin(), (*people)->end()));  // node-index order is id order
  // An unknown collection is not an error: the result succeeds and holds no list.
  auto nowhere = view.collection_node_ids(collection_hash_of("nowhere"));
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(*nowhere);
  // loose has the empty collection name, yet no member list is kept for it.
  EXPECT_FALSE(view.collection_node_ids(collection_hash_of(""))->has_value());

  // References that are not edgemeta entries give no text.
  EXPECT_FALSE(view.edge_meta_text(kNoMeta));
  EXPECT_FALSE(view.edge_meta_text(0));
  EXPECT_FALSE(view.edge_meta_text(EdgeRef(kTopologyRefBit | 1000)));
  // Past the last record every lookup gives none or nothing.
  EXPECT_FALSE(view.node_record(view.node_count()));
  EXPECT_FALSE(view.slug_at(view.node_count()));
  EXPECT_FALSE(view.spatial_meta(view.node_count()));
  // An index past the end still gives an adjacency list, an empty one.
  EXPECT_TRUE(view.adjacency_list(true, view.node_count())->empty());

  EXPECT_EQ(encode(g.input).files, images.files);  // the same input gives the same bytes
}

// A database's edges to nodes it does not store survive the files (they come back when
// those nodes are stored).
TEST(TopologyView, DatabaseEdgesToMissingNodesSurvive) {
  // Builds four edges: three with one missing end and one between two missing nodes. c/3 is stored
  // and then removed, so the files must leave it out.
  Database db;
  ASSERT_TRUE(db.put("a/1", R"({"_collection":"a","n":1})"));
  ASSERT_TRUE(db.put("b/2", R"({"_collection":"b"})"));
  ASSERT_TRUE(db.link("a/1", "b/2", "r"));
  ASSERT_TRUE(db.link("a/1", "missing/x", "r"));
  ASSERT_TRUE(db.link_meta("missing/y", "a/1", "r", R"({"w":1.5,"tag":"t"})"));
  ASSERT_TRUE(db.link("missing/y", "missing/x", "s"));
  ASSERT_TRUE(db.put("c/3", R"({"_collection":"b"})"));
  db.apply_remove("c/3");  // a removed node's edges go, its slot does not linger

  TopologyInput input = topology_input_of(db);
  auto opened = open_images(encode(input));
  ASSERT_TRUE(opened) << opened.error().message;
  const TopologyView& view = **opened;

  std::vector<NodeId> ids;
  for (std::string_view s : {"a/1", "b/2", "missing/x", "missing/y"}) ids.push_back(node_id_of(s));
  std::multiset<EdgeKey> stored;
  // The expected edges come from the database's own out lists, with its property JSON as the meta
  // text.
  for (NodeId id : ids) {
    for (const AdjEntry& e : db.out_neighbors(id).entries()) {
      auto props = db.edge_properties(e);
      stored.insert({id, e.neighbour, std::string(*db.edge_type_name(e.type)), props ? props->to_json() : "-"});
    }
  }
  // The four are a/1 to b/2, a/1 to missing/x, missing/y to a/1, and missing/y to missing/x.
  ASSERT_EQ(stored.size(), 4u);
  auto [fwd, rev] = view_edges(view, ids);
  EXPECT_EQ(fwd, stored);
  EXPECT_EQ(rev, stored);

  // The four records are a/1, b/2 and the two missing ends; c/3 left no record.
  EXPECT_EQ(view.node_count(), 4u);
  for (std::string_view s : {"a/1", "b/2"}) {
    auto node = view.node(node_id_of(s));
    ASSERT_TRUE(node);
    auto loc = db.payload_location(node_id_of(s));
    ASSERT_TRUE(loc);
    EXPECT_EQ(node->payload_offset, loc->offset);
    EXPECT_EQ(node->payload_len, loc->length);
    EXPECT_EQ(node->collection, db.nodes().find(node_id_of(s))->collection());
  }
  EXPECT_FALSE(view.node(node_id_of("missing/x")));
  EXPECT_FALSE(view.find_node_index(node_id_of("c/3")));
  // Only b/2 remains in collection b after c/3's removal.
  EXPECT_EQ(**view.collection_node_ids(collection_hash_of("b")), std::vector<NodeId>{node_id_of("b/2")});
}

TEST(TopologyView, SparseKeysNarrowTheSearch) {
  // Builds 600 ids in one collection. The sparse keys are the ids at every 256th position in id
  // order (0, 256 and 512), which gives three keys; find_node_index returns a node's position in
  // that order.
  TopologyInput input;
  std::vector<std::string> slugs;
  for (int i = 0; i < 600; ++i) slugs.push_back("n/" + std::to_string(i));
  for (const auto& s : slugs) input.nodes.push_back({node_id_of(s), s, "n", std::nullopt, 0, 0});
  auto opened = open_images(encode(input));
  ASSERT_TRUE(opened);
  const TopologyView& view = **opened;
  ASSERT_EQ(view.sparse_keys().size(), 3u);
  std::vector<NodeId> ids;
  for (const auto& row : input.nodes) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(view.sparse_keys(), (std::vector<NodeId>{ids[0], ids[256], ids[512]}));
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(view.find_node_index(ids[k]), k);
  // Ids between the stored ones, below the first and above the last are not found.
  for (NodeId probe : {ids[0] - 1, ids[255] + 1, ids[256] - 1, ids[599] + 1, uint64_t(0), ~uint64_t(0)}) {
    // A probe that happens to equal a stored id is skipped.
    if (std::binary_search(ids.begin(), ids.end(), probe)) continue;
    EXPECT_FALSE(view.find_node_index(probe)) << probe;
  }
}

// nodes.bin of version 1: 24-byte records, ids from the slugs.
TEST(TopologyView, LegacyNodeRecords) {
  SmallGraph g;
  TopologyImages images = encode(g.input);
  std::string& nodes = images[TopologyFile::Nodes];
  // Version 2 records are 32 bytes each from byte 24. The version 1 form keeps bytes 8 to 31 of
  // each record, dropping the first 8, and the header is marked as version 1.
  uint64_t n = load_u64(nodes, 16);
  std::string legacy = nodes.substr(0, 24);
  set_u32(legacy, 8, 1);
  for (uint64_t i = 0; i < n; ++i) legacy += nodes.substr(24 + 32 * i + 8, 24);
  nodes = legacy;
  auto opened = open_images(images);
  ASSERT_TRUE(opened) << opened.error().message;
  const TopologyView& view = **opened;
  // Nodes are still found by the ids the input hashed from their slugs.
  for (const TopologyNodeRow& row : g.input.nodes) {
    auto node = view.node(row.id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->slug, row.slug);
    EXPECT_EQ(node->payload_offset, row.payload_offset);
    EXPECT_EQ(node->spatial, row.spatial);
  }
  // A slug that is not UTF-8 leaves its node without id and out of its collection.
  std::string& slugs = images[TopologyFile::Slugs];
  uint64_t ann = *view.find_node_index(node_id_of("people/ann"));
  // The first byte of ann's slug becomes 0xFF. Record order is unchanged, so ann's index from the
  // legacy view still applies.
  slugs[load_u64(slugs, 24 + 8 * ann)] = char(0xFF);
  auto damaged = open_images(images);
  ASSERT_TRUE(damaged);
  EXPECT_FALSE((*damaged)->slug_at(ann));
  // Without a valid slug, the record gets id 0 and is dropped from people, leaving bob alone.
  EXPECT_EQ((*damaged)->node_record(ann)->id, 0u);
  EXPECT_EQ(**(*damaged)->collection_node_ids(collection_hash_of("people")),
            std::vector<NodeId>{node_id_of("people/bob")});
}

// ---------------- damaged files ----------------

TEST(TopologyView, OpenRefusesDamagedFiles) {
  SmallGraph g;
  const TopologyImages good = encode(g.input);
  struct Case {
    const char* what;
    TopologyFile file;
    std::function<void(std::string&)> damage;
    std::string error;  // exact text, or a prefix ending in ':'
  };
  // n is the node count from nodes.bin. It is used to aim damage at the last adjacency offset and
  // to make idx.bin's count one short.
  const uint64_t n = load_u64(good[TopologyFile::Nodes], 16);
  // collections.bin is given a count of 1 against SmallGraph's two collections, and spatial.bin a
  // count of 3 against its two spatial records, bob's and oslo's.
  const Case cases[] = {
      {"version 3 nodes", TopologyFile::Nodes, [](std::string& b) { set_u32(b, 8, 3); },
       "nodes.bin: topology: version 3 newer than supported 2"},
      {"version 3 spatial", TopologyFile::Spatial, [](std::string& b) { set_u32(b, 8, 3); },
       "spatial.bin: topology: version 3 newer than supported 2"},
      {"bad magic dict", TopologyFile::Dict, [](std::string& b) { b[7] = 'X'; },
       "dict.bin: topology: bad or missing magic"},
      {"short collections", TopologyFile::Collections, [](std::string& b) { b.resize(15); },
       "collections.bin: topology: bad or missing magic"},
      {"short idx", TopologyFile::Idx, [](std::string& b) { b.resize(15); }, "idx.bin: topology: bad or missing magic"},
      {"no node count", TopologyFile::Nodes, [](std::string& b) { b.resize(20); }, "topology: corrupt nodes.bin:"},
      {"huge node count", TopologyFile::Nodes, [](std::string& b) { set_u64(b, 16, ~0ull); },
       "topology: corrupt nodes.bin:"},
      {"idx count differs", TopologyFile::Idx, [&](std::string& b) { set_u64(b, 16, n - 1); },
       "topology: corrupt idx.bin:"},
      {"slug offsets out of order", TopologyFile::Slugs,
       [](std::string& b) { set_u64(b, 24, b.size()); },
       "topology: corrupt slugs.bin:"},
      {"slug offset into the table", TopologyFile::Slugs, [](std::string& b) { set_u64(b, 24, 24); },
       "topology: corrupt slugs.bin:"},
      {"adjacency offset past the end", TopologyFile::AdjRev,
       [&](std::string& b) { set_u64(b, 32 + 8 * n, b.size() + 1); }, "topology: corrupt adj_rev.bin:"},
      {"huge adjacency count", TopologyFile::AdjFwd, [](std::string& b) { set_u64(b, 16, ~0ull >> 3); },
       "topology: corrupt adj_fwd.bin:"},
      {"dict names cut", TopologyFile::Dict, [](std::string& b) { set_u32(b, 16, 1000); },
       "topology: corrupt dict.bin:"},
      {"collection count differs", TopologyFile::Collections, [](std::string& b) { set_u64(b, 16, 1); },
       "topology: corrupt collections.bin:"},
      {"edgemeta count huge", TopologyFile::EdgeMeta, [](std::string& b) { set_u64(b, 16, ~0ull); },
       "topology: corrupt edgemeta.bin:"},
      {"spatial count beyond", TopologyFile::Spatial, [](std::string& b) { set_u64(b, 16, 3); },
       "topology: corrupt spatial.bin:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TopologyImages images = good;
    c.damage(images[c.file]);
    auto opened = open_images(images);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::InvalidData);
    // An expected text ending in ':' is matched as a prefix, leaving the rest of the detail free.
    if (c.error.back() == ':') EXPECT_EQ(opened.error().message.substr(0, c.error.size()), c.error);
    else EXPECT_EQ(opened.error().message, c.error);
  }
  // Every file cut short by any number of bytes is refused at open.
  for (const TopologyFileInfo& info : kTopologyFiles) {
    for (size_t keep = 0; keep < good[info.file].size(); ++keep) {
      TopologyImages images = good;
      images[info.file].resize(keep);
      // An empty spatial.bin, edgemeta.bin or collections.bin stands for a missing one.
      if (keep == 0 && (info.file == TopologyFile::Spatial || info.file == TopologyFile::EdgeMeta ||
                        info.file == TopologyFile::Collections)) {
        auto opened = open_images(images);
        ASSERT_TRUE(opened) << info.name << " emptied";
        if (info.file == TopologyFile::Spatial) EXPECT_TRUE((*opened)->spatial_missing());
        continue;
      }
      auto opened = open_images(images);
      ASSERT_FALSE(opened) << info.name << " cut to " << keep;
      // Whichever check fails, the message names the file that was cut.
      EXPECT_NE(opened.error().message.find(info.name), std::string::npos) << opened.error().message;
    }
  }
}

// What open does not walk is checked where it is read.
TEST(TopologyView, DamagedRecordsAreCheckedWhereRead) {
  SmallGraph g;
  TopologyImages images = encode(g.input);
  auto opened = open_images(images);
  ASSERT_TRUE(opened);
  uint64_t ann = *(*opened)->find_node_index(node_id_of("people/ann"));
  uint64_t bob = *(*opened)->find_node_index(node_id_of("people/bob"));
  // Adjacency offsets are read from byte 32, one 8-byte entry per node record.
  auto list_start = [&](const std::string& b, uint64_t i) { return load_u64(b, 32 + 8 * i); };

  // A list whose count claims more than its range holds: an error of that lookup only.
  std::string& fwd = images[TopologyFile::AdjFwd];
  // ann's first list byte, its count, becomes 0x7F = 127, while the list holds four entries.
  fwd[list_start(fwd, ann)] = 0x7F;
  // Bob's one outgoing edge is count 1, control 0, one data byte, then its type index.
  size_t bob_at = list_start(fwd, bob);
  ASSERT_EQ(fwd[bob_at], 1);
  // bob_at + 3 skips the count, control and data bytes to reach the type index.
  set_u32(fwd, bob_at + 3, 99);  // type index out of range
  std::string& nodes = images[TopologyFile::Nodes];
  // Node records are 32 bytes each from byte 24; a record's 32-bit collection index sits at its
  // byte 20 and its spatial index at byte 24.
  set_u32(nodes, 24 + 32 * bob + 20, 77);  // collection index out of range

  auto damaged = open_images(images);
  // Open still succeeds, because none of these fields are walked at open.
  ASSERT_TRUE(damaged) << damaged.error().message;
  const TopologyView& view = **damaged;
  auto list = view.adjacency_list(true, ann);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, ErrorKind::InvalidData);
  // A lookup that meets damage answers none and notes it, naming the file, for the caller
  // that drops the error too.
  EXPECT_EQ(view.take_damage(), "topology: corrupt adj_fwd.bin: list " + std::to_string(ann) + " is damaged");
  auto edges = view.neighbors(true, node_id_of("people/bob"));
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().message, "topology: corrupt adj_fwd.bin or dict.bin: list " + std::to_string(bob) +
                                       " names edge type 99 of " + std::to_string(view.edge_type_names().size()));
  // take_damage returns the latest damage noted, which is the same text the failed lookup gave.
  EXPECT_EQ(view.take_damage(), edges.error().message);
  EXPECT_FALSE(view.node(node_id_of("people/bob")));
  EXPECT_EQ(view.take_damage(), "topology: corrupt nodes.bin: record " + std::to_string(bob) + " names collection 77 of " +
                                    std::to_string(view.collection_names().size()));
  // Restores a valid collection index and breaks the spatial index instead. It is read through a
  // freshly opened view, so the first view's damage stays separate.
  set_u32(nodes, 24 + 32 * bob + 20, 0);
  set_u32(nodes, 24 + 32 * bob + 24, 77);  // spatial index out of range
  auto spatial = open_images(images);
  ASSERT_TRUE(spatial);
  EXPECT_FALSE((*spatial)->node(node_id_of("people/bob")));
  EXPECT_EQ((*spatial)->take_damage(), "topology: corrupt nodes.bin: record " + std::to_string(bob) +
                                           " names spatial record 77 of " +
                                           std::to_string((*spatial)->spatial_count()));
  // The first view's damage was already taken, so nothing is left to report.
  EXPECT_FALSE(view.take_damage());

  // idx.bin is walked whole at open, so an entry naming a record past the table fails the open.
  TopologyImages bad_idx = encode(g.input);
  // Overwrites the record number in ann's idx.bin entry with 1000, which lies beyond the six
  // records.
  set_u64(bad_idx[TopologyFile::Idx], 32 + 16 * ann, 1000);
  auto refused = open_images(bad_idx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "topology: corrupt idx.bin: entry " + std::to_string(ann) + " names record 1000 of " +
                                         std::to_string(view.node_count()));
}

TEST(TopologyView, MissingOptionalFilesHoldNothing) {
  SmallGraph g;
  TopologyImages images = encode(g.input);
  // Cleared spatial.bin and edgemeta.bin open as absent files. oslo loses its spatial data, and
  // ann's four outgoing edges (two to bob, one to oslo, one to the ghost) carry no metadata
  // reference.
  images[TopologyFile::Spatial].clear();
  images[TopologyFile::EdgeMeta].clear();
  auto opened = open_images(images);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE((*opened)->node(node_id_of("places/oslo"))->spatial);
  auto ann = (*opened)->neighbors(true, node_id_of("people/ann"));
  ASSERT_TRUE(ann && ann->size() == 4);
  for (const AdjEntry& e : *ann) EXPECT_EQ(e.ref, kNoMeta);
}

TEST(TopologyWriter, RefusesWhatTheFormatCannotHold) {
  // 70000 characters is used as a name the format refuses, first as a collection name and then as
  // an edge type name.
  std::string long_name(70000, 'c');
  TopologyInput input;
  input.nodes.push_back({1, "a", long_name, std::nullopt, 0, 0});
  auto r = encode_topology_files(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);

  TopologyInput edges;
  edges.edges.push_back({1, 2, long_name, std::nullopt});
  EXPECT_FALSE(encode_topology_files(edges));

  TopologyInput twice;
  // Two nodes with the same id 1 are refused, even though their slugs differ.
  twice.nodes.push_back({1, "a", "", std::nullopt, 0, 0});
  twice.nodes.push_back({1, "b", "", std::nullopt, 0, 0});
  EXPECT_FALSE(encode_topology_files(twice));
}

TEST(TopologyView, OpensMappedDirectory) {
  SmallGraph g;
  TopologyImages images = encode(g.input);
  TempDir dir;
  // Files are written under their own names, then spatial.bin is removed, and the view still opens
  // without spatial data.
  for (const TopologyFileInfo& info : kTopologyFiles) write_file(dir.file(info.name), images[info.file]);
  std::filesystem::remove(dir.file("spatial.bin"));
  auto opened = TopologyView::open_dir(dir.path());
  ASSERT_TRUE(opened) << opened.error().message;
  auto node = (*opened)->node(node_id_of("people/bob"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->slug, "people/bob");
  EXPECT_FALSE(node->spatial);

  std::filesystem::remove(dir.file("adj_rev.bin"));
  auto missing = TopologyView::open_dir(dir.path());
  ASSERT_FALSE(missing);
  // With adj_rev.bin gone, opening fails with an Io error rather than InvalidData.
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace qd
