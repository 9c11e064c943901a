#include "match/match_rows.h"

#include <absl/container/flat_hash_set.h>

#include "match/bound_vars.h"
#include "match/edge_aggregate.h"
#include "match/end_key.h"
#include "match/grouped_counts.h"
#include "match/match_filters.h"
#include "match/path_count.h"
#include "match/pinned_starts.h"
#include "match/reach_rows.h"
#include "match/row_shape.h"
#include "match/text_rows.h"
#include "match/walk_filter.h"
#include "match/with_stages.h"
#include "query/page_slices.h"
#include "sql/match_select_parser.h"

namespace qd {

namespace {

// What the shaping and the comparisons left for the walks read of the pattern's nodes.
struct Reads {
  absl::flat_hash_set<std::string> vars;  // node variables read
  PayloadNeeds needs;                     // what is read of their nodes, all together
};

Reads query_reads(std::span<const SelectExpr> returns, const std::optional<std::vector<GroupByItem>>& group_by,
                  const PatternSlots& slots, const std::vector<RowCond>& residual) {
  Reads r;
  auto note = [&](std::string_view var, std::string_view field) {
    auto it = slots.find(var);
    if (it == slots.end() || it->second.kind != VarSlot::Kind::Node) return;
    r.vars.insert(std::string(var));
    r.needs.add(field);
  };
  FieldRefs refs;
  for (const SelectExpr& e : returns) select_expr_field_refs(e, refs);
  for (const auto& [var, field] : refs) note(var, field);
  for (const RowCond& c : residual) {
    note(c.var, c.field);
    if (c.value.is_ref()) note(c.value.ref, "*");
    if (c.value.per_table) note(c.var, "_collection");  // its table picks the literal
  }
  if (group_by) {
    for (const GroupByItem& g : *group_by) note(g.var, g.field);
  }
  return r;
}

// True when every row is made of the pattern's last node alone (DISTINCT then needs one
// walk per last node, whatever the walks before it).
bool rows_read_last_node_only(const SelectQuery& q, const PatternSlots& slots) {
  const std::string& last = q.hops.back().target_var;
  auto it = slots.find(last);
  if (it == slots.end() || it->second.kind != VarSlot::Kind::Node || it->second.index != q.hops.size()) return false;
  FieldRefs refs;
  for (const SelectExpr& e : q.returns) select_expr_field_refs(e, refs);
  for (const auto& [var, field] : refs) {
    if (var != last) return false;
  }
  return true;
}

class WalkRows : public RowAccess {
 public:
  explicit WalkRows(const WalkBinding& b) : size_(b.walks().size()), vars_(b) {}
  size_t size() const override { return size_; }
  const VarSource& row(size_t i) override {
    vars_.reset(i);
    return vars_;
  }

 private:
  size_t size_;
  WalkVars vars_;
};

class BoundRows : public RowAccess {
 public:
  explicit BoundRows(const std::vector<BoundRow>& rows) : rows_(rows) {}
  size_t size() const override { return rows_.size(); }
  const VarSource& row(size_t i) override {
    view_.reset(&rows_[i]);
    return view_;
  }

 private:
  const std::vector<BoundRow>& rows_;
  BoundVars view_;
};

std::vector<JsonValue> cut(std::vector<JsonValue> objects, std::optional<uint64_t> limit) {
  if (limit && objects.size() > *limit) objects.resize(*limit);
  return objects;
}

// Keeps the walks whose node bound to each filter's variable passes it; a filter on a
// bare column tests the pattern's last node.
void filter_walks_by_match_filters(const Database& db, WalkSet& walks, const WalkBinding& b,
                                   const std::vector<MatchFilter>& filters) {
  if (filters.empty() || walks.size() == 0) return;
  Bm25ScoreTables scores = match_filter_scores(db, filters);
  std::vector<size_t> positions;
  for (const MatchFilter& f : filters) {
    std::optional<VarSlot> slot = b.slot(match_filter_var(f));
    positions.push_back(slot && slot->kind == VarSlot::Kind::Node ? slot->index : walks.width - 1);
  }
  // ST_DWithin reads each tested node's payload: their blocks come in together first.
  absl::flat_hash_set<NodeId> tested;
  for (size_t k = 0; k < filters.size(); ++k) {
    if (std::get_if<match_filter::Bm25>(&filters[k])) continue;
    for (size_t w = 0; w < walks.size(); ++w) tested.insert(walks.node(w, positions[k]));
  }
  db.read_ahead_payloads(std::vector<NodeId>(tested.begin(), tested.end()));
  std::vector<bool> keep(walks.size(), true);
  for (size_t w = 0; w < walks.size(); ++w) {
    for (size_t k = 0; k < filters.size() && keep[w]; ++k) {
      keep[w] = match_filter_passes(db, filters[k], walks.node(w, positions[k]), scores);
    }
  }
  walks.retain(keep);
}

// Loads what `reads` names into the binding of `walks`, then drops the walks on which a
// comparison left for the walks or a match filter fails. False when the budget runs out.
bool apply_where(const Database& db, const SelectQuery& q, NodeTests& tests, const Reads& reads, WalkSet& walks,
                 WalkBinding& binding, MatchBudget& budget) {
  binding.set_budget(&budget);
  binding.load_payloads([&](const std::string& name) { return reads.vars.contains(name); }, reads.needs);
  filter_walks_by_conditions(walks, binding, tests.residual());
  if (budget.exhausted()) return false;
  filter_walks_by_match_filters(db, walks, binding, q.filters);
  return true;
}

}  // namespace

Result<WalkSet> passing_walks(const Database& db, const SelectQuery& q, std::span<const NodeId> starts,
                              NodeTests& tests, MatchBudget& budget) {
  ExpandOptions options;
  options.tests = &tests;
  QD_ASSIGN_OR_RETURN(WalkSet walks, expand_walks(db, starts, q.hops, budget, options));
  if (tests.residual().empty() && q.filters.empty()) return walks;
  const PatternSlots slots = pattern_slots(q.hops, q.start_var, q.path_var);
  const Reads reads = query_reads({}, std::nullopt, slots, tests.residual());
  WalkBinding binding(db, walks, q.hops, q.start_var, q.path_var);
  if (!apply_where(db, q, tests, reads, walks, binding, budget)) return std::unexpected(*budget.error());
  return walks;
}

namespace {

// The rows of the walks from `starts`, in walk order, before the LIMIT.
Result<std::vector<JsonValue>> pipeline_rows(const Database& db, const SelectQuery& q, NodeTests& tests,
                                             std::span<const NodeId> starts, const SelectPlan& plan, MatchBudget& budget) {
  QD_ASSIGN_OR_RETURN(WalkSet walks, expand_walks(db, starts, q.hops, budget, {std::nullopt, &tests}));
  PayloadTable payloads;  // whole payloads, shared with the continuation MATCHes
  WalkBinding binding(db, walks, q.hops, q.start_var, q.path_var, &payloads);
  binding.set_budget(&budget);
  binding.load_payloads([](const std::string&) { return true; }, PayloadNeeds{true, {}});
  if (q.hops.empty()) {
    // A lone node without a readable payload gives no row.
    std::vector<bool> keep(walks.size());
    for (size_t w = 0; w < walks.size(); ++w) keep[w] = db.payload_location(walks.node(w, 0)).has_value();
    walks.retain(keep);
  }
  filter_walks_by_conditions(walks, binding, tests.residual());
  filter_walks_by_match_filters(db, walks, binding, q.filters);
  if (!budget.take(walks.size())) return std::unexpected(*budget.error());
  std::vector<BoundRow> rows(walks.size());
  for (size_t w = 0; w < walks.size(); ++w) binding.bind_into(w, rows[w]);
  if (budget.exhausted()) return std::unexpected(*budget.error());
  if (q.with_stages) {
    for (const WithStage& stage : *q.with_stages) {
      QD_ASSIGN_OR_RETURN(rows, apply_with_items(stage.items, std::move(rows), budget));
      if (!stage.hops.empty() || stage.var) {
        QD_ASSIGN_OR_RETURN(rows, run_with_match(db, stage, std::move(rows), budget, payloads));
      }
    }
  }
  BoundRows access(rows);
  return shape_rows(access, plan, q.group_by, budget);
}

}  // namespace

Result<std::vector<JsonValue>> lone_node_rows(const Database& db, const SelectQuery& q, std::span<const NodeId> starts,
                                              MatchBudget& budget) {
  NodeTests tests(db, pattern_slots(q.hops, q.start_var, q.path_var), q.hops, q.conditions, q.anchor);
  return pipeline_rows(db, q, tests, starts, SelectPlan(q.returns), budget);
}

namespace {

Result<std::vector<JsonValue>> run_pipeline(const Database& db, const SelectQuery& q, MatchBudget& budget) {
  NodeTests tests(db, pattern_slots(q.hops, q.start_var, q.path_var), q.hops, q.conditions, q.anchor);
  std::vector<NodeId> starts = match_starts(db, tests, q.anchor, q.start_var.value_or(""), q.hops, q.conditions);
  SelectPlan plan(q.returns);
  if (q.with_stages) plan.keep_as_columns(with_value_names(*q.with_stages));
  // A lone node gives at most one row per start, in start order, when nothing groups or
  // folds the rows: the page is full once LIMIT rows are made from the first starts.
  if (!q.limit || !q.hops.empty() || q.with_stages || q.group_by || plan.aggregates()) {
    QD_ASSIGN_OR_RETURN(auto objects, pipeline_rows(db, q, tests, starts, plan, budget));
    return cut(std::move(objects), q.limit);
  }
  std::vector<JsonValue> page;
  std::optional<Error> failed;
  fill_page_in_slices(starts.size(), *q.limit, SIZE_MAX, [&](size_t from, size_t to) -> size_t {
    Result<std::vector<JsonValue>> part =
        pipeline_rows(db, q, tests, std::span<const NodeId>(starts).subspan(from, to - from), plan, budget);
    if (!part) {
      failed = std::move(part.error());
      return SIZE_MAX;
    }
    std::move(part->begin(), part->end(), std::back_inserter(page));
    return page.size();
  });
  if (failed) return std::unexpected(std::move(*failed));
  return cut(std::move(page), q.limit);
}

// The walks of a hop pattern that pass every comparison and match filter, handed to
// `finish` with their binding, whose payloads hold what `reads` names. `final_walks` says
// that nothing drops or merges a walk after the expansion, which may then stop at LIMIT.
template <class Finish>
auto over_walks(const Database& db, const SelectQuery& q, std::span<const NodeId> starts, const PatternSlots& slots,
                NodeTests& tests, bool final_walks, const Reads& reads, MatchBudget& budget, Finish&& finish)
    -> decltype(finish(std::declval<WalkSet&>(), std::declval<WalkBinding&>())) {
  ExpandOptions options;
  options.limit = final_walks ? q.limit : std::nullopt;
  options.tests = &tests;
  options.distinct_ends = final_walks && q.distinct && rows_read_last_node_only(q, slots);
  std::optional<Result<WalkSet>> pinned = bind_hop_by_target_key(db, starts, q.hops, q.conditions, tests, budget, options.limit);
  QD_ASSIGN_OR_RETURN(WalkSet walks, pinned ? std::move(*pinned) : expand_walks(db, starts, q.hops, budget, options));
  WalkBinding binding(db, walks, q.hops, q.start_var, q.path_var);
  if (!apply_where(db, q, tests, reads, walks, binding, budget)) return std::unexpected(*budget.error());
  return finish(walks, binding);
}

}  // namespace

Result<std::vector<JsonValue>> run_match_rows(const Database& db, const SelectQuery& q, MatchBudget& budget,
                                              std::optional<CountOrder> count_order) {
  if (q.limit && *q.limit == 0) return std::vector<JsonValue>{};
  if (q.with_stages || q.hops.empty()) return run_pipeline(db, q, budget);
  SelectPlan plan(q.returns);
  const PatternSlots slots = pattern_slots(q.hops, q.start_var, q.path_var);
  NodeTests tests(db, slots, q.hops, q.conditions, q.anchor);
  std::vector<NodeId> starts = match_starts(db, tests, q.anchor, q.start_var.value_or(""), q.hops, q.conditions);
  if (auto row = count_only_row(db, q, starts, tests)) {
    if (!*row) return std::unexpected(row->error());
    return std::vector<JsonValue>{std::move(**row)};
  }
  if (auto row = reach_count_row(db, q, starts, tests, budget)) {
    if (!*row) return std::unexpected(row->error());
    return std::vector<JsonValue>{std::move(**row)};
  }
  if (auto row = edge_aggregate_row(db, q, starts, tests, plan, budget)) {
    if (!*row) return std::unexpected(row->error());
    return std::vector<JsonValue>{std::move(**row)};
  }
  if (auto rows = grouped_count_rows(db, q, starts, tests, plan, budget, count_order)) {
    if (!*rows) return std::unexpected(rows->error());
    return cut(std::move(**rows), q.limit);
  }
  // Only when nothing can drop a walk after the expansion and nothing aggregates may the
  // expansion stop at LIMIT walks.
  const bool final_walks = !q.group_by && tests.residual().empty() && q.filters.empty() && !plan.aggregates();
  const Reads reads = query_reads(q.returns, q.group_by, slots, tests.residual());
  return over_walks(db, q, starts, slots, tests, final_walks, reads, budget,
                    [&](WalkSet&, WalkBinding& binding) -> Result<std::vector<JsonValue>> {
                      WalkRows access(binding);
                      QD_ASSIGN_OR_RETURN(auto objects, shape_rows(access, plan, q.group_by, budget));
                      return cut(std::move(objects), q.limit);
                    });
}

std::optional<Result<std::vector<ResultRow>>> run_match_text_rows(const Database& db, const SelectQuery& q,
                                                                   MatchBudget& budget, bool* whole) {
  if (q.with_stages || q.hops.empty() || q.group_by || !q.filters.empty()) return std::nullopt;
  if (q.limit && *q.limit == 0) return std::vector<ResultRow>{};
  // Only fields are written as text: an aggregate is turned away before any planning.
  for (const SelectExpr& e : q.returns) {
    if (!std::holds_alternative<sel::Field>(e.expr)) return std::nullopt;
  }
  const PatternSlots slots = pattern_slots(q.hops, q.start_var, q.path_var);
  std::optional<TextRowPlan> text_plan = TextRowPlan::make(q.returns, slots);
  if (!text_plan) return std::nullopt;
  NodeTests tests(db, slots, q.hops, q.conditions, q.anchor);
  std::vector<NodeId> starts = match_starts(db, tests, q.anchor, q.start_var.value_or(""), q.hops, q.conditions);
  bool from_slug = text_plan->slug_only();
  // The binding loads only what the comparisons left for the walks read.
  Reads residual_reads;
  if (!tests.residual().empty()) {
    Reads reads = query_reads(q.returns, q.group_by, slots, tests.residual());
    // A comparison between two names reads whole payloads, whose members the value path
    // then takes from the parsed document: left to it.
    if (reads.needs.whole) return std::nullopt;
    from_slug = slug_serves(reads.needs);
    residual_reads = query_reads({}, std::nullopt, slots, tests.residual());
  }
  const bool final_walks = tests.residual().empty();
  return over_walks(db, q, starts, slots, tests, final_walks, residual_reads, budget,
                    [&](WalkSet& walks, WalkBinding&) -> Result<std::vector<ResultRow>> {
                      if (!budget.take(walks.size())) return std::unexpected(*budget.error());
                      std::vector<ResultRow> rows;
                      text_plan->write_rows(db, walks, from_slug, rows);
                      if (whole) {
                        *whole = !final_walks || !q.limit || rows.size() < *q.limit;
                      } else if (q.limit && rows.size() > *q.limit) {
                        rows.resize(*q.limit);
                      }
                      return rows;
                    });
}

}  // namespace qd
