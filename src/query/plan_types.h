// Small value types shared by plans, CASE projections and index records: the comparison
// operator of CASE conditions, the vector metric, the field-index key literal and the CASE
// expression records.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/table_readings.h"
#include "util/json.h"
#include "vector/metric.h"

namespace qd {

// Each enum below comes from one list in its fixed order: the enumerators, their numbers
// and their JSON names (plan_types_json) follow from it.
#define QD_ENUM_ITEM(name) name,
#define QD_ENUM_NAME(name) #name,

// Comparison operator of CASE conditions, WHERE comparisons and other field-operator-value
// tests.
#define QD_CMP_OPS(X) X(Eq) X(Neq) X(Lt) X(Gt) X(Lte) X(Gte) X(ILike)
enum class CmpOp : uint8_t { QD_CMP_OPS(QD_ENUM_ITEM) };
// Lt, Gt, Lte or Gte: an operator that orders its two sides.
inline bool is_ordered(CmpOp op) { return op != CmpOp::Eq && op != CmpOp::Neq && op != CmpOp::ILike; }


// Key value of a field-index entry. Every number is held as an f64.
struct Literal {
  enum class Kind : uint8_t { Null = 0, Bool = 1, Number = 2, Str = 3 };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  std::variant<Null, bool, double, std::string> v;

  static Literal null() { return Literal{Null{}}; }
  static Literal boolean(bool b) { return Literal{b}; }
  static Literal number(double d) { return Literal{d}; }
  static Literal str(std::string s) { return Literal{std::move(s)}; }

  Kind kind() const { return Kind(v.index()); }
  bool as_bool() const { return std::get<bool>(v); }
  double as_number() const { return std::get<double>(v); }
  const std::string& as_str() const { return std::get<std::string>(v); }

  bool operator==(const Literal&) const = default;
};

// The order of field-index keys (the btree order of FieldKey): Null < Bool < Number < Str;
// false < true; numbers in IEEE total order (-0.0 before +0.0); texts by unsigned bytes.
bool literal_less(const Literal& a, const Literal& b);

// A further test of the same member that holds together with the first: BETWEEN's upper
// bound (`field >= low` AND `field <= high`).
using MemberTest = std::pair<CmpOp, JsonValue>;

// Whether a member's tests hold together (`holds_at(i)` answers the i-th), or with `negated`
// whether they do not: x NOT BETWEEN a AND b is NOT (x BETWEEN a AND b), so a missing or null
// member and one of another kind pass it, as on the plain WHERE. Every road that tests a
// member with a list of tests asks here.
template <class HoldsAt>
bool member_tests_hold(size_t count, bool negated, HoldsAt&& holds_at) {
  for (size_t i = 0; i < count; ++i)
    if (!holds_at(i)) return negated;
  return !negated;
}

// One WHEN condition of a CASE expression: `field` `op` `val`, and each of `also`. `var`
// names the row variable on a MATCH road (written as "" by the plain SELECT-list parser).
struct CaseCond {
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  JsonValue val;
  std::vector<MemberTest> also;
  bool negated = false;  // NOT of the tests together (NOT BETWEEN)
  // On a MATCH variable without a label: `val` then `also`'s values, as each table that
  // reads them otherwise reads them (set once per query, by bind_compared_values).
  TableReadingsPtr per_table;
  bool operator==(const CaseCond&) const = default;
};

// CASE WHEN ... THEN ... [ELSE ...] END: branches in source order, first match wins;
// else_val is null without ELSE.
struct PlainCase {
  std::vector<std::pair<CaseCond, JsonValue>> branches;
  JsonValue else_val;
  bool operator==(const PlainCase&) const = default;
};

}  // namespace qd
