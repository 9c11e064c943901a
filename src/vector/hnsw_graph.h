// HnswGraph: the hierarchical navigable small-world graph of one vector field, for one
// metric. Nodes live at dense positions, each in one fixed-stride block of one array: its
// layer-0 list, then its vector, so that a hop reads a node's links and vector from
// neighbouring cache lines of one page. Beside them: the root of each vector's squared norm
// (Cosine) in a small array of its own, and the few upper-layer lists per node. Ids that lists
// name without being nodes (links left by a removal) have positions too, with no layers; the
// record leaves them out.
//
// The graph keeps its own copy of the vectors it links; the owner keeps it in step with the
// field's store (set_vector / clear_vector) where the store changes without an insert.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/hnsw_record.h"
#include "util/result.h"
#include "vector/hnsw_search.h"
#include "vector/huge_page_alloc.h"
#include "vector/kernels.h"
#include "vector/metric.h"
#include "vector/vector_store.h"

namespace qd {

// (node, distance to the query) pairs, nearest first.
using HnswHits = std::vector<std::pair<NodeId, float>>;

// The level of a node: a hash of (id, n) drawn into [0, 1) and scaled by -ln(draw) *
// level_mult, the draw floored at 1e-15.
uint64_t hnsw_random_level(NodeId id, uint64_t n, double level_mult);
// The highest level hnsw_random_level can give with this level_mult.
uint64_t hnsw_max_level(double level_mult);

// Query-side state of one distance: the query cut to the graph's dimension and the root of
// its squared norm over that prefix.
struct HnswQuery {
  FloatSpan q;
  float root = 0.0f;
  bool full = false;  // q covers the whole dimension, so stored roots apply
};

class HnswGraph {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // An empty graph: m_max0 = 2m, level_mult = 1 / ln m. m must be at least 2.
  explicit HnswGraph(uint64_t m = 16, Metric metric = Metric::Cosine);

  // A graph from its record, refused when a later insert or search could not use it
  // safely (m below 2, m_max0 below m, level_mult not finite or outside (0, 1/ln 2], an
  // entry point or a listed id that is not a node, a node with no layers or more layers than
  // the level rule gives). It has no vectors until set_vector / attach_vectors gives them.
  static Result<HnswGraph> from_record(const HnswRecord& record, Metric metric);
  // The record: nodes in position order, lists in their order.
  HnswRecord to_record() const;

  // Gives every position whose id has a non-empty vector of the graph's dimension in
  // `store` that vector (the others keep none).
  void attach_vectors(const VectorStore& store);
  // Whether a list names an id that holds a vector but is no node: the graph lost entries
  // (a record another writer made), and nodes that only those entries linked to cannot be
  // reached. Inserting the missing ones does not reach them either.
  bool links_vectors_it_lacks() const;
  // Sets or replaces the vector of `id` without touching links. False (nothing changed)
  // when `v` is empty or its length differs from the graph's dimension.
  bool set_vector(NodeId id, FloatSpan v);
  void clear_vector(NodeId id);

  // Adds `id` with `v` (re-adding an id resets its lists). False, and nothing changed, for
  // an empty vector or one whose length differs from the graph's dimension.
  bool insert(NodeId id, FloatSpan v, uint64_t ef_construction);
  // Removes `id` as a node and its vector; clears its id from the lists it named, and
  // moves the entry point to the node with the most layers (the last such) when needed.
  // The last node's removal leaves an empty graph, without a dimension.
  void remove_node(NodeId id);

  // Best-first search of one layer from `entry`; at most max(ef, 1) hits, nearest first;
  // empty when `entry` has no vector.
  HnswHits search_layer(FloatSpan query, NodeId entry, uint64_t ef, uint64_t layer) const;
  // The k nearest found with breadth max(ef_search or max(3k, 50), k), nearest first.
  HnswHits search_knn(FloatSpan query, uint64_t k, std::optional<uint64_t> ef_search) const;
  // At most `limit` ids of `candidates` (nearest to a base first), preferring ones that no
  // already chosen id is nearer to than the base is.
  std::vector<NodeId> select_neighbors(const HnswHits& candidates, uint64_t limit) const;

  uint64_t m() const { return m_; }
  uint64_t m_max0() const { return m_max0_; }
  double level_mult() const { return level_mult_; }
  Metric metric() const { return metric_; }
  size_t dim() const { return dim_; }
  size_t node_count() const { return node_count_; }
  bool contains(NodeId id) const;
  // A node that searches can reach: it has its vector.
  bool holds_vector(NodeId id) const;
  // The vector a node holds, or none.
  std::optional<FloatSpan> vector_of(NodeId id) const {
    uint32_t p = position_of(id);
    if (p == kNone || !is_node(p) || !has_vector(p)) return std::nullopt;
    return FloatSpan(vec(p), dim_);
  }
  std::optional<std::pair<NodeId, uint64_t>> entry_point() const;
  // The lists of a node from layer 0 up; none when id is not a node.
  std::optional<std::vector<std::vector<NodeId>>> lists_of(NodeId id) const;
  // Node-map entries and the NodeIds in their lists, for the memory report.
  size_t link_count() const;

  // ---- for the builder: a graph filled position by position ----
  struct Prepared {};
  // Positions 0..ids.size()-1 hold ids with the vectors of `flat` (dim each), no links.
  HnswGraph(Prepared, uint64_t m_eff, Metric metric, std::span<const NodeId> ids, std::span<const float> flat,
            size_t dim);
  void set_level(uint32_t p, uint64_t level);
  void set_list(uint32_t p, uint64_t layer, std::span<const uint32_t> list);
  // The vector of position 0, for the builder to read; position p's lies vector_stride()
  // floats further per position. Its root is root_array()[p].
  const float* vector_array() const { return blocks_.empty() ? nullptr : vec(0); }
  size_t vector_stride() const { return stride_; }
  const float* root_array() const { return roots_.data(); }
  void set_entry(uint32_t p, uint64_t top) {
    entry_ = p;
    top_ = top;
  }

  HnswGraph(HnswGraph&&) noexcept = default;
  HnswGraph& operator=(HnswGraph&&) noexcept = default;
  HnswGraph(const HnswGraph& o);
  HnswGraph& operator=(const HnswGraph& o);

 private:
  struct ScratchPool {
    std::mutex mu;
    std::vector<std::unique_ptr<HnswScratch>> free;
  };
  class ScratchLease;

  uint32_t position_of(NodeId id) const;
  uint32_t position_for(NodeId id);  // creates a position when id has none
  bool is_node(uint32_t p) const { return level_[p] >= 0; }
  bool has_vector(uint32_t p) const { return has_vec_[p] != 0; }
  void mark_vector(uint32_t p, bool has) {
    if (bool(has_vec_[p]) != has) vectorless_ += has ? -1 : 1;
    has_vec_[p] = has;
  }
  uint32_t* row(uint32_t p) { return blocks_.data() + size_t(p) * stride_; }
  const uint32_t* row(uint32_t p) const { return blocks_.data() + size_t(p) * stride_; }
  // The vector part of a block is only ever read and written as floats.
  float* vec(uint32_t p) { return reinterpret_cast<float*>(row(p) + voff_); }
  const float* vec(uint32_t p) const { return reinterpret_cast<const float*>(row(p) + voff_); }
  float& root(uint32_t p) { return roots_[p]; }
  const float& root(uint32_t p) const { return roots_[p]; }
  void set_layout(size_t dim);
  // A layer-0 list that fits its row, the usual hop, is read here without a call.
  std::span<const uint32_t> list(uint32_t p, uint64_t layer) const {
    if (const uint32_t* base = row(p); layer == 0 && base[0] != kNone) return {base + 1, base[0]};
    return list_outside_row(p, layer);
  }
  // An upper-layer list, or a layer-0 list longer than its row.
  std::span<const uint32_t> list_outside_row(uint32_t p, uint64_t layer) const;
  void set_list_positions(uint32_t p, uint64_t layer, std::span<const uint32_t> list);
  void append_link(uint32_t p, uint64_t layer, uint32_t x);
  void reset_node(uint32_t p, int32_t level);
  void set_dim(size_t dim);
  void forget_dimension();
  void store_vector(uint32_t p, FloatSpan v);

  HnswQuery make_query(FloatSpan q) const;
  float distance(const HnswQuery& q, uint32_t p) const;
  float distance_between(uint32_t a, uint32_t b) const;
  void gather_fresh(HnswScratch& s, uint32_t c, uint64_t layer) const;
  void measure_fresh(HnswScratch& s, const HnswQuery& q) const;
  // Leaves the (position, distance) hits in s.res, nearest first; ties go by NodeId.
  void search(HnswScratch& s, const HnswQuery& q, uint32_t entry, uint64_t ef, uint64_t layer) const;
  // Leaves the chosen positions in `chosen` (s.aside as the set-aside list).
  void select(const std::vector<HnswHit>& cands, uint64_t limit, std::vector<uint32_t>& chosen,
              std::vector<uint32_t>& aside) const;
  uint32_t greedy_descent(HnswScratch& s, const HnswQuery& q, uint32_t cur, uint64_t from, uint64_t to) const;

  uint64_t m_;
  uint64_t m_max0_;
  double level_mult_;
  Metric metric_;
  size_t dim_ = 0;  // 0 until the first vector
  size_t node_count_ = 0;
  std::vector<NodeId> ids_;
  absl::flat_hash_map<NodeId, uint32_t> pos_;
  std::vector<int32_t> level_;  // -1: not a node
  std::vector<uint8_t> has_vec_;
  size_t vectorless_ = 0;  // positions without a vector; searches test none while it is 0
  // Per position a block of stride_ words: the layer-0 row [count, cap0 slots], then from
  // word voff_ the vector (dim_ floats); row and vector each start on a cache line. A list
  // longer than cap0 lives in overflow0_ and its count reads kNone.
  uint32_t cap0_;
  size_t voff_ = 0;
  size_t stride_ = 0;
  std::vector<uint32_t, HugePageAlloc<uint32_t>> blocks_;
  // Per position the root of its vector's squared norm. Apart from the blocks, this array
  // stays in cache, where a word beside each vector would cost a further line per distance.
  std::vector<float> roots_;
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> overflow0_;
  // Layers 1 and up: a node of level L owns L consecutive rows of upper_words_ from word
  // upper_at_[p], one per layer, each [count, capu_ slots]; a list longer than its row lives
  // in upper_over_ under upper_key(p, layer) and its count reads kNone. upper_rows_[p] rows
  // are owned, so a re-insert at the same level or lower reuses them.
  uint32_t capu_;
  std::vector<uint64_t> upper_at_;
  std::vector<uint8_t> upper_rows_;
  std::vector<uint32_t> upper_words_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> upper_over_;
  static uint64_t upper_key(uint32_t p, uint64_t layer) { return uint64_t(p) << 8 | layer; }
  uint32_t* urow(uint32_t p, uint64_t layer) {
    return upper_words_.data() + upper_at_[p] + (layer - 1) * (size_t(capu_) + 1);
  }
  const uint32_t* urow(uint32_t p, uint64_t layer) const {
    return upper_words_.data() + upper_at_[p] + (layer - 1) * (size_t(capu_) + 1);
  }
  // The row of (p, layer) and the overflow list behind it: layer 0's or an upper layer's.
  struct ListRow {
    uint32_t* base;
    uint32_t cap;
    uint64_t key;  // the overflow map's key: p for layer 0, upper_key above
  };
  ListRow list_row(uint32_t p, uint64_t layer);
  std::vector<uint32_t>& overflow(uint64_t layer, uint64_t key) {
    return layer == 0 ? overflow0_[uint32_t(key)] : upper_over_[key];
  }
  void drop_overflow(uint64_t layer, uint64_t key) {
    if (layer == 0) {
      overflow0_.erase(uint32_t(key));
    } else {
      upper_over_.erase(key);
    }
  }
  // Gives p rows for layers 1..level, all empty (its old rows' overflow lists dropped).
  void set_upper_rows(uint32_t p, int32_t level);
  uint32_t entry_ = kNone;
  uint64_t top_ = 0;
  std::unique_ptr<ScratchPool> pool_ = std::make_unique<ScratchPool>();
};

}  // namespace qd
