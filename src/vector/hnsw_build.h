// The batch build of a whole HNSW graph from one flat array of vectors: on the calling
// thread below kHnswParallelFrom vectors, on the process-wide TBB pool from there on, with
// a reader-writer lock per node and one on the entry point.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/hnsw_graph.h"
#include "vector/metric.h"

namespace qd {

inline constexpr size_t kHnswParallelFrom = 4000;

// The vector of ids[i] is flat[i*dim, (i+1)*dim). Only the ids whose vectors lie wholly in
// `flat` are built; dim 0 gives a graph without nodes (empty vectors stay out of graphs).
// m below 2 builds as m 2. A failed job (with its locks poisoned) throws out of the call.
// `parallel_from` moves the threshold (tests).
HnswGraph hnsw_build(Metric metric, std::span<const float> flat, size_t dim, std::span<const NodeId> ids, uint64_t m,
                     uint64_t ef_construction, size_t parallel_from = kHnswParallelFrom);

}  // namespace qd
