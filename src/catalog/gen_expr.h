// GenExpr: the expression of a generated column, seven variants in a fixed order. It
// computes a text from a row's payload; evaluation lives with the SQL front end.
#pragma once
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// Calls `f` with the name of every member that `e` (a GenExpr, const or not) reads.
template <class E, class F>
void for_each_gen_field(E& e, F&& f) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gen::Field>) f(v.name);
        else if constexpr (std::is_same_v<T, gen::Lower> || std::is_same_v<T, gen::Upper>) for_each_gen_field(*v.arg, f);
        else if constexpr (!std::is_same_v<T, gen::Lit>)
          for (auto& a : v.args) for_each_gen_field(a, f);
      },
      e.base());
}

// The variant names in order ("Field", "Lit", ..., "Coalesce").
extern const char* const kGenExprVariantNames[kGenExprVariantCount];

}  // namespace qd
