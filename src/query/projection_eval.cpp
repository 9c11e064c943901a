#include "query/projection_eval.h"

#include "function/scalar_functions.h"
#include "query/aggregate.h"
#include "query/case_json.h"
#include "query/expr_lower.h"
#include "query/field_path.h"
#include "query/value_compare.h"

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

std::optional<JsonValue> eval_case(std::string_view text, const JsonValue& doc) {
  auto pc = plain_case_from_json(text);
  if (!pc) return JsonValue(nullptr);
  return eval_value(lower_plain_case(*pc, CaseFields::Document), ExprScope{&doc});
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

std::optional<JsonValue> eval_function(std::string_view text, const JsonValue& doc) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t sep = text.find("__");
    if (sep == std::string_view::npos) {
      pieces.push_back(text);
      break;
    }
    pieces.push_back(text.substr(0, sep));
    text.remove_prefix(sep + 2);
  }
  if (pieces.size() < 2 || !doc.is_object()) return std::nullopt;
  std::vector<JsonValue> args = resolve_function_args(std::span(pieces).subspan(1), doc);
  return eval_scalar_function(pieces[0], args);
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
  for (std::string_view a : args) {
    const JsonValue* m = doc.is_object() ? doc.find(a) : nullptr;
    out.push_back(m ? *m : JsonValue(a));
  }
  return out;
}

std::optional<JsonValue> eval_projection_column(std::string_view c, const JsonValue& doc) {
  // Strip every alias layer; an "__AS__" text without a separator is a member name.
  while (c.size() >= 6 && c.starts_with(kAsMarker)) {
    size_t sep = c.find(kAliasByte, kAsMarker.size());
    if (sep == std::string_view::npos) break;
    c = c.substr(sep + 1);
  }
  if (c.size() > 6 && !c.starts_with(kAsMarker)) {
    if (c.starts_with(kAggMarker)) return std::nullopt;
    if (c.size() >= 8) {
      constexpr std::string_view kCase = "__CASE__", kJpText = "__JP_TEXT__", kJpObj = "__JP_OBJ__",
                                 kCentroid = "__ST_Centroid__", kGeo = "__ST_AsGeoJSON__", kFunc = "__FUNC__";
      if (c.starts_with(kCase)) return eval_case(c.substr(kCase.size()), doc);
      if (c.starts_with(kJpText) || c.starts_with(kJpObj)) return lookup_field_path(c, doc);
      if (c.starts_with(kCentroid)) return eval_centroid(doc);
      if (c.starts_with(kGeo)) {
        const JsonValue* m = doc.is_object() ? doc.find(c.substr(kGeo.size())) : nullptr;
        if (!m) return std::nullopt;
        return JsonValue(m->to_json());
      }
      if (c.starts_with(kFunc)) return eval_function(c.substr(kFunc.size()), doc);
    }
  }
  const JsonValue* m = doc.is_object() ? doc.find(c) : nullptr;
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace qd
