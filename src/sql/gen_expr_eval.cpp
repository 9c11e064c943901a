#include "sql/gen_expr_eval.h"

#include "query/expr_lower.h"

namespace qd {

std::optional<std::string> eval_generated(const GenExpr& expr, const JsonValue& row) {
  const Expr e = lower_gen_expr(expr);
  const ExprScope scope{&row};
  // The value the same expression gives in a select list: LOWER and UPPER of no text have none.
  std::optional<JsonValue> v = eval_value(e, scope);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->as_string();
  return eval_text(e, scope);
}

}  // namespace qd
