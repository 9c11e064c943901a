/*
 * Converts a generated-column expression in the stored form older builds wrote into the StrExpr
 * that is read now. The conversion goes through the expression variant by variant and recurses
 * into each argument. kGenExprVariantNames lists the variant names in their index order.
 */
#include "catalog/gen_expr.h"

namespace qd {

// The order must match GenExprVariant's alternatives, since index() is a position in this array.
const char* const kGenExprVariantNames[kGenExprVariantCount] = {
    "Field", "Lit", "Concat", "ConcatWs", "Lower", "Upper", "Coalesce"};

namespace {

// Converts each argument in turn and keeps their order.
std::vector<StrExpr> each_of(const std::vector<GenExpr>& args) {
  std::vector<StrExpr> out;
  out.reserve(args.size());
  for (const GenExpr& a : args) out.push_back(str_expr_of(a));
  return out;
}

}  // namespace

StrExpr str_expr_of(const GenExpr& e) {
  return std::visit(
      [](const auto& v) -> StrExpr {
        using T = std::decay_t<decltype(v)>;
        // An empty variable makes a bare member, and Lit leaves `shown` empty because no parameter
        // bound it.
        if constexpr (std::is_same_v<T, gen::Field>) return strx::Field{{}, v.name};
        else if constexpr (std::is_same_v<T, gen::Lit>) return strx::Lit{JsonValue(v.text), {}};
        else if constexpr (std::is_same_v<T, gen::Concat>) return strx::Concat{each_of(v.args)};
        else if constexpr (std::is_same_v<T, gen::ConcatWs>) return strx::ConcatWs{v.sep, each_of(v.args)};
        else if constexpr (std::is_same_v<T, gen::Lower>) return strx::Lower{str_expr_of(*v.arg)};
        else if constexpr (std::is_same_v<T, gen::Upper>) {
          std::vector<StrExpr> arg;
          arg.push_back(str_expr_of(*v.arg));
          return strx::Call{"UPPER", std::move(arg)};
        } else return strx::Coalesce{each_of(v.args)};
      },
      e.base());
}

}  // namespace qd
