#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/snapshot_records.h"
#include "vector_test_data.h"
#include "vector/hnsw_build.h"
#include "vector/hnsw_graph.h"

namespace qd {
namespace {

const double kLevelMult16 = 0.36067376022224085;

std::string record_text(const HnswGraph& g) {
  std::string out;
  write_hnsw_record(g.to_record(), out);
  return out;
}

TEST(HnswLevels, LevelRule) {
  EXPECT_EQ(hnsw_random_level(0, 0, kLevelMult16), 1u);
  EXPECT_EQ(hnsw_random_level(1, 0, kLevelMult16), 0u);
  EXPECT_EQ(hnsw_random_level(0, 1, kLevelMult16), 0u);
  EXPECT_EQ(hnsw_max_level(kLevelMult16), 12u);
  EXPECT_EQ(hnsw_max_level(1.0 / std::log(2.0)), 49u);
  std::mt19937_64 rng(1);
  uint64_t highest = 0;
  for (int i = 0; i < 200000; ++i) highest = std::max(highest, hnsw_random_level(rng(), rng() % 100000, kLevelMult16));
  EXPECT_LE(highest, 12u);
  EXPECT_GE(highest, 3u);
  EXPECT_EQ(HnswGraph(16).level_mult(), kLevelMult16);
}

TEST(HnswSelect, DiversityRuleWithSetAsideFill) {
  // L1 on one axis, the base at 0: A at 0.1, B at 0.2 (0.1 from A, nearer than its 0.2).
  for (bool c_beaten : {false, true}) {
    HnswGraph g(16, Metric::L1);
    g.set_vector(1, std::vector<float>{0.1f});
    g.set_vector(2, std::vector<float>{0.2f});
    g.set_vector(3, std::vector<float>{c_beaten ? 0.3f : -0.3f});
    HnswHits cands = {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}};
    std::vector<NodeId> want = c_beaten ? std::vector<NodeId>{1, 2} : std::vector<NodeId>{1, 3};
    EXPECT_EQ(g.select_neighbors(cands, 2), want);
    EXPECT_EQ(g.select_neighbors(cands, 3), (std::vector<NodeId>{1, 2, 3}));
    // A candidate without a vector is dropped, not set aside.
    HnswHits with_missing = {{1, 0.1f}, {99, 0.15f}, {2, 0.2f}, {3, 0.3f}};
    EXPECT_EQ(g.select_neighbors(with_missing, 2), want);
  }
}

TEST(HnswRecordForm, ExampleTextAndRoundTrip) {
  HnswGraph g(16);
  ASSERT_TRUE(g.insert(0, std::vector<float>{1.0f, 0.0f}, 200));
  ASSERT_TRUE(g.insert(1, std::vector<float>{0.0f, 1.0f}, 200));
  const std::string text =
      R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"0":[[1],[]],"1":[[0]]},"entry_point":[0,1]})";
  EXPECT_EQ(record_text(g), text);

  auto record = read_hnsw_record(text);
  ASSERT_TRUE(record) << record.error().message;
  auto back = HnswGraph::from_record(*record, Metric::Cosine);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to_record(), *record);
  EXPECT_EQ(record_text(*back), text);

  // A bigger graph, with a link to an id that is not a node, survives the trip as well.
  HnswGraph big(4, Metric::L2);
  auto flat = clustered(300, 8, 4);
  for (size_t i = 0; i < 300; ++i) big.insert(NodeId(i * 31), row(flat, 8, i), 50);
  big.remove_node(31 * 7);
  HnswRecord r = big.to_record();
  auto again = HnswGraph::from_record(r, Metric::L2);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->to_record(), r);
  EXPECT_EQ(record_text(*again), record_text(big));
}

TEST(HnswRecordForm, RefusesRecordsThatCannotBeUsedSafely) {
  struct Case {
    std::string record;
    std::string error;  // empty: accepted
  };
  const std::string ok_nodes = R"("nodes":{"5":[[6],[]],"6":[[5]]},"entry_point":[5,1])";
  const std::string fifty(49, ',');
  auto layers = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",[]" : "[]";
    return s + "]";
  };
  const Case cases[] = {
      {R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,)" + ok_nodes + "}", ""},
      {R"({"m":1,"m_max0":2,"level_mult":0.5,)" + ok_nodes + "}", "m is 1, below 2"},
      {R"({"m":0,"m_max0":0,"level_mult":0.5,"nodes":{}})", "m is 0, below 2"},
      {R"({"m":16,"m_max0":15,"level_mult":0.5,"nodes":{}})", "m_max0 15 is below m 16"},
      {R"({"m":16,"m_max0":32,"level_mult":0,"nodes":{}})", "level_mult"},
      {R"({"m":16,"m_max0":32,"level_mult":-0.5,"nodes":{}})", "level_mult"},
      {R"({"m":16,"m_max0":32,"level_mult":1.4426950408889636,"nodes":{}})", "level_mult"},
      {R"({"m":16,"m_max0":32,"level_mult":1e308,"nodes":{}})", "level_mult"},
      {R"({"m":2,"m_max0":4,"level_mult":1.4426950408889634,"nodes":{"1":)" + layers(50) + "}}", ""},
      {R"({"m":2,"m_max0":4,"level_mult":1.4426950408889634,"nodes":{"1":)" + layers(51) + "}}",
       "node 1 has 51 layers"},
      {R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"1":)" + layers(14) + "}}",
       "node 1 has 14 layers"},
      {R"({"m":16,"m_max0":32,"level_mult":0.5,"nodes":{"1":[]}})", "node 1 has no layers"},
      {R"({"m":16,"m_max0":32,"level_mult":0.5,"nodes":{"1":[[]]},"entry_point":[2,0]})",
       "entry point 2 is not a node"},
      {R"({"m":16,"m_max0":32,"level_mult":0.5,"nodes":{},"entry_point":[2,0]})", "entry point 2 is not a node"},
      {R"({"m":16,"m_max0":32,"level_mult":0.5,"nodes":{"1":[[]]},"entry_point":[1,18446744073709551615]})",
       "entry level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto record = read_hnsw_record(c.record);
    ASSERT_TRUE(record) << record.error().message;
    auto g = HnswGraph::from_record(*record, Metric::Cosine);
    if (c.error.empty()) {
      EXPECT_TRUE(g) << g.error().message;
    } else {
      ASSERT_FALSE(g);
      EXPECT_NE(g.error().message.find(c.error), std::string::npos) << g.error().message;
    }
  }
}

TEST(HnswRecordForm, RecordWithDanglingLinksIsRefused) {
  // A list naming no node would send searches nowhere; the open builds the graph anew instead.
  auto record = read_hnsw_record(
      R"({"m":2,"m_max0":2,"level_mult":1.4,"nodes":{"1":[[2,77,1,1],[77]],"2":[[1,88]]},"entry_point":[1,1]})");
  ASSERT_TRUE(record);
  auto g = HnswGraph::from_record(*record, Metric::L2);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message.find("node 1 links 77, which is no node"), std::string::npos) << g.error().message;
}

TEST(HnswRecordForm, ListsSurviveTheFirstVectorFixingTheDimension) {
  // A record's lists are laid out before any vector; the first vector widens every node's
  // block and must carry the lists over.
  auto record = read_hnsw_record(
      R"({"m":2,"m_max0":4,"level_mult":1.4,"nodes":{"1":[[2,3],[3]],"2":[[1,3,4]],"3":[[1,2],[1]],"4":[[2]]},"entry_point":[3,1]})");
  ASSERT_TRUE(record);
  auto g = HnswGraph::from_record(*record, Metric::L2);
  ASSERT_TRUE(g) << g.error().message;
  const auto before = g->to_record();
  ASSERT_TRUE(g->set_vector(4, std::vector<float>(37, 1.0f)));
  g->attach_vectors(VectorStore{{1, std::vector<float>(37, 0.0f)}, {2, std::vector<float>(37, 0.5f)},
                                {3, std::vector<float>(37, 2.0f)}});
  EXPECT_EQ(g->to_record().nodes, before.nodes);
  HnswHits hits = g->search_knn(std::vector<float>(37, 0.9f), 4, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits.front().first, 4u);
}

TEST(HnswGraphOps, VisitedMarksWrapAroundWithoutLosingNodes) {
  HnswScratch s;
  for (uint32_t round = 0; round < 70000; ++round) {
    s.begin(8);
    ASSERT_TRUE(s.visit(round % 8)) << round;
    ASSERT_FALSE(s.visit(round % 8)) << round;
  }
  // A graph's searches reuse one scratch: answers stay the same past the wrap.
  const size_t n = 200, dim = 8;
  auto flat = clustered(n, dim, 3);
  auto ids = sequential_ids(n);
  HnswGraph g(4, Metric::L2);
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(g.insert(ids[i], row(flat, dim, i), 40));
  const HnswHits first = g.search_knn(row(flat, dim, 7), 5, 20);
  for (uint32_t round = 0; round < 66000; ++round) g.search_knn(row(flat, dim, round % n), 1, 1);
  EXPECT_EQ(g.search_knn(row(flat, dim, 7), 5, 20), first);
}

TEST(HnswGraphOps, VisitAllKeepsTheFirstSightOfEachPosition) {
  HnswScratch s;
  s.begin(10);
  ASSERT_TRUE(s.visit(3));
  s.fresh = {9};
  const std::vector<uint32_t> list = {1, 3, 1, 7, 9, 0, 7};
  s.visit_all(list);
  EXPECT_EQ(s.fresh, (std::vector<uint32_t>{9, 1, 7, 9, 0}));  // 9 was only listed, not visited
  s.fresh.clear();
  s.visit_all(list);
  EXPECT_TRUE(s.fresh.empty());
  s.begin(10);
  s.visit_all(std::vector<uint32_t>{});
  s.visit_all(std::vector<uint32_t>{4, 4});
  EXPECT_EQ(s.fresh, (std::vector<uint32_t>{4}));
}

// The search's heaps against the standard ones, with many equal distances: the same storage
// order after every push, pop, and push followed by a pop (which the final stable sort of a
// layer search keeps among equal distances).
TEST(HnswGraphOps, HitHeapsKeepTheStorageOrderOfTheStandardHeap) {
  std::mt19937 rng(11);
  // Positions are unique within a heap and their keys differ, as node ids do.
  auto tie_key = [](uint32_t p) { return uint64_t(p) * 7919 % 10007; };
  auto below = [&](const HnswHit& a, const HnswHit& b) {
    if (a.second < b.second) return true;
    if (b.second < a.second) return false;
    return tie_key(a.first) > tie_key(b.first);
  };
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<HnswHit> ours, theirs;
    for (uint32_t step = 0; step < 300; ++step) {
      const HnswHit h{step, float(rng() % 7)};
      const unsigned op = rng() % 4;
      if (op < 2 || ours.empty()) {
        hit_heap_push(ours, h, below);
        theirs.push_back(h);
        std::push_heap(theirs.begin(), theirs.end(), below);
      } else {
        if (op == 3) {
          hit_heap_push(ours, h, below);
          theirs.push_back(h);
          std::push_heap(theirs.begin(), theirs.end(), below);
        }
        std::pop_heap(theirs.begin(), theirs.end(), below);
        const HnswHit want = theirs.back();
        theirs.pop_back();
        ASSERT_EQ(hit_heap_pop(ours, below), want) << trial << " " << step;
      }
      ASSERT_EQ(ours, theirs) << trial << " " << step;
    }
  }
}

// The layer search spelled out with the standard heap over the graph's own lists: the
// queues, the stopping rule and the final stable sort of the results in the queue's storage
// order, which decides the order of equal distances.
HnswHits reference_layer_search(const HnswGraph& g, const std::vector<float>& flat, size_t dim,
                                const std::vector<NodeId>& ids, FloatSpan q, NodeId entry, uint64_t ef,
                                uint64_t layer) {
  auto index_of = [&](NodeId id) { return size_t(std::find(ids.begin(), ids.end(), id) - ids.begin()); };
  auto dist = [&](NodeId id) { return vector_distance(g.metric(), row(flat, dim, index_of(id)), q); };
  using Hit = std::pair<NodeId, float>;
  auto cand_below = [](const Hit& a, const Hit& b) {
    if (a.second < b.second) return false;
    if (b.second < a.second) return true;
    return a.first < b.first;
  };
  auto res_below = [](const Hit& a, const Hit& b) {
    if (a.second < b.second) return true;
    if (b.second < a.second) return false;
    return a.first > b.first;
  };
  ef = std::max<uint64_t>(ef, 1);
  std::vector<NodeId> visited{entry};
  std::vector<Hit> cand{{entry, dist(entry)}}, res = cand;
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), cand_below);
    const Hit c = cand.back();
    cand.pop_back();
    if (c.second > res.front().second && res.size() >= ef) break;
    const auto lists = g.lists_of(c.first);
    if (!lists || lists->size() <= layer) continue;
    for (NodeId x : (*lists)[layer]) {
      if (std::find(visited.begin(), visited.end(), x) != visited.end()) continue;
      visited.push_back(x);
      const float d = dist(x);
      if (res.front().second > d || res.size() < ef) {
        const bool full = res.size() >= ef;
        cand.emplace_back(x, d);
        std::push_heap(cand.begin(), cand.end(), cand_below);
        res.emplace_back(x, d);
        std::push_heap(res.begin(), res.end(), res_below);
        if (full) {
          std::pop_heap(res.begin(), res.end(), res_below);
          res.pop_back();
        }
      }
    }
  }
  std::stable_sort(res.begin(), res.end(), [](const Hit& a, const Hit& b) { return a.second < b.second; });
  return HnswHits(res.begin(), res.end());
}

TEST(HnswGraphOps, EqualDistancesComeInTheOrderOfTheLayerSearchRule) {
  // Every vector three times: most distances have twins.
  const size_t n = 240, dim = 8;
  const auto base = clustered(n / 3, dim, 21);
  std::vector<float> flat;
  for (int copy = 0; copy < 3; ++copy) flat.insert(flat.end(), base.begin(), base.end());
  const auto ids = sequential_ids(n);
  HnswGraph g(6, Metric::L2);
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(g.insert(ids[i], row(flat, dim, i), 40));
  size_t ties = 0;
  for (size_t qi = 0; qi < 40; ++qi) {
    const FloatSpan q = row(flat, dim, qi * 5 % n);
    for (uint64_t ef : {1, 4, 9, 30, 100}) {
      for (uint64_t layer : {0, 1}) {
        const NodeId entry = ids[(qi * 7) % n];
        const auto lists = g.lists_of(entry);
        if (!lists || lists->size() <= layer) continue;
        const HnswHits got = g.search_layer(q, entry, ef, layer);
        ASSERT_EQ(got, reference_layer_search(g, flat, dim, ids, q, entry, ef, layer))
            << qi << " ef " << ef << " layer " << layer;
        for (size_t i = 1; i < got.size(); ++i) ties += got[i].second == got[i - 1].second;
      }
    }
  }
  EXPECT_GT(ties, 100u);  // the case the order rule decides did come up
}

TEST(HnswGraphOps, InsertRecallAgainstBruteForce) {
  const size_t n = 3000, dim = 24;
  auto flat = clustered(n, dim, 1);
  auto queries = clustered(100, dim, 1, 99);
  auto ids = sequential_ids(n);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::L1}) {
    HnswGraph g(16, metric);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(g.insert(ids[i], row(flat, dim, i), 200));
    EXPECT_EQ(g.node_count(), n);
    EXPECT_GE(recall_at_10(g, metric, flat, ids, dim, queries, 100), 0.95) << int(metric);
  }
}

// Each hit's distance is the kernel's value for the stored vector, whichever way the graph
// got it: inserts that grow the blocks, a replaced vector, the batch build, a copy, and a
// record with vectors attached afterwards. Cosine reads the root kept beside each vector, so
// a root left stale or misplaced shows here.
TEST(HnswGraphOps, HitDistancesAreTheKernelValuesForEveryWayOfFilling) {
  const size_t n = 300, dim = 19;
  auto flat = clustered(n, dim, 5);
  auto ids = sequential_ids(n);
  auto queries = clustered(5, dim, 5, 3);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    std::vector<float> current = flat;
    HnswGraph inserted(8, metric);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(inserted.insert(ids[i], row(flat, dim, i), 60));
    // Replace a few vectors with scaled ones: their roots must follow.
    for (size_t i = 0; i < n; i += 37) {
      for (size_t j = 0; j < dim; ++j) current[i * dim + j] = flat[i * dim + j] * -2.5f;
      ASSERT_TRUE(inserted.set_vector(ids[i], row(current, dim, i)));
    }
    HnswGraph built = hnsw_build(metric, current, dim, ids, 8, 60, 100);
    HnswGraph copied = inserted;
    VectorStore store;
    for (size_t i = 0; i < n; ++i) store.set(ids[i], row(current, dim, i));
    auto restored = HnswGraph::from_record(inserted.to_record(), metric);
    ASSERT_TRUE(restored);
    restored->attach_vectors(store);
    for (const HnswGraph* g : {&inserted, &built, &copied, &*restored}) {
      for (size_t qi = 0; qi < 5; ++qi) {
        FloatSpan q = row(queries, dim, qi);
        HnswHits hits = g->search_knn(q, 20, 80);
        ASSERT_EQ(hits.size(), 20u);
        for (const auto& [id, d] : hits) EXPECT_EQ(d, vector_distance(metric, store.at(id), q)) << int(metric) << " " << id;
      }
    }
  }
}

TEST(HnswGraphOps, InsertRefusesEmptyAndOtherLengths) {
  HnswGraph g(16);
  EXPECT_FALSE(g.insert(1, {}, 200));
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_TRUE(g.insert(1, std::vector<float>{1, 2, 3}, 200));
  EXPECT_FALSE(g.insert(2, std::vector<float>{1, 2}, 200));
  EXPECT_FALSE(g.insert(2, std::vector<float>{1, 2, 3, 4}, 200));
  EXPECT_EQ(g.node_count(), 1u);
  // Queries of other lengths compare over the common prefix.
  EXPECT_TRUE(g.insert(2, std::vector<float>{-1, 5, 0}, 200));
  EXPECT_EQ(g.search_knn(std::vector<float>{1, 2, 3, 100, 100}, 1, std::nullopt).front().first, 1u);
  EXPECT_EQ(g.search_knn(std::vector<float>{-1}, 1, std::nullopt).front().first, 2u);
  EXPECT_EQ(g.search_knn(std::vector<float>{1, 2, 3}, 0, std::nullopt).size(), 0u);
  EXPECT_EQ(g.search_knn(std::vector<float>{1, 2, 3}, 1000001, std::nullopt).size(), 2u);
}

TEST(HnswGraphOps, RemovalMovesTheEntryPointAndClearsNamedLinks) {
  HnswGraph g(4, Metric::L2);
  auto flat = clustered(200, 4, 13);
  for (size_t i = 0; i < 200; ++i) g.insert(NodeId(i), row(flat, 4, i), 40);
  for (int round = 0; round < 200; ++round) {
    auto ep = g.entry_point();
    ASSERT_TRUE(ep);
    auto named = *g.lists_of(ep->first);
    g.remove_node(ep->first);
    EXPECT_FALSE(g.contains(ep->first));
    for (const auto& layer : named) {
      for (NodeId x : layer) {
        if (!g.contains(x)) continue;
        auto lists = g.lists_of(x);
        for (const auto& l : *lists) EXPECT_EQ(std::count(l.begin(), l.end(), ep->first), 0);
      }
    }
    if (g.node_count() == 0) break;
    auto next = g.entry_point();
    ASSERT_TRUE(next);
    HnswRecord r = g.to_record();
    uint64_t most = 0;
    for (const auto& [id, layers] : r.nodes) most = std::max<uint64_t>(most, layers.size() - 1);
    EXPECT_EQ(next->second, most);
    EXPECT_EQ(r.nodes.at(next->first).size() - 1, most);
    EXPECT_FALSE(g.search_knn(row(flat, 4, 0), 3, std::nullopt).empty());
  }
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_FALSE(g.entry_point());
  EXPECT_TRUE(g.search_knn(row(flat, 4, 0), 3, std::nullopt).empty());
}

TEST(HnswGraphOps, ListsLongerThanTheInlineRowKeepWorking) {
  // m 40 allows 80 links on layer 0, more than a row holds inline.
  const size_t n = 600, dim = 6;
  auto flat = clustered(n, dim, 21);
  auto ids = sequential_ids(n);
  HnswGraph g(40, Metric::L2);
  for (size_t i = 0; i < n; ++i) g.insert(ids[i], row(flat, dim, i), 200);
  HnswRecord r = g.to_record();
  size_t longest = 0;
  for (const auto& [id, layers] : r.nodes) longest = std::max(longest, layers[0].size());
  EXPECT_GT(longest, 65u);
  EXPECT_LE(longest, 80u);
  auto back = HnswGraph::from_record(r, Metric::L2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_record(), r);
  back->attach_vectors([&] {
    VectorStore store;
    for (size_t i = 0; i < n; ++i) store.set(ids[i], row(flat, dim, i));
    return store;
  }());
  for (size_t i = 0; i < n; i += 50) {
    EXPECT_EQ(back->search_knn(row(flat, dim, i), 1, std::nullopt).front().first, ids[i]);
  }
  for (size_t i = 0; i < n; i += 3) back->remove_node(ids[i]);
  EXPECT_EQ(back->node_count(), n - n / 3);
  EXPECT_TRUE(HnswGraph::from_record(back->to_record(), Metric::L2));
}

TEST(HnswGraphOps, SearchBreadthAndReinsert) {
  HnswGraph g(16, Metric::L2);
  auto flat = clustered(500, 6, 14);
  for (size_t i = 0; i < 500; ++i) g.insert(NodeId(i), row(flat, 6, i), 200);
  // A wider breadth never finds worse neighbours than a narrower one; ef below k is raised.
  auto narrow = g.search_knn(row(flat, 6, 3), 20, 1);
  auto wide = g.search_knn(row(flat, 6, 3), 20, 400);
  ASSERT_EQ(narrow.size(), 20u);
  ASSERT_EQ(wide.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_LE(wide[i].second, narrow[i].second + 1e-4f);
  EXPECT_EQ(wide.front(), (std::pair<NodeId, float>(3, 0.0f)));
  // Re-inserting an id resets its lists; the node count stays.
  g.insert(3, row(flat, 6, 4), 200);
  EXPECT_EQ(g.node_count(), 500u);
  auto after = g.search_knn(row(flat, 6, 4), 2, std::nullopt);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].second, 0.0f);
  EXPECT_EQ(after[1].second, 0.0f);
}

// search_knn against its definition spelled out with search_layer: a breadth-1 search per
// upper layer from the entry point, then the layer-0 search. Ids, distances and order must
// match exactly, with duplicate vectors (equal distances), nodes without a vector, queries
// shorter and longer than the vectors, and every metric.
TEST(HnswGraphOps, KnnSearchIsTheLayerSearchesItIsDefinedBy) {
  const size_t n = 1500, dim = 8;
  auto flat = clustered(n, dim, 3, 21);
  for (size_t i = 0; i < n; i += 7) std::copy_n(flat.begin(), dim, flat.begin() + ptrdiff_t(i * dim));
  auto queries = clustered(60, dim + 2, 3, 22);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    HnswGraph g(4, metric);  // a small m: many layers to descend
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(g.insert(NodeId(i * 3 + 1), row(flat, dim, i), 40));
    for (size_t i = 5; i < n; i += 11) g.clear_vector(NodeId(i * 3 + 1));
    auto entry = g.entry_point();
    ASSERT_TRUE(entry);
    ASSERT_GE(entry->second, 3u) << int(metric);
    for (size_t qi = 0; qi < 60; ++qi) {
      for (size_t len : {dim, dim - 3, dim + 2}) {
        FloatSpan q(queries.data() + qi * (dim + 2), len);
        for (uint64_t ef : {1, 10, 64}) {
          NodeId cur = entry->first;
          for (uint64_t layer = entry->second; layer >= 1; --layer) {
            HnswHits r = g.search_layer(q, cur, 1, layer);
            if (!r.empty()) cur = r.front().first;
          }
          HnswHits want = g.search_layer(q, cur, std::max<uint64_t>(ef, 5), 0);
          if (want.size() > 5) want.resize(5);
          EXPECT_EQ(g.search_knn(q, 5, ef), want) << int(metric) << " query " << qi << " len " << len;
        }
      }
    }
  }
}

TEST(HnswGraphOps, UpperListsLongerThanTheirRowsAndReinsertsAtOtherLevels) {
  // m 2 keeps three inline slots per upper row; the record's upper lists run up to 12 long,
  // so some live past their rows until inserts prune them back.
  const size_t n = 40, dim = 3;
  auto flat = clustered(n + 30, dim, 5);
  auto ids = sequential_ids(n + 30);
  HnswRecord r;
  r.m = 2;
  r.m_max0 = 4;
  r.level_mult = 1.0 / std::log(2.0);
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::vector<NodeId>> layers(1 + i % 4);
    for (size_t layer = 0; layer < layers.size(); ++layer)
      for (size_t k = 0; k < (i * 7 + layer * 3) % 13; ++k) layers[layer].push_back(ids[(i + k + 1) % n]);
    r.nodes[ids[i]] = layers;
  }
  r.entry_point = std::pair<NodeId, uint64_t>(ids[3], 3);
  auto g = HnswGraph::from_record(r, Metric::L2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->to_record(), r);
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(g->set_vector(ids[i], row(flat, dim, i)));

  // New nodes link into the long lists and prune them; re-inserted ids leave first, then come
  // back at the level that (id, node count without them) gives, with fresh lists.
  for (size_t i = n; i < n + 30; ++i) ASSERT_TRUE(g->insert(ids[i], row(flat, dim, i), 50));
  for (size_t i = 0; i < n; i += 3) ASSERT_TRUE(g->insert(ids[i], row(flat, dim, i), 50));
  HnswRecord after = g->to_record();
  EXPECT_EQ(after.nodes.size(), n + 30);
  for (const auto& [id, layers] : after.nodes) {
    EXPECT_EQ(*g->lists_of(id), layers);
    for (size_t layer = 0; layer < layers.size(); ++layer) {
      const auto& before = r.nodes.find(id);
      const bool untouched = before != r.nodes.end() && before->second.size() > layer && before->second[layer] == layers[layer];
      // A list is the record's own, or one the insert rules wrote: within the limit.
      if (!untouched) {
        EXPECT_LE(layers[layer].size(), layer == 0 ? 4u : 2u) << id << " layer " << layer;
      }
    }
  }
  for (size_t i = 0; i < n; i += 3) {
    const auto lists = g->lists_of(ids[i]);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->size() - 1, hnsw_random_level(ids[i], n + 29, r.level_mult));
  }
  auto back = HnswGraph::from_record(after, Metric::L2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_record(), after);
  // A removal clears the removed id from the lists of every node it named, inline or not.
  for (size_t i = 1; i < n + 30; i += 4) {
    std::vector<NodeId> named;
    const auto own = g->lists_of(ids[i]);
    ASSERT_TRUE(own);
    for (const auto& l : *own) named.insert(named.end(), l.begin(), l.end());
    g->remove_node(ids[i]);
    EXPECT_FALSE(g->lists_of(ids[i]));
    for (NodeId x : named) {
      if (auto lists = g->lists_of(x)) {
        for (const auto& l : *lists) EXPECT_EQ(std::count(l.begin(), l.end(), ids[i]), 0);
      }
    }
  }
  EXPECT_TRUE(HnswGraph::from_record(g->to_record(), Metric::L2));
  EXPECT_FALSE(g->search_knn(row(flat, dim, 0), 3, std::nullopt).empty());
}

}  // namespace
}  // namespace qd
