/*
 * Converts ScoreExpr to and from JSON by handing ScoreExprTraits to the generic write_tagged and
 * read_tagged. The traits give the type name, the variant names in index order, each variant's
 * payload shape, and, per payload type, the list that maps its fields to value codecs. Add, Sub,
 * Mul, Div and Neg hold nested expressions through kBoxedExpr, which wraps this file's two public
 * functions, so every level of nesting goes through the same entry points. The names table, the
 * shapes table and the ScoreExprVariant order are matched by index alone and must change together.
 */
#include "query/score_expr_json.h"

#include <string_view>
#include <type_traits>

#include "format/json_members.h"

namespace qd {

using namespace planjson;

// Entry i names alternative i of ScoreExprVariant; a new variant also needs its shape in
// kScoreExprShapes and its own branch in score_members.
const char* const kScoreExprVariantNames[kScoreExprVariantCount] = {
    "Lit",      "Field",     "Bm25",     "Bm25Norm", "SearchScore",
    "VectorCosine", "VectorL2", "VectorDot", "VectorL1", "StDistance",
    "Add",      "Sub",       "Mul",      "Div",      "Neg"};

namespace {

constexpr Via<ScoreExpr> kExpr{score_expr_to_json, score_expr_from_json};
// Adapts the expression codec to the Box<ScoreExpr> fields of the operator payloads.
constexpr Boxed<Via<ScoreExpr>> kBoxedExpr{kExpr};
constexpr auto kF32List = list_of(F32{});

template <class T>
constexpr auto score_members() {
  using namespace score;
  // at() entries carry no key and pair with the Newtype and Tuple shapes; member() entries give
  // the keys of Struct payloads. A payload type with no left or right field that reaches the final
  // branch fails to compile.
  if constexpr (std::is_same_v<T, Lit>) return members(at(&T::value, Number{}));
  else if constexpr (std::is_same_v<T, Field>) return members(at(&T::name, Str{}));
  else if constexpr (std::is_same_v<T, Bm25>)
    return members(member("field", &T::field, Str{}), member("query", &T::query, Str{}));
  else if constexpr (std::is_same_v<T, Bm25Norm>)
    return members(member("field", &T::field, Str{}), member("query", &T::query, Str{}), member("k", &T::k, F64{}));
  else if constexpr (std::is_same_v<T, SearchScore>) return members(member("query", &T::query, Str{}));
  else if constexpr (std::is_same_v<T, VectorCosine> || std::is_same_v<T, VectorL2> ||
                     std::is_same_v<T, VectorDot> || std::is_same_v<T, VectorL1>)
    return members(member("field", &T::field, Str{}), member("query", &T::query, kF32List));
  else if constexpr (std::is_same_v<T, StDistance>)
    return members(member("field", &T::field, Str{}), member("lat", &T::lat, F64{}), member("lon", &T::lon, F64{}));
  else if constexpr (std::is_same_v<T, Neg>) return members(at(&T::operand, kBoxedExpr));
  else return members(at(&T::left, kBoxedExpr), at(&T::right, kBoxedExpr));  // Add, Sub, Mul, Div
}

// Indexed like kScoreExprVariantNames: Lit, Field and Neg are Newtype; Add to Div are Tuple; the
// rest are Struct. For example, index 10 pairs "Add" with Tuple, giving {"Add":[E,E]}.
constexpr PayloadShape kScoreExprShapes[kScoreExprVariantCount] = {
    PayloadShape::Newtype, PayloadShape::Newtype, PayloadShape::Struct, PayloadShape::Struct, PayloadShape::Struct,
    PayloadShape::Struct,  PayloadShape::Struct,  PayloadShape::Struct, PayloadShape::Struct, PayloadShape::Struct,
    PayloadShape::Tuple,   PayloadShape::Tuple,   PayloadShape::Tuple,  PayloadShape::Tuple,  PayloadShape::Newtype};

struct ScoreExprTraits {
  using Value = ScoreExpr;
  using Variant = ScoreExprVariant;
  static constexpr std::string_view kTypeName = "ScoreExpr";
  static constexpr const char* const* kNames = kScoreExprVariantNames;
  static constexpr const PayloadShape* kShapes = kScoreExprShapes;
  template <class T>
  static constexpr auto members() {
    return score_members<T>();
  }
};

std::span<const char* const> names() { return {kScoreExprVariantNames, kScoreExprVariantCount}; }

}  // namespace

std::optional<size_t> score_expr_variant_from_name(std::string_view name) {
  // find_name signals no match with a negative index, which becomes nullopt here.
  int idx = find_name(name, names());
  if (idx < 0) return std::nullopt;
  return size_t(idx);
}

void score_expr_to_json(const ScoreExpr& e, std::string& out) { write_tagged<ScoreExprTraits>(e.base(), out); }

std::string score_expr_to_json(const ScoreExpr& e) {
  std::string out;
  score_expr_to_json(e, out);
  return out;
}

// Every variant carries a payload, so a bare name never reads.
JsonResult<ScoreExpr> score_expr_from_json(JsonReader& r) { return read_tagged<ScoreExprTraits>(r); }

}  // namespace qd
