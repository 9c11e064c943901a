/*
 * Turns stored score expressions and plain CASE records into the common Expr tree.
 * lower_score_expr visits the score variant, maps each alternative to one Expr node and recurses
 * through arithmetic operands via lower_binary. lower_plain_case builds an ex::Case with one When
 * per stored branch and a literal fallback.
 */
#include "query/expr_lower.h"

#include "query/column_text.h"

namespace qd {

Expr lower_score_expr(const ScoreExpr& e) {
  return std::visit(
      [](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        // A field name takes its escaped_member form when that gives one, otherwise the name as
        // stored. The final else catches every alternative not listed and lowers its single
        // operand.
        if constexpr (std::is_same_v<T, score::Lit>) return ex::Lit{v.value};
        else if constexpr (std::is_same_v<T, score::Field>)
          return ex::Member{std::string(escaped_member(v.name).value_or(v.name))};
        else if constexpr (std::is_same_v<T, score::Bm25>) return ex::Bm25{v.field, v.query, std::nullopt};
        else if constexpr (std::is_same_v<T, score::Bm25Norm>) return ex::Bm25{v.field, v.query, v.k};
        else if constexpr (std::is_same_v<T, score::SearchScore>) return ex::SearchScore{v.query};
        else if constexpr (std::is_same_v<T, score::VectorCosine>) return ex::VectorScore{{Metric::Cosine, v.field, v.query}};
        else if constexpr (std::is_same_v<T, score::VectorL2>) return ex::VectorScore{{Metric::L2, v.field, v.query}};
        else if constexpr (std::is_same_v<T, score::VectorDot>) return ex::VectorScore{{Metric::Dot, v.field, v.query}};
        else if constexpr (std::is_same_v<T, score::VectorL1>) return ex::VectorScore{{Metric::L1, v.field, v.query}};
        else if constexpr (std::is_same_v<T, score::StDistance>) return ex::GeoDistance{v.field, v.lat, v.lon};
        else if constexpr (std::is_same_v<T, score::Add>)
          return lower_binary(v, ex::ArithOp::Add, lower_score_expr);
        else if constexpr (std::is_same_v<T, score::Sub>)
          return lower_binary(v, ex::ArithOp::Sub, lower_score_expr);
        else if constexpr (std::is_same_v<T, score::Mul>)
          return lower_binary(v, ex::ArithOp::Mul, lower_score_expr);
        else if constexpr (std::is_same_v<T, score::Div>)
          return lower_binary(v, ex::ArithOp::Div, lower_score_expr);
        else return ex::Neg{lower_score_expr(*v.operand)};
      },
      e.base());
}

Expr lower_plain_case(const PlainCase& pc, CaseFields fields) {
  ex::Case c;
  c.whens.reserve(pc.branches.size());
  for (const auto& [cond, result] : pc.branches) {
    // Document reads the top-level member and ignores cond.var; Variable reads `field` of the row
    // variable `var`.
    Expr left = fields == CaseFields::Document ? Expr(ex::Member{cond.field}) : Expr(ex::VarMember{cond.var, cond.field});
    // The operator, value and flags are copied unchanged, and the branch result becomes a literal.
    c.whens.push_back(ex::When{std::move(left), cond.op, cond.val, cond.also, cond.negated, ex::Lit{result}, cond.per_table});
  }
  // A row that matches no branch gets pc.else_val as a literal.
  c.otherwise = Expr(ex::Lit{pc.else_val});
  return c;
}

}  // namespace qd
