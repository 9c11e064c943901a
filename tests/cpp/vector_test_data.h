// Test data shared by the HNSW tests: clustered vectors and recall against brute force.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vector/hnsw_graph.h"
#include "vector/kernels.h"

namespace qd {

// n vectors of `dim` around `centres` random centres (of that spread), with unit noise; the
// centres follow `seed`, the draws around them `draw_seed` (queries: the same centres, other
// draws).
inline std::vector<float> clustered(size_t n, size_t dim, uint32_t seed, uint32_t draw_seed = 0, size_t centres = 20,
                                    float spread = 3.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> at(centres * dim);
  for (float& x : at) x = g(rng) * spread;
  std::mt19937 draw(draw_seed * 7919 + seed);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    size_t c = draw() % centres;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = at[c * dim + j] + g(draw);
  }
  return out;
}

inline std::vector<NodeId> sequential_ids(size_t n, NodeId base = 1000) {
  std::vector<NodeId> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = base + i * 7919;
  return ids;
}

inline FloatSpan row(const std::vector<float>& flat, size_t dim, size_t i) { return FloatSpan(flat.data() + i * dim, dim); }

// Mean share of the exact 10 nearest (by vector_distance) that the graph returns, searched
// with breadth `ef` (the default breadth when none).
inline double recall_at_10(const HnswGraph& g, Metric metric, const std::vector<float>& flat, const std::vector<NodeId>& ids,
                           size_t dim, const std::vector<float>& queries, size_t nq,
                           std::optional<uint64_t> ef = std::nullopt) {
  double hit = 0;
  for (size_t qi = 0; qi < nq; ++qi) {
    FloatSpan q = row(queries, dim, qi);
    std::vector<std::pair<float, NodeId>> all;
    for (size_t i = 0; i < ids.size(); ++i) all.emplace_back(vector_distance(metric, row(flat, dim, i), q), ids[i]);
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    HnswHits got = g.search_knn(q, 10, ef);
    EXPECT_LE(got.size(), 10u);
    for (size_t t = 0; t < 10; ++t) {
      for (const auto& h : got) {
        if (h.first == all[t].second) {
          hit += 1;
          break;
        }
      }
    }
  }
  return hit / double(10 * nq);
}

}  // namespace qd
