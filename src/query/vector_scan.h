// Exact vector distances for the query steps: VECTOR_NEAR without an index (or over a
// working set), ORDER BY a vector operator, and the vector score leaves. A scan is one pass
// over the slots of the field's store with the kernels.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.h"
#include "query/expr.h"
#include "query/score_expr.h"
#include "vector/kernels.h"
#include "vector/vector_store.h"

namespace qd {

class VectorScan {
 public:
  // Without a store for the field it measures nothing.
  VectorScan(const Database& db, std::string_view field, Metric metric, std::span<const float> query);

  bool has_store() const { return store_ != nullptr; }
  // The distance of the node's vector; nothing when it has none or an empty one.
  std::optional<double> distance(NodeId id) const;
  // The k nearest of every stored vector, nearest first (ties by id).
  std::vector<NodeId> nearest(uint64_t k) const;
  // The k nearest among `ids` (each once; ids without a vector or with an empty one drop
  // out), nearest first.
  std::vector<NodeId> nearest_among(std::span<const NodeId> ids, uint64_t k) const;

 private:
  double at(uint32_t p) const;
  bool measured(uint32_t p) const;
  template <class Emit>
  void scan_block(uint32_t first, uint32_t count, Emit&& emit) const;

  const VectorStore* store_ = nullptr;
  Metric metric_;
  std::span<const float> query_;
  bool whole_ = false;  // the query covers the dimension: stored roots and the 4-wide sums apply
  float query_root_ = 0.0f;
  bool query_zero_ = false;  // a cosine query without a direction: nothing is measured
};

// The value a vector score leaf gives for one stored vector: Cosine similarity (a zero
// vector has none: NaN), squared L2, dot product or L1, over the common prefix; beyond float's
// range in double.
double vector_score_value(Metric metric, std::span<const float> stored, std::span<const float> query);

// Adds to `tables` the values of every key for those of `ids` that have a non-empty vector (and are
// not in the table yet). A key whose field has no store gets no table.
void fill_vector_scores(const Database& db, std::span<const VectorScoreKey> keys, std::span<const NodeId> ids,
                        VectorScoreTables& tables);

}  // namespace qd
