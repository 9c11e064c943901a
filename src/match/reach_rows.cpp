#include "match/reach_rows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/compact_adjacency.h"
#include "core/node_table.h"
#include "match/bound_vars.h"
#include "match/compact_steps.h"
#include "match/end_key.h"
#include "match/pinned_starts.h"
#include "match/walk_filter.h"
#include "query/value_compare.h"
#include "util/json.h"
#include "util/prefetch.h"
#include "util/seahash.h"

namespace qd {

namespace {

// One hop whose walks' ends are the nodes reached: only a minimum of at most one keeps
// every node reached at an earlier depth (with a larger one a node first reached too early
// still ends a longer walk), over one list per node (an undirected hop reads two). The
// item is the caller's to judge. A hop whose end is pinned by its key is walked from that
// end, as its listing is.
const MatchHop* reach_hop(const Database& db, const SelectQuery& q) {
  if (q.hops.size() != 1 || !q.filters.empty() || q.with_stages || q.group_by || q.path_var ||
      q.returns.size() != 1 || hop_end_pinned_by_key(db, q.hops, q.conditions)) {
    return nullptr;
  }
  const MatchHop& h = q.hops[0];
  if (h.undirected || h.min_hops > 1 || h.max_hops < 1 || h.edge_var) return nullptr;
  if (q.start_var && *q.start_var == h.target_var) return nullptr;
  return &h;
}

const sel::Field* key_rows_shape(const Database& db, const SelectQuery& q) {
  if (!q.distinct || q.order_key || q.order_score || !reach_hop(db, q)) return nullptr;
  const auto* f = std::get_if<sel::Field>(&q.returns[0].expr);
  if (!f || f->var != q.hops[0].target_var || (f->field != "_key" && f->field != "_id")) return nullptr;
  return f;
}

std::vector<NodeId> reach_lists(const Database& db, const MatchHop& h, std::vector<NodeId> frontier, uint64_t& read) {
  const NodeEnds ends(db);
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
        if (!ends.is_node(e.neighbour)) continue;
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

// The nodes reached in first reach order, those that fail the end's comparisons left
// out: dense numbers of the compact form when it is built, else ids.
struct Reach {
  std::shared_ptr<const CompactAdjacency> adj;
  std::vector<CompactAdjacency::Dense> dense;  // with adj
  std::vector<NodeId> ids;                     // without
  size_t size() const { return adj ? dense.size() : ids.size(); }
  NodeId id(size_t i) const { return adj ? adj->id_of(dense[i]) : ids[i]; }
};

Reach reach(const Database& db, const MatchHop& h, std::span<const NodeId> candidates, NodeTests& tests) {
  std::vector<NodeId> starts;
  for (NodeId id : candidates) {
    if (db.contains_id(id) && (!tests.tests(0) || tests.passes(0, id))) starts.push_back(id);
  }
  Reach r;
  if ((r.adj = db.compact_adjacency(/*build=*/false))) {
    reach_compact(*r.adj, h, starts, r.dense);
    if (tests.tests(1)) {
      std::erase_if(r.dense, [&](CompactAdjacency::Dense d) { return !tests.passes(1, r.adj->id_of(d)); });
    }
    return r;
  }
  uint64_t read = 0;
  r.ids = reach_lists(db, h, std::move(starts), read);
  db.compact_adjacency_after(read + r.ids.size());  // and each node's lookup that follows
  if (tests.tests(1)) std::erase_if(r.ids, [&](NodeId id) { return !tests.passes(1, id); });
  return r;
}

// Calls f(slug) for every node reached, in order (none for a node without a readable slug).
template <class F>
void each_slug(const Database& db, const Reach& r, F&& f) {
  if (r.adj) {
    const CompactAdjacency& adj = *r.adj;
    for (size_t i = 0; i < r.dense.size(); ++i) {
      prefetch_two_ahead(
          i, r.dense.size(), kAhead, [](size_t) {}, [&](size_t j) { adj.prefetch_slug(r.dense[j]); });
      f(std::optional<std::string_view>(adj.slug(r.dense[i])));
    }
    return;
  }
  for (size_t i = 0; i < r.ids.size(); ++i) {
    prefetch_nodes_ahead(db, i, r.ids.size(), [&](size_t j) { return r.ids[j]; });
    f(db.node_slug_in_memory(r.ids[i]));
  }
}

// A slug's collection part (through its first "/"; empty without one) and its key, the
// rest. Slugs are short: a plain loop beats a call to memchr.
__attribute__((always_inline)) inline std::pair<std::string_view, std::string_view> split_slug(std::string_view slug) {
  size_t slash = 0;
  while (slash < slug.size() && slug[slash] != '/') ++slash;
  const size_t part = slash == slug.size() ? 0 : slash + 1;
  return {slug.substr(0, part), slug.substr(part)};
}

struct TextHash {
  size_t operator()(std::string_view s) const { return size_t(seahash(s)); }
};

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
    // Most keys need no escape, so the text is sized once and copied in.
    const auto [part, key] = split_slug(*slug);
    const std::string_view value = whole_slug_ ? *slug : key;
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

// How many distinct texts the end's "_id" (with `key` false) or "_key" gives, as the
// slug answers both: each node has its own slug, so keys repeat only across collection
// parts. A node without a readable slug has neither.
uint64_t distinct_slug_count(const Database& db, const Reach& r, bool key) {
  uint64_t n = 0;
  std::optional<std::string_view> first_part;
  bool mixed = false;
  each_slug(db, r, [&](std::optional<std::string_view> slug) {
    if (!slug) return;
    ++n;
    if (!key || mixed) return;
    const std::string_view part = split_slug(*slug).first;
    if (!first_part) first_part = part;
    else if (*first_part != part) mixed = true;
  });
  if (!mixed) return n;
  absl::flat_hash_set<std::string_view, TextHash> keys;
  keys.reserve(n);
  each_slug(db, r, [&](std::optional<std::string_view> slug) {
    if (slug) keys.insert(split_slug(*slug).second);
  });
  return keys.size();
}

// How many distinct values (value keys) the end's payloads ("*") or their member `field` give,
// read as the walks' binding reads them; a node without a readable payload gives null.
uint64_t distinct_value_count(const Database& db, const Reach& r, const std::string& field) {
  std::vector<NodeId> ids(r.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = r.id(i);
  PayloadNeeds needs;
  needs.add(field);
  PayloadTable values;
  load_node_values(db, ids, needs, values);
  absl::flat_hash_set<std::string> seen;
  for (const auto& [id, v] : values) {
    const JsonValue* x = field == "*" ? v.get() : v->is_object() ? v->find(field) : nullptr;
    if (x && !x->is_null()) seen.insert(value_key(*x));
  }
  return seen.size();
}

}  // namespace

std::optional<Result<std::vector<ResultRow>>> reach_key_rows(const Database& db, const SelectQuery& q,
                                                              MatchBudget& budget) {
  const sel::Field* field = key_rows_shape(db, q);
  if (!field) return std::nullopt;
  NodeTests tests(db, pattern_slots(q.hops, q.start_var, q.path_var), q.hops, q.conditions, q.anchor);
  if (!tests.residual().empty()) return std::nullopt;
  const Reach r = reach(db, q.hops[0], match_starts(db, tests, q.anchor, q.start_var.value_or(""), q.hops, q.conditions), tests);
  if (!budget.take(r.size())) return std::unexpected(*budget.error());
  KeyRows rows(q.returns[0].name, field->field == "_id", r.size());
  each_slug(db, r, [&](std::optional<std::string_view> slug) { rows.add(slug); });
  return std::move(rows).take();
}

std::optional<Result<JsonValue>> reach_count_row(const Database& db, const SelectQuery& q,
                                                 std::span<const NodeId> starts, NodeTests& tests,
                                                 MatchBudget& budget) {
  if (!reach_hop(db, q) || !tests.residual().empty()) return std::nullopt;
  const auto* f = std::get_if<sel::CountDistinct>(&q.returns[0].expr);
  if (!f || f->var != q.hops[0].target_var) return std::nullopt;
  const Reach r = reach(db, q.hops[0], starts, tests);
  if (!budget.take(r.size())) return std::unexpected(*budget.error());
  const uint64_t n = f->field == "_key" || f->field == "_id" ? distinct_slug_count(db, r, f->field == "_key")
                                                             : distinct_value_count(db, r, f->field);
  JsonValue row = JsonValue::empty_object();
  row.set(q.returns[0].name, JsonValue(n));
  return row;
}

}  // namespace qd
