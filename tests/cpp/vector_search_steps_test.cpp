#include <cmath>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vector/hnsw_search.h"
#include "vector/kernels.h"

namespace qd {
namespace {

// Every count of neighbours, a whole group of four or not, gets the value of the single-pair
// distance bit for bit: the last partial group must not leak another vector's sum.
TEST(HnswSearchSteps, MeasuredDistancesAreTheMetricsValues) {
  const size_t dim = 37, n = 11;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> flat(n * dim), q(dim);
  for (float& x : flat) x = u(rng);
  for (float& x : q) x = u(rng);
  std::fill(flat.begin() + 3 * dim, flat.begin() + 4 * dim, 0.0f);  // a zero vector: cosine 1.0
  std::vector<float> roots(n);
  for (size_t i = 0; i < n; ++i) roots[i] = std::sqrt(dot_f32(FloatSpan(&flat[i * dim], dim), FloatSpan(&flat[i * dim], dim)));
  const float root_q = std::sqrt(dot_f32(q, q));
  auto vec = [&](uint32_t x) { return flat.data() + size_t(x) * dim; };
  auto root = [&](uint32_t x) -> const float& { return roots[x]; };
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    for (size_t count = 0; count <= 9; ++count) {
      std::vector<uint32_t> xs;
      for (size_t k = 0; k < count; ++k) xs.push_back(uint32_t((k * 5 + 3) % n));
      std::vector<float> out(count, -7.0f);
      hnsw_measure(metric, q.data(), root_q, dim, xs.data(), count, out.data(), vec, root);
      for (size_t k = 0; k < count; ++k) {
        const float want = vector_distance(metric, FloatSpan(vec(xs[k]), dim), q);
        EXPECT_EQ(out[k], want) << "metric " << int(metric) << " count " << count << " at " << k;
      }
    }
  }
}

// Ascending distance, equal distances in their first order, NaN after everything; short lists
// and long ones (sorted by different code) alike.
TEST(HnswSearchSteps, HitsSortStablyWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t n : {0, 1, 2, 10, 64, 65, 200}) {
    std::vector<HnswHit> hits;
    for (size_t i = 0; i < n; ++i) hits.emplace_back(uint32_t(i), i % 7 == 3 ? nan : float((i * 13) % 5));
    std::vector<HnswHit> sorted = hits;
    sort_hnsw_hits(sorted);
    ASSERT_EQ(sorted.size(), n);
    for (size_t i = 1; i < n; ++i) {
      const HnswHit &a = sorted[i - 1], &b = sorted[i];
      if (std::isnan(b.second)) {
        if (std::isnan(a.second)) {
          EXPECT_LT(a.first, b.first);
        }
        continue;
      }
      ASSERT_FALSE(std::isnan(a.second)) << "a NaN before a number at " << i << " of " << n;
      EXPECT_LE(a.second, b.second);
      if (a.second == b.second) {
        EXPECT_LT(a.first, b.first) << "equal distances reordered at " << i << " of " << n;
      }
    }
  }
}

// Negative distances (Dot), both zeros, infinities and NaN, over lists long enough for the
// sort of long lists: the order is that of a stable sort on the distance, -0 equal to +0.
TEST(HnswSearchSteps, LongHitListsSortLikeAStableSortOnTheDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float values[] = {-0.0f, 0.0f, -1.5f, 1.5f, -inf, inf, nan, 3e-39f, -3e-39f, 2.0f, -2.0f, 1e30f, -1e30f};
  std::mt19937 rng(11);
  for (size_t n : {65, 200, 1000}) {
    std::vector<HnswHit> hits;
    for (size_t i = 0; i < n; ++i) {
      const float d = i % 3 == 0 ? values[rng() % std::size(values)] : std::uniform_real_distribution<float>(-4, 4)(rng);
      hits.emplace_back(uint32_t(i), d);
    }
    std::vector<HnswHit> want = hits;
    auto key = [inf](float d) { return std::isnan(d) ? inf : d; };
    std::stable_sort(want.begin(), want.end(), [&](const HnswHit& a, const HnswHit& b) { return key(a.second) < key(b.second); });
    sort_hnsw_hits(hits);
    ASSERT_EQ(hits.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(hits[i].first, want[i].first) << "at " << i << " of " << n;
    }
  }
}

}  // namespace
}  // namespace qd
