#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/geometry.h"
#include "util/json_reader.h"

namespace qd {
namespace {

JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

std::vector<LatLon> pts(std::initializer_list<LatLon> l) { return l; }

struct PointsCase {
  const char* geometry;
  std::vector<LatLon> points;
};

class GeoJsonPointsTest : public ::testing::TestWithParam<PointsCase> {};

TEST_P(GeoJsonPointsTest, ReadsPositionsLatitudeFirst) {
  EXPECT_EQ(geojson_points(json(GetParam().geometry)), GetParam().points) << GetParam().geometry;
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, GeoJsonPointsTest,
    ::testing::Values(
        PointsCase{R"({"type":"Point","coordinates":[13.4,52.5]})", pts({{52.5, 13.4}})},
        PointsCase{R"({"type":"Point","coordinates":[7,-3]})", pts({{-3.0, 7.0}})},
        // A one-number position, a string member, a position that is not an array.
        PointsCase{R"({"type":"Point","coordinates":[13.4]})", {}},
        PointsCase{R"({"type":"Point","coordinates":["13.4",52.5]})", {}},
        PointsCase{R"({"type":"Point","coordinates":13.4})", {}},
        // Bad elements are skipped, a third number ignored.
        PointsCase{R"({"type":"LineString","coordinates":[[1,2],"x",[3],[5,6,100]]})", pts({{2, 1}, {6, 5}})},
        PointsCase{R"({"type":"MultiPoint","coordinates":[[1,2],[null,1]]})", pts({{2, 1}})},
        PointsCase{R"({"type":"Polygon","coordinates":[[[0,0],[1,0]],5,[[2,2]]]})", pts({{0, 0}, {0, 1}, {2, 2}})},
        PointsCase{R"({"type":"MultiLineString","coordinates":[[[0,1]],[[2,3]]]})", pts({{1, 0}, {3, 2}})},
        // Holes are read here.
        PointsCase{R"({"type":"MultiPolygon","coordinates":[[[[0,0],[0,1]]],[[[5,5]],[[6,6]]]]})",
                   pts({{0, 0}, {1, 0}, {5, 5}, {6, 6}})},
        // Type names are case-sensitive; collections and features are no geometries.
        PointsCase{R"({"type":"point","coordinates":[1,2]})", {}},
        PointsCase{R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]}]})", {}},
        PointsCase{R"({"type":"LineString","coordinates":{"a":1}})", {}},
        PointsCase{R"({"type":7,"coordinates":[1,2]})", {}}, PointsCase{R"([1,2])", {}}));

TEST(GeoJsonReaders, SkipWhatIsNoPositionAndNeverCloseRings) {
  EXPECT_EQ(parse_positions(json(R"([[10,50],[11],"x",[12.5,51.5,300],[null,1]])").as_array()),
            pts({{50, 10}, {51.5, 12.5}}));
  EXPECT_EQ(parse_positions(json("[]").as_array()), pts({}));
  // The outer ring of each polygon only; [] adds no ring, [7] an empty one.
  RingList rings = parse_rings(json(R"([[[[0,0],[0,1],[1,1]],[[9,9]]],[],[7]])").as_array());
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(rings[0], pts({{0, 0}, {1, 0}, {1, 1}}));
  EXPECT_TRUE(rings[1].empty());
  EXPECT_EQ(geojson_polygon_rings(json(R"({"type":"Polygon","coordinates":[[[0,0],[0,4],[4,4]],[[1,1],[1,2],[2,2]]]})")),
            RingList{pts({{0, 0}, {4, 0}, {4, 4}})});
  EXPECT_EQ(geojson_polygon_rings(json(R"({"type":"Polygon","coordinates":[5]})")), RingList{Ring{}});
  EXPECT_TRUE(geojson_polygon_rings(json(R"({"type":"Polygon","coordinates":[]})")).empty());
  EXPECT_TRUE(geojson_polygon_rings(json(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})")).empty());
}

struct GeometryCase {
  const char* payload;
  const char* found;  // the member expected to be the geometry, or null for none
};

class GeoJsonGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeoJsonGeometryTest, LocatesTheGeometryOfAPayload) {
  const JsonValue payload = json(GetParam().payload);
  const JsonValue* g = geojson_geometry(payload);
  if (!GetParam().found) {
    EXPECT_EQ(g, nullptr);
    EXPECT_FALSE(spatial_meta_from_geojson(payload).has_value());
  } else {
    EXPECT_EQ(g, payload.find(GetParam().found));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, GeoJsonGeometryTest,
    ::testing::Values(
        GeometryCase{R"({"geometry":{"type":"Point","coordinates":[1,2]}})", "geometry"},
        GeometryCase{R"({"a":1,"loc":{"type":"Point","coordinates":[1,2]},"z":"x"})", "loc"},
        // A bare geometry has none; a "geometry" without positions falls back, first key wins.
        GeometryCase{R"({"type":"Point","coordinates":[1,2]})", nullptr},
        GeometryCase{R"({"geometry":{"type":"Point","coordinates":[]},"b":{"type":"Point","coordinates":[3,4]},"a":{"type":"Point","coordinates":[1,2]}})",
                     "a"},
        GeometryCase{R"({"a":{"b":{"type":"Point","coordinates":[1,2]}}})", nullptr}, GeometryCase{"[1,2]", nullptr}));

TEST(SpatialMeta, ClosedRingIsCentredOnItsArea) {
  // The closing vertex repeats the first: counted as a vertex it pulled the centroid to 1.6.
  const JsonValue payload = json(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[0,4],[4,4],[4,0],[0,0]]]}})");
  auto m = spatial_meta_from_geojson(payload);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (SpatialMeta{2, 2, 0, 0, 4, 4}));
  EXPECT_EQ(geometry_centroid(*payload.find("g")), (LatLon{2, 2}));
  auto p = spatial_meta_from_geojson(json(R"({"g":{"type":"Point","coordinates":[2,1]}})"));
  EXPECT_EQ(*p, (SpatialMeta{1, 2, 1, 2, 1, 2}));
}

TEST(SpatialMeta, PositionsOffTheGlobeAreNoGeometry) {
  auto m = spatial_meta_from_geojson(json(R"({"g":{"type":"LineString","coordinates":[[1e300,-1e300],[-1e308,1e308]]}})"));
  EXPECT_FALSE(m.has_value());
}

struct RingCase {
  double lat, lon;
  std::vector<LatLon> ring;
  bool inside;
};

class PointInRingTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(PointInRingTest, EvenOddRule) {
  const RingCase& c = GetParam();
  EXPECT_EQ(point_in_ring(c.lat, c.lon, c.ring), c.inside) << c.lat << "," << c.lon;
}

const std::vector<LatLon> kSquare = {{0, 0}, {0, 4}, {4, 4}, {4, 0}, {0, 0}};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rings, PointInRingTest,
    ::testing::Values(RingCase{2, 2, kSquare, true}, RingCase{5, 2, kSquare, false}, RingCase{2, -1, kSquare, false},
                      // Concave: the notch of a U is outside.
                      RingCase{3, 2, {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {4, 3}, {4, 4}, {0, 4}}, false},
                      RingCase{3, 0.5, {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {4, 3}, {4, 4}, {0, 4}}, true},
                      // Fewer than three vertices contain nothing.
                      RingCase{0, 0, {{0, 0}, {0, 0}}, false}, RingCase{0, 0, {}, false},
                      RingCase{kNaN, 2, kSquare, false}, RingCase{2, kNaN, kSquare, false}));

TEST(Distances, VincentyMatchesKnownGeodesics) {
  struct Case {
    double lat1, lon1, lat2, lon2, metres, tolerance;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 111319.491, 0.001},
      // Flinders Peak to Buninyong, the classic test line.
      {-37.951033416666665, 144.42486788888888, -37.65282113888889, 143.92649552777777, 54972.271, 0.001},
      // Across the antimeridian the short way round.
      {0, 179.5, 0, -179.5, 111319.491, 0.001},
      // Pole to pole along a meridian: half the meridian's length.
      {90, 0, -90, 0, 20003931.4586, 0.001},
      {52.5, 13.4, 52.5, 13.4, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(vincenty_distance_m(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, c.tolerance)
        << c.lat1 << "," << c.lon1 << " " << c.lat2 << "," << c.lon2;
  EXPECT_EQ(vincenty_distance_m(1, 2, 1, 2), 0.0);
}

TEST(Distances, NearlyAntipodalAndNaNGiveNumbersOrNaNWithoutHanging) {
  const double d = vincenty_distance_m(0, 0, 0.5, 179.7);
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_GT(d, 19.9e6);
  EXPECT_TRUE(std::isnan(vincenty_distance_m(kNaN, 0, 0, 0)));
}

TEST(Distances, HaversineOnTheSphereOf6371Km) {
  EXPECT_NEAR(haversine_m(0, 0, 0, 1), 6371000 * 0.017453292519943295, 1e-6);
  EXPECT_NEAR(haversine_m(0, 179.5, 0, -179.5), haversine_m(0, 0, 0, 1), 1e-6);
}

TEST(Distances, GeometryDistanceTakesTheNearestPositionOrEdge) {
  const JsonValue multi = json(R"({"type":"MultiPoint","coordinates":[[0,0],[0,2]]})");
  const JsonValue point = json(R"({"type":"Point","coordinates":[0,1.5]})");
  EXPECT_EQ(geometry_distance_m(multi, 1.5, 0), vincenty_distance_m(2, 0, 1.5, 0));
  EXPECT_EQ(geometry_distance_m(point, 1.5, 0), 0.0);
  EXPECT_FALSE(geometry_distance_m(json(R"({"type":"Point","coordinates":[1]})"), 0, 0).has_value());
  // North of a long east-west edge: the distance to the foot of the perpendicular.
  const JsonValue edge = json(R"({"type":"LineString","coordinates":[[-10,0],[10,0]]})");
  EXPECT_NEAR(*geometry_distance_m(edge, 1, 0), vincenty_distance_m(1, 0, 0, 0), 1e-6);
  // Beyond the end of the edge: the distance to that end.
  EXPECT_EQ(geometry_distance_m(edge, 0, 12), vincenty_distance_m(0, 12, 0, 10));
  // Behind its start, on the arc's extension: the distance to the start, not 0.
  EXPECT_EQ(geometry_distance_m(edge, 0, -12), vincenty_distance_m(0, -12, 0, -10));
  EXPECT_EQ(geometry_distance_m(edge, 0.5, -30), vincenty_distance_m(0.5, -30, 0, -10));
  // Lines of a MultiLineString are not joined: no edge runs from (0, 1) to (1, 5).
  const JsonValue two = json(R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[5,1],[5,0]]]})");
  EXPECT_GT(*geometry_distance_m(two, 0.5, 3), 200e3);
  // A polygon: 0 inside, the hole's ring from inside the hole.
  const JsonValue holed =
      json(R"({"type":"Polygon","coordinates":[[[0,0],[0,4],[4,4],[4,0],[0,0]],[[1,1],[1,3],[3,3],[3,1],[1,1]]]})");
  EXPECT_EQ(geometry_distance_m(holed, 0.5, 0.5), 0.0);
  EXPECT_NEAR(*geometry_distance_m(holed, 2, 1.5), vincenty_distance_m(2, 1.5, 2, 1), 50.0);
}

TEST(Distances, RingsDistanceMeasuresAsThePolygon) {
  EXPECT_EQ(rings_distance_m(0, 0, {}), kNoDistance);
  EXPECT_EQ(rings_distance_m(2, 2, {kSquare}), 0.0);
  EXPECT_EQ(rings_distance_m(2, 2, {pts({{9, 9}})}), vincenty_distance_m(2, 2, 9, 9));
  // The closing edge from the last vertex back to the first counts.
  const RingList open = {pts({{0, 0}, {0, 4}, {4, 4}})};
  EXPECT_LT(rings_distance_m(3, 1, open), 200e3);
  // The same number as the polygon's, which the rings cache relies on.
  const JsonValue poly = json(R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4]]]})");
  for (LatLon q : pts({{3, 1}, {-1, 2}, {5, 5}, {2, 3}, {0, 0}}))
    EXPECT_EQ(rings_distance_m(q.lat, q.lon, open), *geometry_distance_m(poly, q.lat, q.lon)) << q.lat << " " << q.lon;
}

TEST(Predicates, ContainmentAndIntersectionWithQueryPolygons) {
  // A square with a hole: the hole is outside.
  const JsonValue holed =
      json(R"({"type":"Polygon","coordinates":[[[0,0],[0,4],[4,4],[4,0],[0,0]],[[1,1],[1,3],[3,3],[3,1],[1,1]]]})");
  EXPECT_FALSE(geo_contains_point(holed, 2, 2));
  EXPECT_TRUE(geo_contains_point(holed, 0.5, 2));
  EXPECT_FALSE(geo_contains_point(holed, 5, 2));
  EXPECT_FALSE(geo_contains_point(json(R"({"type":"Point","coordinates":[2,2]})"), 2, 2));

  const std::vector<LatLon> big = {{-1, -1}, {-1, 5}, {5, 5}, {5, -1}};
  const std::vector<LatLon> small = {{1, 1}, {1, 2}, {2, 2}};
  const std::vector<LatLon> in_frame = {{0.2, 0.2}, {0.2, 0.8}, {0.8, 0.8}};
  const std::vector<LatLon> in_hole = {{1.5, 1.5}, {1.5, 2.5}, {2.5, 2.5}};
  EXPECT_TRUE(geo_within_polygon(holed, big));
  EXPECT_FALSE(geo_within_polygon(holed, small));
  EXPECT_FALSE(geo_within_polygon(holed, pts({{-1, -1}, {5, 5}})));
  EXPECT_FALSE(geo_contains_polygon(holed, small));
  EXPECT_TRUE(geo_contains_polygon(holed, in_frame));
  EXPECT_FALSE(geo_contains_polygon(holed, in_hole));
  EXPECT_FALSE(geo_contains_polygon(holed, big));
  EXPECT_FALSE(geo_contains_polygon(holed, {}));

  // A MultiPolygon: each query vertex inside a part is not enough, the edge between them
  // crosses the gap.
  const JsonValue two = json(
      R"({"type":"MultiPolygon","coordinates":[[[[0,0],[0,1],[1,1],[1,0]]],[[[10,10],[10,11],[11,11],[11,10]]]]})");
  EXPECT_FALSE(geo_contains_polygon(two, pts({{0.5, 0.5}, {10.5, 10.6}})));
  // Through the parts' corners: the edge only touches their boundaries on its way across.
  EXPECT_FALSE(geo_contains_polygon(two, pts({{0.5, 0.5}, {10.5, 10.5}})));
  EXPECT_TRUE(geo_contains_polygon(two, pts({{10.2, 10.2}, {10.5, 10.8}, {10.8, 10.2}})));
  EXPECT_FALSE(geo_contains_polygon(two, pts({{0.5, 0.5}, {5, 5}})));

  const JsonValue crossing = json(R"({"type":"LineString","coordinates":[[-1,2],[5,2]]})");
  const JsonValue apart = json(R"({"type":"LineString","coordinates":[[10,10],[12,12]]})");
  const JsonValue touching = json(R"({"type":"LineString","coordinates":[[4,4],[8,8]]})");
  const std::vector<LatLon> square = {{0, 0}, {0, 4}, {4, 4}, {4, 0}};
  EXPECT_TRUE(geo_intersects_polygon(crossing, square));  // crosses without a vertex inside
  EXPECT_TRUE(geo_intersects_polygon(holed, in_frame));   // the query lies inside the node
  EXPECT_TRUE(geo_intersects_polygon(holed, small));      // the query touches the hole's ring
  EXPECT_FALSE(geo_intersects_polygon(holed, in_hole));   // a query inside the hole meets nothing
  EXPECT_TRUE(geo_intersects_polygon(touching, square));  // meets at a corner
  EXPECT_FALSE(geo_intersects_polygon(apart, square));
  EXPECT_FALSE(geo_intersects_polygon(crossing, {}));
  // A two-vertex query is one segment (its closing edge doubles it).
  EXPECT_TRUE(geo_intersects_polygon(crossing, pts({{0, 1}, {4, 1}})));
}

TEST(Predicates, MalformedGeometryIsNeutral) {
  const char* bad[] = {R"({"type":"Polygon","coordinates":"x"})", R"({"type":"Polygon"})", "null",
                       R"({"type":"Polygon","coordinates":[[[0,0],[0,1]]]})"};
  const std::vector<LatLon> square = {{0, 0}, {0, 4}, {4, 4}, {4, 0}};
  for (const char* text : bad) {
    const JsonValue v = json(text);
    EXPECT_FALSE(geo_contains_point(v, 0.5, 0.5)) << text;
    EXPECT_FALSE(geo_contains_polygon(v, square)) << text;
    EXPECT_NE(rings_distance_m(0.5, 0.5, geojson_polygon_rings(v)), 0.0) << text;
  }
}

}  // namespace
}  // namespace qd
