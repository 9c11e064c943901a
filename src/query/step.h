// Step: one step of a query pipeline, 49 variants in a fixed order. The order, the variant
// names and the payload layouts are part of a stored format (the log's Update records hold
// step lists in their JSON form), so variants are only ever appended, never reordered.
#pragma once
#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/geometry.h"
#include "format/ids.h"
#include "util/box.h"
#include "util/variant_list.h"
#include "query/plan_types.h"
#include "query/score_expr.h"
#include "util/json.h"
#include "util/value_equal.h"

namespace qd {

// One column of a Select or GroupBy step: a field path or a marked column
// ("__CASE__{...}", "__FUNC__...", ...), kept as the plain text.
using ProjectionColumn = std::string;

// One ORDER BY key of a Sort step.
struct SortKey {
  std::string field;
  bool ascending = true;
  bool operator==(const SortKey&) const = default;
};

// One entry of a ScoreProject step: the expression and the column name it is stored under.
struct ScoreProjection {
  ScoreExpr expr;
  std::string alias;
  bool operator==(const ScoreProjection&) const = default;
};

// A polygon vertex, latitude first: the geometry functions' position (Ring comes with it).
using PolygonVertex = LatLon;

struct Step;
using StepList = std::vector<Step>;

class ValueKeySet;
// The hashed form of an IN list, made on first use and kept for the life of the step, so a
// statement builds it once however many rows, runs or nested filters test it. A copy starts
// empty: its values may be rebound before it runs.
class InSetCache {
 public:
  InSetCache() = default;
  InSetCache(const InSetCache&) {}
  InSetCache& operator=(const InSetCache&);
  ~InSetCache();
  const ValueKeySet& get(const std::vector<JsonValue>& values) const;
  bool operator==(const InSetCache&) const { return true; }

 private:
  mutable std::atomic<const ValueKeySet*> set_{nullptr};
};

namespace step {

struct One {
  NodeId id = 0;
  // For `_key = 'x'` on a table: the key and the table, which find the row by its slug's key
  // when the table holds slugs of another name (a rename keeps slugs); empty otherwise.
  std::string key;
  CollectionHash collection = 0;
  bool operator==(const One&) const = default;
};
struct Many {
  std::vector<NodeId> ids;
  bool operator==(const Many&) const = default;
};
struct Collection {
  CollectionHash hash = 0;
  bool operator==(const Collection&) const = default;
};
struct All {
  bool operator==(const All&) const = default;
};
struct Forward {
  EdgeTypeHash type_hash = 0;
  bool operator==(const Forward&) const = default;
};
struct Backward {
  EdgeTypeHash type_hash = 0;
  bool operator==(const Backward&) const = default;
};
struct Hops {
  uint32_t max_depth = 0;
  bool operator==(const Hops&) const = default;
};
struct HopsTyped {
  EdgeTypeHash type_hash = 0;
  uint32_t min_depth = 0;
  uint32_t max_depth = 0;
  bool operator==(const HopsTyped&) const = default;
};
struct Leaves {
  bool operator==(const Leaves&) const = default;
};
struct Roots {
  bool operator==(const Roots&) const = default;
};
struct WhereEq {
  std::string field;
  JsonValue value;
  bool operator==(const WhereEq&) const = default;
};
struct WhereNeq {
  std::string field;
  JsonValue value;
  bool operator==(const WhereNeq&) const = default;
};
struct WhereGt {
  std::string field;
  NumberBound value;
  bool operator==(const WhereGt&) const = default;
};
struct WhereLt {
  std::string field;
  NumberBound value;
  bool operator==(const WhereLt&) const = default;
};
struct WhereGte {
  std::string field;
  NumberBound value;
  bool operator==(const WhereGte&) const = default;
};
struct WhereLte {
  std::string field;
  NumberBound value;
  bool operator==(const WhereLte&) const = default;
};
// An ordered comparison with a text bound (Gt, Lt, Gte or Lte): texts order byte by byte,
// and a value of any other kind never passes, as `=` never makes a number equal a text.
struct WhereTextOrder {
  std::string field;
  CmpOp op = CmpOp::Gt;
  std::string text;
  bool operator==(const WhereTextOrder&) const = default;
};
struct WhereBetween {
  std::string field;
  NumberBound low;
  NumberBound high;
  bool operator==(const WhereBetween&) const = default;
};
struct WhereIn {
  std::string field;
  std::vector<JsonValue> values;
  InSetCache cache = {};
  bool operator==(const WhereIn&) const = default;
  const ValueKeySet& set() const { return cache.get(values); }
};
struct ArrayContains {
  std::string field;
  std::vector<JsonValue> values;
  bool operator==(const ArrayContains&) const = default;
};
struct Like {
  std::string field;
  std::string pattern;
  bool case_insensitive = false;  // true for ILIKE
  bool operator==(const Like&) const = default;
};
// The five geometry tests read the member `field` (member_geometry); an empty field is the
// document's geometry, which only log records written before the member was kept name. The
// log's form of these steps has no field: an UPDATE naming a member logs its rewrites.
struct StDWithin {
  double lat = 0.0;
  double lon = 0.0;
  double meters = 0.0;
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
  double max_meters = 0.0;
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
// The k nearest vectors of the field among the rows that the working set and the filter
// steps right after it allow (those steps are then carried out with it).
struct VectorNear {
  std::string field;
  std::vector<float> query;
  uint64_t k = 0;
  bool operator==(const VectorNear&) const = default;
};
struct SearchFilter {
  std::string query;
  std::optional<uint32_t> max_typos;
  bool operator==(const SearchFilter&) const = default;
};
struct Bm25Filter {
  std::string field;
  std::string query;
  double threshold = 0.0;
  bool operator==(const Bm25Filter&) const = default;
};
struct ScoreProject {
  std::vector<ScoreProjection> items;
  bool operator==(const ScoreProject&) const = default;
};
struct WhereIsNull {
  std::string field;
  bool negated = false;  // true for IS NOT NULL
  bool operator==(const WhereIsNull&) const = default;
};
struct WhereNot {
  Box<Step> inner;
  bool operator==(const WhereNot&) const = default;
};
struct WhereOr {
  std::vector<StepList> branches;
  // A BETWEEN's member as written: the one branch is its two bounds, which must compare as
  // one kind once the member has read them (bind_compared_values).
  std::string range_of = {};
  bool operator==(const WhereOr&) const = default;
};
struct Intersect {
  StepList steps;
  bool operator==(const Intersect&) const = default;
};
struct Union {
  StepList steps;
  bool operator==(const Union&) const = default;
};
struct Subtract {
  StepList steps;
  bool operator==(const Subtract&) const = default;
};
struct GroupBy {
  std::vector<ProjectionColumn> columns;
  bool operator==(const GroupBy&) const = default;
};
struct Having {
  StepList steps;
  bool operator==(const Having&) const = default;
};
struct Distinct {
  bool operator==(const Distinct&) const = default;
};
struct Sort {
  std::vector<SortKey> keys;
  bool operator==(const Sort&) const = default;
};
struct SortByVector {
  std::string field;
  std::vector<float> query;
  Metric metric = Metric::Cosine;
  bool operator==(const SortByVector&) const = default;
};
struct SortByExpr {
  ScoreExpr expr;
  bool ascending = true;
  bool operator==(const SortByExpr&) const = default;
};
struct Skip {
  uint64_t count = 0;
  bool operator==(const Skip&) const = default;
};
struct Take {
  uint64_t count = 0;
  bool operator==(const Take&) const = default;
};
struct Select {
  std::vector<ProjectionColumn> columns;
  bool operator==(const Select&) const = default;
};

}  // namespace step

// The one list of the variants, in their fixed order, each with the shape of its JSON
// payload (PayloadShape). X(Name, Shape) for each.
#define QD_STEP_VARIANTS(X)                                                                  \
  X(One, Newtype) X(Many, Newtype) X(Collection, Newtype) X(All, Unit) X(Forward, Newtype)   \
  X(Backward, Newtype) X(Hops, Newtype) X(HopsTyped, Struct) X(Leaves, Unit) X(Roots, Unit)  \
  X(WhereEq, Tuple) X(WhereNeq, Tuple) X(WhereGt, Tuple) X(WhereLt, Tuple) X(WhereGte, Tuple) \
  X(WhereLte, Tuple) X(WhereBetween, Tuple) X(WhereIn, Tuple) X(ArrayContains, Tuple)        \
  X(Like, Tuple) X(StDWithin, Tuple) X(StContainsPoint, Tuple) X(StWithin, Newtype)          \
  X(StContains, Newtype) X(StIntersects, Newtype) X(StDistance, Tuple) X(StLength, Tuple)    \
  X(StPerimeter, Tuple) X(StArea, Tuple) X(VectorNear, Struct) X(SearchFilter, Tuple)        \
  X(Bm25Filter, Tuple) X(ScoreProject, Newtype) X(WhereIsNull, Tuple) X(WhereNot, Newtype)   \
  X(WhereOr, Newtype) X(Intersect, Newtype) X(Union, Newtype) X(Subtract, Newtype)           \
  X(GroupBy, Newtype) X(Having, Newtype) X(Distinct, Unit) X(Sort, Newtype)                  \
  X(SortByVector, Struct) X(SortByExpr, Struct) X(Skip, Newtype) X(Take, Newtype)            \
  X(Select, Newtype) X(WhereTextOrder, Tuple)

#define QD_STEP_TYPE(name, shape) , step::name
using StepVariant = VariantOfList<void QD_STEP_VARIANTS(QD_STEP_TYPE)>;
#undef QD_STEP_TYPE

// A std::variant in all but name: std::visit, std::get and std::holds_alternative work on
// it, and index() is the variant's position in the fixed order.
struct Step : StepVariant {
  using StepVariant::StepVariant;
  Step() = default;
  const StepVariant& base() const { return *this; }
  StepVariant& base() { return *this; }
  friend bool operator==(const Step& a, const Step& b) { return a.base() == b.base(); }
};

inline constexpr size_t kStepVariantCount = 49;
static_assert(std::variant_size_v<StepVariant> == kStepVariantCount);

// Variant positions, for look-ahead tests that compare index().
#define QD_STEP_KIND(name, shape) name,
enum class StepKind : uint8_t { QD_STEP_VARIANTS(QD_STEP_KIND) };
#undef QD_STEP_KIND
inline StepKind step_kind(const Step& s) { return StepKind(s.index()); }

// The variant names in order ("One", "Many", ..., "Select").
#define QD_STEP_NAME(name, shape) #name,
inline constexpr const char* kStepVariantNames[] = {QD_STEP_VARIANTS(QD_STEP_NAME)};
#undef QD_STEP_NAME
static_assert(std::size(kStepVariantNames) == kStepVariantCount);

// The JSON payload shape of each variant, in order.
#define QD_STEP_SHAPE(name, shape) PayloadShape::shape,
inline constexpr PayloadShape kStepShapes[] = {QD_STEP_VARIANTS(QD_STEP_SHAPE)};
#undef QD_STEP_SHAPE

}  // namespace qd
