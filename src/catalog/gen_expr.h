// GenExpr: the stored form of a generated column's expression that older builds wrote, seven
// variants in a fixed order. It is only read, into the StrExpr a declaration is read into now.
#pragma once
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/str_expr.h"
#include "util/box.h"

namespace qd {

struct GenExpr;

namespace gen {

struct Field {
  std::string name;
  bool operator==(const Field&) const = default;
};
struct Lit {
  std::string text;
  bool operator==(const Lit&) const = default;
};
struct Concat {
  std::vector<GenExpr> args;
  bool operator==(const Concat&) const = default;
};
struct ConcatWs {
  std::string sep;
  std::vector<GenExpr> args;
  bool operator==(const ConcatWs&) const = default;
};
struct Lower {
  Box<GenExpr> arg;
  bool operator==(const Lower&) const = default;
};
struct Upper {
  Box<GenExpr> arg;
  bool operator==(const Upper&) const = default;
};
struct Coalesce {
  std::vector<GenExpr> args;
  bool operator==(const Coalesce&) const = default;
};

}  // namespace gen

using GenExprVariant = std::variant<gen::Field, gen::Lit, gen::Concat, gen::ConcatWs,
                                    gen::Lower, gen::Upper, gen::Coalesce>;

// A std::variant in all but name; index() is the variant's position.
struct GenExpr : GenExprVariant {
  using GenExprVariant::GenExprVariant;
  GenExpr() = default;
  const GenExprVariant& base() const { return *this; }
  GenExprVariant& base() { return *this; }
  friend bool operator==(const GenExpr& a, const GenExpr& b) { return a.base() == b.base(); }
};

inline constexpr size_t kGenExprVariantCount = 7;

// The expression `e` stands for, as parse_string_expr reads its text: bare members, UPPER as
// a Call, the rest as their own forms.
StrExpr str_expr_of(const GenExpr& e);

// The variant names in order ("Field", "Lit", ..., "Coalesce").
extern const char* const kGenExprVariantNames[kGenExprVariantCount];

}  // namespace qd
