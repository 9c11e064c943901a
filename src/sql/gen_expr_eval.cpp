/*
 * Lowers a generated column's expression, evaluates it over the row, and returns a string as it
 * is, or any other non-null value through eval_text.
 */
#include "sql/gen_expr_eval.h"

#include "query/expr.h"
#include "sql/row_expr.h"

namespace qd {

std::optional<std::string> eval_generated(const StrExpr& expr, const JsonValue& row) {
  const Expr e = lower_str_expr(expr);
  const ExprScope scope{&row};
  std::optional<JsonValue> v = eval_value(e, scope);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->as_string();
  return eval_text(e, scope);
}

}  // namespace qd
