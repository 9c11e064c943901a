#include "sql/row_expr.h"

#include "function/scalar_functions.h"

namespace qd {

namespace {

std::vector<Expr> lower_items(const std::vector<StrExpr>& items) { return lower_each(items, lower_str_expr); }

}  // namespace

Expr lower_arith_expr(const ArithExpr& e, bool own_number) {
  auto again = [own_number](const ArithExpr& x) { return lower_arith_expr(x, own_number); };
  return std::visit(
      [&](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, arith::Field>) return ex::VarMember{v.var, v.field, own_number};
        else if constexpr (std::is_same_v<T, arith::Num>) return ex::Lit{v.value};
        else if constexpr (std::is_same_v<T, arith::Mul>) return lower_binary(v, ex::ArithOp::Mul, again);
        else if constexpr (std::is_same_v<T, arith::Add>) return lower_binary(v, ex::ArithOp::Add, again);
        else if constexpr (std::is_same_v<T, arith::Sub>) return lower_binary(v, ex::ArithOp::Sub, again);
        else return lower_binary(v, ex::ArithOp::Div, again);
      },
      e.base());
}

Expr lower_str_expr(const StrExpr& e) {
  return std::visit(
      [](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, strx::Field>) return ex::VarMember{v.var, v.field};
        else if constexpr (std::is_same_v<T, strx::Lit>) return ex::Lit{v.value};
        else if constexpr (std::is_same_v<T, strx::Concat>) return ex::Text{ex::TextOp::Concat, {}, lower_items(v.items)};
        else if constexpr (std::is_same_v<T, strx::ConcatWs>)
          return ex::Text{ex::TextOp::ConcatWs, v.sep, lower_items(v.items)};
        else if constexpr (std::is_same_v<T, strx::Lower>) {
          // The plain road's LOWER, so that a missing or non-text value gives null on both.
          std::vector<Expr> arg;
          arg.push_back(lower_str_expr(*v.arg));
          return ex::Call{find_scalar_function("LOWER"), std::move(arg)};
        }
        else return ex::Text{ex::TextOp::Coalesce, {}, lower_items(v.items)};
      },
      e.base());
}

Expr lower_with_expr(const WithExpr& e) {
  return std::visit(
      [](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, withx::Field>) return ex::VarMember{v.var, v.field};
        else if constexpr (std::is_same_v<T, withx::Name>) return ex::Var{v.name};
        else if constexpr (std::is_same_v<T, withx::Num>) return ex::Lit{v.value};
        else if constexpr (std::is_same_v<T, withx::Mul>) return lower_binary(v, ex::ArithOp::Mul, lower_with_expr);
        else if constexpr (std::is_same_v<T, withx::Add>) return lower_binary(v, ex::ArithOp::Add, lower_with_expr);
        else if constexpr (std::is_same_v<T, withx::Sub>) return lower_binary(v, ex::ArithOp::Sub, lower_with_expr);
        else return lower_binary(v, ex::ArithOp::Div, lower_with_expr);
      },
      e.base());
}

}  // namespace qd
