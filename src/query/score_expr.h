// ScoreExpr: a score expression of ScoreProject and SortByExpr steps, 15 variants in a fixed
// order (the order is part of the stored JSON form's messages and of variant indexes).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/box.h"
#include "util/json.h"

namespace qd {

struct ScoreExpr;

namespace score {

// A number as written: digits alone the integer (exact past 2^53), else the float.
struct Lit {
  JsonValue value = 0.0;
  bool operator==(const Lit&) const = default;
};
struct Field {
  std::string name;
  bool operator==(const Field&) const = default;
};
struct Bm25 {
  std::string field;
  std::string query;
  bool operator==(const Bm25&) const = default;
};
struct Bm25Norm {
  std::string field;
  std::string query;
  double k = 0.0;
  bool operator==(const Bm25Norm&) const = default;
};
struct SearchScore {
  std::string query;
  bool operator==(const SearchScore&) const = default;
};
// The four vector scores share one payload shape.
struct VectorCosine {
  std::string field;
  std::vector<float> query;
  bool operator==(const VectorCosine&) const = default;
};
struct VectorL2 {
  std::string field;
  std::vector<float> query;
  bool operator==(const VectorL2&) const = default;
};
struct VectorDot {
  std::string field;
  std::vector<float> query;
  bool operator==(const VectorDot&) const = default;
};
struct VectorL1 {
  std::string field;
  std::vector<float> query;
  bool operator==(const VectorL1&) const = default;
};
struct StDistance {
  std::string field;
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const StDistance&) const = default;
};
struct Add {
  Box<ScoreExpr> left;
  Box<ScoreExpr> right;
  bool operator==(const Add&) const = default;
};
struct Sub {
  Box<ScoreExpr> left;
  Box<ScoreExpr> right;
  bool operator==(const Sub&) const = default;
};
struct Mul {
  Box<ScoreExpr> left;
  Box<ScoreExpr> right;
  bool operator==(const Mul&) const = default;
};
struct Div {
  Box<ScoreExpr> left;
  Box<ScoreExpr> right;
  bool operator==(const Div&) const = default;
};
struct Neg {
  Box<ScoreExpr> operand;
  bool operator==(const Neg&) const = default;
};

}  // namespace score

using ScoreExprVariant =
    std::variant<score::Lit, score::Field, score::Bm25, score::Bm25Norm, score::SearchScore,
                 score::VectorCosine, score::VectorL2, score::VectorDot, score::VectorL1,
                 score::StDistance, score::Add, score::Sub, score::Mul, score::Div, score::Neg>;

// A std::variant in all but name: std::visit, std::get and std::holds_alternative work on
// it, and index() is the variant's position in the order above.
struct ScoreExpr : ScoreExprVariant {
  using ScoreExprVariant::ScoreExprVariant;
  ScoreExpr() = default;
  const ScoreExprVariant& base() const { return *this; }
  ScoreExprVariant& base() { return *this; }
  friend bool operator==(const ScoreExpr& a, const ScoreExpr& b) { return a.base() == b.base(); }
};

inline constexpr size_t kScoreExprVariantCount = 15;

// The variant names in order ("Lit", "Field", ..., "Neg").
extern const char* const kScoreExprVariantNames[kScoreExprVariantCount];

// Builders for the operator variants.
inline ScoreExpr score_add(ScoreExpr l, ScoreExpr r) { return score::Add{std::move(l), std::move(r)}; }
inline ScoreExpr score_sub(ScoreExpr l, ScoreExpr r) { return score::Sub{std::move(l), std::move(r)}; }
inline ScoreExpr score_mul(ScoreExpr l, ScoreExpr r) { return score::Mul{std::move(l), std::move(r)}; }
inline ScoreExpr score_div(ScoreExpr l, ScoreExpr r) { return score::Div{std::move(l), std::move(r)}; }
inline ScoreExpr score_neg(ScoreExpr e) { return score::Neg{std::move(e)}; }

}  // namespace qd
