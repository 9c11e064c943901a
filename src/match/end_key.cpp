#include "match/end_key.h"

#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "match/walk_filter.h"
#include "util/seahash.h"

namespace qd {

std::optional<Result<WalkSet>> bind_hop_by_target_key(const Database& db, std::span<const NodeId> starts,
                                                      std::span<const MatchHop> hops,
                                                      const std::vector<RowCond>& conditions, NodeTests& tests,
                                                      MatchBudget& budget) {
  if (hops.size() != 1) return std::nullopt;
  const MatchHop& h = hops[0];
  if (h.max_hops != 1 || h.backward || h.undirected || !h.target_label) return std::nullopt;
  const RowCond* pin = nullptr;
  for (const RowCond& c : conditions) {
    if (c.var == h.target_var && c.field == "_key" && c.op == CmpOp::Eq && c.value.is_literal() &&
        c.value.literal.is_string()) {
      pin = &c;
      break;
    }
  }
  if (!pin) return std::nullopt;
  WalkSet walks;
  walks.width = 2;
  const NodeId end = seahash(*h.target_label + "/" + pin->value.literal.as_string());
  if (starts.empty() || !db.contains_id(end) || !tests.passes(1, end)) return Result<WalkSet>(std::move(walks));
  NeighborList in = db.in_neighbors(end);
  if (!in) return Result<WalkSet>(std::move(walks));
  // Hop expansion orders walks by start: keep that order.
  absl::flat_hash_map<NodeId, size_t> rank;
  rank.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) rank.try_emplace(starts[i], i);
  std::vector<std::pair<size_t, AdjEntry>> found;
  for (const AdjEntry& e : in.entries()) {
    if (h.type_hash != 0 && e.type != h.type_hash) continue;
    auto it = rank.find(e.neighbour);
    if (it == rank.end() || !db.contains_id(e.neighbour) || !tests.passes(0, e.neighbour)) continue;
    found.emplace_back(it->second, e);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!budget.take(found.size())) return Result<WalkSet>(std::unexpected(*budget.error()));
  walks.steps.reserve(found.size() * 2);
  walks.ends.reserve(found.size() * 2);
  for (const auto& [r, e] : found) {
    const uint32_t first = uint32_t(walks.steps.size());
    walks.steps.push_back(WalkStep{kNoStep, kStartHop, AdjEntry{e.neighbour, 0, kNoMeta}, false});
    walks.steps.push_back(WalkStep{first, 0, AdjEntry{end, e.type, e.ref}, false});
    walks.ends.push_back(first);
    walks.ends.push_back(first + 1);
  }
  return Result<WalkSet>(std::move(walks));
}

}  // namespace qd
