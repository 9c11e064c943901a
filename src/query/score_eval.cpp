/*
 * Collects the leaves of score expressions (BM25 pairs, vector keys, measured fields) and
 * evaluates those expressions per node. The costly parts are built into tables once per query:
 * bm25_score_tables maps each indexed (field, query) pair to per-node scores, and
 * vector_score_tables maps each vector key to the values for the given ids. vector_leaf_tables
 * then resolves the keys once for a whole sort. Per node, eval_order_score or eval_order_key first
 * checks those leaf tables and only then evaluates the lowered Expr, giving NaN when a value is
 * missing.
 */
#include "query/score_eval.h"

#include <algorithm>
#include <limits>

#include "index/bm25_db.h"
#include "index/search_score.h"
#include "query/expr_lower.h"
#include "query/vector_scan.h"

namespace qd {
namespace {

// Recurses into left then right for Add/Sub/Mul/Div and into the operand for Neg; every other
// alternative is a leaf handed to `f`. Leaves are therefore seen left to right: for a + -b, `f`
// gets a, then b.
template <class F>
void walk_leaves(const ScoreExpr& e, F&& f) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, score::Add> || std::is_same_v<T, score::Sub> ||
                      std::is_same_v<T, score::Mul> || std::is_same_v<T, score::Div>) {
          walk_leaves(*v.left, f);
          walk_leaves(*v.right, f);
        } else if constexpr (std::is_same_v<T, score::Neg>) {
          walk_leaves(*v.operand, f);
        } else {
          f(e);
        }
      },
      e.base());
}

bool is_vector_leaf(const ScoreExpr& e) {
  const auto& b = e.base();
  return std::holds_alternative<score::VectorCosine>(b) || std::holds_alternative<score::VectorL2>(b) ||
         std::holds_alternative<score::VectorDot>(b) || std::holds_alternative<score::VectorL1>(b);
}

}  // namespace

void collect_bm25_queries(const ScoreExpr& expr, std::vector<std::pair<std::string, std::string>>& out) {
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    std::pair<std::string, std::string> key;
    if (const auto* b = std::get_if<score::Bm25>(&leaf.base())) key = {b->field, b->query};
    else if (const auto* n = std::get_if<score::Bm25Norm>(&leaf.base())) key = {n->field, n->query};
    else return;
    // A linear scan skips a pair already collected, so the first occurrence fixes its position;
    // the cost grows with the square of the leaf count.
    for (const auto& k : out)
      if (k == key) return;
    out.push_back(std::move(key));
  });
}

Bm25ScoreTables bm25_score_tables(const Database& db, std::span<const std::pair<std::string, std::string>> pairs) {
  Bm25ScoreTables tables;
  for (const auto& pair : pairs) {
    const Bm25Index* index = bm25_index_of(db, pair.first);
    // The `contains` check lets duplicate pairs in `pairs` cost one index query, not one each.
    if (!index || tables.contains(pair)) continue;
    std::vector<Bm25Hit> hits = index->unsorted_scores(pair.second);
    absl::flat_hash_map<NodeId, double>& table = tables[pair];
    table.reserve(hits.size());
    // Should a node id repeat among the hits, its last score is the one kept.
    for (const Bm25Hit& h : hits) table.insert_or_assign(h.id, h.score);
  }
  return tables;
}

Bm25ScoreTables bm25_score_tables(const Database& db, const ScoreExpr& expr) {
  std::vector<std::pair<std::string, std::string>> pairs;
  collect_bm25_queries(expr, pairs);
  return bm25_score_tables(db, pairs);
}

bool has_search_score(const ScoreExpr& expr) {
  bool found = false;
  // Once set, `found` stays true whatever later leaves are.
  walk_leaves(expr, [&](const ScoreExpr& leaf) { found = found || std::holds_alternative<score::SearchScore>(leaf.base()); });
  return found;
}

void collect_vector_queries(const ScoreExpr& expr, std::vector<VectorScoreKey>& out) {
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    VectorScoreKey key;
    if (const auto* v = std::get_if<score::VectorCosine>(&leaf.base())) key = {Metric::Cosine, v->field, v->query};
    else if (const auto* v = std::get_if<score::VectorL2>(&leaf.base())) key = {Metric::L2, v->field, v->query};
    else if (const auto* v = std::get_if<score::VectorDot>(&leaf.base())) key = {Metric::Dot, v->field, v->query};
    else if (const auto* v = std::get_if<score::VectorL1>(&leaf.base())) key = {Metric::L1, v->field, v->query};
    else return;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  });
}

void collect_measured_fields(const ScoreExpr& expr, std::vector<MeasuredField>& out) {
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    auto call = [](std::string_view fn, const std::string& field) { return std::string(fn) + "(" + field + ", ...)"; };
    const auto& b = leaf.base();
    // Entries are not deduplicated, so a field measured twice is listed twice; ST_DISTANCE entries
    // pass false to mark a shape field.
    if (const auto* v = std::get_if<score::VectorCosine>(&b)) out.push_back({call("VECTOR_COSINE", v->field), v->field});
    else if (const auto* v = std::get_if<score::VectorL2>(&b)) out.push_back({call("VECTOR_L2", v->field), v->field});
    else if (const auto* v = std::get_if<score::VectorDot>(&b)) out.push_back({call("VECTOR_DOT", v->field), v->field});
    else if (const auto* v = std::get_if<score::VectorL1>(&b)) out.push_back({call("VECTOR_L1", v->field), v->field});
    else if (const auto* d = std::get_if<score::StDistance>(&b))
      out.push_back({call("ST_DISTANCE", d->field), d->field, false});
  });
}

bool ties_by_node_id(const ScoreExpr& expr) {
  bool scored = false;
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    // Any leaf that is neither Lit nor Field makes this true. For example, price * 2 gives false,
    // while BM25(...) + 1 gives true.
    scored = scored || !(std::holds_alternative<score::Lit>(leaf.base()) || std::holds_alternative<score::Field>(leaf.base()));
  });
  return scored;
}

VectorScoreTables vector_score_tables(const Database& db, const ScoreExpr& expr, std::span<const NodeId> ids) {
  std::vector<VectorScoreKey> keys;
  collect_vector_queries(expr, keys);
  VectorScoreTables tables;
  fill_vector_scores(db, keys, ids, tables);
  return tables;
}

std::optional<std::vector<double>> single_vector_leaf_scores(const Database& db, const ScoreExpr& expr,
                                                             std::span<const NodeId> ids) {
  // Only a bare leaf qualifies: VECTOR_L2(...) * 1 is arithmetic and gets nothing here.
  if (!is_vector_leaf(expr)) return std::nullopt;
  const VectorScoreTables tables = vector_score_tables(db, expr, ids);
  // Every slot starts as NaN, so ids absent from the table keep NaN rather than 0.
  std::vector<double> scores(ids.size(), std::numeric_limits<double>::quiet_NaN());
  // The one table there is, if the field has a store.
  auto table = tables.begin();
  // One leaf gives at most one key, hence at most one table; the map is empty when the field has
  // no store.
  if (table == tables.end()) return scores;
  for (size_t i = 0; i < ids.size(); ++i)
    if (auto it = table->second.find(ids[i]); it != table->second.end()) scores[i] = double(it->second);
  return scores;
}

std::vector<const VectorLeafTable*> vector_leaf_tables(std::span<const VectorScoreKey> keys,
                                                       const VectorScoreTables& tables) {
  std::vector<const VectorLeafTable*> out;
  out.reserve(keys.size());
  for (const VectorScoreKey& key : keys) {
    auto it = tables.find(key);
    // The null entry keeps each key's table at the key's own position, which is how
    // eval_order_score pairs leaves with tables.
    out.push_back(it == tables.end() ? nullptr : &it->second);
  }
  return out;
}

namespace {

// Whether each vector leaf has a value for the node.
bool vector_leaves_held(std::span<const VectorLeafTable* const> leaves, NodeId id) {
  // A null table means the field has no table at all, so no node passes; an empty `leaves` passes
  // every node.
  for (const VectorLeafTable* table : leaves)
    if (!table || !table->contains(id)) return false;
  return true;
}

}  // namespace

double eval_order_score(const Expr& expr, std::span<const VectorLeafTable* const> leaves, const ExprScope& scope) {
  // The leaf check comes first, so a node lacking a vector never reaches the expression's
  // evaluation.
  if (!vector_leaves_held(leaves, scope.id)) return std::numeric_limits<double>::quiet_NaN();
  return eval_number_present(expr, scope).value_or(std::numeric_limits<double>::quiet_NaN());
}

ExactNumber eval_order_key(const Expr& expr, std::span<const VectorLeafTable* const> leaves, const ExprScope& scope) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  if (!vector_leaves_held(leaves, scope.id)) return ExactNumber::of(kNone);
  // A non-arithmetic expression is read as a double; only arithmetic goes through
  // eval_arith_value, which keeps large integers exact.
  if (!is_arithmetic(expr)) return ExactNumber::of(eval_number_present(expr, scope).value_or(kNone));
  // When eval_arith_value yields nothing, the double path below still gives a key: NaN when
  // absent, infinity on overflow.
  if (std::optional<JsonValue> v = eval_arith_value(expr, scope)) return *exact_number(*v);
  // An overflow to infinity still sorts as one.
  return ExactNumber::of(eval_number_present(expr, scope).value_or(kNone));
}

double eval_score_expr(const ScoreExpr& expr, NodeId id, const JsonValue& doc, const Database& db,
                       const Bm25ScoreTables& bm25, const VectorScoreTables& vectors) {
  // The SearchScorer and the lowered expression are rebuilt on each call.
  const SearchScorer search(db);
  return eval_number(lower_score_expr(expr), ExprScope{&doc, nullptr, id, &bm25, &vectors, &search});
}

}  // namespace qd
