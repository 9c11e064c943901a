/*
 * Answers an aggregate over one hop's edges without building walks. It collects the start nodes'
 * adjacency entries that match the hop's type and direction and pass the end tests, then hands
 * them to shape_rows as rows. edge_aggregate_shape decides whether a query fits, and EdgeRows
 * turns each kept edge into a row that binds only the edge variable.
 */
#include "match/edge_aggregate.h"

#include <vector>

#include "match/hop_rule.h"
#include "match/walk_filter.h"
#include "sql/match_select_parser.h"

namespace qd {

namespace {

bool edge_aggregate_shape(const SelectQuery& q, const NodeTests& tests) {
  // The shortcut is refused when there is a GROUP BY, more than one hop, a match filter or a
  // residual test, because rows here bind nothing but the edge variable.
  if (q.group_by || q.hops.size() != 1 || !q.filters.empty() || !tests.residual().empty()) return false;
  const MatchHop& h = q.hops[0];
  if (h.max_hops != 1 || !h.edge_var || q.returns.empty()) return false;
  // The edge variable must not be rebound to the end node.
  if (h.target_var == *h.edge_var || (q.start_var && *q.start_var == *h.edge_var)) return false;
  if (q.path_var && *q.path_var == *h.edge_var) return false;
  FieldRefs refs;
  for (const SelectExpr& e : q.returns) {
    switch (e.kind()) {
      case SelectExprKind::Count:
      case SelectExprKind::Now:
        break;
      case SelectExprKind::Sum:
      case SelectExprKind::Avg:
      case SelectExprKind::Min:
      case SelectExprKind::Max:
        // Cleared for each item so that an earlier item's field references are not checked again
        // against this one.
        refs.clear();
        select_expr_field_refs(e, refs);
        for (const auto& [var, field] : refs) {
          if (var != *h.edge_var) return false;
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

// The hop's edges as rows binding the edge variable to the edge's attributes.
class EdgeRows : public RowAccess, public VarSource {
 public:
  EdgeRows(const Database& db, const std::string& var, std::vector<AdjEntry> edges)
      : db_(db), var_(var), edges_(std::move(edges)) {}
  size_t size() const override { return edges_.size(); }
  // Each call overwrites attrs_, so the returned view holds only until the next row() call.
  // Missing or non-object properties read as an empty object.
  const VarSource& row(size_t i) override {
    std::optional<JsonValue> attrs = db_.edge_properties(edges_[i]);
    attrs_ = attrs && attrs->is_object() ? std::move(*attrs) : JsonValue::empty_object();
    return *this;
  }
  const JsonValue* find(std::string_view name) const override { return name == var_ ? &attrs_ : nullptr; }

 private:
  const Database& db_;
  // Held by reference: the name comes from q's hop, which outlives these rows inside
  // edge_aggregate_row.
  const std::string& var_;
  std::vector<AdjEntry> edges_;
  JsonValue attrs_;
};

}  // namespace

std::optional<Result<JsonValue>> edge_aggregate_row(const Database& db, const SelectQuery& q,
                                                    std::span<const NodeId> starts, NodeTests& tests,
                                                    const SelectPlan& plan, MatchBudget& budget) {
  // Without an aggregate every edge would be a row of its own.
  if (!plan.aggregates() || !edge_aggregate_shape(q, tests)) return std::nullopt;
  const MatchHop& h = q.hops[0];
  std::vector<AdjEntry> edges;
  // An entry is kept when its type matches (0 means any type), the hop steps over it in this
  // direction, and its neighbour is stored and passes the end tests at position 1.
  auto take = [&](NodeId s, const NeighborList& list, bool incoming) {
    if (!list) return;
    for (const AdjEntry& e : list.entries()) {
      if (h.type_hash != 0 && e.type != h.type_hash) continue;
      if (!hop_steps_over(h, incoming, s, e.neighbour)) continue;
      if (!db.contains_id(e.neighbour) || !tests.passes(1, e.neighbour)) continue;
      edges.push_back(e);
    }
  };
  for (NodeId s : starts) {
    if (!db.contains_id(s) || !tests.passes(0, s)) continue;
    // As hop expansion reads them.
    if (hop_reads_out(h)) take(s, db.out_neighbors(s), false);
    if (hop_reads_in(h)) take(s, db.in_neighbors(s), true);
  }
  EdgeRows rows(db, *h.edge_var, std::move(edges));
  Result<std::vector<JsonValue>> shaped = shape_rows(rows, plan, std::nullopt, budget);
  if (!shaped) return std::unexpected(shaped.error());
  // With no edge kept, the answer is an empty object rather than a failure.
  if (shaped->empty()) return JsonValue::empty_object();
  return std::move(shaped->front());
}

}  // namespace qd
