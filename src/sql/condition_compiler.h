// Lowering of parsed conditions into pipeline steps, the tail steps of a plain pipeline
// (grouping, ordering, paging, projection), and the FROM target reader.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/plan_types.h"
#include "query/score_expr.h"
#include "query/step.h"
#include "sql/condition.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// One Condition -> one Step. Ordered comparisons carry the bound as a float (numbers
// converted; the parser refuses other kinds). Not and Or recurse. Cannot fail; a Bm25Func
// (never produced by the parsers for a clause) is a programming error and ends in Fatal.
Step compile_cond(Condition c);
// field op value as its Where step; an ordered comparison takes the value's number (0 for
// any other kind), ILike a string pattern.
Step compare_step(std::string field, JsonValue value, CmpOp op);
// Each condition in order.
StepList compile_conditions(ConditionList conds);

// The ORDER BY choice of a plain query.
namespace order_clause {
struct None {
  bool operator==(const None&) const = default;
};
struct Sort {
  std::vector<SortKey> keys;
  bool operator==(const Sort&) const = default;
};
struct Vector {
  std::string field;
  std::vector<float> query;
  Metric metric = Metric::Cosine;
  bool operator==(const Vector&) const = default;
};
struct Expr {
  ScoreExpr expr;
  bool ascending = true;
  bool operator==(const Expr&) const = default;
};
}  // namespace order_clause
using OrderClause =
    std::variant<order_clause::None, order_clause::Sort, order_clause::Vector, order_clause::Expr>;

// Appends GroupBy (non-empty group_by), Having (non-empty having, each compiled), Distinct.
void push_group_steps(StepList& steps, std::vector<std::string> group_by, ConditionList having,
                      bool distinct);

// Appends the ORDER BY step, Skip (offset given), Take (limit given), ScoreProject (at
// least one score item), Select (at least one column, or score items without `star`: an
// empty Select then keeps the rows to the score columns), in this order.
void push_tail_steps(StepList& steps, OrderClause order, std::optional<uint64_t> offset,
                     std::optional<uint64_t> limit, std::vector<ScoreProjection> score_items,
                     std::vector<std::string> columns, bool star);

// FROM target: ALL (nullopt: every collection), or a collection name with an optional
// "public." schema (any other schema fails with SchemaNotFound). Other tokens fail with the
// expected text "collection name or ALL".
QResult<std::optional<std::string>> parse_target_collection(Parser& p);
inline QResult<std::optional<std::string>> parse_collection_or_all(Parser& p) {
  return parse_target_collection(p);
}

}  // namespace qd
