#include "query/score_order.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "query/value_compare.h"

namespace qd {

std::vector<uint32_t> score_order(std::span<const ExactNumber> scores, bool ascending, std::span<const NodeId> nodes,
                                  std::optional<uint64_t> limit) {
  std::vector<uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  // A strict total order, so a bounded selection and a full sort agree on every position kept.
  auto before = [&](uint32_t a, uint32_t b) {
    const bool xn = std::isnan(scores[a].f), yn = std::isnan(scores[b].f);
    if (xn || yn) return xn != yn ? yn : a < b;
    if (int c = sort_numbers(scores[a], scores[b])) return ascending ? c < 0 : c > 0;
    if (!nodes.empty() && nodes[a] != nodes[b]) return nodes[a] < nodes[b];
    return a < b;
  };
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

}  // namespace qd
