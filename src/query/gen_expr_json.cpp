/*
 * Converts GenExpr values to and from JSON, where each value is a one-member object keyed by the
 * variant name. The streaming direction goes through write_tagged and read_tagged with
 * GenExprTraits, which supplies the variant names, payload shapes and per-variant member layouts
 * from gen_members. Nested expressions come back to this file's own functions through kExpr. The
 * buffered direction walks an already parsed JsonValue: from_content picks the variant index and
 * payload_from_content builds the payload, recursing for nested arguments.
 */
#include "query/gen_expr_json.h"

#include <string_view>
#include <type_traits>

#include "format/json_members.h"

namespace qd {

using namespace planjson;

namespace {

// Variant positions; payload_from_content compares them with indices found in
// kGenExprVariantNames, so this order must stay in step with that table and with kGenExprShapes.
enum : size_t { kField, kLit, kConcat, kConcatWs, kLower, kUpper, kCoalesce };

constexpr std::string_view kWsExpect = "tuple variant GenExpr::ConcatWs";
constexpr std::string_view kWsLength = "tuple variant GenExpr::ConcatWs with 2 elements";

std::span<const char* const> names() { return {kGenExprVariantNames, kGenExprVariantCount}; }

// Routes nested members such as Concat arguments or the Lower and Upper operand back through
// gen_expr_to_json and gen_expr_from_json, which is what makes both directions recursive.
constexpr Via<GenExpr> kExpr{gen_expr_to_json, gen_expr_from_json};
constexpr auto kArgs = list_of(kExpr);

template <class T>
constexpr auto gen_members() {
  using namespace gen;
  if constexpr (std::is_same_v<T, Field>) return members(at(&T::name, Str{}));
  else if constexpr (std::is_same_v<T, Lit>) return members(at(&T::text, Str{}));
  else if constexpr (std::is_same_v<T, ConcatWs>) return members(at(&T::sep, Str{}), at(&T::args, kArgs));
  else if constexpr (std::is_same_v<T, Lower> || std::is_same_v<T, Upper>)
    return members(at(&T::arg, Boxed<Via<GenExpr>>{kExpr}));
  else return members(at(&T::args, kArgs));  // Concat, Coalesce
}

// ConcatWs, at position 3, is the one tuple payload, a two-element array of separator and argument
// list; each other variant holds one newtype payload.
constexpr PayloadShape kGenExprShapes[kGenExprVariantCount] = {
    PayloadShape::Newtype, PayloadShape::Newtype, PayloadShape::Newtype, PayloadShape::Tuple,
    PayloadShape::Newtype, PayloadShape::Newtype, PayloadShape::Newtype};

struct GenExprTraits {
  using Value = GenExpr;
  using Variant = GenExprVariant;
  static constexpr std::string_view kTypeName = "GenExpr";
  static constexpr const char* const* kNames = kGenExprVariantNames;
  static constexpr const PayloadShape* kShapes = kGenExprShapes;
  template <class T>
  static constexpr auto members() {
    return gen_members<T>();
  }
};

// Used when a bare variant name appears in place of an object, so the error can say what payload
// shape that variant wanted.
const char* bare_name_expectation(size_t variant) { return shape_expectation(kGenExprShapes[variant]); }

// ---- buffered values ----

R<GenExpr> from_content(const JsonValue& v);

// Stops at the first element that fails and returns that error; an empty array yields an empty
// argument list.
R<std::vector<GenExpr>> args_from_content(const JsonValue& v) {
  if (!v.is_array()) {
    return Unexpected(plain_error("invalid type: " + describe_value(v) + ", expected a sequence"));
  }
  std::vector<GenExpr> args;
  for (const JsonValue& item : v.as_array()) {
    auto e = from_content(item);
    if (!e) return Unexpected(e.error());
    args.push_back(std::move(*e));
  }
  return args;
}

R<GenExpr> payload_from_content(size_t variant, const JsonValue& p) {
  switch (variant) {
    case kField:
    case kLit: {
      if (!p.is_string()) {
        return Unexpected(plain_error("invalid type: " + describe_value(p) + ", expected a string"));
      }
      if (variant == kField) return gen::Field{p.as_string()};
      return gen::Lit{p.as_string()};
    }
    case kConcat:
    case kCoalesce: {
      auto args = args_from_content(p);
      if (!args) return Unexpected(args.error());
      if (variant == kConcat) return gen::Concat{std::move(*args)};
      return gen::Coalesce{std::move(*args)};
    }
    case kConcatWs: {
      if (!p.is_array()) {
        return Unexpected(plain_error("invalid type: " + describe_value(p) + ", expected " + std::string(kWsExpect)));
      }
      const JsonArray& a = p.as_array();
      // For example ["-",[{"Field":"a"}]] passes, while ["-"] fails here with "invalid length 1".
      if (a.size() != 2) {
        return Unexpected(plain_error("invalid length " + std::to_string(a.size()) + ", expected " + std::string(kWsLength)));
      }
      if (!a[0].is_string()) {
        return Unexpected(plain_error("invalid type: " + describe_value(a[0]) + ", expected a string"));
      }
      auto args = args_from_content(a[1]);
      if (!args) return Unexpected(args.error());
      return gen::ConcatWs{a[0].as_string(), std::move(*args)};
    }
    case kLower:
    case kUpper: {
      auto inner = from_content(p);
      if (!inner) return Unexpected(inner.error());
      if (variant == kLower) return gen::Lower{std::move(*inner)};
      return gen::Upper{std::move(*inner)};
    }
  }
  // Reached only for a variant index that no case above handles.
  return Unexpected(plain_error("expected value"));
}

R<GenExpr> from_content(const JsonValue& v) {
  // A bare name is never accepted: a known name fails with its variant's expected shape, and an
  // unknown name fails with the list of known names.
  if (v.is_string()) {
    auto idx = gen_expr_variant_from_name(v.as_string());
    if (!idx) return Unexpected(plain_error(unknown_variant_text(v.as_string(), names())));
    return Unexpected(plain_error(std::string("invalid type: unit variant, expected ") + bare_name_expectation(*idx)));
  }
  if (!v.is_object()) {
    return Unexpected(plain_error("invalid type: " + describe_value(v) + ", expected string or map"));
  }
  const JsonObject& members = v.as_object();
  // Both {} and {"Field":"a","Lit":"b"} fail here, since the single key is what names the variant.
  if (members.size() != 1) {
    return Unexpected(plain_error("invalid value: map, expected map with a single key"));
  }
  auto idx = gen_expr_variant_from_name(members[0].first);
  if (!idx) return Unexpected(plain_error(unknown_variant_text(members[0].first, names())));
  return payload_from_content(*idx, members[0].second);
}

}  // namespace

std::optional<size_t> gen_expr_variant_from_name(std::string_view name) {
  // find_name gives a negative result when no name matches exactly.
  int idx = find_name(name, names());
  if (idx < 0) return std::nullopt;
  return size_t(idx);
}

// Writes the underlying variant of e, tagged with its name, using the member layouts from
// gen_members.
void gen_expr_to_json(const GenExpr& e, std::string& out) { write_tagged<GenExprTraits>(e.base(), out); }

std::string gen_expr_to_json(const GenExpr& e) {
  std::string out;
  gen_expr_to_json(e, out);
  return out;
}

// Every variant carries a payload, so a bare name never reads.
JsonResult<GenExpr> gen_expr_from_json(JsonReader& r) { return read_tagged<GenExprTraits>(r); }

JsonResult<GenExpr> gen_expr_from_content(const JsonValue& v) { return from_content(v); }

}  // namespace qd
