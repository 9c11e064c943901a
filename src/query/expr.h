// Expr: the one expression tree behind score expressions, generated-column expressions,
// CASE columns, function columns and the expressions of MATCH select lists. Each stored or
// parsed form keeps its own type (and JSON form) and is lowered into an Expr once; the one
// evaluator below then computes it per document or per row.
//
// An expression is read in one of three ways, fixed by where it stands: as a value (a
// column, a CASE result, a function argument), as a number (arithmetic operands, scores)
// or as a text (operands of the text operators). Each node defines all three, so a form's
// semantics come from the nodes it lowers into:
//   - a member read as a number is its numeric value, else 0; as a text it is a string's
//     own text, "" for null or a missing member, else its compact JSON text;
//   - arithmetic read as a value is a finite float, else null; Div by zero has no value
//     (null as a value, NaN as a number, so it sorts last and aggregates pass it over);
//   - a text operator read as a value is a JSON string, or none when none of its items has
//     a value (null or missing); read as a number, 0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/ids.h"
#include "function/scalar_functions.h"
#include "query/plan_types.h"
#include "util/box.h"
#include "util/json.h"

namespace qd {

struct Expr;

// A vector score leaf's table key: the metric, the field and the leaf's own query vector, so
// two leaves that differ only in their query vectors each get their own values.
struct VectorScoreKey {
  Metric metric = Metric::Cosine;
  std::string field;
  std::vector<float> query;
  bool operator==(const VectorScoreKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const VectorScoreKey& k) {
    return H::combine(std::move(h), uint8_t(k.metric), k.field, k.query);
  }
};

namespace ex {

// A constant value. Read as a number: its numeric value, else 0.
struct Lit {
  JsonValue value;
  bool operator==(const Lit&) const = default;
};
// A constant number; read as a value it is a finite float, else null.
struct Num {
  double value = 0.0;
  bool operator==(const Num&) const = default;
};
// The document's top-level member `name`; missing when the document is no object or
// lacks it.
struct Member {
  std::string name;
  bool operator==(const Member&) const = default;
};
// The member `name` when the document has it, else the text `name` itself: how function
// arguments of older column texts read, where a field and a literal were written alike.
struct MemberOrName {
  std::string name;
  bool operator==(const MemberOrName&) const = default;
};
// The value bound to a row variable.
struct Var {
  std::string name;
  bool operator==(const Var&) const = default;
};
// The member `field` of the object bound to `var`. With `own_number`, a number read falls
// back to the variable's own value when that member is not a number (an aggregate argument
// naming an alias that holds a number); "*" then names the variable's own value.
struct VarMember {
  std::string var;
  std::string field;
  bool own_number = false;
  bool operator==(const VarMember&) const = default;
};

enum class ArithOp : uint8_t { Add, Sub, Mul, Div };
struct Arith {
  ArithOp op = ArithOp::Add;
  Box<Expr> left;
  Box<Expr> right;
  bool operator==(const Arith&) const = default;
};
struct Neg {
  Box<Expr> operand;
  bool operator==(const Neg&) const = default;
};

// Text operators over the text reading of their items.
enum class TextOp : uint8_t {
  Concat,    // the texts joined
  ConcatWs,  // the texts of the parts with a value ('' is one) joined with `sep`
  Coalesce,  // the first part with a value ('' is one)
  Lower,     // the first item lower-cased
  Upper,     // the first item upper-cased
};
struct Text {
  TextOp op = TextOp::Concat;
  std::string sep;
  std::vector<Expr> items;
  bool operator==(const Text&) const = default;
};

// One WHEN: `left` (read as a value; a missing member is no null) compared with `val`, as a
// WHERE compares a member (member_holds).
struct When;
// The special members are defined below, once When is complete: a compiler may instantiate
// them where Expr's variant is defined.
struct Case {
  std::vector<When> whens;
  Box<Expr> otherwise;
  Case();
  Case(const Case&);
  Case(Case&&) noexcept;
  Case& operator=(const Case&);
  Case& operator=(Case&&) noexcept;
  ~Case();
  bool operator==(const Case&) const;
};

// A scalar function resolved to its table row (null: an unknown name, which gives null).
struct Call {
  const ScalarFunction* fn = nullptr;
  std::vector<Expr> args;
  bool operator==(const Call&) const;
};

// Score leaves: looked up in the score tables of the scope, 0 when absent.
struct Bm25 {
  std::string field;
  std::string query;
  std::optional<double> k;  // normalised: s / (k + s)
  bool operator==(const Bm25&) const = default;
};
struct SearchScore {
  std::string query;
  bool operator==(const SearchScore&) const = default;
};
struct VectorScore {
  VectorScoreKey key;
  bool operator==(const VectorScore&) const = default;
};
// Metres from the geometry in member `field` to the point; the largest finite double when
// there is no geometry.
struct GeoDistance {
  std::string field;
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const GeoDistance&) const = default;
};

}  // namespace ex

using ExprVariant = std::variant<ex::Lit, ex::Num, ex::Member, ex::MemberOrName, ex::Var, ex::VarMember, ex::Arith,
                                 ex::Neg, ex::Text, ex::Case, ex::Call, ex::Bm25, ex::SearchScore, ex::VectorScore,
                                 ex::GeoDistance>;

struct Expr : ExprVariant {
  using ExprVariant::ExprVariant;
  Expr() = default;
  const ExprVariant& base() const { return *this; }
  ExprVariant& base() { return *this; }
  friend bool operator==(const Expr& a, const Expr& b) { return a.base() == b.base(); }
};

namespace ex {
struct When {
  Expr left;
  CmpOp op = CmpOp::Eq;
  JsonValue val;
  std::vector<MemberTest> also;  // further tests of `left` that hold together with the first
  bool negated = false;          // NOT of the tests together (NOT BETWEEN)
  Expr result;
  TableReadingsPtr per_table;  // `val` and `also` per table of the node `left` reads (CaseCond)
  bool operator==(const When&) const = default;
};
inline Case::Case() = default;
inline Case::Case(const Case&) = default;
inline Case::Case(Case&&) noexcept = default;
inline Case& Case::operator=(const Case&) = default;
inline Case& Case::operator=(Case&&) noexcept = default;
inline Case::~Case() = default;
inline bool Case::operator==(const Case& o) const { return whens == o.whens && otherwise == o.otherwise; }
inline bool Call::operator==(const Call& o) const { return fn == o.fn && args == o.args; }
}  // namespace ex

Expr arith_node(ex::ArithOp op, Expr left, Expr right);
// A text operator over one item (LOWER, UPPER).
Expr text_node(ex::TextOp op, Expr item);

// Helpers of the lowerings from the stored and parsed expression forms: a binary node whose
// `left` and `right` are lowered by `lower`, and a list lowered item by item.
template <class Node, class Lower>
Expr lower_binary(const Node& v, ex::ArithOp op, Lower&& lower) {
  return arith_node(op, lower(*v.left), lower(*v.right));
}
template <class Item, class Lower>
std::vector<Expr> lower_each(const std::vector<Item>& items, Lower&& lower) {
  std::vector<Expr> out;
  out.reserve(items.size());
  for (const Item& item : items) out.push_back(lower(item));
  return out;
}

// (field, query text) -> node -> BM25 score.
using Bm25ScoreTables = absl::flat_hash_map<std::pair<std::string, std::string>, absl::flat_hash_map<NodeId, double>>;
// (metric, field, query vector) -> node -> value for that metric (similarity for Cosine).
// One vector leaf's values by node, and the tables of every leaf of an expression.
using VectorLeafTable = absl::flat_hash_map<NodeId, double>;
using VectorScoreTables = absl::flat_hash_map<VectorScoreKey, VectorLeafTable>;

class SearchScorer;

// The values a row expression's variables are bound to.
class VarSource {
 public:
  virtual ~VarSource() = default;
  virtual const JsonValue* find(std::string_view name) const = 0;
  // The stored node bound to `name`; 0 when the name binds no node.
  virtual NodeId node_id(std::string_view) const { return 0; }
  // The length of the path bound to `name`, where the source knows it without building
  // the path's lists; none otherwise (the path value's "length" member then answers).
  virtual std::optional<uint64_t> path_length(std::string_view) const { return std::nullopt; }
};

// What the leaves read: the document (Member), the row's variables (Var, VarMember) and the
// node's scores. Absent parts read as missing.
struct ExprScope {
  const JsonValue* doc = nullptr;
  const VarSource* vars = nullptr;
  NodeId id = 0;
  const Bm25ScoreTables* bm25 = nullptr;
  const VectorScoreTables* vectors = nullptr;
  const SearchScorer* search = nullptr;  // SEARCH_SCORE; none scores 0
};

// The value reading; nothing when a member leaf is missing. Never fails.
std::optional<JsonValue> eval_value(const Expr& e, const ExprScope& scope);
// The number reading. Never fails.
double eval_number(const Expr& e, const ExprScope& scope);
// The number reading where every value leaf holds a number; nothing when one reads a
// missing, null or non-numeric value, so that an aggregate passes over that row. Never fails.
std::optional<double> eval_number_present(const Expr& e, const ExprScope& scope);
// What SUM, AVG, MIN and MAX take from one row: a value leaf's value as stored (an
// `own_number` member the variable's own scalar when the variable binds no object), and
// arithmetic as eval_arith_value reads it; nothing where a leaf reads nothing.
std::optional<JsonValue> eval_aggregate_argument(const Expr& e, const ExprScope& scope);
// +, -, *, / or a minus sign at the top of `e`.
bool is_arithmetic(const Expr& e);
// Arithmetic's value: an integer where +, - and * (and a minus sign) over integers alone give
// one a 64-bit integer holds, else the finite float; nothing where a leaf has no number or
// the float is not finite. SUM's argument and a WITH column read arithmetic alike.
std::optional<JsonValue> eval_arith_value(const Expr& e, const ExprScope& scope);
// The text reading. Never fails.
std::string eval_text(const Expr& e, const ExprScope& scope);

}  // namespace qd
