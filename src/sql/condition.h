// Condition: one parsed WHERE or HAVING condition, 21 variants in a fixed order. Each is
// lowered into exactly one Step by compile_cond.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/box.h"
#include "query/step.h"
#include "sql/token.h"
#include "util/json.h"

namespace qd {

// Operator of a plain comparison. The value is the operator's token kind minus
// TokenKind::Eq (the six comparison kinds are consecutive).
enum class ConditionOp : uint8_t { Eq = 0, Neq = 1, Gt = 2, Lt = 3, Gte = 4, Lte = 5 };
using CompareOp = ConditionOp;

// The ConditionOp of a comparison token, or nullopt for any other kind.
inline std::optional<ConditionOp> condition_op_from_token(TokenKind k) {
  if (k < TokenKind::Eq || k > TokenKind::Lte) return std::nullopt;
  return ConditionOp(uint8_t(k) - uint8_t(TokenKind::Eq));
}

struct Condition;
using ConditionList = std::vector<Condition>;

namespace cond {

struct Compare {
  std::string field;
  JsonValue value;
  ConditionOp op = ConditionOp::Eq;
  bool operator==(const Compare&) const = default;
};
struct Between {
  std::string field;
  double low = 0.0;
  double high = 0.0;
  bool operator==(const Between&) const = default;
};
struct In {
  std::string field;
  std::vector<JsonValue> values;
  bool operator==(const In&) const = default;
};
struct Like {
  std::string field;
  std::string pattern;
  bool case_insensitive = false;  // true for ILIKE
  bool operator==(const Like&) const = default;
};
// Points are written POINT(x y) and held latitude (y) first. The field argument of the
// four predicates below is read and not kept.
struct StDWithin {
  double lat = 0.0;
  double lon = 0.0;
  double distance = 0.0;
  bool operator==(const StDWithin&) const = default;
};
struct StContainsPoint {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const StContainsPoint&) const = default;
};
struct StWithin {
  Ring ring;
  bool operator==(const StWithin&) const = default;
};
struct StContains {
  Ring ring;
  bool operator==(const StContains&) const = default;
};
struct StIntersects {
  Ring ring;
  bool operator==(const StIntersects&) const = default;
};
struct StDistance {
  std::string field;
  double lat = 0.0;
  double lon = 0.0;
  double distance = 0.0;
  bool operator==(const StDistance&) const = default;
};
struct StLength {
  std::string field;
  double threshold = 0.0;
  bool operator==(const StLength&) const = default;
};
struct StPerimeter {
  std::string field;
  double threshold = 0.0;
  bool operator==(const StPerimeter&) const = default;
};
struct StArea {
  std::string field;
  double threshold = 0.0;
  bool operator==(const StArea&) const = default;
};
// A BM25 call before its threshold is read; never handed to compile_cond.
struct Bm25Func {
  std::string field;
  std::string query;
  bool operator==(const Bm25Func&) const = default;
};
// BM25(field, 'q') > t or >= t.
struct Bm25Threshold {
  std::string field;
  std::string query;
  double min_score = 0.0;
  bool operator==(const Bm25Threshold&) const = default;
};
using Bm25Filter = Bm25Threshold;
struct VectorNear {
  std::string field;
  std::vector<float> query;
  uint64_t k = 0;
  bool operator==(const VectorNear&) const = default;
};
struct IsNull {
  std::string field;
  bool negated = false;  // true for IS NOT NULL
  bool operator==(const IsNull&) const = default;
};
struct ArrayContains {
  std::string field;
  std::vector<JsonValue> values;
  bool operator==(const ArrayContains&) const = default;
};
struct Not {
  Box<Condition> inner;
  bool operator==(const Not&) const = default;
};
// Alternatives; one holds when all of its members hold.
struct Or {
  std::vector<ConditionList> groups;
  bool operator==(const Or&) const = default;
};
struct Search {
  std::string query;
  std::optional<uint32_t> typo;  // the maximum number of typos, when given
  bool operator==(const Search&) const = default;
};
using SearchFilter = Search;

}  // namespace cond

using ConditionVariant =
    std::variant<cond::Compare, cond::Between, cond::In, cond::Like, cond::StDWithin,
                 cond::StContainsPoint, cond::StWithin, cond::StContains, cond::StIntersects,
                 cond::StDistance, cond::StLength, cond::StPerimeter, cond::StArea,
                 cond::Bm25Func, cond::Bm25Threshold, cond::VectorNear, cond::IsNull,
                 cond::ArrayContains, cond::Not, cond::Or, cond::Search>;

// A std::variant in all but name: std::visit, std::get and std::holds_alternative work on
// it, and index() is the variant's position in the order above.
struct Condition : ConditionVariant {
  using ConditionVariant::ConditionVariant;
  Condition() = default;
  const ConditionVariant& base() const { return *this; }
  ConditionVariant& base() { return *this; }
  friend bool operator==(const Condition& a, const Condition& b) { return a.base() == b.base(); }
};

inline constexpr size_t kConditionVariantCount = 21;
static_assert(std::variant_size_v<ConditionVariant> == kConditionVariantCount);

// Variant positions, for tests that compare index().
enum class ConditionKind : uint8_t {
  Compare, Between, In, Like, StDWithin, StContainsPoint, StWithin, StContains,
  StIntersects, StDistance, StLength, StPerimeter, StArea, Bm25Func, Bm25Threshold,
  VectorNear, IsNull, ArrayContains, Not, Or, Search,
};
inline ConditionKind condition_kind(const Condition& c) { return ConditionKind(c.index()); }

}  // namespace qd
