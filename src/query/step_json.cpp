/*
 * Writes steps and step lists as tagged JSON and reads them back, driven by per-variant member
 * tables rather than per-step code. step_members picks each variant's table, and StepTraits hands
 * it, with the variant names and payload shapes, to write_tagged and read_tagged. Nested steps
 * (WhereNot, WhereOr, the set steps, Having) recurse through kStep, which calls back into
 * step_to_json and step_from_json. steps_json_reads_back tests a list before it is logged: it
 * writes the list, rereads the whole text, and separately refuses geometry tests that name a
 * member.
 */
#include "query/step_json.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "format/json_members.h"
#include "query/plan_types_json.h"
#include "query/score_expr_json.h"
#include "util/result.h"

namespace qd {

using namespace planjson;

namespace {

// ---------------------------------------------------------------- member tables

constexpr Via<Step> kStep{step_to_json, step_from_json};
// One list table serves both top-level lists and the nested lists of set steps, Having and each
// WhereOr branch, so nesting depth is limited only by the reader's budget.
constexpr auto kStepList = list_of(kStep);
constexpr auto kF32List = list_of(F32{});
constexpr auto kValueList = list_of(Value{});
constexpr auto kStrList = list_of(Str{});
constexpr Via<ScoreExpr> kScoreExpr{score_expr_to_json, score_expr_from_json};
constexpr Via<Metric, Metric> kMetric{metric_to_json, metric_from_json};
constexpr Via<CmpOp, CmpOp> kCmpOp{cmp_op_to_json, cmp_op_from_json};

// A range bound: an integer its f64 rounds as its digits (a logged UPDATE replays it exactly),
// any other as the f64.
struct Bound64 {
  // `whole` picks the form: a whole bound goes out through its JSON value, so its digits are not
  // passed through f64 formatting.
  void write(const NumberBound& b, std::string& out) const {
    if (b.whole) b.json().write_json(out);
    else write_json_f64(out, b.f);
  }
  // Whatever number is read, integer or fraction, is handed to NumberBound::of, so the bound is
  // rebuilt from the value read, not from how it was written.
  template <class T>
  R<T> read(JsonReader& r) const {
    QD_ASSIGN_OR_RETURN(JsonValue v, read_number_value(r));
    return NumberBound::of(v);
  }
};

// Each vertex is a two-element array, latitude first; the string names the expected shape.
constexpr auto kRing = list_of(array_of(
    members(at(&PolygonVertex::lat, F64{}), at(&PolygonVertex::lon, F64{})), "an array of length 2"));
// Each key is a [field, ascending] pair, in the order the sort applies them.
constexpr auto kSortKeys =
    list_of(array_of(members(at(&SortKey::field, Str{}), at(&SortKey::ascending, Bool{})), "a tuple of size 2"));
constexpr auto kScoreProjections = list_of(array_of(
    members(at(&ScoreProjection::expr, kScoreExpr), at(&ScoreProjection::alias, Str{})), "a tuple of size 2"));

// The payload of each variant: unit variants have none, newtype variants one positional
// member, tuple variants their array positions, struct variants their keys.
template <class T>
constexpr auto step_members() {
  using namespace step;
  // Members given with `at` are array positions, so reordering them changes the written form and
  // breaks reading text already logged. HopsTyped, VectorNear, SortByVector and SortByExpr use
  // named keys instead. The geometry tests list no `field` member, which is why
  // names_geometry_member exists.
  if constexpr (std::is_same_v<T, One>) return members(at(&One::id, kU64));
  else if constexpr (std::is_same_v<T, Many>) return members(at(&Many::ids, list_of(kU64)));
  else if constexpr (std::is_same_v<T, Collection>) return members(at(&Collection::hash, kU64));
  else if constexpr (std::is_same_v<T, Forward>) return members(at(&Forward::type_hash, kU64));
  else if constexpr (std::is_same_v<T, Backward>) return members(at(&Backward::type_hash, kU64));
  else if constexpr (std::is_same_v<T, Hops>) return members(at(&Hops::max_depth, kU32));
  else if constexpr (std::is_same_v<T, HopsTyped>)
    return members(member("type_hash", &HopsTyped::type_hash, kU64), member("min_depth", &HopsTyped::min_depth, kU32),
                   member("max_depth", &HopsTyped::max_depth, kU32));
  else if constexpr (std::is_same_v<T, WhereEq> || std::is_same_v<T, WhereNeq>)
    return members(at(&T::field, Str{}), at(&T::value, Value{}));
  else if constexpr (std::is_same_v<T, WhereGt> || std::is_same_v<T, WhereLt> || std::is_same_v<T, WhereGte> ||
                     std::is_same_v<T, WhereLte>)
    return members(at(&T::field, Str{}), at(&T::value, Bound64{}));
  else if constexpr (std::is_same_v<T, WhereTextOrder>)
    return members(at(&T::field, Str{}), at(&T::op, kCmpOp), at(&T::text, Str{}));
  else if constexpr (std::is_same_v<T, WhereBetween>)
    return members(at(&T::field, Str{}), at(&T::low, Bound64{}), at(&T::high, Bound64{}));
  else if constexpr (std::is_same_v<T, WhereIn> || std::is_same_v<T, ArrayContains>)
    return members(at(&T::field, Str{}), at(&T::values, kValueList));
  else if constexpr (std::is_same_v<T, Like>)
    return members(at(&T::field, Str{}), at(&T::pattern, Str{}), at(&T::case_insensitive, Bool{}));
  else if constexpr (std::is_same_v<T, StDWithin>)
    return members(at(&T::lat, F64{}), at(&T::lon, F64{}), at(&T::meters, F64{}));
  else if constexpr (std::is_same_v<T, StContainsPoint>) return members(at(&T::lat, F64{}), at(&T::lon, F64{}));
  else if constexpr (std::is_same_v<T, StWithin> || std::is_same_v<T, StContains> ||
                     std::is_same_v<T, StIntersects>)
    return members(at(&T::ring, kRing));
  else if constexpr (std::is_same_v<T, StDistance>)
    return members(at(&T::field, Str{}), at(&T::lat, F64{}), at(&T::lon, F64{}), at(&T::max_meters, F64{}));
  else if constexpr (std::is_same_v<T, StLength> || std::is_same_v<T, StPerimeter> || std::is_same_v<T, StArea>)
    return members(at(&T::field, Str{}), at(&T::threshold, F64{}));
  else if constexpr (std::is_same_v<T, VectorNear>)
    return members(member("field", &T::field, Str{}), member("query", &T::query, kF32List),
                   member("k", &T::k, kUsize));
  else if constexpr (std::is_same_v<T, SearchFilter>)
    return members(at(&T::query, Str{}), at(&T::max_typos, Nullable<UInt>{kU32}));
  else if constexpr (std::is_same_v<T, Bm25Filter>)
    return members(at(&T::field, Str{}), at(&T::query, Str{}), at(&T::threshold, F64{}));
  else if constexpr (std::is_same_v<T, ScoreProject>) return members(at(&T::items, kScoreProjections));
  else if constexpr (std::is_same_v<T, WhereIsNull>) return members(at(&T::field, Str{}), at(&T::negated, Bool{}));
  else if constexpr (std::is_same_v<T, WhereNot>) return members(at(&T::inner, Boxed<Via<Step>>{kStep}));
  else if constexpr (std::is_same_v<T, WhereOr>) return members(at(&T::branches, list_of(kStepList)));
  else if constexpr (std::is_same_v<T, Intersect> || std::is_same_v<T, Union> || std::is_same_v<T, Subtract> ||
                     std::is_same_v<T, Having>)
    return members(at(&T::steps, kStepList));
  else if constexpr (std::is_same_v<T, GroupBy> || std::is_same_v<T, Select>)
    return members(at(&T::columns, kStrList));
  else if constexpr (std::is_same_v<T, Sort>) return members(at(&T::keys, kSortKeys));
  else if constexpr (std::is_same_v<T, SortByVector>)
    return members(member("field", &T::field, Str{}), member("query", &T::query, kF32List),
                   member("metric", &T::metric, kMetric));
  else if constexpr (std::is_same_v<T, SortByExpr>)
    return members(member("expr", &T::expr, kScoreExpr), member("ascending", &T::ascending, Bool{}));
  else if constexpr (std::is_same_v<T, Skip> || std::is_same_v<T, Take>) return members(at(&T::count, kUsize));
  else return members();  // unit variants
}

// write_tagged and read_tagged take the tag names, payload shapes and, through members<T>, the
// member tables from this struct.
struct StepTraits {
  using Value = Step;
  using Variant = StepVariant;
  static constexpr std::string_view kTypeName = "Step";
  static constexpr const char* const* kNames = kStepVariantNames;
  static constexpr const PayloadShape* kShapes = kStepShapes;
  template <class T>
  static constexpr auto members() {
    return step_members<T>();
  }
};

}  // namespace

// The tag and payload come from the variant held by the step (s.base()).
void step_to_json(const Step& s, std::string& out) { write_tagged<StepTraits>(s.base(), out); }

std::string steps_to_json(const StepList& steps) {
  std::string out;
  // The reservation is only a starting capacity; longer lists grow the string as usual.
  out.reserve(128);
  kStepList.write(steps, out);
  return out;
}

JsonResult<Step> step_from_json(JsonReader& r) { return read_tagged<StepTraits>(r); }

JsonResult<StepList> steps_from_json(JsonReader& r) { return kStepList.read<StepList>(r); }

JsonResult<StepList> steps_from_json_text(std::string_view text) {
  // 128 is the nesting budget of arrays and objects that the header promises.
  JsonReader r(text, JsonReadOptions{128});
  auto steps = steps_from_json(r);
  // A read error is returned as it is, before finish(), so the trailing-text check never hides it.
  if (!steps) return Unexpected(steps.error());
  // finish() fails when anything but white space follows the list.
  QD_TRY(r.finish());
  return steps;
}

namespace {

// Whether a geometry test names a member: the written form has no place for it.
bool names_geometry_member(const StepList& steps) {
  // The check is recursive because a geometry test can sit inside a NOT, an OR branch or a set
  // step's list.
  return std::any_of(steps.begin(), steps.end(), [](const Step& s) {
    return std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, step::StDWithin> || std::is_same_v<T, step::StContainsPoint> ||
                        std::is_same_v<T, step::StWithin> || std::is_same_v<T, step::StContains> ||
                        std::is_same_v<T, step::StIntersects>)
            return !v.field.empty();
          else if constexpr (std::is_same_v<T, step::WhereNot>)
            return names_geometry_member(StepList{*v.inner});
          else if constexpr (requires { v.branches; })
            return std::any_of(v.branches.begin(), v.branches.end(),
                               [](const StepList& b) { return names_geometry_member(b); });
          else if constexpr (requires { v.steps; })
            return names_geometry_member(v.steps);
          else
            return false;
        },
        s.base());
  });
}

}  // namespace

bool steps_json_reads_back(const StepList& steps) {
  // Only the success of the reread is checked, not whether it equals `steps`. A geometry test that
  // lost its member would still parse, so that case is checked on its own, first.
  return !names_geometry_member(steps) && steps_from_json_text(steps_to_json(steps)).has_value();
}

}  // namespace qd
