// Score expressions per node: ORDER BY a score expression (SortByExpr) and score columns.
// The costly parts (BM25 scores, vector values) are computed once per query into tables
// that the caller owns; eval_score_expr only looks them up.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/expr.h"
#include "query/plan_types.h"
#include "query/score_expr.h"
#include "query/step.h"
#include "util/json.h"
#include "util/value_equal.h"

namespace qd {

class Database;

// The (field, query) pairs of every Bm25 / Bm25Norm leaf, each once, in first-met order.
void collect_bm25_queries(const ScoreExpr& expr, std::vector<std::pair<std::string, std::string>>& out);
// Whether some leaf is SEARCH_SCORE.
bool has_search_score(const ScoreExpr& expr);
// The key of every vector leaf (VectorCosine, VectorL2, VectorDot, VectorL1), each once.
void collect_vector_queries(const ScoreExpr& expr, std::vector<VectorScoreKey>& out);
// The vector and distance leaves of `expr`: the call as a refusal names it ("VECTOR_L2(emb,
// ...)"), its field, and whether it reads a vector (else a shape).
struct MeasuredField {
  std::string call;
  std::string field;
  bool vector = true;
};
void collect_measured_fields(const ScoreExpr& expr, std::vector<MeasuredField>& out);
// Whether rows that tie on `expr` fall by node id (score_order, query/score_order.h): an
// expression that holds a score (a vector measure, BM25, BM25_NORM, SEARCH_SCORE,
// ST_DISTANCE), alone or with arithmetic, members and constants, so that every road and the
// Python calls give the same rows. One of members and constants alone sorts as ORDER BY a
// member does, equal values in the order the rows come.
bool ties_by_node_id(const ScoreExpr& expr);
// The BM25 score table of every (field, query) pair whose field has a BM25 index: each
// matching node's score. Pairs without an index get no table (every node scores 0).
Bm25ScoreTables bm25_score_tables(const Database& db, std::span<const std::pair<std::string, std::string>> pairs);
// The same for the Bm25 / Bm25Norm leaves of one expression.
Bm25ScoreTables bm25_score_tables(const Database& db, const ScoreExpr& expr);
// The vector score tables of every vector leaf of `expr`, for those of `ids` that have a vector.
VectorScoreTables vector_score_tables(const Database& db, const ScoreExpr& expr, std::span<const NodeId> ids);
// When `expr` is a single vector leaf: its value for each of `ids`, NaN for a node without a
// vector, so that a sort can put such nodes last in either direction (a 0 would list them
// first under an ascending L2). Nothing for any other expression.
std::optional<std::vector<double>> single_vector_leaf_scores(const Database& db, const ScoreExpr& expr,
                                                             std::span<const NodeId> ids);
// The value of the lowered `expr` for the node of `scope`: NaN when one of its vector leaves
// (`leaves`, as vector_leaf_tables gives them) has no value for the node (it has no vector
// there, or the field has none) or a member it reads is missing or no number, so that a sort
// puts it last in either direction and a score column reads null; else its number.
double eval_order_score(const Expr& expr, std::span<const VectorLeafTable* const> leaves, const ExprScope& scope);
// What ORDER BY the lowered `expr` sorts the node of `scope` by: as eval_order_score, but
// arithmetic read by eval_arith_value, as a WITH column reads it (integers exact past 2^53);
// NaN where there is no value.
ExactNumber eval_order_key(const Expr& expr, std::span<const VectorLeafTable* const> leaves, const ExprScope& scope);
// Each key's table in `tables` (null where there is none), looked up once for a whole sort
// rather than per row: a key hashes its whole query vector.
std::vector<const VectorLeafTable*> vector_leaf_tables(std::span<const VectorScoreKey> keys,
                                                       const VectorScoreTables& tables);
// The value of `expr` for one node. `doc` is the node's payload (null when none). Never fails.
// Lowers the expression on every call; callers that score many nodes lower it once with
// lower_score_expr and read it with eval_number.
double eval_score_expr(const ScoreExpr& expr, NodeId id, const JsonValue& doc, const Database& db,
                       const Bm25ScoreTables& bm25, const VectorScoreTables& vectors);

}  // namespace qd
