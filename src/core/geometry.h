// Geometry of GeoJSON values: reading positions out of a payload, geodesic distances, lengths
// and areas, and the point, containment and intersection tests behind the spatial predicates.
// Every function is pure and never fails: malformed or missing geometry gives an empty list,
// none, false, or (for distances to rings) the largest finite double.
//
// A position is always (latitude, longitude) in degrees; a GeoJSON position [x, y, ...] reads
// as latitude y, longitude x. Every edge, of a line or a ring, is the straight segment in
// longitude and latitude between its ends (as GeoJSON draws them), its longitude step taken as
// written: containment and intersection work in the plane of those degrees, distances are
// geodesic metres to the nearest point of those same edges, and lengths, perimeters and areas
// measure those edges on the WGS84 ellipsoid.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_table.h"
#include "util/json.h"
#include "util/json_raw.h"

namespace qd {

struct LatLon {
  double lat = 0;
  double lon = 0;
  bool operator==(const LatLon&) const = default;
};
// A ring is never closed implicitly: a last vertex equal to the first is one more vertex.
using Ring = std::vector<LatLon>;
using RingList = std::vector<Ring>;

// The largest finite double: the distance to nothing.
inline constexpr double kNoDistance = 1.7976931348623157e308;

// Position readers over the elements of one JSON array. An element is a position when it is an
// array of at least two elements whose first two are numbers; anything else is skipped.
std::vector<LatLon> parse_positions(std::span<const JsonValue> elems);
// Elements that are arrays of positions (the rings of a Polygon, the lines of a MultiLineString).
std::vector<LatLon> collect_nested_positions(std::span<const JsonValue> elems);
// Elements that are polygons, each an array of rings (a MultiPolygon); holes included.
std::vector<LatLon> collect_deep_nested_positions(std::span<const JsonValue> elems);
// The outer ring of each element that is a non-empty array (empty when its first element is
// not an array); other elements add no ring.
RingList parse_rings(std::span<const JsonValue> elems);

// Every position of a geometry object of the six GeoJSON types, in document order; empty for
// anything else (type names are case-sensitive; collections and features are not geometries).
std::vector<LatLon> geojson_points(const JsonValue& geometry);
// One outer ring per polygon of a Polygon or MultiPolygon; empty for any other geometry.
RingList geojson_polygon_rings(const JsonValue& geometry);
// The geometry inside a payload: its member "geometry" when that is a geometry object that
// geometry_fault passes, else the first other object member (key order) that is one; null when
// none. A bare geometry has none.
const JsonValue* geojson_geometry(const JsonValue& payload);
// Each polygon of a Polygon or MultiPolygon as its outer ring followed by its holes (a ring
// that is not an array reads as empty); empty for any other geometry.
std::vector<RingList> geojson_polygons(const JsonValue& geometry);
// A member value as the geometry spatial functions see: a geometry object that passes
// geometry_fault as it is, a bare position [longitude, latitude, ...] (as a GEO column stores it) as a Point
// built in `scratch`; null for anything else.
const JsonValue* as_geometry(const JsonValue& member, JsonValue& scratch);
// Whether a longitude and a latitude lie on the globe: [-180, 180] and [-90, 90] degrees.
inline bool is_on_globe(double lon, double lat) { return lon >= -180 && lon <= 180 && lat >= -90 && lat <= 90; }
// How many distinct positions a list holds; a ring of fewer than three encloses nothing.
size_t distinct_position_count(std::span<const LatLon> positions);
// Whether every position lies on the line through the first two distinct ones (exactly, as
// written): such a ring encloses nothing either.
bool all_on_one_line(std::span<const LatLon> positions);
// Whether a value is a geometry a GEO column holds: a position [longitude, latitude] or
// [longitude, latitude, altitude] of finite numbers with the longitude in [-180, 180] and the
// latitude in [-90, 90], or an object of one of the six GeoJSON geometry types whose
// coordinates nest as its type says, every position such a one: a line of at least two
// positions, a ring that ring_fault passes.
bool is_geo_column_value(const JsonValue& value);
// What keeps a value from being such a geometry, in words; none when it is one. The one check
// of a geometry: a GEO column refuses a value with a fault, and an undeclared member holding
// one has no geometry (as_geometry, geojson_geometry).
std::optional<std::string> geometry_fault(const JsonValue& value);
// What keeps a ring from enclosing an area that can be measured: fewer than three distinct
// positions, all on one line, or crossing or touching itself (two edges that are not
// neighbours meeting, or neighbours folding back over each other); none for a simple ring.
// Costs about n log n for n positions.
std::optional<std::string> ring_fault(std::span<const LatLon> ring);
// as_geometry of the payload's member `field`; null when it is absent. An empty field names
// the payload's geometry (geojson_geometry), as log records written before functions kept
// their member do.
const JsonValue* member_geometry(const JsonValue& doc, std::string_view field, JsonValue& scratch);
// geojson_polygon_rings of the payload's geometry; empty without one.
RingList geojson_rings_of(const JsonValue& payload);
// geojson_rings_of when the outer rings describe the geometry whole: empty when a polygon has
// a hole with a position in it (the rings cache holds only such outer rings).
RingList hole_free_rings_of(const JsonValue& payload);
// The same of one geometry object.
RingList hole_free_rings(const JsonValue& geometry);
// The centroid of what a geometry object covers, in the plane of its longitudes and latitudes
// (its edges straight, as every test draws them): a polygon's by area (holes taken out), a
// line's by length, points' mean; a ring of no area counts by length, a line of no length by
// its positions' mean. None without positions. SpatialMeta's centroid is this one.
std::optional<LatLon> geometry_centroid(const JsonValue& geometry);
// The centroid and the per-coordinate bounding box of the payload's geometry; none without one.
std::optional<SpatialMeta> spatial_meta_from_geojson(const JsonValue& payload);
// The same of one geometry object.
std::optional<SpatialMeta> spatial_meta_of_geometry(const JsonValue& geometry);
// The box of each part of a MultiPoint, MultiLineString or MultiPolygon (a polygon's holes
// included), parts without positions left out; empty for any other geometry. Centroids unset.
std::vector<SpatialMeta> geometry_part_boxes(const JsonValue& geometry);
// Whether a payload's JSON text may hold a geometry: it names "coordinates" (or may, behind
// an escape). A text for which this is false has no spatial box.
inline bool may_hold_geometry(std::string_view text) { return json_text_names(text, "coordinates"); }

// Whether a bounding box is one point (no rings to cache or test).
inline bool is_single_point(const SpatialMeta& m) {
  return m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon;
}

// Even-odd rule with strict comparisons; rings of fewer than 3 vertices contain nothing. The
// raw test: every polygon test below is closed.
bool point_in_ring(double lat, double lon, std::span<const LatLon> ring);
// How far from a polygon's edge, in degrees, a position still lies on it: rounding of written
// coordinates stays within it.
inline constexpr double kEdgeMarginDeg = 1e-9;
// Every polygon is closed, a stored one as a query's: a position on any edge of it (within
// kEdgeMarginDeg), left, right, top or bottom, belongs to it, and a hole takes out only its
// inside. Each predicate and distance reads polygons through the three tests below.
// Inside the ring by point_in_ring or on one of its edges.
bool point_in_or_on_ring(double lat, double lon, std::span<const LatLon> ring);
// In or on at least one ring of the list.
bool point_in_rings(double lat, double lon, const RingList& rings);
// In or on the outer ring of a polygon (geojson_polygons) and strictly inside none of its holes.
bool point_in_polygons(double lat, double lon, const std::vector<RingList>& polygons);

// Inverse Vincenty on WGS84, metres. 0 for coincident points. The one distance between two
// positions: it depends only on the places (longitudes -180 and 180 one meridian, a pole's
// longitude ignored, either order), bit for bit. An iteration that has not
// converged after 200 passes (nearly antipodal points) uses its last pass: always a number
// for finite input.
double vincenty_distance_m(double lat1, double lon1, double lat2, double lon2);

// A lower bound, in metres, of the distance between any two places at latitudes lat1 and lat2
// (degrees): the meridian arc between them, its radius taken at its smallest. NaN bounds nothing.
double meridian_gap_m(double lat1, double lat2);
// Great-circle distance on a sphere of radius 6,371,000 m.
double haversine_m(double lat1, double lon1, double lat2, double lon2);
// Distance from a point to a geometry object (not a payload), metres: 0 inside a polygon (not in
// its holes), else to the nearest point of its positions, lines and rings (closed back to their
// first vertex), edges straight in longitude and latitude and measured by Vincenty. None when the
// geometry has no position; a NaN distance never wins over a number.
std::optional<double> geometry_distance_m(const JsonValue& geometry, double lat, double lon);
// Length of a LineString (the straight edges between its consecutive positions, on the
// ellipsoid) or a MultiLineString (the sum of its lines' lengths); 0 for any other value. An
// edge along a parallel is N cos φ |Δλ| exactly; NaN in gives NaN.
double geojson_line_length_m(const JsonValue& geometry);
// The straight sides of a ring on the ellipsoid, with the closing side from the last vertex
// back to the first unless the two are equal.
double ring_perimeter_m(std::span<const LatLon> ring);
// The area, in square metres, that a ring's straight edges (closed back to the first vertex)
// enclose on the ellipsoid; either orientation gives the same area, and a ring of fewer than 3
// vertices has none.
double ring_area_m2(std::span<const LatLon> ring);
// Distance from a point to a list of hole-free outer rings, as geometry_distance_m measures a
// polygon with those rings; kNoDistance for an empty list.
double rings_distance_m(double lat, double lon, const RingList& rings);

// The tests below take a geometry object (member_geometry), not a payload.
// Its polygons hold the point, edges included (point_in_polygons).
bool geo_contains_point(const JsonValue& geometry, double lat, double lon);
// The geometry lies in the query polygon (3 vertices or more), edges included: every position
// in it, no edge of the geometry crossing one of its edges, and every piece of its edges (cut
// at the polygon's vertices) in it at its midpoint.
bool geo_within_polygon(const JsonValue& geometry, std::span<const LatLon> polygon);
// The ring (at least one vertex) lies in the polygons (geojson_polygons), edges included:
// every vertex in one of them, no edge of the ring crossing an edge of any of their rings
// (outer or hole), every piece of its edges in them, and no piece of their rings inside the
// ring (a hole the ring would enclose); a ring that runs along their edges alone is tested
// just inside.
bool ring_within_polygons(std::span<const LatLon> ring, const std::vector<RingList>& polygons);
// ring_within_polygons of the query polygon and the geometry's polygons.
bool geo_contains_polygon(const JsonValue& geometry, std::span<const LatLon> polygon);
// The geometry meets the query polygon: a position inside it, one of its vertices inside a
// polygon of the geometry, or crossing edges (each line and ring on its own).
bool geo_intersects_polygon(const JsonValue& geometry, std::span<const LatLon> polygon);

}  // namespace qd
