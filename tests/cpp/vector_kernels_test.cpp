/*
 * Checks the float and byte vector kernels against each other and against double-precision sums.
 * Random vectors from fixed seeds run through lengths at and either side of multiples of 8 and 16,
 * so both whole blocks and tails are covered. SIMD families are compared with the scalar loops
 * only where the processor reports support. Further tests pin the cosine rules for zero, NaN and
 * infinite input, require the four-at-once forms to equal the single forms bit for bit, and fix
 * the u8 quantiser's rounding and clamping.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vector/kernels.h"

namespace qd {
namespace {

// Values are uniform in [-2, 2); each call advances the shared engine, so which vectors a test
// sees depends on the order of calls under its seed.
std::vector<float> random_vector(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Double-precision references over the common prefix.
struct Ref {
  // mag adds up the sizes of the terms being summed, so tolerances grow with the magnitude of the
  // inputs rather than being one fixed absolute bound.
  double dot = 0, sa = 0, sb = 0, l2 = 0, l1 = 0, mag = 0;
  Ref(const std::vector<float>& a, const std::vector<float>& b) {
    // Only the common prefix counts, as in the kernels: when b is two longer, its last two
    // elements are ignored.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      double x = a[i], y = b[i];
      dot += x * y;
      sa += x * x;
      sb += y * y;
      l2 += (x - y) * (x - y);
      l1 += std::fabs(x - y);
      mag += std::fabs(x * y) + x * x + y * y;
    }
  }
  double cosine() const {
    // A zero norm, including an empty prefix, gives distance 1.0 instead of a division by zero.
    if (sa == 0 || sb == 0) return 1.0;
    // The clamp keeps the distance in [0, 2]; for example (1,0) against (-1,0) gives dot -1 and
    // norms 1, so 1 - (-1) = 2.
    return 1.0 - std::clamp(dot / (std::sqrt(sa) * std::sqrt(sb)), -1.0, 1.0);
  }
};

const size_t kLengths[] = {0, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 128};

// Each SIMD family against the scalar loops, where the processor runs it.
struct Twins {
  const char* name;
  bool (*available)();
  float (*dot)(FloatSpan, FloatSpan);
  float (*l2)(FloatSpan, FloatSpan);
  float (*cosine)(FloatSpan, FloatSpan);
};
// Each entry pairs a family's support check with its three kernels.
const Twins kTwins[] = {
    {"avx2", cpu_has_avx2_fma, dot_f32_avx2, squared_l2_f32_avx2, cosine_distance_f32_avx2},
    {"avx512", cpu_has_avx512, dot_f32_avx512, squared_l2_f32_avx512, cosine_distance_f32_avx512},
};

TEST(VectorKernels, ScalarAndSimdTwinsAgreeWithinRounding) {
  for (const Twins& t : kTwins) {
    // An unsupported family is skipped, so on an older processor this test checks nothing.
    if (!t.available()) continue;
    // The engine is reseeded for each family, so every family sees the same vectors.
    std::mt19937 rng(7);
    for (size_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << t.name << " " << n);
      auto a = random_vector(n, rng), b = random_vector(n, rng);
      Ref r(a, b);
      // With mag = 100 the tolerance is 1e-4 + 1e-7; the additive term covers n = 0, where mag is
      // 0.
      const float tol = float(r.mag) * 1e-6f + 1e-7f;
      EXPECT_NEAR(dot_f32_scalar(a, b), t.dot(a, b), tol);
      EXPECT_NEAR(squared_l2_f32_scalar(a, b), t.l2(a, b), tol);
      // Cosine distance is already bounded to [0, 2], so a fixed absolute tolerance is used.
      EXPECT_NEAR(cosine_distance_f32_scalar(a, b), t.cosine(a, b), 1e-6f);
      // The tail and the blocks are the same code whichever operand is longer, and nothing
      // past the common length counts.
      auto longer = a;
      longer.push_back(5.0f);
      // EXPECT_EQ demands identical bits, not closeness, so the extra element must not change the
      // summation order at all.
      EXPECT_EQ(t.dot(longer, b), t.dot(a, b));
      // The longer operand goes second here, covering the other argument position.
      EXPECT_EQ(t.l2(b, longer), t.l2(b, a));
      EXPECT_EQ(t.cosine(longer, b), t.cosine(a, b));
    }
  }
}

TEST(VectorKernels, EachMetricMatchesTheDoubleReferenceOverTheCommonPrefix) {
  std::mt19937 rng(11);
  for (size_t n : kLengths) {
    for (size_t extra : {size_t(0), size_t(2)}) {
      SCOPED_TRACE(testing::Message() << n << "+" << extra);
      auto a = random_vector(n, rng), b = random_vector(n + extra, rng);
      Ref r(a, b);
      const double tol = r.mag * 1e-6 + 1e-7;
      // Swapping the operands must not change any metric beyond the tolerance.
      for (bool swap : {false, true}) {
        const auto& s = swap ? b : a;
        const auto& q = swap ? a : b;
        // The Dot metric is the negated dot product, so a larger similarity sorts as nearer.
        EXPECT_NEAR(vector_distance(Metric::Dot, s, q), -r.dot, tol);
        EXPECT_NEAR(vector_distance(Metric::L2, s, q), r.l2, tol);
        EXPECT_NEAR(vector_distance(Metric::L1, s, q), r.l1, tol);
        EXPECT_NEAR(vector_distance(Metric::Cosine, s, q), r.cosine(), 1e-5);
        EXPECT_NEAR(cosine_distance_f32_scalar(s, q), r.cosine(), 1e-5);
        EXPECT_NEAR(dot_f32_scalar(s, q), r.dot, tol);
        EXPECT_NEAR(squared_l2_f32_scalar(s, q), r.l2, tol);
      }
    }
  }
}

TEST(VectorKernels, CosineRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  using V = std::vector<float>;
  struct Case {
    V a, b;
    float want;
  };
  const Case cases[] = {
      {{}, {}, 1.0f},                            // empty prefix: both norms zero
      {{0, 0, 0}, {1, 2, 3}, 1.0f},              // zero vector, no division
      {{1, 2, 3}, {0, 0, 0}, 1.0f},
      {{1, 2}, {}, 1.0f},                        // common prefix empty
      {{1, 0, 0, 7}, {-1, 0, 0}, 2.0f},          // opposite over the prefix
      {{1, nan, 3}, {1, 2, 3}, 2.0f},            // NaN similarity counts as -1
      {{1, inf, 3}, {1, 2, 3}, 2.0f},
  };
  for (const Case& c : cases) {
    // These cases are compared exactly, through the scalar loop, the dispatching entry and each
    // available family.
    EXPECT_EQ(cosine_distance_f32_scalar(c.a, c.b), c.want);
    EXPECT_EQ(cosine_distance_f32(c.a, c.b), c.want);
    for (const Twins& t : kTwins) {
      if (t.available()) {
        EXPECT_EQ(t.cosine(c.a, c.b), c.want) << t.name;
      }
    }
  }
  std::mt19937 rng(3);
  for (size_t n : kLengths) {
    if (n == 0) continue;
    auto a = random_vector(n, rng);
    // A vector against itself must come out near zero and never negative, even when rounding
    // pushes the similarity slightly above 1.
    float d = cosine_distance_f32(a, a);
    EXPECT_GE(d, 0.0f);
    EXPECT_NEAR(d, 0.0f, 1e-6f);
  }
  // Empty operands everywhere.
  EXPECT_EQ(vector_distance(Metric::Dot, {}, {}), 0.0f);
  EXPECT_EQ(vector_distance(Metric::L2, {}, {}), 0.0f);
  EXPECT_EQ(vector_distance(Metric::L1, {}, {}), 0.0f);
  // The larger dot product is nearer.
  EXPECT_EQ(vector_distance(Metric::Dot, V{1, 0}, V{1, 0}), -1.0f);
  EXPECT_EQ(vector_distance(Metric::Dot, V{1, 0}, V{-1, 0}), 1.0f);
}

TEST(VectorKernels, CosineFromRootsIsTheKernelsValue) {
  std::mt19937 rng(5);
  for (size_t n : kLengths) {
    auto a = random_vector(n, rng), b = random_vector(n, rng);
    float ra = std::sqrt(dot_f32(a, a)), rb = std::sqrt(dot_f32(b, b));
    // metric_distance takes precomputed roots (square roots of each vector's own dot product) and
    // must reproduce the direct kernel exactly.
    EXPECT_EQ(metric_distance(Metric::Cosine, a.data(), ra, b.data(), rb, n), cosine_distance_f32(a, b)) << n;
  }
}

TEST(VectorKernels, FourCosinesAtOnceAreBitForBitTheSingleRule) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Dot products, first roots and shared roots around every rule of the finish: zero roots
  // (either one, either sign), similarities past the clamps, NaN and infinite operands.
  const std::vector<float> dots = {0.5f, -3.0f, 3.0f, 1.0f, -1.0f, 0.0f, -0.0f, nan, inf, -inf, 1e-30f, 7.25f};
  const std::vector<float> roots = {1.0f, 0.0f, -0.0f, 1.5f, 3.0f, inf, 1e-20f, 0.7f};
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f), r(0.0f, 3.0f);
  for (float rb : roots) {
    for (size_t i = 0; i < dots.size(); ++i) {
      for (size_t j = 0; j < roots.size(); ++j) {
        // Lanes 0 and 1 come from the fixed lists; (i + 5) pairs each dot with a different one.
        // Lanes 2 and 3 are random.
        const float dot[4] = {dots[i], dots[(i + 5) % dots.size()], u(rng), u(rng) * 4};
        const float ra[4] = {roots[j], roots[(j + 3) % roots.size()], r(rng), roots[(j + 1) % roots.size()]};
        float out[4];
        cosine_from_roots_x4(dot, ra, rb, out);
        for (int k = 0; k < 4; ++k) {
          const float want = cosine_from_roots(dot[k], ra[k], rb);
          // memcmp rather than == is used, so NaN must match NaN and -0 is told apart from +0.
          EXPECT_EQ(std::memcmp(&out[k], &want, sizeof want), 0) << dot[k] << " " << ra[k] << " " << rb;
        }
      }
    }
  }
}

TEST(VectorKernels, FourAtOnceAreBitForBitTheSingleSums) {
  std::mt19937 rng(13);
  for (size_t n : kLengths) {
    auto q = random_vector(n, rng);
    std::vector<std::vector<float>> p;
    for (int k = 0; k < 4; ++k) p.push_back(random_vector(n, rng));
    // Four rows share one query, as in the batched forms' calling pattern.
    const float* ptrs[4] = {p[0].data(), p[1].data(), p[2].data(), p[3].data()};
    float dots[4], l2s[4];
    dot_f32_x4(q.data(), ptrs, n, dots);
    squared_l2_f32_x4(q.data(), ptrs, n, l2s);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(dots[k], dot_f32(p[k], q)) << n;
      EXPECT_EQ(l2s[k], squared_l2_f32(p[k], q)) << n;
    }
  }
}

TEST(VectorKernels, SquaredL2OfCodes) {
  // Each element contributes (255 - 0)^2 = 65025, so 16 elements give 1,040,400.
  std::vector<uint8_t> hi(16, 255), lo(16, 0);
  EXPECT_EQ(squared_l2_u8_scalar(hi.data(), lo.data(), 16), 16u * 65025u);
  EXPECT_EQ(squared_l2_u8(hi.data(), lo.data(), 16), 16u * 65025u);
  // The largest length whose sum still fits 31 bits.
  std::vector<uint8_t> big_hi(33025, 255), big_lo(33025, 0);
  // The operands are swapped, because (0 - 255)^2 equals (255 - 0)^2.
  EXPECT_EQ(squared_l2_u8(big_lo.data(), big_hi.data(), big_hi.size()), 33025u * 65025u);
  std::mt19937 rng(9);
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 64, 100}) {
    std::vector<uint8_t> a(n), b(n);
    uint32_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = uint8_t(rng());
      b[i] = uint8_t(rng());
      want += uint32_t((int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i])));
    }
    EXPECT_EQ(squared_l2_u8_scalar(a.data(), b.data(), n), want) << n;
    // The AVX2 byte kernel is compared only where the processor supports it.
    if (cpu_has_avx2()) {
      EXPECT_EQ(squared_l2_u8_avx2(a.data(), b.data(), n), want) << n;
    }
  }
}

TEST(VectorKernels, Quantiser) {
  struct Case {
    float x, min, scale;
    uint8_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 0.5 -> 1, 1.5 -> 2 and 2.5 -> 3 show halves rounding upward, not to even. Values below range,
  // NaN and -1e30 give 0; values above give 255. For x = 1.0, min = -1, scale 0.5: (1 + 1) / 0.5 =
  // 4.
  const Case cases[] = {
      {0.5f, 0, 1, 1},   {2.5f, 0, 1, 3},    {-1.0f, 0, 1, 0},  {254.6f, 0, 1, 255}, {300.0f, 0, 1, 255},
      {1.5f, 0, 1, 2},   {0.49f, 0, 1, 0},   {nan, 0, 1, 0},    {1.0f, -1, 0.5f, 4},  {-0.25f, -1, 0.5f, 2},
      {-1e30f, 0, 1, 0}, {1e30f, 0, 1, 255},
  };
  // The call receives the reciprocal of scale, so for scale 0.5 it gets 2.0.
  for (const Case& c : cases) EXPECT_EQ(quantize_u8(c.x, c.min, 1.0f / c.scale), c.want) << c.x;
}

}  // namespace
}  // namespace qd
