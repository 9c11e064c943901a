#include "match/grouped_counts.h"

#include <algorithm>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include "match/bound_vars.h"
#include "match/end_key.h"
#include "match/path_count.h"
#include "match/walk_filter.h"

namespace qd {

namespace {

// The pattern positions the query reads, in ascending order, and what it reads of their
// nodes; none when it reads anything but node variables' fields.
struct GroupReads {
  std::vector<uint32_t> positions;
  PayloadNeeds needs;
};

std::optional<GroupReads> group_reads(const SelectQuery& q, const PatternSlots& slots) {
  GroupReads r;
  // A node variable's position; false for any other name.
  auto position = [&](const std::string& var) {
    auto it = slots.find(var);
    if (it == slots.end() || it->second.kind != VarSlot::Kind::Node) return false;
    if (std::find(r.positions.begin(), r.positions.end(), it->second.index) == r.positions.end()) {
      r.positions.push_back(it->second.index);
    }
    return true;
  };
  auto note = [&](const std::string& var, const std::string& field) {
    if (field == "*" || !position(var)) return false;
    r.needs.add(field);
    return true;
  };
  for (const SelectExpr& e : q.returns) {
    if (e.kind() == SelectExprKind::Count || e.kind() == SelectExprKind::Now) continue;
    // A node's id is its entry's own: nothing of the node is read.
    if (const auto* n = std::get_if<sel::NodeOf>(&e.expr)) {
      if (!position(n->var)) return std::nullopt;
      continue;
    }
    const auto* f = std::get_if<sel::Field>(&e.expr);
    if (!f || !note(f->var, f->field)) return std::nullopt;
  }
  for (const GroupByItem& g : *q.group_by) {
    if (!note(g.var, g.field)) return std::nullopt;
  }
  std::sort(r.positions.begin(), r.positions.end());
  return r;
}

// Walk counts merged by the nodes at the read positions: `width` ids per entry.
struct CountedEntries {
  size_t width = 0;
  std::vector<NodeId> ids;
  std::vector<uint64_t> counts;
  // Entries of width 1 may lie in storage order, each one's place in the order the walks meet
  // them here (empty: they lie in that order); in_walk_order puts them there.
  std::vector<uint64_t> places;
  size_t size() const { return counts.size(); }
  uint64_t place(size_t i) const { return places.empty() ? i : places[i]; }
  void in_walk_order() {
    if (places.empty()) return;
    std::vector<NodeId> placed_ids(ids.size());
    std::vector<uint64_t> placed_counts(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
      placed_ids[places[i]] = ids[i];
      placed_counts[places[i]] = counts[i];
    }
    ids = std::move(placed_ids);
    counts = std::move(placed_counts);
    places.clear();
  }
};

CountedEntries from_node_counts(NodeCounts counts, std::vector<uint64_t> places = {}) {
  CountedEntries out;
  out.places = std::move(places);
  out.width = 1;
  out.ids.reserve(counts.size());
  out.counts.reserve(counts.size());
  for (const auto& [id, n] : counts) {
    out.ids.push_back(id);
    out.counts.push_back(n);
  }
  return out;
}

CountedEntries from_walks(const WalkSet& walks, const std::vector<uint32_t>& positions) {
  CountedEntries out;
  out.width = positions.size();
  absl::flat_hash_map<std::vector<NodeId>, size_t> index;
  std::vector<NodeId> tuple(positions.size());
  for (size_t w = 0; w < walks.size(); ++w) {
    for (size_t k = 0; k < positions.size(); ++k) tuple[k] = walks.node(w, positions[k]);
    auto [it, fresh] = index.try_emplace(tuple, out.counts.size());
    if (fresh) {
      out.ids.insert(out.ids.end(), tuple.begin(), tuple.end());
      out.counts.push_back(1);
    } else {
      // Walks number at most the budget, far below 2^64: no overflow.
      ++out.counts[it->second];
    }
  }
  return out;
}

// One entry's nodes as the variables of a row. Values come from `values`, or, when the
// slug answers every read, from the slug of the node as the row is read.
class EntryRows : public RowAccess, public VarSource {
 public:
  EntryRows(const Database& db, const CountedEntries& entries, const std::vector<uint32_t>& positions,
            const PatternSlots& slots, const PayloadTable* values, const PayloadNeeds& needs)
      : db_(db), entries_(entries), values_(values), needs_(needs), scratch_(positions.size()),
        built_(positions.size()) {
    // Rows are read one name at a time: a short list beats hashing the name.
    for (const auto& [name, slot] : slots) {
      auto at = std::lower_bound(positions.begin(), positions.end(), slot.index);
      if (slot.kind == VarSlot::Kind::Node && at != positions.end() && *at == slot.index) {
        names_.emplace_back(name, size_t(at - positions.begin()));
      }
    }
  }
  size_t size() const override { return entries_.size(); }
  const VarSource& row(size_t i) override {
    row_ = i;
    std::fill(built_.begin(), built_.end(), false);
    if (!values_) {
      // The slugs are read row by row: their lookups are started a few rows early.
      for (size_t k = 0; k < entries_.width; ++k) {
        prefetch_nodes_ahead(db_, i, entries_.size(), [&](size_t j) { return entries_.ids[j * entries_.width + k]; });
      }
    }
    return *this;
  }
  const JsonValue* find(std::string_view name) const override {
    const std::optional<size_t> at = column(name);
    if (!at) return nullptr;
    const size_t k = *at;
    const NodeId id = entries_.ids[row_ * entries_.width + k];
    if (values_) {
      auto v = values_->find(id);
      return v == values_->end() ? shared_null().get() : v->second.get();
    }
    if (!built_[k]) {
      if (!fill_members_from_slug(db_, id, needs_, scratch_[k])) scratch_[k] = JsonValue();
      built_[k] = true;
    }
    return &scratch_[k];
  }
  NodeId node_id(std::string_view name) const override {
    const std::optional<size_t> at = column(name);
    return at ? entries_.ids[row_ * entries_.width + *at] : 0;
  }

 private:
  // The index in an entry of a node variable's id; none for another name.
  std::optional<size_t> column(std::string_view name) const {
    auto named = std::find_if(names_.begin(), names_.end(), [&](const auto& n) { return n.first == name; });
    return named == names_.end() ? std::nullopt : std::optional<size_t>(named->second);
  }

  const Database& db_;
  const CountedEntries& entries_;
  const PayloadTable* values_;
  const PayloadNeeds& needs_;
  std::vector<std::pair<std::string, size_t>> names_;  // variable, index in an entry
  mutable std::vector<JsonValue> scratch_;
  mutable std::vector<bool> built_;
  size_t row_ = 0;
};

// True when the entries' nodes give distinct `_key` values: every slug has the same text
// before its first '/', so the keys (the rest) differ as the slugs do.
bool keys_distinct(const Database& db, const CountedEntries& entries) {
  std::optional<std::string_view> prefix;
  for (size_t i = 0; i < entries.ids.size(); ++i) {
    prefetch_nodes_ahead(db, i, entries.ids.size(), [&](size_t j) { return entries.ids[j]; });
    std::optional<std::string_view> slug = db.node_slug_in_memory(entries.ids[i]);
    if (!slug) return false;
    const size_t slash = slug->find('/');
    if (slash == std::string_view::npos) return false;
    if (!prefix) prefix = slug->substr(0, slash);
    else if (slug->substr(0, slash) != *prefix) return false;
  }
  return true;
}

// Groups of one node each, ordered by their count and cut: only the kept entries get a key
// written. The kept ones stay in entry order and each is its own group, so the grouping
// keeps exactly the groups (and ties) it would have kept of all of them.
void keep_top_entries(CountedEntries& entries, const CountOrder& top) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  auto before = [&](size_t x, size_t y) {
    const uint64_t a = entries.counts[x], b = entries.counts[y];
    if (a != b) return top.ascending ? a < b : a > b;
    return entries.place(x) < entries.place(y);
  };
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(top.limit), order.end(), before);
  order.resize(top.limit);
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return entries.place(x) < entries.place(y); });
  CountedEntries kept;
  kept.width = 1;
  for (size_t i : order) {
    kept.ids.push_back(entries.ids[i]);
    kept.counts.push_back(entries.counts[i]);
  }
  entries = std::move(kept);
}

}  // namespace

std::optional<Result<std::vector<JsonValue>>> grouped_count_rows(const Database& db, const SelectQuery& q,
                                                                 std::span<const NodeId> starts, NodeTests& tests,
                                                                 const SelectPlan& plan, MatchBudget& budget,
                                                                 std::optional<CountOrder> top) {
  if (!q.group_by || q.group_by->empty() || q.hops.empty() || q.with_stages || !q.filters.empty() ||
      !tests.residual().empty()) {
    return std::nullopt;
  }
  const PatternSlots slots = pattern_slots(q.hops, q.start_var, q.path_var);
  std::optional<GroupReads> reads = group_reads(q, slots);
  if (!reads) return std::nullopt;
  const uint32_t last = uint32_t(q.hops.size());
  const std::vector<uint32_t>& positions = reads->positions;
  auto fail = [&]() -> std::optional<Result<std::vector<JsonValue>>> { return std::unexpected(*budget.error()); };

  std::optional<MatchBudget> counted = counted_walks_budget(db);
  auto counted_walks = [&] { return counted ? &*counted : nullptr; };
  CountedEntries entries;
  std::optional<Result<WalkSet>> pinned = bind_hop_by_target_key(db, starts, q.hops, q.conditions, tests, budget);
  if (pinned) {
    if (!*pinned) return std::unexpected(pinned->error());
    entries = from_walks(**pinned, positions);
  } else if (positions == std::vector<uint32_t>{last}) {
    std::vector<uint64_t> places;
    // A COUNT(*) item refuses a group whose count passes 2^64 - 1, so the count stops at the
    // first node's that does; a top cut may leave that group out, and then counts in full.
    QD_ASSIGN_OR_RETURN(NodeCounts counts, count_pattern_paths(db, starts, q.hops, counted_walks(), &tests, &places,
                                                               plan.aggregates() && !top));
    entries = from_node_counts(std::move(counts), std::move(places));
    if (!budget.take(entries.size())) return fail();
  } else if (positions == std::vector<uint32_t>{0}) {
    NodeCounts per_start;
    for (NodeId s : starts) {
      if (!db.contains_id(s) || !tests.passes(0, s)) continue;
      QD_ASSIGN_OR_RETURN(const uint64_t n,
                          count_pattern_walks(db, std::span<const NodeId>(&s, 1), q.hops, counted_walks(), &tests));
      if (n) per_start.emplace_back(s, n);
    }
    entries = from_node_counts(std::move(per_start));
    if (!budget.take(entries.size())) return fail();
  } else {
    ExpandOptions options;
    options.tests = &tests;
    Result<WalkSet> walks = expand_walks(db, starts, q.hops, budget, options);
    if (!walks) return std::unexpected(walks.error());
    entries = from_walks(*walks, positions);
  }
  PayloadTable values;
  const bool from_slug = slug_serves(reads->needs);
  const auto& g = *q.group_by;
  if (top && from_slug && entries.width == 1 && top->limit < entries.size() && g.size() == 1 && g[0].field == "_key" &&
      keys_distinct(db, entries)) {
    // The groups cut here are charged as the grouping would have charged them.
    if (!budget.take(entries.size() - top->limit)) return fail();
    keep_top_entries(entries, *top);
  }
  if (!from_slug) load_node_values(db, entries.ids, reads->needs, values);
  // The groups are met in the walks' order: nodes were read where they lie, and are put in it now.
  entries.in_walk_order();
  EntryRows rows(db, entries, positions, slots, from_slug ? nullptr : &values, reads->needs);
  return shape_counted_groups(rows, entries.counts, plan, *q.group_by, budget, top);
}

}  // namespace qd
