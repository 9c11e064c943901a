// The order rows take under a score: one rule for the ORDER BY distance operators
// (`emb <-> [...]`), ORDER BY a score expression on the plain road and a MATCH select's ORDER BY
// a score, so that the same question gives the same rows on each (whether equal scores fall by
// node id is ties_by_node_id's answer, in query/score_eval.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/ids.h"
#include "util/value_equal.h"

namespace qd {

// Positions 0 .. scores.size() - 1 in the order of their scores, ascending or not, by exact
// value (an integer past 2^53 keeps its last digits). NaN (no score) goes after every number
// in either direction, in row order. Equal scores fall by `nodes` (each row's node id; empty:
// by position), then by position. With `limit` below the size only the first `limit`
// positions are kept.
std::vector<uint32_t> score_order(std::span<const ExactNumber> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit);
// The same for float scores (distances, vector measures).
std::vector<uint32_t> score_order(std::span<const double> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit);

}  // namespace qd
