// ParsedQuery and the records it holds: what parse_select makes of a query text. Plain
// value types: built by the parsers, moved to the caller, read by the executors.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/str_expr.h"
#include "util/box.h"
#include "query/plan_types.h"
#include "query/score_expr.h"
#include "query/step.h"
#include "query/table_readings.h"
#include "util/json.h"
#include "sql/written_numbers.h"

namespace qd {

// ---------------------------------------------------------------------------------------
// Start of a pattern: one node, the nodes of a collection (those with one key), or every node.

struct StartAnchor {
  enum class Kind : uint8_t {
    Node = 0,        // value: NodeId (SeaHash of a slug)
    Collection = 1,  // value: CollectionHash (SeaHash of a label)
    Unanchored = 2,  // value: 0
    Nothing = 3,     // value: 0; no node (the WHERE names two different start keys)
    Keyed = 4,       // value: CollectionHash of a label (kEveryTable: none); key: the slug's key its rows must have
  };
  Kind kind = Kind::Unanchored;
  uint64_t value = 0;
  std::string key;  // Kind::Keyed

  static StartAnchor node(NodeId id) { return {Kind::Node, id, {}}; }
  static StartAnchor collection(CollectionHash h) { return {Kind::Collection, h, {}}; }
  static StartAnchor keyed(CollectionHash h, std::string key) { return {Kind::Keyed, h, std::move(key)}; }
  static StartAnchor unanchored() { return {Kind::Unanchored, 0, {}}; }
  static StartAnchor nothing() { return {Kind::Nothing, 0, {}}; }
  bool operator==(const StartAnchor&) const = default;
};

// ---------------------------------------------------------------------------------------
// Conditions on pattern variables: var.field op value, where the value is a literal or a
// reference to a column of the incoming rows (a bare identifier in a WITH stage).

struct CondValue {
  enum class Kind : uint8_t { Literal = 0, Ref = 1 };
  Kind kind = Kind::Literal;
  JsonValue literal;  // Kind::Literal
  std::string ref;    // Kind::Ref: the column name
  // A literal on a variable that may bind a node of any table, as each table that reads it
  // otherwise reads it (set once per query, by bind_compared_values).
  TableReadingsPtr per_table;

  static CondValue lit(JsonValue v) { CondValue c; c.literal = std::move(v); return c; }
  static CondValue row_ref(std::string name) {
    CondValue c; c.kind = Kind::Ref; c.ref = std::move(name); return c;
  }
  bool is_literal() const { return kind == Kind::Literal; }
  bool is_ref() const { return kind == Kind::Ref; }
  // The literal a node of `collection` is compared with.
  const JsonValue& literal_for(std::string_view collection) const {
    return value_for_table(per_table, collection, 0, literal);
  }
  bool operator==(const CondValue&) const = default;
};

struct RowCond {
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  CondValue value;
  // Only with a literal: further tests of the member that hold together with the first (their
  // values per table after `value`'s in its readings), and NOT of them all (NOT BETWEEN). Such a
  // condition is tested row by row, never answered by an index.
  std::vector<MemberTest> also;
  bool negated = false;
  bool grouped() const { return negated || !also.empty(); }
  bool operator==(const RowCond&) const = default;
};

// ---------------------------------------------------------------------------------------
// Patterns.

// One node pattern "(" [name] [":" label] ["{" key ":" value ... "}"] ")".
struct NodePattern {
  std::vector<std::pair<std::string, JsonValue>> props;  // written order; keys may repeat
  std::optional<std::string> name;   // a variable, a quoted slug or a $n bound to a text
  std::optional<std::string> label;
  bool slug = false;  // the name is a quoted slug or a $n bound to a text: it names one node
  bool operator==(const NodePattern&) const = default;
};

// One hop of a pattern together with the node it leads to.
struct MatchHop {
  std::optional<std::string> edge_var;  // "__anon_edge<i>" for an unnamed hop with props
  EdgeTypeHash type_hash = 0;           // 0: any edge type
  uint32_t min_hops = 1;
  uint32_t max_hops = 1;
  bool backward = false;    // <-[...]- or <--
  bool undirected = false;  // -[...]-
  std::string target_var;   // "__anon_hop<i>" when the target node has no name
  // The target keeps only nodes of this collection (its label) and only the node its
  // quoted slug names; neither: any node.
  std::optional<std::string> target_label;
  std::optional<NodeId> target_node;
  bool operator==(const MatchHop&) const = default;
};

// The hops after a pattern's first node, and the equality conditions of their property
// maps (for each hop: its target node's map, then the hop's own).
struct MatchPattern {
  std::vector<MatchHop> hops;
  std::vector<RowCond> conditions;
  bool operator==(const MatchPattern&) const = default;
};

// ---------------------------------------------------------------------------------------
// SELECT-list items of the MATCH forms.

struct ArithExpr;
// Argument of SUM/AVG/MIN/MAX: * and / bind tighter than + and -, each left-associative.
namespace arith {
struct Field {
  std::string var;
  std::string field;  // "*" when only a variable was written
  bool operator==(const Field&) const = default;
};
// A number as written or bound: an integer keeps its kind and every digit, a float its kind.
struct Num {
  JsonValue value;
  bool operator==(const Num&) const = default;
};
struct Mul {
  Box<ArithExpr> left, right;
  bool operator==(const Mul&) const = default;
};
struct Add {
  Box<ArithExpr> left, right;
  bool operator==(const Add&) const = default;
};
struct Sub {
  Box<ArithExpr> left, right;
  bool operator==(const Sub&) const = default;
};
struct Div {
  Box<ArithExpr> left, right;
  bool operator==(const Div&) const = default;
};
}  // namespace arith
using ArithExprVariant =
    std::variant<arith::Field, arith::Num, arith::Mul, arith::Add, arith::Sub, arith::Div>;
struct ArithExpr : ArithExprVariant {
  using ArithExprVariant::ArithExprVariant;
  ArithExpr() = default;
  const ArithExprVariant& base() const { return *this; }
  friend bool operator==(const ArithExpr& a, const ArithExpr& b) { return a.base() == b.base(); }
};

// The 22 forms of a SELECT-list item, in order.
namespace sel {
struct Field {  // v.f, or a bare v (field "*")
  std::string var;
  std::string field;
  bool operator==(const Field&) const = default;
};
struct VarAll {  // v.*
  std::string var;
  bool operator==(const VarAll&) const = default;
};
struct CountDistinct {
  std::string var;
  std::string field;  // "*" without a field
  bool operator==(const CountDistinct&) const = default;
};
struct Sum {
  ArithExpr arg;
  bool operator==(const Sum&) const = default;
};
struct Count {
  std::string var;  // COUNT(v): the variable it names, which must be bound; empty for COUNT(*)
  bool operator==(const Count&) const = default;
};
struct Avg {
  ArithExpr arg;
  bool operator==(const Avg&) const = default;
};
struct Min {
  ArithExpr arg;
  bool operator==(const Min&) const = default;
};
struct Max {
  ArithExpr arg;
  bool operator==(const Max&) const = default;
};
// Aggregates along a path and per-node functions of var.field share one payload shape.
struct VarField {
  std::string var;
  std::string field;
  bool operator==(const VarField&) const = default;
};
// The PATH_* functions: over a hop of one edge the variable binds that edge (`one_edge`), and
// its member is the walk's one value; over a ranged hop, the list of the walk's values.
struct PathField : VarField {
  bool one_edge = false;
  bool operator==(const PathField&) const = default;
};
struct PathAvg : PathField {};
struct PathSum : PathField {};
struct PathMin : PathField {};
struct PathMax : PathField {};
struct PathProduct : PathField {};
struct PathFirst : PathField {};
struct PathLast : PathField {};
struct Case {
  PlainCase expr;
  bool operator==(const Case&) const = default;
};
struct AgeDays : VarField {};
struct AgeHours : VarField {};
struct Now {
  bool operator==(const Now&) const = default;
};
struct JsonArrayLength : VarField {};
struct PathFunction {
  uint8_t which = 0;  // 0 length, 1 nodes, 2 relationships
  std::string var;
  bool operator==(const PathFunction&) const = default;
};
struct TextExpr {
  StrExpr expr;
  bool operator==(const TextExpr&) const = default;
};
// The id of the node a variable binds (null when it binds none): a hidden column of the
// MATCH driver, which the parser never writes.
struct NodeOf {
  std::string var;
  bool operator==(const NodeOf&) const = default;
};
// COUNT(v.field): the rows where the member is present and not null; field "*" for COUNT(d)
// of a WITH stage's value column d, the rows where d has a value.
struct CountValues : VarField {};
}  // namespace sel

using SelectExprForm =
    std::variant<sel::Field, sel::VarAll, sel::CountDistinct, sel::Sum, sel::Count, sel::Avg,
                 sel::Min, sel::Max, sel::PathAvg, sel::PathSum, sel::PathMin, sel::PathMax,
                 sel::PathProduct, sel::PathFirst, sel::PathLast, sel::Case, sel::AgeDays,
                 sel::AgeHours, sel::Now, sel::JsonArrayLength, sel::PathFunction,
                 sel::TextExpr, sel::NodeOf, sel::CountValues>;
static_assert(std::variant_size_v<SelectExprForm> == 24);

// Form positions, for tests that compare expr.index().
enum class SelectExprKind : uint8_t {
  Field, VarAll, CountDistinct, Sum, Count, Avg, Min, Max, PathAvg, PathSum, PathMin,
  PathMax, PathProduct, PathFirst, PathLast, Case, AgeDays, AgeHours, Now, JsonArrayLength,
  PathFunction, TextExpr, NodeOf, CountValues,
};

struct SelectExpr {
  SelectExprForm expr;
  std::string name;  // the output column name: the AS alias or the form's default
  SelectExprKind kind() const { return SelectExprKind(expr.index()); }
  bool operator==(const SelectExpr&) const = default;
};

// ---------------------------------------------------------------------------------------
// WHERE filter functions of a MATCH select.

namespace match_filter {
struct Bm25 {
  std::string field;  // without any variable
  std::string query;
  double threshold = 0.0;
  CmpOp op = CmpOp::Gt;
  std::string var;  // the variable of the column: the node the score is read for
  bool operator==(const Bm25&) const = default;
};
struct StDWithin {  // POINT(lon lat), held latitude first
  double lat = 0.0;
  double lon = 0.0;
  double distance = 0.0;  // metres
  std::string var;        // the variable of the column: the node whose geometry is tested
  std::string field;      // the member tested
  bool operator==(const StDWithin&) const = default;
};
}  // namespace match_filter
using MatchFilterVariant = std::variant<match_filter::Bm25, match_filter::StDWithin>;
struct MatchFilter : MatchFilterVariant {
  using MatchFilterVariant::MatchFilterVariant;
  MatchFilter() = default;
  const MatchFilterVariant& base() const { return *this; }
  friend bool operator==(const MatchFilter& a, const MatchFilter& b) { return a.base() == b.base(); }
};

// ---------------------------------------------------------------------------------------
// WITH stages.

enum class WithAgg : uint8_t { None = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Count = 5 };

struct WithExpr;
// WITH expressions: the usual two precedence levels, each left-associative.
namespace withx {
struct Field {
  std::string var;
  std::string field;
  bool operator==(const Field&) const = default;
};
struct Name {  // a bare name: a variable or a column of the incoming rows
  std::string name;
  bool operator==(const Name&) const = default;
};
// A number as written or bound: an integer keeps its kind and every digit, a float its kind.
struct Num {
  JsonValue value;
  bool operator==(const Num&) const = default;
};
struct Mul {
  Box<WithExpr> left, right;
  bool operator==(const Mul&) const = default;
};
struct Add {
  Box<WithExpr> left, right;
  bool operator==(const Add&) const = default;
};
struct Sub {
  Box<WithExpr> left, right;
  bool operator==(const Sub&) const = default;
};
struct Div {
  Box<WithExpr> left, right;
  bool operator==(const Div&) const = default;
};
}  // namespace withx
using WithExprVariant = std::variant<withx::Field, withx::Name, withx::Num, withx::Mul,
                                     withx::Add, withx::Sub, withx::Div>;
struct WithExpr : WithExprVariant {
  using WithExprVariant::WithExprVariant;
  WithExpr() = default;
  const WithExprVariant& base() const { return *this; }
  friend bool operator==(const WithExpr& a, const WithExpr& b) { return a.base() == b.base(); }
};

struct WithItem {
  WithAgg agg = WithAgg::None;
  std::optional<WithExpr> expr;  // absent for Count and for `form`
  std::string alias;
  // A function, CASE or text expression, read and computed as the MATCH select list reads it.
  std::optional<SelectExpr> form;
  bool operator==(const WithItem&) const = default;
};

// The first node of a WITH stage's MATCH.
struct StageStart {
  StartAnchor lookup;  // Node or Collection (Nothing: two _key equalities name different nodes)
  bool keyed = false;  // a _key equality inside the parentheses pinned `lookup`
  std::vector<std::string> keys;  // the keys such equalities name
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<RowCond> conditions;  // from inside the node's parentheses
  bool operator==(const StageStart&) const = default;
};

struct WithStage {
  std::vector<WithItem> items;
  StartAnchor anchor;  // where the continuation MATCH starts, unless its variable is bound
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<MatchHop> hops;
  // The stage WHERE's comparisons, then the first node's conditions, then the pattern's.
  std::vector<RowCond> conditions;
  // The keys the start's `_key` equalities name, which pin `anchor`: a start bound by an
  // earlier stage has each as its slug's key, or the row is dropped.
  std::vector<std::string> start_keys;
  bool operator==(const WithStage&) const = default;
};

// ---------------------------------------------------------------------------------------
// Ordering.

struct OrderKey {  // "var", "var.field" or an alias
  std::string key;
  bool ascending = true;
  // The select-list item the key names (sql/order_binding), whose name `key` then is; else
  // `key` is the variable or member it reads.
  std::optional<size_t> item;
  bool operator==(const OrderKey&) const = default;
};

struct OrderScore {
  ScoreExpr expr;
  bool ascending = true;
  // The node variable its calls name (`ST_DISTANCE(a.loc, ...)`); none when they name no
  // variable, and the row's last node is scored.
  std::optional<std::string> var;
  bool operator==(const OrderScore&) const = default;
};

// A MATCH select's ORDER BY: at most one of the two.
struct MatchOrder {
  std::optional<OrderKey> key;
  std::optional<OrderScore> score;
  bool operator==(const MatchOrder&) const = default;
};

struct GroupByItem {
  std::string var;
  std::string field;
  bool operator==(const GroupByItem&) const = default;
};

// ---------------------------------------------------------------------------------------
// The query records.

// One SELECT ... FROM MATCH (also a UNION arm and the payload of a Match FROM item).
struct SelectQuery {
  bool distinct = false;
  bool graph = false;                 // SELECT graph FROM MATCH: no select list
  std::vector<SelectExpr> returns;
  std::optional<std::string> path_var;
  std::optional<std::string> start_var;
  bool start_slug = false;            // the first node is a quoted slug or a $n: it binds no name
  StartAnchor anchor;
  std::vector<MatchHop> hops;
  std::vector<RowCond> conditions;    // pattern property conditions, then WHERE comparisons
  std::vector<MatchFilter> filters;
  std::optional<std::vector<WithStage>> with_stages;
  std::optional<std::vector<GroupByItem>> group_by;
  std::optional<OrderKey> order_key;      // never together with order_score
  std::optional<OrderScore> order_score;
  std::optional<uint64_t> limit;
  bool operator==(const SelectQuery&) const = default;
};

enum class Quantifier : uint8_t { Any = 0, All = 1, None = 2, Single = 3 };

// ANY|ALL|NONE|SINGLE(x IN NODES(p) WHERE var.field op value), or over RELATIONSHIPS(p),
// whose elements' fields are the edges' attributes. An element passes when each of `tests`
// holds (BETWEEN gives two).
struct PathPredicate {
  Quantifier quantifier = Quantifier::Any;
  std::string path_var;
  std::string field;
  std::vector<MemberTest> tests;
  bool edges = false;  // over RELATIONSHIPS(p)
  TableReadingsPtr per_table;  // the tests' values per table of a node (bind_compared_values)
  bool negated = false;        // NOT of the tests together (NOT BETWEEN)
  bool operator==(const PathPredicate&) const = default;
};

struct ShortestPathQuery {
  std::vector<SelectExpr> returns;
  std::string start_var;
  std::string end_var;
  std::string start_slug;  // the ends as written (label "/" key), for the line a missing one gets
  std::string end_slug;
  StartAnchor start_at;  // the node each end's `_key` names (key_anchor)
  StartAnchor end_at;
  std::optional<std::string> path_var;
  std::optional<std::string> edge_type;  // `[r:T*]`: only edges of this type are followed
  bool one_hop = false;                  // `[r]` without `*`: a path of one edge
  std::vector<PathPredicate> path_predicates;
  std::optional<OrderKey> order_by;
  std::optional<uint64_t> limit;
  bool operator==(const ShortestPathQuery&) const = default;
};

namespace from_item {
struct Match {  // only start_var, anchor, hops and conditions are set
  SelectQuery query;
  bool operator==(const Match&) const = default;
};
struct Shortest {
  std::string start_var;
  std::string end_var;
  std::string start_slug;
  std::string end_slug;
  StartAnchor start_at;
  StartAnchor end_at;
  std::optional<std::string> path_var;
  std::optional<std::string> edge_type;
  bool one_hop = false;
  bool operator==(const Shortest&) const = default;
};
struct Collection {
  CollectionHash hash = 0;
  std::string alias;  // the name after AS, or the collection name
  bool operator==(const Collection&) const = default;
};
}  // namespace from_item
using FromItemVariant = std::variant<from_item::Match, from_item::Shortest, from_item::Collection>;
struct FromItem : FromItemVariant {
  using FromItemVariant::FromItemVariant;
  FromItem() = default;
  const FromItemVariant& base() const { return *this; }
  friend bool operator==(const FromItem& a, const FromItem& b) { return a.base() == b.base(); }
};

struct MultiFromJoinQuery {
  std::vector<SelectExpr> returns;
  std::vector<FromItem> items;       // at least one
  std::vector<RowCond> conditions;   // the WHERE after the FROM list
  std::optional<OrderKey> order_by;
  std::optional<uint64_t> limit;
  bool operator==(const MultiFromJoinQuery&) const = default;
};

// The five kinds of parsed query, in order.
namespace pq {
struct Steps {  // a SELECT over one collection or ALL, compiled to a pipeline
  StepList steps;
  bool operator==(const Steps&) const = default;
};
struct Select {
  SelectQuery query;
  bool operator==(const Select&) const = default;
};
struct Union {  // two or more arms, in source order
  std::vector<SelectQuery> arms;
  // ORDER BY and LIMIT after the last arm, which apply to the merged rows.
  std::optional<OrderKey> order_by;
  std::optional<uint64_t> limit;
  bool operator==(const Union&) const = default;
};
struct ShortestPath {
  ShortestPathQuery query;
  bool operator==(const ShortestPath&) const = default;
};
struct MultiFromJoin {
  MultiFromJoinQuery query;
  bool operator==(const MultiFromJoin&) const = default;
};
}  // namespace pq
using ParsedQueryVariant =
    std::variant<pq::Steps, pq::Select, pq::Union, pq::ShortestPath, pq::MultiFromJoin>;
struct ParsedQuery : ParsedQueryVariant {
  using ParsedQueryVariant::ParsedQueryVariant;
  ParsedQuery() = default;
  const ParsedQueryVariant& base() const { return *this; }
  ParsedQueryVariant& base() { return *this; }
  friend bool operator==(const ParsedQuery& a, const ParsedQuery& b) { return a.base() == b.base(); }
  // The query's numbers whose digits its compared values read (run_prepared_query's scope).
  WrittenNumbers written;
};

}  // namespace qd
