#include "sql/gen_expr_eval.h"

#include <algorithm>

#include "query/expr_lower.h"

namespace qd {

namespace {

bool has_value(const GenExpr& expr, const JsonValue& row) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gen::Field>) {
          const JsonValue* m = row.is_object() ? row.find(v.name) : nullptr;
          return m && !m->is_null();
        } else if constexpr (std::is_same_v<T, gen::Lit>) {
          return true;
        } else if constexpr (std::is_same_v<T, gen::Lower> || std::is_same_v<T, gen::Upper>) {
          return has_value(*v.arg, row);
        } else {
          return std::any_of(v.args.begin(), v.args.end(), [&](const GenExpr& a) { return has_value(a, row); });
        }
      },
      expr.base());
}

}  // namespace

std::optional<std::string> eval_generated(const GenExpr& expr, const JsonValue& row) {
  if (!has_value(expr, row)) return std::nullopt;
  const Expr e = lower_gen_expr(expr);
  const ExprScope scope{&row};
  // The value the same expression gives in a select list: LOWER and UPPER of no text have none.
  std::optional<JsonValue> v = eval_value(e, scope);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->as_string();
  return eval_text(e, scope);
}

}  // namespace qd
