#include "vector/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace qd {

namespace {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool avx512 = false;
};

const CpuFeatures& cpu() {
  static const CpuFeatures f = [] {
    __builtin_cpu_init();
    return CpuFeatures{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0,
                       __builtin_cpu_supports("avx512f") != 0};
  }();
  return f;
}

size_t common(FloatSpan a, FloatSpan b) { return std::min(a.size(), b.size()); }

// The three sums of a cosine: the dot product and the two squared norms.
struct CosineSums {
  float dot, sa, sb;
};

__attribute__((target("avx2,fma"))) inline float reduce_lanes(__m256 acc) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return ((((((l[0] + l[1]) + l[2]) + l[3]) + l[4]) + l[5]) + l[6]) + l[7];
}

__attribute__((target("avx2,fma"))) inline void cos_block(__m256& ab, __m256& aa, __m256& bb, const float* a,
                                                         const float* b, size_t at) {
  __m256 x = _mm256_loadu_ps(a + at);
  __m256 y = _mm256_loadu_ps(b + at);
  ab = _mm256_fmadd_ps(x, y, ab);
  aa = _mm256_fmadd_ps(x, x, aa);
  bb = _mm256_fmadd_ps(y, y, bb);
}

// 16 codes widened to 16 bits, subtracted, and adjacent squares summed into 8 lanes.
__attribute__((target("avx2"))) inline __m256i u8_block(__m256i acc, const uint8_t* a, const uint8_t* b, size_t at) {
  __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)));
  __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
  __m256i d = _mm256_sub_epi16(x, y);
  return _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
}

}  // namespace

bool cpu_has_avx2_fma() { return cpu().avx2 && cpu().fma; }
bool cpu_has_avx2() { return cpu().avx2; }
bool cpu_has_avx512() { return cpu().avx512; }

// ---- scalar twins: one running sum per quantity, index order, no fused operations ----

float dot_f32_scalar(FloatSpan a, FloatSpan b) {
  size_t n = common(a, b);
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float squared_l2_f32_scalar(FloatSpan a, FloatSpan b) {
  size_t n = common(a, b);
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

namespace {
CosineSums cosine_sums_scalar(FloatSpan a, FloatSpan b) {
  size_t n = common(a, b);
  float dot = 0.0f, sa = 0.0f, sb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  return {dot, sa, sb};
}
}  // namespace

float cosine_distance_f32_scalar(FloatSpan a, FloatSpan b) {
  CosineSums s = cosine_sums_scalar(a, b);
  return cosine_from_sums(s.dot, s.sa, s.sb);
}

namespace {
double l1_exact(FloatSpan a, FloatSpan b) {
  double s = 0.0;
  for (size_t i = 0, n = common(a, b); i < n; ++i) s += std::fabs(double(a[i]) - double(b[i]));
  return s;
}
}  // namespace

float l1_f32(FloatSpan a, FloatSpan b) {
  size_t n = common(a, b);
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  // A difference or the sum overflowed midway: again in double.
  return std::isfinite(s) ? s : float(l1_exact(a, b));
}

uint32_t squared_l2_u8_scalar(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    int32_t d = int32_t(a[i]) - int32_t(b[i]);
    s += uint32_t(d * d);
  }
  return s;
}

float cosine_from_sums(float dot, float sa, float sb) {
  if (sa == 0.0f || sb == 0.0f) return 1.0f;
  return cosine_from_roots(dot, std::sqrt(sa), std::sqrt(sb));
}

// ---- AVX2/FMA twins: one 8-lane accumulator per sum, lane j takes components j, j+8, ...
// in order; the lanes are added in lane order and the tail one component at a time ----

// One accumulator over the blocks (four per iteration, then single ones), the lanes added in
// order, then the tail one component at a time.
template <class Op>
__attribute__((target("avx2,fma"))) inline float one_sum_avx2(FloatSpan as, FloatSpan bs) {
  size_t n = common(as, bs);
  const float* a = as.data();
  const float* b = bs.data();
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = Op::block(acc, a, b, i);
    acc = Op::block(acc, a, b, i + 8);
    acc = Op::block(acc, a, b, i + 16);
    acc = Op::block(acc, a, b, i + 24);
  }
  for (; i + 8 <= n; i += 8) acc = Op::block(acc, a, b, i);
  float s = reduce_lanes(acc);
  for (; i < n; ++i) s += Op::term(a[i], b[i]);
  return s;
}

struct DotOp {
  __attribute__((target("avx2,fma"))) static __m256 block(__m256 acc, const float* a, const float* b, size_t at) {
    return _mm256_fmadd_ps(_mm256_loadu_ps(a + at), _mm256_loadu_ps(b + at), acc);
  }
  static float term(float x, float y) { return x * y; }
};

struct L2Op {
  __attribute__((target("avx2,fma"))) static __m256 block(__m256 acc, const float* a, const float* b, size_t at) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + at), _mm256_loadu_ps(b + at));
    return _mm256_fmadd_ps(d, d, acc);
  }
  static float term(float x, float y) {
    float d = x - y;
    return d * d;
  }
};

__attribute__((target("avx2,fma"))) float dot_f32_avx2(FloatSpan a, FloatSpan b) { return one_sum_avx2<DotOp>(a, b); }
__attribute__((target("avx2,fma"))) float squared_l2_f32_avx2(FloatSpan a, FloatSpan b) {
  return one_sum_avx2<L2Op>(a, b);
}

namespace {
__attribute__((target("avx2,fma"))) CosineSums cosine_sums_avx2(FloatSpan as, FloatSpan bs) {
  size_t n = common(as, bs);
  const float* a = as.data();
  const float* b = bs.data();
  __m256 ab = _mm256_setzero_ps(), aa = _mm256_setzero_ps(), bb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    cos_block(ab, aa, bb, a, b, i);
    cos_block(ab, aa, bb, a, b, i + 8);
    cos_block(ab, aa, bb, a, b, i + 16);
    cos_block(ab, aa, bb, a, b, i + 24);
  }
  for (; i + 8 <= n; i += 8) cos_block(ab, aa, bb, a, b, i);
  float dot = reduce_lanes(ab), sa = reduce_lanes(aa), sb = reduce_lanes(bb);
  for (; i < n; ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  return {dot, sa, sb};
}
}  // namespace

float cosine_distance_f32_avx2(FloatSpan a, FloatSpan b) {
  CosineSums s = cosine_sums_avx2(a, b);
  return cosine_from_sums(s.dot, s.sa, s.sb);
}

__attribute__((target("avx2"))) uint32_t squared_l2_u8_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = u8_block(acc, a, b, i);
    acc = u8_block(acc, a, b, i + 16);
  }
  if (i + 16 <= n) {
    acc = u8_block(acc, a, b, i);
    i += 16;
  }
  alignas(32) uint32_t l[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), acc);
  uint32_t s = l[0] + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
  for (; i < n; ++i) {
    int32_t d = int32_t(a[i]) - int32_t(b[i]);
    s += uint32_t(d * d);
  }
  return s;
}

template <class Op>
__attribute__((target("avx2,fma"))) inline void four_sums_avx2(const float* q, const float* const* p, size_t n,
                                                                float* out) {
  const float *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a0 = Op::block(a0, p0, q, i);
    a1 = Op::block(a1, p1, q, i);
    a2 = Op::block(a2, p2, q, i);
    a3 = Op::block(a3, p3, q, i);
  }
  float s[4] = {reduce_lanes(a0), reduce_lanes(a1), reduce_lanes(a2), reduce_lanes(a3)};
  for (int k = 0; k < 4; ++k) {
    for (size_t j = i; j < n; ++j) s[k] += Op::term(p[k][j], q[j]);
    out[k] = s[k];
  }
}

__attribute__((target("avx2,fma"))) void dot_f32_x4_avx2(const float* q, const float* const* p, size_t n, float* out) {
  four_sums_avx2<DotOp>(q, p, n, out);
}
__attribute__((target("avx2,fma"))) void squared_l2_f32_x4_avx2(const float* q, const float* const* p, size_t n,
                                                                float* out) {
  four_sums_avx2<L2Op>(q, p, n, out);
}

// ---- AVX-512 twins: one 16-lane accumulator per sum, lane j takes components j, j+16, ...
// in order, the last partial block through a zeroing mask (nothing past the common length is
// read); the two halves are added, then their eight lanes in lane order ----

namespace {

__attribute__((target("avx512f"))) inline float reduce_lanes_512(__m512 acc) {
  // Through memory: this compiler's half-extracting intrinsics warn on their own headers.
  alignas(64) float l[16];
  _mm512_store_ps(l, acc);
  _mm256_store_ps(l, _mm256_add_ps(_mm256_load_ps(l), _mm256_load_ps(l + 8)));
  return ((((((l[0] + l[1]) + l[2]) + l[3]) + l[4]) + l[5]) + l[6]) + l[7];
}

__attribute__((target("avx512f"))) inline __mmask16 tail_mask(size_t left) {
  return __mmask16((1u << left) - 1u);
}

struct DotOp512 {
  __attribute__((target("avx512f"))) static __m512 step(__m512 acc, __m512 x, __m512 y) {
    return _mm512_fmadd_ps(x, y, acc);
  }
};

struct L2Op512 {
  __attribute__((target("avx512f"))) static __m512 step(__m512 acc, __m512 x, __m512 y) {
    const __m512 d = _mm512_sub_ps(x, y);
    return _mm512_fmadd_ps(d, d, acc);
  }
};

template <class Op>
__attribute__((target("avx512f"))) inline float one_sum_avx512(const float* a, const float* b, size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = Op::step(acc, _mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
  if (i < n) {
    const __mmask16 m = tail_mask(n - i);
    acc = Op::step(acc, _mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
  }
  return reduce_lanes_512(acc);
}

template <class Op>
__attribute__((target("avx512f"))) inline void four_sums_avx512(const float* q, const float* const* p, size_t n,
                                                                  float* out) {
  const float *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 y = _mm512_loadu_ps(q + i);
    a0 = Op::step(a0, _mm512_loadu_ps(p0 + i), y);
    a1 = Op::step(a1, _mm512_loadu_ps(p1 + i), y);
    a2 = Op::step(a2, _mm512_loadu_ps(p2 + i), y);
    a3 = Op::step(a3, _mm512_loadu_ps(p3 + i), y);
  }
  if (i < n) {
    const __mmask16 m = tail_mask(n - i);
    const __m512 y = _mm512_maskz_loadu_ps(m, q + i);
    a0 = Op::step(a0, _mm512_maskz_loadu_ps(m, p0 + i), y);
    a1 = Op::step(a1, _mm512_maskz_loadu_ps(m, p1 + i), y);
    a2 = Op::step(a2, _mm512_maskz_loadu_ps(m, p2 + i), y);
    a3 = Op::step(a3, _mm512_maskz_loadu_ps(m, p3 + i), y);
  }
  out[0] = reduce_lanes_512(a0);
  out[1] = reduce_lanes_512(a1);
  out[2] = reduce_lanes_512(a2);
  out[3] = reduce_lanes_512(a3);
}

}  // namespace

__attribute__((target("avx512f"))) float dot_f32_avx512(FloatSpan a, FloatSpan b) {
  return one_sum_avx512<DotOp512>(a.data(), b.data(), common(a, b));
}
__attribute__((target("avx512f"))) float squared_l2_f32_avx512(FloatSpan a, FloatSpan b) {
  return one_sum_avx512<L2Op512>(a.data(), b.data(), common(a, b));
}

namespace {
__attribute__((target("avx512f"))) CosineSums cosine_sums_avx512(FloatSpan as, FloatSpan bs) {
  const size_t n = common(as, bs);
  const float* a = as.data();
  const float* b = bs.data();
  __m512 ab = _mm512_setzero_ps(), aa = _mm512_setzero_ps(), bb = _mm512_setzero_ps();
  auto block = [&](__m512 x, __m512 y) __attribute__((target("avx512f"))) {
    ab = _mm512_fmadd_ps(x, y, ab);
    aa = _mm512_fmadd_ps(x, x, aa);
    bb = _mm512_fmadd_ps(y, y, bb);
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) block(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
  if (i < n) {
    const __mmask16 m = tail_mask(n - i);
    block(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
  }
  return {reduce_lanes_512(ab), reduce_lanes_512(aa), reduce_lanes_512(bb)};
}
}  // namespace

float cosine_distance_f32_avx512(FloatSpan a, FloatSpan b) {
  CosineSums s = cosine_sums_avx512(a, b);
  return cosine_from_sums(s.dot, s.sa, s.sb);
}

__attribute__((target("avx512f"))) void dot_f32_x4_avx512(const float* q, const float* const* p, size_t n,
                                                          float* out) {
  four_sums_avx512<DotOp512>(q, p, n, out);
}
__attribute__((target("avx512f"))) void squared_l2_f32_x4_avx512(const float* q, const float* const* p, size_t n,
                                                                 float* out) {
  four_sums_avx512<L2Op512>(q, p, n, out);
}

// ---- dispatch: one family, the widest the processor runs, chosen once for every caller ----

namespace {

void dot_f32_x4_scalar(const float* q, const float* const* p, size_t n, float* out) {
  for (int k = 0; k < 4; ++k) out[k] = dot_f32_scalar(FloatSpan(p[k], n), FloatSpan(q, n));
}
void squared_l2_f32_x4_scalar(const float* q, const float* const* p, size_t n, float* out) {
  for (int k = 0; k < 4; ++k) out[k] = squared_l2_f32_scalar(FloatSpan(p[k], n), FloatSpan(q, n));
}

struct Family {
  float (*dot)(FloatSpan, FloatSpan);
  float (*l2)(FloatSpan, FloatSpan);
  CosineSums (*cosine)(FloatSpan, FloatSpan);
  void (*dot_x4)(const float*, const float* const*, size_t, float*);
  void (*l2_x4)(const float*, const float* const*, size_t, float*);
};

const Family& family() {
  static const Family f =
      cpu_has_avx512()     ? Family{dot_f32_avx512, squared_l2_f32_avx512, cosine_sums_avx512,
                                    dot_f32_x4_avx512, squared_l2_f32_x4_avx512}
      : cpu_has_avx2_fma() ? Family{dot_f32_avx2, squared_l2_f32_avx2, cosine_sums_avx2, dot_f32_x4_avx2,
                                    squared_l2_f32_x4_avx2}
                           : Family{dot_f32_scalar, squared_l2_f32_scalar, cosine_sums_scalar,
                                    dot_f32_x4_scalar, squared_l2_f32_x4_scalar};
  return f;
}

}  // namespace

namespace {

// The sums in double of the products (dot) or squared differences (l2) over the common prefix.
double dot_exact(FloatSpan a, FloatSpan b) {
  double s = 0.0;
  for (size_t i = 0, n = common(a, b); i < n; ++i) s += double(a[i]) * double(b[i]);
  return s;
}
double l2_exact(FloatSpan a, FloatSpan b) {
  double s = 0.0;
  for (size_t i = 0, n = common(a, b); i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    s += d * d;
  }
  return s;
}

// A float sum that overflowed midway or met infinities that cancel, summed again in double.
inline float finite_or(float sum, double (*exact)(FloatSpan, FloatSpan), FloatSpan a, FloatSpan b) {
  return std::isfinite(sum) ? sum : float(exact(a, b));
}

}  // namespace

namespace {

// The power of two that brings the largest magnitude of v's first n components into [1, 2):
// exact, so copies of one vector scaled by a power of two become one vector, and no square
// of a subnormal or huge component leaves double's range. 0 for a zero vector.
double unit_scale(FloatSpan v, size_t n) {
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
  // An infinite component is left as it is: its NaN similarity counts as opposite, as the
  // float sums' rule has it (scaling by 2^-ilogb(inf) would make it a zero vector).
  if (std::isinf(m)) return 1.0;
  return m == 0.0f ? 0.0 : std::ldexp(1.0, -std::ilogb(m));
}

}  // namespace

float cosine_distance_exact(FloatSpan a, FloatSpan b) {
  const size_t n = common(a, b);
  const double ka = unit_scale(a, n), kb = unit_scale(b, n);
  if (ka == 0.0 || kb == 0.0) return 1.0f;
  double dot = 0.0, sa = 0.0, sb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = double(a[i]) * ka, y = double(b[i]) * kb;
    dot += x * y;
    sa += x * x;
    sb += y * y;
  }
  double sim = dot / (std::sqrt(sb) * std::sqrt(sa));
  if (!(sim >= -1.0)) sim = -1.0;
  if (sim > 1.0) sim = 1.0;
  // The similarity as a 32-bit float: what double's last bits say of a vector's length (a
  // scale that is no power of two) is rounded away, so such copies tie.
  return 1.0f - float(sim);
}

void dot_f32_x4(const float* q, const float* const* p, size_t n, float* out) {
  family().dot_x4(q, p, n, out);
  for (int i = 0; i < 4; ++i) out[i] = finite_or(out[i], dot_exact, FloatSpan(p[i], n), FloatSpan(q, n));
}
void squared_l2_f32_x4(const float* q, const float* const* p, size_t n, float* out) {
  family().l2_x4(q, p, n, out);
  for (int i = 0; i < 4; ++i) out[i] = finite_or(out[i], l2_exact, FloatSpan(p[i], n), FloatSpan(q, n));
}
float dot_f32(FloatSpan a, FloatSpan b) { return finite_or(family().dot(a, b), dot_exact, a, b); }
float squared_l2_f32(FloatSpan a, FloatSpan b) { return finite_or(family().l2(a, b), l2_exact, a, b); }
float cosine_distance_f32(FloatSpan a, FloatSpan b) {
  // The squared norms are the sums metric_distance takes its roots from: both decide alike.
  CosineSums s = family().cosine(a, b);
  if (!cosine_roots_trusted(std::sqrt(s.sa), std::sqrt(s.sb))) return cosine_distance_exact(a, b);
  return cosine_from_sums(s.dot, s.sa, s.sb);
}
uint32_t squared_l2_u8(const uint8_t* a, const uint8_t* b, size_t n) {
  return cpu_has_avx2() ? squared_l2_u8_avx2(a, b, n) : squared_l2_u8_scalar(a, b, n);
}

float vector_distance(Metric metric, FloatSpan stored, FloatSpan query) {
  switch (metric) {
    case Metric::Cosine: return cosine_distance_f32(stored, query);
    case Metric::L2: return squared_l2_f32(stored, query);
    case Metric::Dot: return -dot_f32(stored, query);
    case Metric::L1: return l1_f32(stored, query);
  }
  return cosine_distance_f32(stored, query);
}

double vector_distance_exact(Metric metric, FloatSpan stored, FloatSpan query) {
  switch (metric) {
    case Metric::Cosine: return cosine_distance_exact(stored, query);
    case Metric::L2: return l2_exact(stored, query);
    case Metric::Dot: return -dot_exact(stored, query);
    case Metric::L1: return l1_exact(stored, query);
  }
  return cosine_distance_exact(stored, query);
}

uint8_t quantize_u8(float x, float min, float inv_scale) {
  float v = std::round((x - min) * inv_scale);
  if (!(v > 0.0f)) return 0;  // NaN and everything at or below zero
  if (v >= 255.0f) return 255;
  return uint8_t(v);
}

}  // namespace qd
