// The two steps every HNSW insert and query share, over dense positions: the best-first
// search of one layer and the diversity rule that picks a node's links. The graph and the
// batch build differ only in how they reach a node's list, measure a distance and break
// ties, which they pass in.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "util/prefetch.h"
#include "vector/kernels.h"

namespace qd {

using HnswHit = std::pair<uint32_t, float>;  // (position, distance)

// Per-search scratch: a visited mark per position, reset by bumping the generation, and
// the heaps and buffers of one search. Marks are 16-bit so that more of them stay in
// cache; the whole array is cleared once every 65,535 searches.
struct HnswScratch {
  std::vector<uint16_t> mark;
  uint16_t generation = 0;
  std::vector<uint32_t> fresh, copy;
  std::vector<float> fresh_d;
  std::vector<HnswHit> cand, res, pairs;
  std::vector<uint32_t> chosen, aside, kept, kept_aside;

  void begin(size_t positions) {
    if (mark.size() < positions) mark.resize(positions, 0);
    if (++generation == 0) {  // wrapped: old marks could match again
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
  }
  void prefetch_mark(uint32_t p) const { prefetch_line(mark.data() + p); }
  bool visit(uint32_t p) {
    if (mark[p] == generation) return false;
    mark[p] = generation;
    return true;
  }
  // Appends to `fresh` the positions of xs not visited yet, marking them. Whether a
  // neighbour was seen is close to a coin toss, so the append is made unconditionally and
  // kept by a count instead of a branch.
  void visit_all(std::span<const uint32_t> xs) {
    const size_t at = fresh.size();
    fresh.resize(at + xs.size());
    uint32_t* out = fresh.data() + at;
    uint16_t* m = mark.data();
    const uint16_t g = generation;
    size_t n = 0;
    for (uint32_t x : xs) {
      const bool seen = m[x] == g;
      m[x] = g;
      out[n] = x;
      n += seen ? 0 : 1;
    }
    fresh.resize(at + n);
  }
};

// The distances from a whole-length query (with the root of its squared norm) to the
// vectors of positions xs[0..count), four at a time; each value is metric_distance's.
// `fetch_ahead` false skips the prefetches, for vectors already in cache.
template <class VecOf, class RootOf>
void hnsw_measure(Metric metric, const float* q, float root_q, size_t dim, const uint32_t* xs, size_t count,
                  float* out, VecOf&& vec, RootOf&& root, bool fetch_ahead = true) {
  // Vectors are asked for two groups ahead of the group being measured, so the sums of one
  // group overlap the wait for the next without flooding the fill buffers at once.
  auto fetch = [&](size_t k) {
    if (!fetch_ahead) return;
    const char* v = reinterpret_cast<const char*>(vec(xs[k]));
    for (size_t b = 0; b < dim * sizeof(float); b += 64) prefetch_line(v + b);
    if (metric == Metric::Cosine) prefetch_line(&root(xs[k]));
  };
  constexpr size_t kAhead = 8;
  for (size_t k = 0; k < count && (k < kAhead || metric == Metric::L1); ++k) fetch(k);
  size_t i = 0;
  if (metric != Metric::L1) {
    for (; i < count; i += 4) {
      for (size_t k = i + kAhead; k < i + kAhead + 4 && k < count; ++k) fetch(k);
      // A last group of one to three repeats its last vector; each sum is its own chain, so
      // the repeats change nothing.
      const size_t last = count - 1;
      const uint32_t at[4] = {xs[i], xs[std::min(i + 1, last)], xs[std::min(i + 2, last)], xs[std::min(i + 3, last)]};
      const float* p[4] = {vec(at[0]), vec(at[1]), vec(at[2]), vec(at[3])};
      float sums[4];
      if (metric == Metric::L2) {
        squared_l2_f32_x4(q, p, dim, sums);
      } else {
        dot_f32_x4(q, p, dim, sums);
      }
      if (metric == Metric::Cosine) {
        const float roots[4] = {root(at[0]), root(at[1]), root(at[2]), root(at[3])};
        cosine_from_roots_x4(sums, roots, root_q, sums);
        cosines_retake(p, roots, q, root_q, dim, sums);
      } else if (metric == Metric::Dot) {
        for (float& sum : sums) sum = -sum;
      }
      for (size_t k = i; k < i + 4 && k < count; ++k) out[k] = sums[k - i];
    }
  }
  for (; i < count; ++i) out[i] = metric_distance(metric, vec(xs[i]), root(xs[i]), q, root_q, dim);
}

// A distance as an unsigned key in the same order: NaN as +infinity, -0 as +0 (equal to it).
inline uint32_t hnsw_sort_key(float d) {
  if (std::isnan(d)) d = std::numeric_limits<float>::infinity();
  if (d == 0.0f) d = 0.0f;
  uint32_t u;
  std::memcpy(&u, &d, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Ascending distance, stable; NaN as the farthest so the order stays strict.
inline void sort_hnsw_hits(std::vector<HnswHit>& hits) {
  if (hits.size() > 64) {
    // Least significant byte first, each pass stable: no comparisons, no buffer allocated per
    // call, and a byte that every key shares (the high ones, as a rule) costs no pass.
    thread_local std::vector<uint32_t> keys, keys2;
    thread_local std::vector<HnswHit> other;
    const size_t n = hits.size();
    keys.resize(n);
    keys2.resize(n);
    other.resize(n);
    uint32_t count[4][256] = {};
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = hnsw_sort_key(hits[i].second);
      keys[i] = k;
      for (int b = 0; b < 4; ++b) ++count[b][(k >> (8 * b)) & 0xff];
    }
    HnswHit *from = hits.data(), *to = other.data();
    uint32_t *kfrom = keys.data(), *kto = keys2.data();
    for (int b = 0; b < 4; ++b) {
      if (count[b][(kfrom[0] >> (8 * b)) & 0xff] == n) continue;
      uint32_t start[256];
      for (uint32_t d = 0, sum = 0; d < 256; ++d) {
        start[d] = sum;
        sum += count[b][d];
      }
      for (size_t i = 0; i < n; ++i) {
        const uint32_t at = start[(kfrom[i] >> (8 * b)) & 0xff]++;
        to[at] = from[i];
        kto[at] = kfrom[i];
      }
      std::swap(from, to);
      std::swap(kfrom, kto);
    }
    if (from != hits.data()) std::copy(from, from + n, hits.data());
    return;
  }
  auto key = [](float d) { return std::isnan(d) ? std::numeric_limits<float>::infinity() : d; };
  auto less = [&](const HnswHit& a, const HnswHit& b) { return key(a.second) < key(b.second); };
  // Short lists, the usual case, by insertion: stable, and no buffer to allocate.
  for (size_t i = 1; i < hits.size(); ++i) {
    HnswHit h = hits[i];
    size_t j = i;
    for (; j > 0 && less(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
    hits[j] = h;
  }
}

// Binary heaps of hits whose front is the greatest under `below`, kept in the storage order
// of the usual binary heap (a push rises from the end; a pop walks the hole down to a leaf
// along the greater child, then lets the last hit rise from there): the results' final
// stable sort keeps that order among equal distances.
template <class Below>
inline void hit_heap_push(std::vector<HnswHit>& h, HnswHit item, Below&& below) {
  h.push_back(item);
  HnswHit* a = h.data();
  size_t i = h.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!below(a[parent], item)) break;
    a[i] = a[parent];
    i = parent;
  }
  a[i] = item;
}

template <class Below>
inline HnswHit hit_heap_pop(std::vector<HnswHit>& h, Below&& below) {
  HnswHit* a = h.data();
  const HnswHit top = a[0];
  const std::ptrdiff_t n = std::ptrdiff_t(h.size()) - 1;  // hits left after the pop
  if (n > 0) {
    const HnswHit last = a[n];
    std::ptrdiff_t hole = 0, child = 0;
    while (child < (n - 1) / 2) {
      child = 2 * (child + 1);
      if (below(a[child], a[child - 1])) --child;
      a[hole] = a[child];
      hole = child;
    }
    if ((n & 1) == 0 && child == (n - 2) / 2) {
      child = 2 * (child + 1);
      a[hole] = a[child - 1];
      hole = child - 1;
    }
    while (hole > 0) {
      const std::ptrdiff_t parent = (hole - 1) / 2;
      if (!below(a[parent], last)) break;
      a[hole] = a[parent];
      hole = parent;
    }
    a[hole] = last;
  }
  h.pop_back();
  return top;
}

// Best-first search of one layer from `entry` (at distance d0) with breadth ef (at least
// 1); leaves the results in s.res, nearest first. `expand(c, s)` fills s.fresh with the
// neighbours of c still to measure (visit() marks them); `measure(s)` fills s.fresh_d with
// their distances; `tie(p)` is the key that breaks equal distances: candidates expand the
// larger key first, results drop the smaller key first. `touch(p)` starts fetching the lists
// of the candidate that will be expanded next.
template <class Expand, class Measure, class Tie, class Touch>
void hnsw_layer_search(HnswScratch& s, size_t positions, uint32_t entry, float d0, uint64_t ef, Expand&& expand,
                       Measure&& measure, Tie&& tie, Touch&& touch, bool touch_all = false) {
  ef = std::max<uint64_t>(ef, 1);
  auto cand_below = [&](const HnswHit& a, const HnswHit& b) {
    if (a.second < b.second) return false;
    if (b.second < a.second) return true;
    return tie(a.first) < tie(b.first);
  };
  auto res_below = [&](const HnswHit& a, const HnswHit& b) {
    if (a.second < b.second) return true;
    if (b.second < a.second) return false;
    return tie(a.first) > tie(b.first);
  };
  s.begin(positions);
  auto& cand = s.cand;
  auto& res = s.res;
  cand.assign(1, {entry, d0});
  res.assign(1, {entry, d0});
  s.visit(entry);
  while (!cand.empty()) {
    const HnswHit c = hit_heap_pop(cand, cand_below);
    if (c.second > res.front().second && res.size() >= ef) break;
    if (!cand.empty()) touch(cand.front().first);
    s.fresh.clear();
    expand(c.first, s);
    s.fresh_d.resize(s.fresh.size());
    measure(s);
    for (size_t f = 0; f < s.fresh.size(); ++f) {
      const uint32_t x = s.fresh[f];
      const float d = s.fresh_d[f];
      if (res.front().second > d || res.size() < ef) {
        hit_heap_push(cand, {x, d}, cand_below);
        // The next to expand, unless a nearer one follows; with `touch_all` every candidate
        // (the build, whose breadth keeps most of them until they are expanded).
        if (touch_all || cand.front().first == x) touch(x);
        const bool full = res.size() >= ef;
        hit_heap_push(res, {x, d}, res_below);
        if (full) hit_heap_pop(res, res_below);
      }
    }
  }
  sort_hnsw_hits(res);
}

// Whether some position of `chosen` lies nearer to position c than `d`: the test of the
// diversity rule, measured four at a time and stopped at the first that is nearer.
template <class VecOf, class RootOf>
bool hnsw_beaten(Metric metric, size_t dim, uint32_t c, float d, const std::vector<uint32_t>& chosen, VecOf&& vec,
                 RootOf&& root) {
  float out[4];
  for (size_t j = 0; j < chosen.size(); j += 4) {
    size_t count = std::min<size_t>(4, chosen.size() - j);
    // The chosen and the candidate were measured by the search just before: in cache.
    hnsw_measure(metric, vec(c), root(c), dim, chosen.data() + j, count, out, vec, root, /*fetch_ahead=*/false);
    // A copy of a chosen one (distance 0) is beaten too, also where the base is a copy:
    // copies that chose each other kept lists of copies alone, a cluster no search left.
    // Dot products order without a zero, so there only the nearer one beats.
    for (size_t k = 0; k < count; ++k)
      if (out[k] < d || (metric != Metric::Dot && out[k] <= 0.0f)) return true;
  }
  return false;
}

// At most `limit` positions of `w` (nearest to a base first): a candidate is set aside when
// some chosen one is nearer to it than the base is (`beaten(c, d, chosen)`), and with
// `fill` the set-aside fill up what is left. `usable(p)` false drops a candidate outright.
template <class Usable, class Beaten>
void hnsw_select(const std::vector<HnswHit>& w, uint64_t limit, std::vector<uint32_t>& chosen,
                 std::vector<uint32_t>& aside, Usable&& usable, Beaten&& beaten, bool fill = true) {
  chosen.clear();
  if (limit >= w.size()) {
    for (const HnswHit& h : w) chosen.push_back(h.first);
    return;
  }
  aside.clear();
  for (const HnswHit& c : w) {
    if (chosen.size() >= limit) break;
    if (!usable(c.first)) continue;
    (beaten(c.first, c.second, chosen) ? aside : chosen).push_back(c.first);
  }
  for (uint32_t a : aside) {
    if (!fill || chosen.size() >= limit) break;
    chosen.push_back(a);
  }
}

}  // namespace qd
