/*
 * Searches one field's compact graph and writes every field's graph into one byte string.
 * compact_search quantises the query, descends the upper layers greedily by code distance, widens
 * a beam over the layer-0 rows, and then orders the closest positions by the caller's exact
 * distance. encode_vecidx checks each index's arrays before writing its section, so a failure
 * returns no partial bytes.
 */
#include "vector/compact_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "util/byte_order.h"

namespace qd {

namespace {

using CodeHit = std::pair<uint32_t, uint32_t>;  // (code distance, position)

}  // namespace

// `n` must not exceed the query's length; compact_search passes the shorter of the query and dim.
std::vector<uint8_t> quantize_query(const CompactVectorIndex& index, FloatSpan query, size_t n) {
  const float inv = 1.0f / index.scale;
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = quantize_u8(query[i], index.min, inv);
  return out;
}

std::vector<NodeId> compact_search(const CompactVectorIndex& index, FloatSpan query, uint64_t k,
                                   std::optional<uint64_t> ef_search,
                                   absl::FunctionRef<std::optional<float>(NodeId)> exact) {
  const size_t n = index.size();
  const size_t dim = size_t(index.dim);
  // Codes too short for n rows give nothing. max(dim, 1) keeps dim 0 from dividing by zero, and
  // entry_point < n keeps visited[cur] in range.
  if (k == 0 || n == 0 || index.entry_point >= n || index.codes.size() / std::max<size_t>(dim, 1) < n) return {};
  const size_t len = std::min(query.size(), dim);
  std::vector<uint8_t> q = quantize_query(index, query, len);
  auto code_dist = [&](uint32_t p) { return squared_l2_u8(q.data(), index.codes.data() + size_t(p) * dim, len); };

  uint32_t cur = index.entry_point;
  uint32_t dcur = code_dist(cur);
  size_t layers = 0;  // no walk above the highest list any node has
  for (const auto& [pos, lists] : index.upper) layers = std::max(layers, lists.size());
  // Greedy descent: on each layer, move to any nearer neighbour until none is nearer. A node with
  // no list for that layer ends the walk on it.
  for (uint64_t level = std::min<uint64_t>(index.top_level, layers); level >= 1; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      auto it = index.upper.find(cur);
      if (it == index.upper.end() || it->second.size() < level) break;
      for (uint32_t x : it->second[level - 1]) {
        if (x >= n) continue;
        uint32_t d = code_dist(x);
        if (d < dcur) {
          cur = x;
          dcur = d;
          moved = true;
        }
      }
    }
  }

  // The products saturate instead of wrapping. For k 10 with no ef_search, 3k is 30 and is raised
  // to 50, while 8k is 80, so ef is 80.
  const uint64_t sat3 = k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k;
  const uint64_t sat8 = k > UINT64_MAX / 8 ? UINT64_MAX : 8 * k;
  const uint64_t ef = std::max({ef_search ? *ef_search : std::max<uint64_t>(sat3, 50), k, sat8});
  std::vector<bool> visited(n, false);
  std::vector<CodeHit> cand{{dcur, cur}}, res{{dcur, cur}};
  visited[cur] = true;
  // cand is a min-heap (nearest first) through this reversed order. res keeps the default order, a
  // max-heap whose front is the farthest kept hit.
  auto nearer_first = [](const CodeHit& a, const CodeHit& b) { return a > b; };  // min-heap
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), nearer_first);
    CodeHit c = cand.back();
    cand.pop_back();
    // Once ef hits are kept and the farthest of them is nearer than the best remaining candidate,
    // no candidate can improve the set.
    if (res.size() >= ef && res.front().first < c.first) break;
    uint32_t p = c.second;
    // A position past offsets gets an empty row, and a row end past neighbours is clipped.
    size_t from = p < index.offsets.size() ? index.offsets[p] : 0;
    size_t to = size_t(p) + 1 < index.offsets.size() ? index.offsets[p + 1] : from;
    to = std::min(to, index.neighbours.size());
    for (size_t e = from; e < to; ++e) {
      uint32_t x = index.neighbours[e];
      if (x >= n || visited[x]) continue;
      visited[x] = true;
      uint32_t d = code_dist(x);
      // A neighbour enters both heaps while res has room or it beats the farthest kept hit, which
      // is then dropped so that res stays at ef.
      if (res.size() < ef || d < res.front().first) {
        cand.emplace_back(d, x);
        std::push_heap(cand.begin(), cand.end(), nearer_first);
        res.emplace_back(d, x);
        std::push_heap(res.begin(), res.end());
        if (res.size() > ef) {
          std::pop_heap(res.begin(), res.end());
          res.pop_back();
        }
      }
    }
  }
  // Sorted by (code distance, position). Since ef is at least 8k, the cut keeps the 8k nearest by
  // code for exact re-ranking.
  std::sort(res.begin(), res.end());
  if (res.size() > sat8) res.resize(size_t(sat8));
  std::vector<std::pair<NodeId, float>> ranked;
  ranked.reserve(res.size());
  for (const CodeHit& h : res) {
    NodeId id = index.ids[h.second];
    if (auto d = exact(id)) ranked.emplace_back(id, *d);
  }
  // The sort is stable, so equal exact distances keep their code order. Nodes for which `exact`
  // gave nothing are already gone.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<NodeId> out;
  for (size_t i = 0; i < ranked.size() && i < k; ++i) out.push_back(ranked[i].first);
  return out;
}

Result<std::optional<std::string>> encode_vecidx(const CompactIndexTable& table) {
  if (table.empty()) return std::optional<std::string>();
  std::string out = "QDVEC001";
  put_u32(out, uint32_t(table.size()));
  for (const auto& [field, index] : table) {
    const size_t n = index.size();
    if (field.size() > UINT16_MAX) return fail(Error::invalid_data("vector field name too long for vecidx.bin: " + field));
    // The short-circuit reads offsets.back() only once offsets has n + 1 entries, so an empty
    // offsets array is never read.
    if (index.codes.size() != n * index.dim || index.offsets.size() != n + 1 ||
        index.offsets.back() != index.neighbours.size()) {
      return fail(Error::invalid_data("compact vector index of field '" + field + "' has arrays of the wrong length"));
    }
    // Section layout: name length and name, dim, quantiser bits, entry point, top level, node
    // count, codes, ids, offsets, neighbour count and neighbours, then each upper node's position,
    // layer count and lists.
    put_u16(out, uint16_t(field.size()));
    out += field;
    put_u32(out, uint32_t(index.dim));
    put_u32(out, std::bit_cast<uint32_t>(index.min));
    put_u32(out, std::bit_cast<uint32_t>(index.scale));
    put_u32(out, index.entry_point);
    put_u32(out, uint32_t(index.top_level));
    put_u64(out, n);
    out.append(reinterpret_cast<const char*>(index.codes.data()), index.codes.size());
    for (NodeId id : index.ids) put_u64(out, id);
    for (uint32_t o : index.offsets) put_u32(out, o);
    const uint32_t l = index.offsets.back();
    put_u64(out, l);
    for (uint32_t i = 0; i < l; ++i) put_u32(out, index.neighbours[i]);
    put_u32(out, uint32_t(index.upper.size()));
    for (const auto& [pos, lists] : index.upper) {
      // The layer count is written as a single byte.
      if (lists.size() > UINT8_MAX) {
        return fail(Error::invalid_data("compact vector index of field '" + field + "' has a node of too many layers"));
      }
      put_u32(out, pos);
      out += char(uint8_t(lists.size()));
      for (const auto& list : lists) {
        put_u32(out, uint32_t(list.size()));
        for (uint32_t x : list) put_u32(out, x);
      }
    }
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace qd
