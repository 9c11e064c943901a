#include "query/projection_eval.h"

#include "query/aggregate.h"
#include "query/field_path.h"

namespace qd {

namespace {

std::optional<JsonValue> eval_centroid(const JsonValue& doc, const std::string& field) {
  JsonValue scratch;
  const JsonValue* g = member_geometry(doc, field, scratch);
  std::optional<LatLon> c = g ? geometry_centroid(*g) : std::nullopt;
  if (!c) return std::nullopt;
  JsonValue out = JsonValue::empty_object();
  out.set("coordinates", JsonValue(JsonArray{f64_json(c->lon), f64_json(c->lat)}));
  out.set("type", JsonValue("Point"));
  return out;
}

}  // namespace

std::vector<JsonValue> resolve_function_args(std::span<const std::string_view> args, const JsonValue& doc) {
  std::vector<JsonValue> out;
  out.reserve(args.size());
  for (std::string_view a : args) out.push_back(*eval_value(ex::MemberOrName{std::string(a)}, ExprScope{&doc}));
  return out;
}

std::optional<JsonValue> eval_column(const TypedColumn& c, const JsonValue& doc) {
  using Kind = TypedColumn::Kind;
  switch (c.kind) {
    case Kind::Member: {
      const JsonValue* m = doc.is_object() ? doc.find(c.source) : nullptr;
      if (!m) return std::nullopt;
      return *m;
    }
    case Kind::Path: return lookup_field_path(c.source, doc);
    case Kind::Nothing: return std::nullopt;
    // What is no geometry has no centroid and no GeoJSON: null, as a function of nothing is,
    // so the column stays in the row. A bare position reads as the Point it is.
    case Kind::Centroid: {
      if (!doc.is_object()) return std::nullopt;
      std::optional<JsonValue> v = eval_centroid(doc, c.source);
      return v ? std::move(v) : JsonValue(nullptr);
    }
    case Kind::GeoJson: {
      if (!doc.is_object()) return std::nullopt;
      JsonValue scratch;
      const JsonValue* g = member_geometry(doc, c.source, scratch);
      return g ? JsonValue(g->to_json()) : JsonValue(nullptr);
    }
    case Kind::Case: return eval_value(c.expr, ExprScope{&doc});
    case Kind::Function: {
      if (!doc.is_object()) return std::nullopt;
      // A call of nothing is null (SQL's UPPER(NULL)), a value as any call's, never a missing member.
      std::optional<JsonValue> v = eval_value(c.expr, ExprScope{&doc});
      return v ? std::move(v) : JsonValue(nullptr);
    }
  }
  return std::nullopt;
}

std::optional<JsonValue> DrawnColumns::eval(const TypedColumn& c, const JsonValue& doc, NodeId id) {
  if (!c.draws) return eval_column(c, doc);
  auto [it, fresh] = drawn_.try_emplace(std::pair(c.source, id));
  if (fresh) it->second = eval_column(c, doc);
  return it->second;
}

std::optional<JsonValue> eval_projection_column(std::string_view column, const JsonValue& doc) {
  // Filters on a function column meet the same text for every node: the last decoding is
  // kept rather than made again.
  thread_local std::optional<std::pair<std::string, TypedColumn>> last;
  if (!last || last->first != column) last.emplace(std::string(column), decode_column(column));
  return eval_column(last->second, doc);
}

}  // namespace qd
