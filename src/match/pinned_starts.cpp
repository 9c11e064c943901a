#include "match/pinned_starts.h"

#include <algorithm>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "core/node_reads.h"
#include "format/ids.h"
#include "match/hop_rule.h"
#include "match/walk.h"
#include "match/walk_filter.h"

namespace qd {

namespace {

// Narrowing the starts is worth it while walking back reads fewer entries than an eighth of
// the starts (at least this many): past that, every start is walked instead. The entries are
// counted from the lists' sizes before they are read, so that a pinned hub gives up at once.
constexpr size_t kFewestEntries = 1024;

// The nodes a condition on `var` pins, when it names them without a scan: `_key` equal to a
// text within a label (looked up as a plain WHERE looks it up), `_id` equal to a text (the
// slug), or a comparison an index of the label answers. Every node of the label passing that
// condition is among them (others may be too: the walk tests them). A start's index
// comparisons are left to NodeTests::starts; its key is pinned here, since a join's table
// item carries it as a comparison where a MATCH's first node takes it as its anchor.
std::optional<std::vector<NodeId>> pinned_by(const Database& db, std::string_view var, bool start,
                                             std::optional<CollectionHash> label, const RowCond& c) {
  if (c.var != var || !c.value.is_literal()) return std::nullopt;
  const JsonValue& v = c.value.literal;
  if (c.op == CmpOp::Eq && !c.value.per_table && c.field == "_id" && v.is_string()) {
    const NodeId id = node_id_of(v.as_string());
    if (db.contains_id(id)) return std::vector<NodeId>{id};
    return std::vector<NodeId>{};
  }
  if (!label) return std::nullopt;
  if (c.field == "_key") {
    if (c.op != CmpOp::Eq || c.value.per_table || !v.is_string()) return std::nullopt;
    return table_members_keyed(db, *label, v.as_string());
  }
  if (start) return std::nullopt;
  std::optional<absl::flat_hash_set<NodeId>> ids = index_answered(db, *label, c);
  if (!ids) return std::nullopt;
  return std::vector<NodeId>(ids->begin(), ids->end());
}

// The fewest nodes some condition pins at one position, when one does.
std::optional<std::vector<NodeId>> pinned_at(const Database& db, std::string_view var, bool start,
                                             std::optional<CollectionHash> label, std::optional<NodeId> slug,
                                             const std::vector<RowCond>& conditions) {
  std::optional<std::vector<NodeId>> best;
  if (slug) best = db.contains_id(*slug) ? std::vector<NodeId>{*slug} : std::vector<NodeId>{};
  if (var.empty()) return best;
  for (const RowCond& c : conditions) {
    std::optional<std::vector<NodeId>> ids = pinned_by(db, var, start, label, c);
    if (ids && (!best || ids->size() < best->size())) best = std::move(ids);
  }
  return best;
}

// The nodes from which one walk of `h` ends on one of `ends` (some others too: a ranged
// hop's nodes at any depth within its range). None once more than `most` entries
// would be read; `most` is left less those read.
std::optional<std::vector<NodeId>> walk_back(const Database& db, const MatchHop& h, const std::vector<NodeId>& ends,
                                             size_t& most) {
  absl::flat_hash_set<NodeId> seen;
  std::vector<NodeId> out;
  if (h.min_hops == 0) {
    for (NodeId id : ends)
      if (seen.insert(id).second) out.push_back(id);
  }
  std::vector<NodeId> frontier = ends;
  for (uint32_t depth = 1; depth <= h.max_hops && !frontier.empty(); ++depth) {
    std::vector<NodeId> next;
    for (NodeId node : frontier) {
      // A hop that follows out-entries forward is walked back over in-entries, and the reverse.
      for (const NeighborList& list : {hop_reads_out(h) ? db.in_neighbors(node) : NeighborList(),
                                       hop_reads_in(h) ? db.out_neighbors(node) : NeighborList()}) {
        if (!list) continue;
        if (list.entries().size() > most) return std::nullopt;
        most -= list.entries().size();
        for (const AdjEntry& e : list.entries()) {
          if (h.type_hash != 0 && e.type != h.type_hash) continue;
          if (!seen.insert(e.neighbour).second) continue;
          out.push_back(e.neighbour);
          next.push_back(e.neighbour);
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace

std::vector<NodeId> match_starts(const Database& db, const NodeTests& tests, const StartAnchor& anchor,
                                 std::string_view start_var, std::span<const MatchHop> hops,
                                 const std::vector<RowCond>& conditions) {
  // A start of one node or one key is walked from already.
  if (anchor.kind != StartAnchor::Kind::Collection && anchor.kind != StartAnchor::Kind::Unanchored)
    return tests.starts(anchor);
  // The position pinned to the fewest nodes; the nearest to the start among equals.
  std::optional<std::vector<NodeId>> pinned;
  size_t at = 0;
  for (size_t pos = 0; pos <= hops.size(); ++pos) {
    std::optional<CollectionHash> label;
    std::optional<std::vector<NodeId>> ids;
    if (pos == 0) {
      if (anchor.kind == StartAnchor::Kind::Collection) label = anchor.value;
      ids = pinned_at(db, start_var, true, label, std::nullopt, conditions);
    } else {
      const MatchHop& h = hops[pos - 1];
      if (h.target_label) label = collection_hash_of(*h.target_label);
      ids = pinned_at(db, h.target_var, false, label, h.target_node, conditions);
    }
    if (ids && (!pinned || ids->size() < pinned->size())) {
      pinned = std::move(ids);
      at = pos;
    }
  }
  if (!pinned) return tests.starts(anchor);
  const uint64_t starts = anchor.kind == StartAnchor::Kind::Collection ? members_at_most(db, anchor.value)
                                                                        : db.node_count();
  size_t most = size_t(std::max<uint64_t>(kFewestEntries, starts / 8));
  if (pinned->size() > most) return tests.starts(anchor);
  std::vector<NodeId> reached = std::move(*pinned);
  for (size_t pos = at; pos > 0 && !reached.empty(); --pos) {
    std::optional<std::vector<NodeId>> back = walk_back(db, hops[pos - 1], reached, most);
    if (!back) return tests.starts(anchor);
    reached = std::move(*back);
  }
  // In the order start_candidates lists them.
  if (anchor.kind == StartAnchor::Kind::Collection) return collection_members_among(db, anchor.value, reached);
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  std::erase_if(reached, [&](NodeId id) { return !db.contains_id(id); });
  return reached;
}

}  // namespace qd
