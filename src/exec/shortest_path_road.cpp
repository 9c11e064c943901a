/*
 * Answers a MATCH SHORTEST query by one of two roads. If there are no path predicates, no edge
 * type and no one-hop form, and every SELECT item is the path's hop count or an end's _key or _id,
 * it finds the two end nodes and the path length and builds the single row from those alone.
 * Otherwise run_shortest_path binds the path and the select list is evaluated over it, with an
 * empty aggregate pass when no path exists. Both roads end in finish_json_rows, which applies
 * ORDER BY and LIMIT.
 */
#include "exec/shortest_path_road.h"

#include <optional>
#include <string>

#include "core/database.h"
#include "match/row_shape.h"
#include "match/shortest_path.h"
#include "match/walk.h"
#include "query/json_rows.h"
#include "sql/compared_values.h"

namespace qd {

namespace {

// What a direct SELECT item reads: the hop count, or a slug's key or the slug itself.
enum class Direct : uint8_t { Length, StartKey, EndKey, StartId, EndId };

// Maps one select item to a direct form, or nullopt when the item needs the bound path. Only a
// PathFunction with which == 0 on the query's own path variable counts, and only _key or _id of
// the start or end variable.
std::optional<Direct> direct_form(const SelectExpr& item, const ShortestPathQuery& q) {
  if (const auto* f = std::get_if<sel::PathFunction>(&item.expr)) {
    if (f->which == 0 && q.path_var && f->var == *q.path_var) return Direct::Length;
    return std::nullopt;
  }
  const auto* f = std::get_if<sel::Field>(&item.expr);
  if (!f) return std::nullopt;
  const bool key = f->field == "_key";
  if (!key && f->field != "_id") return std::nullopt;
  if (f->var == q.start_var) return key ? Direct::StartKey : Direct::StartId;
  if (f->var == q.end_var) return key ? Direct::EndKey : Direct::EndId;
  return std::nullopt;
}

std::optional<OrderByColumn> order_column(const ShortestPathQuery& q) {
  if (!q.order_by) return std::nullopt;
  return OrderByColumn{q.order_by->key, q.order_by->ascending};
}

// A row source with no rows, so shape_rows can still produce aggregate results over nothing. row()
// is never reached because size() is 0.
struct NoRows final : RowAccess {
  size_t size() const override { return 0; }
  const VarSource& row(size_t) override { __builtin_unreachable(); }
};

std::vector<ResultRow> finish_one(JsonValue obj, const ShortestPathQuery& q) {
  std::vector<JsonValue> rows;
  rows.push_back(std::move(obj));
  return finish_json_rows(std::move(rows), order_column(q), q.limit);
}

// Reads no payload and builds no path: only the length is searched for.
Result<std::vector<ResultRow>> run_direct(const Database& db, const ShortestPathQuery& q, const std::vector<Direct>& forms) {
  QD_ASSIGN_OR_RETURN(const auto ends, shortest_path_ends(db, q));
  if (!ends) return std::vector<ResultRow>();
  // A missing end pair and an unreachable end both give an empty result, not an error.
  std::optional<uint64_t> length = shortest_path_length(db, ends->first, ends->second);
  if (!length) return std::vector<ResultRow>();
  // The ends' own slugs: a key names a row of its table whatever name its slug begins with.
  const std::string start_slug = db.node_slug(ends->first).value_or(q.start_slug);
  // Falls back to the slug as written in the query when the node has no stored slug.
  const std::string end_slug = db.node_slug(ends->second).value_or(q.end_slug);
  JsonValue obj = JsonValue::empty_object();
  for (size_t i = 0; i < forms.size(); ++i) {
    JsonValue v;
    switch (forms[i]) {
      case Direct::Length: v = JsonValue(*length); break;
      case Direct::StartKey: v = JsonValue(slug_key_part(start_slug)); break;
      case Direct::EndKey: v = JsonValue(slug_key_part(end_slug)); break;
      case Direct::StartId: v = JsonValue(start_slug); break;
      case Direct::EndId: v = JsonValue(end_slug); break;
    }
    // forms[i] pairs with q.returns[i] because forms was built in returns order and is used only
    // when every item matched.
    obj.set(q.returns[i].name, std::move(v));
  }
  return finish_one(std::move(obj), q);
}

}  // namespace

Result<std::vector<ResultRow>> run_shortest_path_query(const Database& db, const ShortestPathQuery& written) {
  // A copy, because bind_compared_values rewrites the query it is given.
  ShortestPathQuery q = written;
  QD_TRY(bind_compared_values(db, q));
  std::vector<Direct> forms;
  if (q.path_predicates.empty() && !q.edge_type && !q.one_hop) {
    for (const SelectExpr& item : q.returns) {
      std::optional<Direct> f = direct_form(item, q);
      // Stops at the first item with no direct form. The size check below then sends the query
      // down the path road.
      if (!f) break;
      forms.push_back(*f);
    }
    if (forms.size() == q.returns.size()) return run_direct(db, q, forms);
  }
  QD_ASSIGN_OR_RETURN(std::optional<BoundRow> row, run_shortest_path(db, q));
  SelectPlan plan(q.returns);
  if (!row) {
    // Without aggregates, a missing path simply yields no rows.
    if (!plan.aggregates()) return std::vector<ResultRow>();
    // Aggregates over no path have their one row (COUNT 0, SUM null), as on every other road.
    NoRows none;
    MatchBudget budget(db.settings().max_match_rows);
    QD_ASSIGN_OR_RETURN(std::vector<JsonValue> rows, shape_rows(none, plan, std::nullopt, budget));
    return finish_json_rows(std::move(rows), order_column(q), q.limit);
  }
  BoundVars vars;
  // vars points into row, which must outlive select_row_object.
  vars.reset(&*row);
  QD_ASSIGN_OR_RETURN(JsonValue object, select_row_object(plan, vars));
  return finish_one(std::move(object), q);
}

}  // namespace qd
