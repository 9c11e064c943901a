// Evaluation of projection columns against a document: a query decodes its column texts
// once (query/column_text.h) and evaluates the typed columns per document.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/column_text.h"
#include "util/json.h"

namespace qd {

// The column's value on `doc` (a node's payload, or null when it could not be read), or
// nothing when the column contributes no member (missing member, aggregate column, a
// function form on a non-object). A malformed CASE text gives JSON null. Never fails.
std::optional<JsonValue> eval_column(const TypedColumn& column, const JsonValue& doc);
// The same for a column text, for callers that hold texts (filters on a function column).
std::optional<JsonValue> eval_projection_column(std::string_view column, const JsonValue& doc);

// One value per argument text: the document's top-level member of exactly that name when
// it has one, else the text itself as a JSON string (how the literal pieces of "__"-joined
// function texts read).
std::vector<JsonValue> resolve_function_args(std::span<const std::string_view> args, const JsonValue& doc);

// GeoJSON positions as (latitude, longitude) pairs, read from the "coordinates" of a
// geometry object of any of the six types; empty for anything else.
struct LatLon {
  double lat = 0;
  double lon = 0;
};
std::vector<LatLon> geojson_points_of(const JsonValue& geometry);
// The payload's geometry: its member "geometry" when that has positions, else the first
// other member (in key order) that is an object with positions; null when none.
const JsonValue* geojson_geometry_of(const JsonValue& payload);

}  // namespace qd
