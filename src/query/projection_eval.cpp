#include "query/projection_eval.h"

#include "query/aggregate.h"
#include "query/field_path.h"

namespace qd {

namespace {

void push_positions(const JsonArray& elems, std::vector<LatLon>& out) {
  for (const JsonValue& e : elems) {
    if (!e.is_array()) continue;
    const JsonArray& p = e.as_array();
    if (p.size() < 2) continue;
    auto lon = p[0].number();
    auto lat = p[1].number();
    if (lon && lat) out.push_back({*lat, *lon});
  }
}

std::optional<JsonValue> eval_centroid(const JsonValue& doc) {
  const JsonValue* geom = geojson_geometry_of(doc);
  if (!geom) return std::nullopt;
  std::vector<LatLon> pts = geojson_points_of(*geom);
  if (pts.empty()) return std::nullopt;
  double lat = 0, lon = 0;
  for (const LatLon& p : pts) {
    lat += p.lat;
    lon += p.lon;
  }
  const double n = double(pts.size());
  JsonValue out = JsonValue::empty_object();
  out.set("coordinates", JsonValue(JsonArray{f64_json(lon / n), f64_json(lat / n)}));
  out.set("type", JsonValue("Point"));
  return out;
}

}  // namespace

std::vector<LatLon> geojson_points_of(const JsonValue& g) {
  std::vector<LatLon> out;
  if (!g.is_object()) return out;
  const JsonValue* type = g.find("type");
  const JsonValue* coords = g.find("coordinates");
  if (!type || !type->is_string() || !coords) return out;
  const std::string& t = type->as_string();
  if (t == "Point") {
    if (coords->is_array()) push_positions(JsonArray{*coords}, out);
    return out;
  }
  if (!coords->is_array()) return out;
  const JsonArray& c = coords->as_array();
  if (t == "LineString" || t == "MultiPoint") {
    push_positions(c, out);
  } else if (t == "Polygon" || t == "MultiLineString") {
    for (const JsonValue& line : c)
      if (line.is_array()) push_positions(line.as_array(), out);
  } else if (t == "MultiPolygon") {
    for (const JsonValue& poly : c) {
      if (!poly.is_array()) continue;
      for (const JsonValue& ring : poly.as_array())
        if (ring.is_array()) push_positions(ring.as_array(), out);
    }
  }
  return out;
}

const JsonValue* geojson_geometry_of(const JsonValue& payload) {
  if (!payload.is_object()) return nullptr;
  if (const JsonValue* g = payload.find("geometry"); g && !geojson_points_of(*g).empty()) return g;
  for (const auto& [key, v] : payload.as_object()) {
    if (key == "geometry") continue;
    if (v.is_object() && !geojson_points_of(v).empty()) return &v;
  }
  return nullptr;
}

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
    case Kind::Centroid: return eval_centroid(doc);
    case Kind::GeoJson: {
      const JsonValue* m = doc.is_object() ? doc.find(c.source) : nullptr;
      if (!m) return std::nullopt;
      return JsonValue(m->to_json());
    }
    case Kind::Case: return eval_value(c.expr, ExprScope{&doc});
    case Kind::Function:
      if (!doc.is_object()) return std::nullopt;
      return eval_value(c.expr, ExprScope{&doc});
  }
  return std::nullopt;
}

std::optional<JsonValue> eval_projection_column(std::string_view column, const JsonValue& doc) {
  // Filters on a function column meet the same text for every node: the last decoding is
  // kept rather than made again.
  thread_local std::optional<std::pair<std::string, TypedColumn>> last;
  if (!last || last->first != column) last.emplace(std::string(column), decode_column(column));
  return eval_column(last->second, doc);
}

}  // namespace qd
