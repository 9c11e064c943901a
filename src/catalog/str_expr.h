// StrExpr: a scalar expression as sql/string_expr reads it, on every select list and in a
// generated column's declaration (which FieldDef keeps, so it lives at the catalog's height).
#pragma once
#include <string>
#include <type_traits>
#include <vector>
#include <variant>

#include "util/box.h"
#include "util/json.h"

namespace qd {

struct StrExpr;
// A scalar expression of a select list, as sql/string_expr reads it on every road: a member,
// a constant, || concatenation, LOWER, CONCAT, COALESCE, CONCAT_WS, and the other scalar
// functions (`Call`).
namespace strx {
struct Field {
  std::string var;
  std::string field;
  bool operator==(const Field&) const = default;
};
struct Lit {
  JsonValue value;  // a text, number, boolean or null, as the plain road's function constant
  std::string shown;  // "$n" when a parameter bound it: how a column's name shows it
  bool operator==(const Lit&) const = default;
};
struct Concat {
  std::vector<StrExpr> items;  // at least one
  bool operator==(const Concat&) const = default;
};
struct ConcatWs {
  std::string sep;
  std::vector<StrExpr> items;  // possibly empty
  bool operator==(const ConcatWs&) const = default;
};
struct Lower {
  Box<StrExpr> arg;
  bool operator==(const Lower&) const = default;
};
struct Coalesce {
  std::vector<StrExpr> items;  // at least one
  bool operator==(const Coalesce&) const = default;
};
struct Call {  // UPPER, LENGTH, TRIM, REPLACE, SUBSTRING, YEAR ... DATE_TRUNC, NOW, UUIDV4, UUIDV5
  std::string name;  // upper case
  std::vector<StrExpr> items;
  bool operator==(const Call&) const = default;
};
}  // namespace strx
using StrExprVariant = std::variant<strx::Field, strx::Lit, strx::Concat, strx::ConcatWs,
                                    strx::Lower, strx::Coalesce, strx::Call>;
struct StrExpr : StrExprVariant {
  using StrExprVariant::StrExprVariant;
  StrExpr() = default;
  const StrExprVariant& base() const { return *this; }
  StrExprVariant& base() { return *this; }
  friend bool operator==(const StrExpr& a, const StrExpr& b) { return a.base() == b.base(); }
};

// Calls `f` with the name of every bare member (a Field without a variable) `e` reads; `E` is
// StrExpr or const StrExpr, so that a rename can change them in place.
template <class E, class F>
void for_each_bare_member(E& e, F&& f) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, strx::Field>) {
          if (v.var.empty()) f(v.field);
        } else if constexpr (std::is_same_v<T, strx::Lower>) {
          for_each_bare_member(*v.arg, f);
        } else if constexpr (!std::is_same_v<T, strx::Lit>) {
          for (auto& x : v.items) for_each_bare_member(x, f);
        }
      },
      e.base());
}

}  // namespace qd
