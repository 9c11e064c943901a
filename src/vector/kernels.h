// Distances between f32 vectors and between 8-bit code vectors. Every f32 kernel works on
// the common prefix of its operands. One family of f32 kernels is picked once per process:
// AVX-512 where the processor has it, else AVX2/FMA where it has both, else the scalar
// loops; every caller gets the same one, so a distance never depends on which function
// measured it. The `_scalar`, `_avx2` and `_avx512` twins are callable directly so tests
// can compare them (an `_avx2` twin may only run where `cpu_has_avx2_fma()`, an `_avx512`
// one where `cpu_has_avx512()`).
#pragma once
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vector/metric.h"

namespace qd {

using FloatSpan = std::span<const float>;

bool cpu_has_avx2_fma();
bool cpu_has_avx2();
bool cpu_has_avx512();

float dot_f32(FloatSpan a, FloatSpan b);
float squared_l2_f32(FloatSpan a, FloatSpan b);
float cosine_distance_f32(FloatSpan a, FloatSpan b);
float l1_f32(FloatSpan a, FloatSpan b);
// Smaller is nearer for every metric: Cosine distance, squared L2, negated dot, L1.
float vector_distance(Metric metric, FloatSpan stored, FloatSpan query);
uint32_t squared_l2_u8(const uint8_t* a, const uint8_t* b, size_t n);

float dot_f32_scalar(FloatSpan a, FloatSpan b);
float squared_l2_f32_scalar(FloatSpan a, FloatSpan b);
float cosine_distance_f32_scalar(FloatSpan a, FloatSpan b);
uint32_t squared_l2_u8_scalar(const uint8_t* a, const uint8_t* b, size_t n);
float dot_f32_avx2(FloatSpan a, FloatSpan b);
float squared_l2_f32_avx2(FloatSpan a, FloatSpan b);
float cosine_distance_f32_avx2(FloatSpan a, FloatSpan b);
uint32_t squared_l2_u8_avx2(const uint8_t* a, const uint8_t* b, size_t n);
float dot_f32_avx512(FloatSpan a, FloatSpan b);
float squared_l2_f32_avx512(FloatSpan a, FloatSpan b);
float cosine_distance_f32_avx512(FloatSpan a, FloatSpan b);

// Four sums at once, of `q` with p[0..3] over n components: each out[i] is bit for bit what
// dot_f32 / squared_l2_f32 give for (p[i], q), the four chains interleaved for speed.
// dot_f32, squared_l2_f32 and l1_f32 sum again in double where the float sum is not finite
// (an overflow midway, or infinities that cancel): a sum that fits a float keeps its value.
void dot_f32_x4(const float* q, const float* const* p, size_t n, float* out);
void squared_l2_f32_x4(const float* q, const float* const* p, size_t n, float* out);

// Whether single-precision sums over vectors with these roots of their squared norms hold a
// cosine's value: both roots well inside float's range, so no square, sum or product of them
// overflows or sinks below the normal numbers. A stored [2e19, 2e19] (whose squared norm
// overflows) or [1e-30, 1e-30] (whose squares vanish) is measured in double instead, and gets
// the same cosine as [1, 1]: a cosine does not depend on a vector's length.
inline bool cosine_roots_trusted(float root_a, float root_b) {
  constexpr float lo = 0x1p-50f, hi = 0x1p62f;
  return root_a >= lo && root_a <= hi && root_b >= lo && root_b <= hi;
}
// The cosine distance every query reads (the scan, the score functions, the ranking of the
// graph's hits): both vectors scaled by a power of two, summed in double, the similarity
// rounded to a float; 1.0 for a zero vector. It does not depend on a vector's length.
float cosine_distance_exact(FloatSpan a, FloatSpan b);

// The cosine rule on the three sums: 1.0 when either squared norm is zero, else
// 1 - clamp(dot / (sqrt(sb) * sqrt(sa)), -1, 1) with a NaN similarity taken as -1.
float cosine_from_sums(float dot, float sa, float sb);
// The same with both square roots already taken (root_a = sqrt(sa), root_b = sqrt(sb)):
// bit for bit the value of cosine_from_sums.
inline float cosine_from_roots(float dot, float root_a, float root_b) {
  if (root_a == 0.0f || root_b == 0.0f) return 1.0f;
  float sim = dot / (root_b * root_a);
  if (!(sim >= -1.0f)) sim = -1.0f;
  if (sim > 1.0f) sim = 1.0f;
  return 1.0f - sim;
}

// cosine_from_roots of four dot products at once (root_b shared): out[i] is bit for bit
// cosine_from_roots(dot[i], root_a[i], root_b). One division for the four instead of four.
// Callers measure again with cosine_distance_exact where cosine_roots_trusted says no
// (cosines_retake below).
inline void cosine_from_roots_x4(const float* dot, const float* root_a, float root_b, float* out) {
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 ra = _mm_loadu_ps(root_a), rb = _mm_set1_ps(root_b);
  __m128 sim = _mm_div_ps(_mm_loadu_ps(dot), _mm_mul_ps(rb, ra));
  // max keeps its second operand unless the first is greater: NaN and all below -1 give -1.
  sim = _mm_min_ps(_mm_max_ps(sim, _mm_set1_ps(-1.0f)), one);
  const __m128 d = _mm_sub_ps(one, sim);
  const __m128 zero_root = _mm_or_ps(_mm_cmpeq_ps(ra, zero), _mm_cmpeq_ps(rb, zero));
  _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(zero_root, one), _mm_andnot_ps(zero_root, d)));
#else
  for (int i = 0; i < 4; ++i) out[i] = cosine_from_roots(dot[i], root_a[i], root_b);
#endif
}

// After cosine_from_roots_x4 over the vectors p[0..3] (roots root_p) and q: the cosines whose
// float sums lost their value, measured again in double, as metric_distance does.
inline void cosines_retake(const float* const* p, const float* root_p, const float* q, float root_q, size_t dim,
                           float* out) {
  for (int i = 0; i < 4; ++i)
    if (!cosine_roots_trusted(root_p[i], root_q)) out[i] = cosine_distance_exact(FloatSpan(p[i], dim), FloatSpan(q, dim));
}

// The metric's distance between two whole vectors of length dim, with each vector's root of
// its squared norm at hand (read by Cosine only): the value of vector_distance(metric, a, b).
inline float metric_distance(Metric metric, const float* a, float root_a, const float* b, float root_b, size_t dim) {
  FloatSpan va(a, dim), vb(b, dim);
  switch (metric) {
    case Metric::Cosine:
      if (!cosine_roots_trusted(root_a, root_b)) return cosine_distance_exact(va, vb);
      return cosine_from_roots(dot_f32(va, vb), root_a, root_b);
    case Metric::L2: return squared_l2_f32(va, vb);
    case Metric::Dot: return -dot_f32(va, vb);
    case Metric::L1: return l1_f32(va, vb);
  }
  return 0.0f;
}

// The metric's distance (as vector_distance: smaller is nearer) summed in double.
double vector_distance_exact(Metric metric, FloatSpan stored, FloatSpan query);
// A distance measured in float, or where its sums left float's range (an infinite or NaN
// result, or one sunk to zero or below float's normal numbers) the one summed in double: a
// distance beyond float's range either way stays finite and nonzero and keeps its order, so
// [1e-30, 1e-30] does not tie the exact match of [0, 0].
inline double widen_distance(float d, Metric metric, FloatSpan stored, FloatSpan query) {
  const bool sunk = metric != Metric::Cosine && std::fabs(d) < std::numeric_limits<float>::min();
  return std::isfinite(d) && !sunk ? double(d) : vector_distance_exact(metric, stored, query);
}

// Whether the metric gives the pair a value. A cosine with a zero vector (or an empty one)
// has none, there being no direction to compare: no road scores or ranks such a pair.
// L2, L1 and the dot product are defined for every pair.
inline bool all_zero(FloatSpan v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}
inline bool has_measure(Metric metric, FloatSpan stored, FloatSpan query) {
  return metric != Metric::Cosine || (!all_zero(stored) && !all_zero(query));
}

// One component as an 8-bit code: (x - min) * inv_scale rounded half away from zero,
// limited to 0..255; NaN codes as 0.
uint8_t quantize_u8(float x, float min, float inv_scale);

}  // namespace qd
