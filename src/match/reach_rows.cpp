#include "match/reach_rows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "core/compact_adjacency.h"
#include "core/node_table.h"
#include "match/compact_steps.h"
#include "util/json.h"
#include "util/prefetch.h"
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
    read += entries + frontier.size();  // each list's probe too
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

// How many items ahead a loop over reached nodes starts loading what it reads: each item
// costs little, so the hints go further ahead than a walk's.
constexpr size_t kAhead = 16;

// The same over the compact form, appending dense numbers to `found`. The visited set is
// a bitmap by dense number, small enough to stay in cache; the bits set are cleared again
// from the nodes found. A depth's lists are known before it is read, so they load ahead.
void reach_compact(const CompactAdjacency& adj, const MatchHop& h, std::span<const NodeId> starts,
                   std::vector<CompactAdjacency::Dense>& found) {
  using Dense = CompactAdjacency::Dense;
  const uint16_t type = compact_type(adj, h);
  if (type == CompactAdjacency::kNoType) return;
  thread_local std::vector<uint64_t> reached;  // all clear between calls
  if (reached.size() < adj.node_count() / 64 + 1) reached.resize(adj.node_count() / 64 + 1);
  // Cleared however the call ends: a failed allocation must not leave marks behind.
  struct Clear {
    const std::vector<Dense>& found;
    ~Clear() {
      for (Dense d : found) reached[d >> 6] = 0;
    }
  } clear{found};
  std::vector<Dense> frontier;
  for (NodeId id : starts) {
    if (std::optional<Dense> d = adj.dense_of(id)) frontier.push_back(*d);
  }
  for (uint32_t depth = 1; depth <= h.max_hops && !frontier.empty(); ++depth) {
    const size_t level = found.size();
    const bool more = depth < h.max_hops;
    auto reach = [&](Dense nb) {
      uint64_t& word = reached[nb >> 6];
      const uint64_t bit = uint64_t(1) << (nb & 63);
      if (word & bit) return;
      found.push_back(nb);  // first: a failed push leaves no mark that Clear would miss
      word |= bit;
      if (more) adj.prefetch_offset(h.backward, nb);
    };
    for (size_t j = 0; j < frontier.size(); ++j) {
      prefetch_two_ahead(
          j, frontier.size(), kAhead, [&](size_t i) { adj.prefetch_offset(h.backward, frontier[i]); },
          [&](size_t i) { adj.prefetch(h.backward, frontier[i]); });
      each_compact_entry(adj, h.backward, frontier[j], type, reach);
    }
    frontier.assign(found.begin() + ptrdiff_t(level), found.end());
  }
}

// The DISTINCT rows {"name": key} of the nodes reached, in order.
class KeyRows {
 public:
  KeyRows(const std::string& name, bool whole_slug, size_t n) : whole_slug_(whole_slug) {
    write_json_string(prefix_, name);
    prefix_ = "{" + prefix_ + ":";
    rows_.reserve(n);
  }

  // The row of a node with this slug (none when it has no readable slug).
  __attribute__((always_inline)) void add(std::optional<std::string_view> slug) {
    std::string& text = rows_.emplace_back().text.emplace();
    if (!slug) {
      text.append(prefix_).append("null}");
      may_repeat_ = true;
      return;
    }
    // Slugs are short: a plain loop beats a call to memchr, and most keys need no escape,
    // so the text is sized once and copied in.
    size_t slash = 0;
    while (slash < slug->size() && (*slug)[slash] != '/') ++slash;
    const std::string_view part = slug->substr(0, slash == slug->size() ? 0 : slash + 1);
    // The key is what follows the collection part.
    const std::string_view value = whole_slug_ ? *slug : slug->substr(part.size());
    if (plain(value)) {
      text.resize(prefix_.size() + value.size() + 3);
      char* p = text.data();
      std::memcpy(p, prefix_.data(), prefix_.size());
      p += prefix_.size();
      *p++ = '"';
      std::memcpy(p, value.data(), value.size());
      p += value.size();
      *p++ = '"';
      *p = '}';
    } else {
      text.append(prefix_);
      write_json_string(text, value);
      text.push_back('}');
    }
    if (!first_prefix_) first_prefix_ = part;
    else if (!whole_slug_ && *first_prefix_ != part) may_repeat_ = true;
  }

  // The rows, each text once.
  std::vector<ResultRow> take() &&;

 private:
  std::string prefix_;
  bool whole_slug_;
  std::vector<ResultRow> rows_;
  // Each node is added once, so rows repeat only where two slugs give one text: a key
  // shared by nodes under different prefixes, or two nodes without a readable slug.
  bool may_repeat_ = false;
  std::optional<std::string_view> first_prefix_;

  // No byte of s needs an escape in JSON.
  static bool plain(std::string_view s) {
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\' || c < 0x20) return false;
    }
    return true;
  }
};

std::vector<ResultRow> KeyRows::take() && {
  if (!may_repeat_) return std::move(rows_);
  struct TextHash {
    size_t operator()(std::string_view s) const { return size_t(seahash(s)); }
  };
  absl::flat_hash_set<std::string_view, TextHash> seen;
  seen.reserve(rows_.size());
  // Every row is judged before any moves: the set borrows their texts.
  std::vector<bool> keep(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) keep[i] = seen.insert(*rows_[i].text).second;
  size_t kept = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) rows_[kept] = std::move(rows_[i]);
    ++kept;
  }
  rows_.resize(kept);
  return std::move(rows_);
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
  const bool whole_slug = field->field == "_id";
  const std::string& name = q.returns[0].name;
  if (std::shared_ptr<const CompactAdjacency> adj = db.compact_adjacency(/*build=*/false)) {
    std::vector<CompactAdjacency::Dense> found;  // first reach order
    reach_compact(*adj, h, starts, found);
    if (!budget.take(found.size())) return std::unexpected(*budget.error());
    KeyRows rows(name, whole_slug, found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      prefetch_two_ahead(
          i, found.size(), kAhead, [](size_t) {}, [&](size_t j) { adj->prefetch_slug(found[j]); });
      rows.add(adj->slug(found[i]));
    }
    return std::move(rows).take();
  }
  uint64_t read = 0;
  const std::vector<NodeId> found = reach_lists(db, h, std::move(starts), read);
  db.compact_adjacency_after(read + found.size());  // and each key's node lookup
  if (!budget.take(found.size())) return std::unexpected(*budget.error());
  KeyRows rows(name, whole_slug, found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    prefetch_nodes_ahead(db, i, found.size(), [&](size_t j) { return found[j]; });
    rows.add(db.node_slug_in_memory(found[i]));
  }
  return std::move(rows).take();
}

}  // namespace qd
