#include "match/reach_rows.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "core/compact_adjacency.h"
#include "util/json.h"
#include "util/seahash.h"

namespace qd {

namespace {

// Only a minimum of at most one keeps every node reached at an earlier depth: with a
// larger one a node first reached too early still ends a longer walk. An undirected hop
// never steps straight back, which a visited set does not know of.
const sel::Field* reach_shape(const SelectQuery& q) {
  if (!q.distinct || q.hops.size() != 1 || !q.conditions.empty() || !q.filters.empty() || q.with_stages ||
      q.group_by || q.path_var || q.order_key || q.order_score || q.returns.size() != 1) {
    return nullptr;
  }
  const MatchHop& h = q.hops[0];
  if (h.undirected || h.min_hops > 1 || h.max_hops < 1 || h.edge_var || h.target_label) return nullptr;
  if (q.start_var && *q.start_var == h.target_var) return nullptr;
  const auto* f = std::get_if<sel::Field>(&q.returns[0].expr);
  if (!f || f->var != h.target_var || (f->field != "_key" && f->field != "_id")) return nullptr;
  return f;
}

std::vector<NodeId> reach_lists(const Database& db, const MatchHop& h, std::vector<NodeId> frontier, uint64_t& read) {
  const bool ends_are_nodes = db.edge_ends_are_nodes();
  absl::flat_hash_set<NodeId> reached;
  std::vector<NodeId> found, grown;
  std::vector<NeighborList> lists;
  for (uint32_t depth = 1; depth <= h.max_hops && !frontier.empty(); ++depth) {
    // The depth's lists first: their lengths bound what it adds, so the set is sized once.
    lists.clear();
    uint64_t entries = 0;
    for (size_t j = 0; j < frontier.size(); ++j) {
      if (j + kPrefetchAhead < frontier.size()) db.prefetch_neighbors(frontier[j + kPrefetchAhead], h.backward);
      NeighborList list = h.backward ? db.in_neighbors(frontier[j]) : db.out_neighbors(frontier[j]);
      if (!list) continue;
      entries += list.entries().size();
      lists.push_back(std::move(list));
    }
    read += entries;
    reached.reserve(reached.size() + entries);
    grown.clear();
    for (size_t j = 0; j < lists.size(); ++j) {
      if (j + 1 < lists.size() && !lists[j + 1].entries().empty()) __builtin_prefetch(lists[j + 1].entries().data());
      for (const AdjEntry& e : lists[j].entries()) {
        if (h.type_hash != 0 && e.type != h.type_hash) continue;
        if (!ends_are_nodes && !db.contains_id(e.neighbour)) continue;
        if (reached.insert(e.neighbour).second) grown.push_back(e.neighbour);
      }
    }
    found.insert(found.end(), grown.begin(), grown.end());
    frontier.swap(grown);
  }
  return found;
}

// The same over the compact form: a visited mark per dense number, from a scratch array
// that a fresh stamp clears.
std::vector<NodeId> reach_compact(const CompactAdjacency& adj, const MatchHop& h, std::span<const NodeId> starts) {
  using Dense = CompactAdjacency::Dense;
  thread_local std::vector<uint32_t> marks;
  thread_local uint32_t stamp = 0;
  if (marks.size() < adj.node_count()) marks.resize(adj.node_count(), stamp);
  if (++stamp == 0) {
    std::fill(marks.begin(), marks.end(), 0);
    stamp = 1;
  }
  std::vector<NodeId> found;
  const uint16_t type = h.type_hash == 0 ? CompactAdjacency::kNoType : adj.type_number(h.type_hash);
  if (h.type_hash != 0 && type == CompactAdjacency::kNoType) return found;
  std::vector<Dense> frontier, grown;
  for (NodeId id : starts) {
    if (std::optional<Dense> d = adj.dense_of(id)) frontier.push_back(*d);
  }
  for (uint32_t depth = 1; depth <= h.max_hops && !frontier.empty(); ++depth) {
    grown.clear();
    for (Dense d : frontier) {
      const std::span<const Dense> nbs = adj.neighbours(h.backward, d);
      const std::span<const uint16_t> types = adj.types(h.backward, d);
      for (size_t k = 0; k < nbs.size(); ++k) {
        const Dense nb = nbs[k];
        if (nb == CompactAdjacency::kMissing || (h.type_hash != 0 && types[k] != type) || marks[nb] == stamp) continue;
        marks[nb] = stamp;
        grown.push_back(nb);
        found.push_back(adj.id_of(nb));
      }
    }
    frontier.swap(grown);
  }
  return found;
}

}  // namespace

std::optional<Result<std::vector<ResultRow>>> reach_key_rows(const Database& db, const SelectQuery& q,
                                                              MatchBudget& budget) {
  const sel::Field* field = reach_shape(q);
  if (!field) return std::nullopt;
  const MatchHop& h = q.hops[0];
  std::vector<NodeId> starts;
  for (NodeId id : start_candidates(db, q.anchor)) {
    if (db.contains_id(id)) starts.push_back(id);
  }
  std::vector<NodeId> found;  // first reach order
  if (std::shared_ptr<const CompactAdjacency> adj = db.compact_adjacency(/*build=*/false)) {
    found = reach_compact(*adj, h, starts);
  } else {
    uint64_t read = 0;
    found = reach_lists(db, h, std::move(starts), read);
    db.compact_adjacency_after(read);
  }
  if (!budget.take(found.size())) return std::unexpected(*budget.error());
  std::string prefix;
  write_json_string(prefix, q.returns[0].name);
  prefix = "{" + prefix + ":";
  const bool whole_slug = field->field == "_id";
  std::vector<ResultRow> rows;
  rows.reserve(found.size());
  // Each node is found once, so rows repeat only where two slugs give one text: a key
  // shared by nodes under different prefixes, or two nodes without a readable slug.
  bool may_repeat = false;
  std::optional<std::string_view> first_prefix;
  for (size_t i = 0; i < found.size(); ++i) {
    prefetch_nodes_ahead(db, i, found.size(), [&](size_t j) { return found[j]; });
    std::string& text = rows.emplace_back().text.emplace(prefix);
    if (std::optional<std::string_view> slug = db.node_slug_in_memory(found[i])) {
      const size_t slash = slug->find('/');
      const std::string_view part = slug->substr(0, slash == std::string_view::npos ? 0 : slash + 1);
      // The key is what follows the collection part.
      write_json_string(text, whole_slug ? *slug : slug->substr(part.size()));
      if (!first_prefix) first_prefix = part;
      else if (*first_prefix != part && !whole_slug) may_repeat = true;
    } else {
      text += "null";
      may_repeat = true;
    }
    text.push_back('}');
  }
  if (!may_repeat) return rows;
  struct TextHash {
    size_t operator()(std::string_view s) const { return size_t(seahash(s)); }
  };
  absl::flat_hash_set<std::string_view, TextHash> seen;
  seen.reserve(rows.size());
  // Every row is judged before any moves: the set borrows their texts.
  std::vector<bool> keep(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keep[i] = seen.insert(*rows[i].text).second;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

}  // namespace qd
