/*
 * Turns the parsed MATCH select-list trees into Expr trees by visiting each variant with
 * std::visit and recursing into its children. Fields become VarMember, or Member when they have no
 * variable; numbers and texts become Lit; arithmetic nodes go through lower_binary with the
 * matching ArithOp. Text expressions become function_call nodes under the same function names the
 * plain select list uses, so one text gets one value on every road.
 */
#include "sql/row_expr.h"

#include "query/column_text.h"

namespace qd {

namespace {

// Lowers each argument in order with lower_str_expr; CONCAT, CONCAT_WS, COALESCE and the generic
// call branch all take their argument lists from here.
std::vector<Expr> lower_items(const std::vector<StrExpr>& items) { return lower_each(items, lower_str_expr); }

}  // namespace

Expr lower_arith_expr(const ArithExpr& e, bool own_number) {
  // `again` carries own_number into every recursive call, so each field of SUM(a.x * b.y) is read
  // the same way as a lone field would be.
  auto again = [own_number](const ArithExpr& x) { return lower_arith_expr(x, own_number); };
  // The final `else` takes whatever alternative the branches above did not name and lowers it as
  // division, so a new ArithExpr alternative needs its own branch ahead of it.
  return std::visit(
      [&](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        // Only arithmetic fields pass own_number on; text and WITH fields build VarMember without
        // it.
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
  // A call lowers as the plain road's column of it does (function_call), so that one text
  // has one value on every road.
  return std::visit(
      [](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        // A bare name is the plain road's member of the row.
        if constexpr (std::is_same_v<T, strx::Field>) {
          // An empty variable means the item named a bare member, so it reads the row's member
          // directly.
          if (v.var.empty()) return ex::Member{v.field};
          return ex::VarMember{v.var, v.field};
        }
        else if constexpr (std::is_same_v<T, strx::Lit>) return ex::Lit{v.value};
        else if constexpr (std::is_same_v<T, strx::Concat>) return function_call("CONCAT", lower_items(v.items));
        else if constexpr (std::is_same_v<T, strx::ConcatWs>) {
          std::vector<Expr> items = lower_items(v.items);
          // The separator becomes the first argument: separator "-" over a.x and b.y lowers to
          // CONCAT_WS('-', a.x, b.y).
          items.insert(items.begin(), ex::Lit{JsonValue(v.sep)});
          return function_call("CONCAT_WS", std::move(items));
        } else if constexpr (std::is_same_v<T, strx::Lower>) {
          std::vector<Expr> arg;
          // LOWER gets exactly one argument, lowered from its single boxed operand.
          arg.push_back(lower_str_expr(*v.arg));
          return function_call("LOWER", std::move(arg));
        } else if constexpr (std::is_same_v<T, strx::Coalesce>) return function_call("COALESCE", lower_items(v.items));
        else return function_call(v.name, lower_items(v.items));
      },
      e.base());
}

// The function passes itself to lower_binary as the recursion, so both operands of a WITH product
// or sum lower as WITH expressions.
Expr lower_with_expr(const WithExpr& e) {
  return std::visit(
      [](const auto& v) -> Expr {
        using T = std::decay_t<decltype(v)>;
        // A WITH field reads a member of a bound variable, while a bare name (withx::Name) reads
        // the variable's whole bound value.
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
