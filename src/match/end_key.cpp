#include "match/end_key.h"

#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "core/node_reads.h"
#include "match/walk_filter.h"

namespace qd {

namespace {

// The end's `_key` equality with a string when the pattern is of the shape served.
const RowCond* end_key_pin(std::span<const MatchHop> hops, const std::vector<RowCond>& conditions) {
  if (hops.size() != 1) return nullptr;
  const MatchHop& h = hops[0];
  if (h.max_hops != 1 || h.backward || h.undirected || !h.target_label) return nullptr;
  for (const RowCond& c : conditions) {
    if (c.var == h.target_var && c.field == "_key" && c.op == CmpOp::Eq && c.value.is_literal() &&
        c.value.literal.is_string()) {
      return &c;
    }
  }
  return nullptr;
}

}  // namespace

bool hop_end_pinned_by_key(const Database& db, std::span<const MatchHop> hops, const std::vector<RowCond>& conditions) {
  // A paged database's collections are not all listed in memory: expand instead.
  return end_key_pin(hops, conditions) && memory_lists_every_node(db);
}

std::optional<Result<WalkSet>> bind_hop_by_target_key(const Database& db, std::span<const NodeId> starts,
                                                      std::span<const MatchHop> hops,
                                                      const std::vector<RowCond>& conditions, NodeTests& tests,
                                                      MatchBudget& budget, std::optional<uint64_t> limit) {
  if (!hop_end_pinned_by_key(db, hops, conditions)) return std::nullopt;
  const MatchHop& h = hops[0];
  const RowCond* pin = end_key_pin(hops, conditions);
  WalkSet walks;
  walks.width = 2;
  if (starts.empty()) return Result<WalkSet>(std::move(walks));
  // The label's rows with that key, whatever name their slugs begin with; the tests keep
  // those that pass the end's other conditions.
  const std::vector<NodeId> ends =
      table_members_keyed(db, collection_hash_of(*h.target_label), pin->value.literal.as_string());
  struct Found {
    size_t rank;
    AdjEntry edge;  // the entry as the start's outgoing list holds it
  };
  std::vector<Found> found;
  tests.read_ahead(1, ends);
  std::vector<NodeId> live_ends;
  size_t incoming = 0;
  for (NodeId end : ends) {
    if (!db.contains_id(end) || !tests.passes(1, end)) continue;
    live_ends.push_back(end);
    if (NeighborList in = db.in_neighbors(end)) incoming += in.entries().size();
  }
  auto of_type = [&](const AdjEntry& e) { return h.type_hash == 0 || e.type == h.type_hash; };
  // Under a LIMIT the starts are probed in walk order first, each by a search of its own list
  // for the ends: where the ends' edges come early that stops at the limit, whatever the
  // label's size. Past as many starts as the ends have incoming entries, walking those is
  // the cheaper way.
  if (limit) {
    const size_t probes = std::min(starts.size(), incoming + size_t(*limit));
    size_t i = 0;
    for (; i < probes && found.size() < *limit; ++i) {
      const size_t before = found.size();
      NeighborList out = db.contains_id(starts[i]) ? db.out_neighbors(starts[i]) : NeighborList();
      if (!out) continue;
      std::span<const AdjEntry> list = out.entries();
      for (NodeId end : live_ends) {
        auto lo = std::lower_bound(list.begin(), list.end(), end,
                                   [](const AdjEntry& e, NodeId id) { return e.neighbour < id; });
        for (; lo != list.end() && lo->neighbour == end; ++lo) {
          if (of_type(*lo)) found.push_back(Found{i, *lo});
        }
      }
      if (found.size() > before && !tests.passes(0, starts[i])) found.resize(before);
    }
    if (found.size() >= *limit || i == starts.size()) {
      found.resize(std::min(found.size(), size_t(*limit)));
    } else {
      found.clear();
      limit.reset();
    }
  }
  if (!limit) {
    // Hop expansion orders walks by start: keep that order.
    absl::flat_hash_map<NodeId, size_t> rank;
    rank.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) rank.try_emplace(starts[i], i);
    // The starts are tested once every candidate is known, so that over a remote store their
    // payloads come in together (one request per run of blocks), not one request per start.
    std::vector<NodeId> candidates;
    for (NodeId end : live_ends) {
      NeighborList in = db.in_neighbors(end);
      if (!in) continue;
      for (const AdjEntry& e : in.entries()) {
        if (!of_type(e)) continue;
        auto it = rank.find(e.neighbour);
        if (it == rank.end()) continue;
        found.push_back(Found{it->second, AdjEntry{end, e.type, e.ref}});
        candidates.push_back(e.neighbour);
      }
    }
    tests.read_ahead(0, candidates);
    std::erase_if(found, [&](const Found& f) {
      const NodeId start = starts[f.rank];
      return !db.contains_id(start) || !tests.passes(0, start);
    });
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rank < b.rank; });
  }
  if (!budget.take(found.size())) return Result<WalkSet>(std::unexpected(*budget.error()));
  walks.steps.reserve(found.size() * 2);
  walks.ends.reserve(found.size() * 2);
  for (const Found& f : found) {
    const uint32_t first = uint32_t(walks.steps.size());
    walks.steps.push_back(WalkStep{kNoStep, kStartHop, AdjEntry{starts[f.rank], 0, kNoMeta}, false});
    walks.steps.push_back(WalkStep{first, 0, f.edge, false, first, 1});
    walks.ends.push_back(first);
    walks.ends.push_back(first + 1);
  }
  return Result<WalkSet>(std::move(walks));
}

}  // namespace qd
