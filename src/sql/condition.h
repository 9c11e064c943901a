// Condition: one parsed WHERE or HAVING condition, 21 variants in a fixed order. Each is
// lowered into exactly one Step by compile_cond.
#pragma once
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/box.h"
#include "query/step.h"
#include "sql/token.h"
#include "util/json.h"
#include "util/variant_list.h"

namespace qd {

// The comparison operator of a token: the six comparison kinds map to the CmpOp of the
// same name; any other kind is nullopt (ILIKE is a keyword, read where it is allowed).
inline std::optional<CmpOp> cmp_op_from_token(TokenKind k) {
  switch (k) {
    case TokenKind::Eq: return CmpOp::Eq;
    case TokenKind::Neq: return CmpOp::Neq;
    case TokenKind::Gt: return CmpOp::Gt;
    case TokenKind::Lt: return CmpOp::Lt;
    case TokenKind::Gte: return CmpOp::Gte;
    case TokenKind::Lte: return CmpOp::Lte;
    default: return std::nullopt;
  }
}

struct Condition;
using ConditionList = std::vector<Condition>;

namespace cond {

struct Compare {
  std::string field;
  JsonValue value;
  CmpOp op = CmpOp::Eq;  // never ILike from the parsers
  bool operator==(const Compare&) const = default;
};
struct Between {
  std::string field;
  NumberBound low;
  NumberBound high;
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
// Points are written POINT(x y) and held latitude (y) first; `field` is the member tested.
struct StDWithin {
  double lat = 0.0;
  double lon = 0.0;
  double distance = 0.0;
  std::string field;
  bool operator==(const StDWithin&) const = default;
};
struct StContainsPoint {
  double lat = 0.0;
  double lon = 0.0;
  std::string field;
  bool operator==(const StContainsPoint&) const = default;
};
struct StWithin {
  Ring ring;
  std::string field;
  bool operator==(const StWithin&) const = default;
};
struct StContains {
  Ring ring;
  std::string field;
  bool operator==(const StContains&) const = default;
};
struct StIntersects {
  Ring ring;
  std::string field;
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
  std::string range_of;  // a BETWEEN's member as written: the one group is its two bounds
  bool operator==(const Or&) const = default;
};
struct Search {
  std::string query;
  std::optional<uint32_t> typo;  // the maximum number of typos, when given
  bool operator==(const Search&) const = default;
};

}  // namespace cond

// The one list of the variants, in their fixed order.
#define QD_CONDITION_VARIANTS(X)                                                             \
  X(Compare) X(Between) X(In) X(Like) X(StDWithin) X(StContainsPoint) X(StWithin)           \
  X(StContains) X(StIntersects) X(StDistance) X(StLength) X(StPerimeter) X(StArea)          \
  X(Bm25Func) X(Bm25Threshold) X(VectorNear) X(IsNull) X(ArrayContains) X(Not) X(Or)        \
  X(Search)

#define QD_CONDITION_TYPE(name) , cond::name
using ConditionVariant = VariantOfList<void QD_CONDITION_VARIANTS(QD_CONDITION_TYPE)>;
#undef QD_CONDITION_TYPE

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
#define QD_CONDITION_KIND(name) name,
enum class ConditionKind : uint8_t { QD_CONDITION_VARIANTS(QD_CONDITION_KIND) };
#undef QD_CONDITION_KIND
inline ConditionKind condition_kind(const Condition& c) { return ConditionKind(c.index()); }

// The variant names in order ("Compare", ..., "Search").
#define QD_CONDITION_NAME(name) #name,
inline constexpr const char* kConditionVariantNames[] = {QD_CONDITION_VARIANTS(QD_CONDITION_NAME)};
#undef QD_CONDITION_NAME
static_assert(std::size(kConditionVariantNames) == kConditionVariantCount);

}  // namespace qd
