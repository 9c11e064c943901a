/*
 * Ranks rows by score with one rule shared by every ordering path. by_score places NaN scores and
 * applies the sort direction. score_rank adds node-id tie-breaking, which is never reversed.
 * score_order sorts row positions with these, and the ExactNumber overload does the work for the
 * other two.
 */
#include "query/score_order.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "query/score_eval.h"
#include "query/value_compare.h"

namespace qd {

namespace {

// The score part of score_rank; ties left to the caller.
int by_score(const ExactNumber& a, const ExactNumber& b, bool ascending) {
  const bool an = std::isnan(a.f), bn = std::isnan(b.f);
  // Checked before the direction flip, so a NaN score goes last both ascending and descending. For
  // example, a = NaN and b = 1 give 1, so b goes first.
  if (an || bn) return an == bn ? 0 : an ? 1 : -1;
  const int c = sort_numbers(a, b);
  // Only the numeric comparison is reversed for descending order.
  return ascending ? c : -c;
}

}  // namespace

int score_rank(const ExactNumber& a, NodeId a_node, const ExactNumber& b, NodeId b_node, bool ascending) {
  if (int c = by_score(a, b, ascending)) return c;
  // Node ids break ties in ascending order whatever the score direction.
  return a_node < b_node ? -1 : a_node > b_node ? 1 : 0;
}

int score_rank(double a, NodeId a_node, double b, NodeId b_node, bool ascending) {
  return score_rank(ExactNumber::of(a), a_node, ExactNumber::of(b), b_node, ascending);
}

std::vector<uint32_t> score_order(std::span<const ExactNumber> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  // A strict total order, so a bounded selection and a full sort agree on every position kept.
  auto before = [&](uint32_t a, uint32_t b) {
    const int c = nodes.empty() ? by_score(scores[a], scores[b], ascending)
                                : score_rank(scores[a], nodes[a], scores[b], nodes[b], ascending);
    // Falling back to the position makes the order total, so rows that tie on everything keep
    // their input order.
    return c != 0 ? c < 0 : a < b;
  };
  // A limit of 0 selects an empty prefix and returns no positions. A limit at or above the size
  // sorts everything.
  if (limit && *limit < order.size()) {
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(*limit), order.end(), before);
    order.resize(size_t(*limit));
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  return order;
}

std::vector<uint32_t> score_order(std::span<const double> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit) {
  std::vector<ExactNumber> exact(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) exact[i] = ExactNumber::of(scores[i]);
  return score_order(exact, ascending, nodes, limit);
}

std::vector<uint32_t> score_order(const ScoreExpr& expr, std::span<const ExactNumber> scores, bool ascending,
                                  std::span<const NodeId> nodes, std::optional<uint64_t> limit) {
  // An empty node span turns off node-id tie-breaking, leaving equal scores in row order.
  return score_order(scores, ascending, ties_by_node_id(expr) ? nodes : std::span<const NodeId>(), limit);
}

}  // namespace qd
