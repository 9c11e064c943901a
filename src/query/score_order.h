// The order rows take under a score, one rule for every road that orders by one: ORDER BY a
// score expression or a distance operator (`emb <-> [...]`) on the plain road, a MATCH
// select's ORDER BY a score, and the index pages that answer them (BM25, SEARCH_SCORE, the
// spatial grid, the hnsw graph), so that one question gives the same rows on each.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/ids.h"
#include "query/score_expr.h"
#include "util/value_equal.h"

namespace qd {

// Which of two rows goes first under a score: the better score (the lower ascending, the
// higher descending), a row without one (NaN) after every row with one in either direction,
// and equal scores, or two rows without one, by node id ascending in either direction.
// Negative when `a` goes first, positive when `b` does, 0 when they tie on both.
int score_rank(const ExactNumber& a, NodeId a_node, const ExactNumber& b, NodeId b_node, bool ascending);
int score_rank(double a, NodeId a_node, double b, NodeId b_node, bool ascending);

// Positions 0 .. scores.size() - 1 in score_rank's order, by exact value (an integer past 2^53
// keeps its last digits), rows of one node (or with `nodes` empty, every pair) by position.
// With `limit` below the size only the first `limit` positions are kept.
std::vector<uint32_t> score_order(std::span<const ExactNumber> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit);
// The same for float scores (distances, vector measures).
std::vector<uint32_t> score_order(std::span<const double> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit);
// The order of rows scored by `expr` on `nodes` (each row's node): by node id where
// ties_by_node_id (query/score_eval.h) says so, else equal scores and the rows without one in row order.
std::vector<uint32_t> score_order(const ScoreExpr& expr, std::span<const ExactNumber> scores, bool ascending,
                                  std::span<const NodeId> nodes, std::optional<uint64_t> limit);

}  // namespace qd
