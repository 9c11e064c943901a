#include "sql/gen_expr_eval.h"

#include "query/expr_lower.h"

namespace qd {

std::string eval_generated(const GenExpr& expr, const JsonValue& row) {
  return eval_text(lower_gen_expr(expr), ExprScope{&row});
}

}  // namespace qd
