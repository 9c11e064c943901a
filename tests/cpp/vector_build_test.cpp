// The batch build of HNSW graphs, serial and on the worker pool; also run under
// ThreadSanitizer (make test), so it needs nothing above the vector layer.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vector/hnsw_build.h"
#include "vector/hnsw_graph.h"
#include "vector/poison_lock.h"
#include "vector_test_data.h"

namespace qd {
namespace {

TEST(HnswBuild, RecallOfSerialAndParallelBuilds) {
  const size_t dim = 24;
  auto queries = clustered(100, dim, 5, 99);
  for (size_t n : {size_t(3999), size_t(6000)}) {
    auto flat = clustered(n, dim, 5);
    auto ids = sequential_ids(n);
    for (Metric metric : {Metric::Cosine, Metric::L2, Metric::L1}) {
      HnswGraph g = hnsw_build(metric, flat, dim, ids, 16, 200);
      EXPECT_EQ(g.node_count(), n);
      EXPECT_GE(recall_at_10(g, metric, flat, ids, dim, queries, 100), 0.95) << n << " " << int(metric);
    }
  }
}

// Overlapping clusters, where the links decide how far a narrow search gets. A new node picks
// at most m links of its own on layer 0, leaving the rest of the room to back-links, and a
// list cut back keeps its diverse links and then the nearest up to the limit.
TEST(HnswBuild, NarrowSearchesOnOverlappingClusters) {
  const size_t n = 3999, dim = 96;
  auto flat = clustered(n, dim, 21, 0, 100, 1.0f);
  auto queries = clustered(200, dim, 21, 99, 100, 1.0f);
  auto ids = sequential_ids(n);
  HnswGraph g = hnsw_build(Metric::Cosine, flat, dim, ids, 16, 200);
  // The last node of a build on the calling thread has had no back-links: its own picks.
  EXPECT_LE(g.lists_of(ids.back())->at(0).size(), 16u);
  EXPECT_GE(recall_at_10(g, Metric::Cosine, flat, ids, dim, queries, 200, 10), 0.975);
}

TEST(HnswBuild, DotRanksByTheLargerProduct) {
  const size_t n = 2000, dim = 16;
  auto flat = clustered(n, dim, 8);
  for (size_t i = 0; i < n; ++i) {  // unit vectors: Dot ranks as Cosine does
    float r = std::sqrt(dot_f32(row(flat, dim, i), row(flat, dim, i)));
    for (size_t j = 0; j < dim; ++j) flat[i * dim + j] /= r;
  }
  auto ids = sequential_ids(n);
  auto queries = clustered(50, dim, 8, 99);
  HnswGraph g = hnsw_build(Metric::Dot, flat, dim, ids, 16, 200);
  EXPECT_GE(recall_at_10(g, Metric::Dot, flat, ids, dim, queries, 50), 0.95);
  HnswHits hits = g.search_knn(row(queries, dim, 0), 5, std::nullopt);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].second, hits[i].second);
}

TEST(HnswBuild, SerialBuildsAreRepeatable) {
  const size_t n = 1500, dim = 12;
  auto flat = clustered(n, dim, 3);
  auto ids = sequential_ids(n);
  EXPECT_EQ(hnsw_build(Metric::Cosine, flat, dim, ids, 16, 200).to_record(),
            hnsw_build(Metric::Cosine, flat, dim, ids, 16, 200).to_record());
  HnswGraph a(16), b(16);
  for (size_t i = 0; i < n; ++i) {
    a.insert(ids[i], row(flat, dim, i), 200);
    b.insert(ids[i], row(flat, dim, i), 200);
  }
  EXPECT_EQ(a.to_record(), b.to_record());
}

// Every node present with level + 1 lists, every link naming a node, the entry point at the
// highest level, and layer 0 connected enough that every node has a link.
void expect_whole_graph(const HnswGraph& g, const std::vector<NodeId>& ids) {
  HnswRecord r = g.to_record();
  ASSERT_EQ(r.nodes.size(), ids.size());
  uint64_t highest = 0;
  for (NodeId id : ids) {
    auto it = r.nodes.find(id);
    ASSERT_NE(it, r.nodes.end()) << id;
    highest = std::max<uint64_t>(highest, it->second.size() - 1);
    if (ids.size() > 1) {
      EXPECT_FALSE(it->second[0].empty()) << id;
    }
    for (const auto& layer : it->second)
      for (NodeId x : layer) EXPECT_TRUE(r.nodes.contains(x));
  }
  ASSERT_TRUE(r.entry_point);
  EXPECT_EQ(r.entry_point->second, highest);
  EXPECT_EQ(r.nodes.at(r.entry_point->first).size() - 1, highest);
}

TEST(HnswBuild, ParallelBuildHoldsEveryNode) {
  const size_t dim = 8;
  for (size_t n : {size_t(4000), size_t(700)}) {
    auto flat = clustered(n, dim, uint32_t(n));
    auto ids = sequential_ids(n);
    for (int round = 0; round < 3; ++round) {
      HnswGraph g = hnsw_build(Metric::Cosine, flat, dim, ids, 8, 64, /*parallel_from=*/n == 4000 ? kHnswParallelFrom : 2);
      expect_whole_graph(g, ids);
    }
  }
}

TEST(HnswBuild, EdgeSizesAndParameters) {
  // n = 0: parameters only.
  HnswGraph empty = hnsw_build(Metric::L2, {}, 4, {}, 16, 200);
  EXPECT_EQ(empty.node_count(), 0u);
  EXPECT_FALSE(empty.entry_point());
  EXPECT_EQ(empty.m_max0(), 32u);
  // n = 1: the entry point at its own level, with empty lists.
  std::vector<float> one = {1, 2};
  std::vector<NodeId> id0 = {0};
  HnswGraph single = hnsw_build(Metric::L2, one, 2, id0, 16, 200);
  ASSERT_TRUE(single.entry_point());
  EXPECT_EQ(*single.entry_point(), (std::pair<NodeId, uint64_t>(0, 1)));
  EXPECT_EQ(*single.lists_of(0), (std::vector<std::vector<NodeId>>{{}, {}}));
  // m 0 and 1 build as m 2.
  auto flat = clustered(200, 4, 12);
  auto ids = sequential_ids(200);
  for (uint64_t m : {0, 1, 2}) {
    HnswGraph g = hnsw_build(Metric::Cosine, flat, 4, ids, m, 0);
    EXPECT_EQ(g.m(), 2u);
    EXPECT_EQ(g.m_max0(), 4u);
    EXPECT_EQ(g.level_mult(), 1.0 / std::log(2.0));
    expect_whole_graph(g, ids);
  }
  // An absurd m from a stored parameter saturates instead of wrapping.
  HnswGraph huge = hnsw_build(Metric::L2, flat, 4, ids, UINT64_MAX, 8);
  EXPECT_EQ(huge.m_max0(), UINT64_MAX);
  EXPECT_EQ(huge.node_count(), 200u);
  EXPECT_EQ(HnswGraph(uint64_t(1) << 63).m_max0(), UINT64_MAX);
  // dim 0 (every vector empty) gives no nodes; a flat array shorter than the ids builds only
  // the ids it covers and reads nothing past it.
  EXPECT_EQ(hnsw_build(Metric::Cosine, {}, 0, ids, 16, 200).node_count(), 0u);
  std::vector<float> short_flat(flat.begin(), flat.begin() + 7 * 4 + 3);
  HnswGraph cut = hnsw_build(Metric::Cosine, short_flat, 4, ids, 16, 200);
  EXPECT_EQ(cut.node_count(), 7u);
  EXPECT_FALSE(cut.contains(ids[7]));
}

// Writers keep two plain counters equal under the write lock while readers check them under
// the read lock; under ThreadSanitizer a lock that orders nothing shows as a race here.
TEST(HnswBuildLock, ReadersNeverSeeHalfAWrite) {
  PoisonLock lock;
  uint64_t a = 0, b = 0;
  std::atomic<uint64_t> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 3 == 0) {
          lock.write(true, [&] {
            ++a;
            ++b;
          });
        } else {
          lock.read(true, [&] {
            if (a != b) torn.fetch_add(1);
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0u);
  uint64_t writes = 0;
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 20000; ++i) writes += (i + t) % 3 == 0;
  EXPECT_EQ(a, writes);
  EXPECT_EQ(b, writes);
}

// A writer that fails poisons the lock: its own error goes out, and every later read or write
// refuses without running its step. Unlocked use (the build on one thread) just runs the step.
TEST(HnswBuildLock, AFailedWriterPoisonsTheLock) {
  PoisonLock lock;
  int ran = 0;
  lock.read(true, [&] { ++ran; });
  lock.write(true, [&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_THROW(lock.write(true, [] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(lock.read(true, [&] { ++ran; }), std::runtime_error);
  EXPECT_THROW(lock.write(true, [&] { ++ran; }), std::runtime_error);
  EXPECT_EQ(ran, 2);
  // Refusals release what they took: a refused read or write leaves no holder behind.
  std::thread other([&] { EXPECT_THROW(lock.write(true, [&] { ++ran; }), std::runtime_error); });
  other.join();
  EXPECT_EQ(ran, 2);
  PoisonLock unlocked;
  EXPECT_THROW(unlocked.write(false, [] { throw std::bad_alloc(); }), std::bad_alloc);
  unlocked.read(false, [&] { ++ran; });
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace qd
