#include "match/select_driver.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "index/search_score.h"
#include "match/graph_mode.h"
#include "match/match_filters.h"
#include "match/match_rows.h"
#include "match/reach_rows.h"
#include "match/row_shape.h"
#include "query/expr_lower.h"
#include "query/field_index_steps.h"
#include "query/field_path.h"
#include "query/json_rows.h"
#include "query/score_eval.h"
#include "query/score_order.h"
#include "query/index_order.h"
#include "query/text_index_check.h"
#include "query/value_compare.h"
#include "query/vector_scan.h"
#include "sql/compared_values.h"

namespace qd {

namespace {

// The DISTINCT key of a row: the value key of its object without the hidden members.
std::string distinct_key(const JsonValue& row) {
  if (!row.is_object()) return value_key(row);
  const JsonObject& members = row.as_object();
  if (std::none_of(members.begin(), members.end(), [](const auto& m) { return is_hidden_column(m.first); })) {
    return value_key(row);
  }
  JsonValue visible = JsonValue::empty_object();
  for (const auto& [k, v] : row.as_object()) {
    if (!is_hidden_column(k)) visible.set(k, v);
  }
  return value_key(visible);
}

// Sort by the score of each row's own node, whose id a hidden column holds (never the
// payload's "_id", which a user may have written), equal scores and the rows without one by
// that node's id, as on the plain road (score_order). A row
// without a node scores on node 0 with a null payload; one whose node lacks the vector of a
// vector leaf has no score and goes last (eval_order_score). Vector values are computed once
// per node, for the rows' nodes only.
void order_by_score(const Database& db, std::vector<JsonValue>& rows, const OrderScore& order) {
  std::vector<NodeId> nodes(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const JsonValue* id = rows[i].find(kScoredNodeColumn);
    if (id && id->kind() == JsonValue::Kind::U64) nodes[i] = id->as_u64();
  }
  std::vector<ExactNumber> scores(rows.size());
  if (std::optional<std::vector<double>> leaf = single_vector_leaf_scores(db, order.expr, nodes)) {
    for (size_t i = 0; i < rows.size(); ++i) scores[i] = ExactNumber::of((*leaf)[i]);
  } else {
    const Expr expr = lower_score_expr(order.expr);
    const Bm25ScoreTables bm25 = bm25_score_tables(db, order.expr);
    std::vector<VectorScoreKey> vector_keys;
    collect_vector_queries(order.expr, vector_keys);
    VectorScoreTables vectors;
    fill_vector_scores(db, vector_keys, nodes, vectors);
    const std::vector<const VectorLeafTable*> leaves = vector_leaf_tables(vector_keys, vectors);
    const SearchScorer search(db);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::optional<JsonValue> doc = nodes[i] ? db.payload_value(nodes[i]) : std::nullopt;
      const JsonValue payload = doc ? std::move(*doc) : JsonValue();
      scores[i] = eval_order_key(expr, leaves, ExprScope{&payload, nullptr, nodes[i], &bm25, &vectors, &search});
    }
  }
  std::vector<JsonValue> out;
  out.reserve(rows.size());
  for (uint32_t i : score_order(order.expr, scores, order.ascending, nodes, std::nullopt)) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

// ORDER BY a COUNT(*) item with a LIMIT and nothing else to drop rows: the executor may
// keep only the rows the cut keeps.
std::optional<CountOrder> count_order(const SelectQuery& q, const std::optional<OrderKey>& order,
                                      const std::string& column, std::optional<uint64_t> limit) {
  if (!order || !limit || q.distinct) return std::nullopt;
  // A later item of the same name is the one the row holds.
  for (auto it = q.returns.rbegin(); it != q.returns.rend(); ++it) {
    if (it->name != column) continue;
    if (it->kind() != SelectExprKind::Count) return std::nullopt;
    return CountOrder{order->ascending, *limit};
  }
  return std::nullopt;
}

std::vector<ResultRow> to_result_rows(std::vector<JsonValue> objects) {
  std::vector<ResultRow> out;
  out.reserve(objects.size());
  for (JsonValue& o : objects) out.emplace_back(std::string(), std::move(o), 0);
  return out;
}

// Rows written as text where the executor can (no hidden column is ever added here, so the
// text is the DISTINCT key). DISTINCT under a LIMIT takes the walks' first rows under a LIMIT
// of its own, four times larger each round, until they hold the page or are all the rows: a
// page of distinct values found early costs what it reads.
std::optional<Result<std::vector<ResultRow>>> text_rows(const Database& db, SelectQuery& q, MatchBudget& budget) {
  if (!q.distinct) return run_match_text_rows(db, q, budget);
  if (auto rows = reach_key_rows(db, q, budget)) {
    if (*rows && q.limit && (*rows)->size() > *q.limit) (*rows)->resize(*q.limit);
    return rows;
  }
  const std::optional<uint64_t> limit = q.limit;
  uint64_t fetch = limit ? std::max<uint64_t>(*limit > UINT64_MAX / 4 ? UINT64_MAX : *limit * 4, 64) : 0;
  for (;;) {
    q.limit = limit ? std::optional<uint64_t>(fetch) : std::nullopt;
    // Each round counts against the cap alone, as the one full round did.
    MatchBudget round = budget;
    bool whole = true;
    std::optional<Result<std::vector<ResultRow>>> rows = run_match_text_rows(db, q, round, &whole);
    q.limit = limit;
    if (!rows || !*rows) {
      budget = round;
      return rows;
    }
    std::vector<ResultRow>& all = **rows;
    DistinctRows distinct;
    size_t kept = 0;
    for (size_t i = 0; i < all.size() && (!limit || kept < *limit); ++i) {
      if (!distinct.keep(all[i])) continue;
      if (kept != i) all[kept] = std::move(all[i]);
      ++kept;
    }
    all.resize(kept);
    if (whole || kept >= *limit || fetch == UINT64_MAX) {
      budget = round;
      return rows;
    }
    fetch = fetch > UINT64_MAX / 4 ? UINT64_MAX : fetch * 4;
  }
}

// Whether the output column `column` shows a WITH value worked out by arithmetic (through
// the stages that carry it on by name): such a value sorts as `ORDER BY x / y` does on the plain
// road. A function's or CASE's value sorts as the same item in a select list does.
bool arithmetic_with_column(const SelectQuery& q, std::string_view column) {
  if (!q.with_stages) return false;
  std::string_view name;
  for (const SelectExpr& e : q.returns) {
    const auto* f = std::get_if<sel::Field>(&e.expr);
    if (e.name == column && f && f->field == "*") name = f->var;
  }
  for (size_t s = q.with_stages->size(); s-- > 0 && !name.empty();) {
    const std::vector<WithItem>& items = (*q.with_stages)[s].items;
    auto it = std::find_if(items.begin(), items.end(), [&](const WithItem& i) { return i.alias == name; });
    if (it == items.end() || it->agg != WithAgg::None) return false;
    if (it->form || !it->expr) return false;
    const auto* carried = std::get_if<withx::Name>(&it->expr->base());
    if (!carried) {
      return std::holds_alternative<withx::Mul>(it->expr->base()) || std::holds_alternative<withx::Add>(it->expr->base()) ||
             std::holds_alternative<withx::Sub>(it->expr->base()) || std::holds_alternative<withx::Div>(it->expr->base());
    }
    name = carried->name;
  }
  return false;
}

// The member of the start an ORDER BY key reads, when the pattern is one labelled node that
// nothing groups, folds or merges, and a btree index of its label orders that member.
std::optional<std::string> index_ordered_member(const Database& db, const SelectQuery& q, const OrderKey& order) {
  if (!q.hops.empty() || q.with_stages || q.group_by || q.distinct || !q.start_var ||
      q.anchor.kind != StartAnchor::Kind::Collection || SelectPlan(q.returns).aggregates())
    return std::nullopt;
  sel::Field read;
  if (order.item) {
    const auto* f = std::get_if<sel::Field>(&q.returns[*order.item].expr);
    if (!f) return std::nullopt;
    read = *f;
  } else if (const size_t dot = order.key.find('.'); dot != std::string::npos) {
    read = sel::Field{order.key.substr(0, dot), order.key.substr(dot + 1)};
  } else {
    return std::nullopt;
  }
  if (read.var != *q.start_var || read.field.empty() || read.field == "*" || read.field[0] == '_' ||
      field_path_root(read.field).size() != read.field.size() ||
      !index_for_filter_field(db, q.anchor.value, read.field))
    return std::nullopt;
  return read.field;
}

// ORDER BY a btree-indexed member of a lone labelled node under a LIMIT: the rows of the
// label's first nodes in the index's order (the order the sort gives), more each round until
// the page is full or the label is read, as the plain road's index-ordered page does. The
// caller's sort then keeps them as they are.
std::optional<Result<std::vector<JsonValue>>> index_ordered_rows(const Database& db, const SelectQuery& q,
                                                                const OrderKey& order, uint64_t limit,
                                                                MatchBudget& budget) {
  std::optional<std::string> field = index_ordered_member(db, q, order);
  if (!field) return std::nullopt;
  uint64_t bound = std::max<uint64_t>(limit > UINT64_MAX / 4 ? UINT64_MAX : limit * 4, 64);
  for (;;) {
    std::optional<std::vector<NodeId>> ids =
        steps::index_sorted_page(db, q.anchor.value, *field, order.ascending, 0, bound);
    if (!ids) return std::nullopt;
    MatchBudget round = budget;
    Result<std::vector<JsonValue>> rows = lone_node_rows(db, q, *ids, round);
    if (!rows || rows->size() >= limit || ids->size() < bound || bound == UINT64_MAX) {
      budget = round;
      return rows;
    }
    bound = bound > UINT64_MAX / 4 ? UINT64_MAX : bound * 4;
  }
}

}  // namespace

Result<std::vector<ResultRow>> run_select(const Database& db, SelectQuery q) {
  MatchBudget budget(db.settings().max_match_rows);
  build_match_bm25_indexes(db, q);
  QD_TRY(bind_compared_values(db, q));
  QD_TRY(require_match_text_indexes(db, q));
  if (q.graph) {
    QD_ASSIGN_OR_RETURN(JsonValue graph, run_graph_mode(db, q, budget));
    return to_result_rows({std::move(graph)});
  }
  std::optional<OrderKey> order = std::exchange(q.order_key, std::nullopt);
  std::optional<OrderScore> score = std::exchange(q.order_score, std::nullopt);
  if (score) QD_TRY(require_vector_lengths(db, score->expr));
  if (!order && !score) {
    if (auto rows = text_rows(db, q, budget)) return std::move(*rows);
  }
  if (!order && !score && !q.distinct) {
    QD_ASSIGN_OR_RETURN(auto objects, run_match_rows(db, q, budget));
    return to_result_rows(std::move(objects));
  }
  std::optional<uint64_t> limit = std::exchange(q.limit, std::nullopt);
  bool added = false;
  std::string column = order ? order_column(q.returns, *order, kOrderKeyColumn, added) : std::string();
  if (score) {
    if (std::optional<std::string> var = score->var ? score->var : scored_var(q)) {
      q.returns.push_back(SelectExpr{sel::NodeOf{std::move(*var)}, std::string(kScoredNodeColumn)});
    }
    added = true;
  }
  std::optional<Result<std::vector<JsonValue>>> ordered;
  if (order && limit) ordered = index_ordered_rows(db, q, *order, *limit, budget);
  QD_ASSIGN_OR_RETURN(auto objects, ordered ? std::move(*ordered)
                                            : run_match_rows(db, q, budget, count_order(q, order, column, limit)));
  if (q.distinct) {
    absl::flat_hash_set<std::string> seen;
    std::vector<JsonValue> kept;
    for (JsonValue& o : objects) {
      if (seen.insert(distinct_key(o)).second) kept.push_back(std::move(o));
    }
    objects = std::move(kept);
  }
  if (score) {
    order_by_score(db, objects, *score);
  } else if (order) {
    sort_rows_by_order_key(objects, column, order->ascending, arithmetic_with_column(q, column));
  }
  if (limit && objects.size() > *limit) objects.resize(*limit);
  if (added) {
    for (JsonValue& o : objects) {
      o.erase(kOrderKeyColumn);
      o.erase(kScoredNodeColumn);
    }
  }
  return to_result_rows(std::move(objects));
}

}  // namespace qd
