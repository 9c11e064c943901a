// The two steps every HNSW insert and query share, over dense positions: the best-first
// search of one layer and the diversity rule that picks a node's links. The graph and the
// batch build differ only in how they reach a node's list, measure a distance and break
// ties, which they pass in.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qd {

using HnswHit = std::pair<uint32_t, float>;  // (position, distance)

// Per-search scratch: a visited mark per position, reset by bumping the generation, and
// the heaps and buffers of one search.
struct HnswScratch {
  std::vector<uint32_t> mark;
  uint32_t generation = 0;
  std::vector<uint32_t> fresh, copy;
  std::vector<HnswHit> cand, res, pairs;
  std::vector<uint32_t> chosen, aside, kept, kept_aside;

  void begin(size_t positions) {
    if (mark.size() < positions) mark.resize(positions, 0);
    if (++generation == 0) {  // wrapped: old marks could match again
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
  }
  bool visit(uint32_t p) {
    if (mark[p] == generation) return false;
    mark[p] = generation;
    return true;
  }
};

// Ascending distance, stable; NaN as the farthest so the order stays strict.
inline void sort_hnsw_hits(std::vector<HnswHit>& hits) {
  auto key = [](float d) { return std::isnan(d) ? std::numeric_limits<float>::infinity() : d; };
  std::stable_sort(hits.begin(), hits.end(), [&](const HnswHit& a, const HnswHit& b) { return key(a.second) < key(b.second); });
}

// Best-first search of one layer from `entry` (at distance d0) with breadth ef (at least
// 1); leaves the results in s.res, nearest first. `expand(c, s)` fills s.fresh with the
// neighbours of c still to measure (visit() marks them); `dist(p)` measures one; `tie(p)` is
// the key that breaks equal distances: candidates expand the larger key first, results drop
// the smaller key first.
template <class Expand, class Dist, class Tie>
void hnsw_layer_search(HnswScratch& s, size_t positions, uint32_t entry, float d0, uint64_t ef, Expand&& expand,
                       Dist&& dist, Tie&& tie) {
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
    std::pop_heap(cand.begin(), cand.end(), cand_below);
    HnswHit c = cand.back();
    cand.pop_back();
    if (c.second > res.front().second && res.size() >= ef) break;
    s.fresh.clear();
    expand(c.first, s);
    for (uint32_t x : s.fresh) {
      float d = dist(x);
      if (res.front().second > d || res.size() < ef) {
        bool full = res.size() >= ef;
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
  sort_hnsw_hits(res);
}

// At most `limit` positions of `w` (nearest to a base first): a candidate is set aside when
// some chosen one is nearer to it than the base is, and the set-aside fill up what is left.
// `usable(p)` false drops a candidate outright; `between(a, b)` measures two positions.
template <class Usable, class Between>
void hnsw_select(const std::vector<HnswHit>& w, uint64_t limit, std::vector<uint32_t>& chosen,
                 std::vector<uint32_t>& aside, Usable&& usable, Between&& between) {
  chosen.clear();
  if (limit >= w.size()) {
    for (const HnswHit& h : w) chosen.push_back(h.first);
    return;
  }
  aside.clear();
  for (const HnswHit& c : w) {
    if (chosen.size() >= limit) break;
    if (!usable(c.first)) continue;
    bool beaten = false;
    for (uint32_t x : chosen) {
      if (between(c.first, x) < c.second) {
        beaten = true;
        break;
      }
    }
    (beaten ? aside : chosen).push_back(c.first);
  }
  for (uint32_t a : aside) {
    if (chosen.size() >= limit) break;
    chosen.push_back(a);
  }
}

}  // namespace qd
