// Lengths, perimeters and areas of geometries, and the nearest search by a caller's distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/geometry.h"
#include "core/spatial_grid.h"
#include "test_support.h"

namespace qd {
namespace {

using test::box;
using test::J;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// WGS84's semi-major axis and squared eccentricity, and the radius of its sphere of equal area.
constexpr double kA = 6378137.0;
constexpr double kE2 = 0.0066943799901413165;
constexpr double kAuthalicRadius = 6371007.18091847;
constexpr double kDeg = 0.017453292519943295;

// The radius of the parallel at a latitude (degrees): N cos φ.
double parallel_radius(double lat) {
  const double s = std::sin(lat * kDeg);
  return kA / std::sqrt(1 - kE2 * s * s) * std::cos(lat * kDeg);
}

TEST(GeoMeasure, LineLengthSumsStraightEdgesOfLines) {
  // The equator and a meridian are straight in longitude and latitude and geodesics too.
  const double equator_degree = kA * kDeg;
  const double meridian_degree = vincenty_distance_m(0, 1, 1, 1);
  EXPECT_DOUBLE_EQ(geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[0,0],[1,0]]})")), equator_degree);
  EXPECT_NEAR(geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[0,0],[1,0],[1,1]]})")),
              equator_degree + meridian_degree, 1e-6);
  // Along a parallel the edge is the parallel, longer than the geodesic between its ends.
  const double parallel = geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[0,60],[40,60]]})"));
  EXPECT_DOUBLE_EQ(parallel, parallel_radius(60) * 40 * kDeg);
  EXPECT_GT(parallel, vincenty_distance_m(60, 0, 60, 40) + 30000);
  // A diagonal edge, against an independent integration.
  EXPECT_NEAR(geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[1,1],[0,0]]})")), 156899.568658581,
              156899.568658581 * 1e-12);
  // Two separate lines: the gap between them is not walked; bad elements add nothing.
  const double two = equator_degree + vincenty_distance_m(10, 10, 11, 10);
  EXPECT_NEAR(
      geojson_line_length_m(J(R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],7,[[10,10],"x",[10,11]]]})")),
      two, 1e-6);
  for (const char* other : {R"({"type":"LineString","coordinates":[[0,0]]})", R"({"type":"LineString","coordinates":5})",
                            R"({"type":"LineString","coordinates":[[3,4],[3,4]]})",
                            R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]})", R"({"type":"MultiLineString"})",
                            R"([1,2])", R"("LineString")"})
    EXPECT_EQ(geojson_line_length_m(J(other)), 0.0) << other;
}

TEST(GeoMeasure, PerimeterClosesAnOpenRing) {
  const Ring open{{0, 0}, {0, 1}, {1, 1}};
  Ring closed = open;
  closed.push_back(open.front());
  // The equator, a meridian, and the diagonal back (integrated independently).
  const double sides = kA * kDeg + vincenty_distance_m(0, 1, 1, 1) + 156899.568658581;
  EXPECT_NEAR(ring_perimeter_m(open), sides, 1e-6);
  EXPECT_NEAR(ring_perimeter_m(closed), sides, 1e-6);
  EXPECT_EQ(ring_perimeter_m(Ring{}), 0.0);
  EXPECT_EQ(ring_perimeter_m(Ring{{5, 5}}), 0.0);
  // A NaN end counts as a difference: the closing side is added and the sum is NaN.
  EXPECT_TRUE(std::isnan(ring_perimeter_m(Ring{{0, 0}, {0, 1}, {kNaN, 0}})));
}

// sin ξ, ξ the authalic latitude of a geodetic latitude in degrees.
double authalic_sine(double lat) {
  const double e = std::sqrt(kE2), s = std::sin(lat * kDeg);
  auto q = [&](double t) { return (1 - kE2) * (t / (1 - kE2 * t * t) - std::log((1 - e * t) / (1 + e * t)) / (2 * e)); };
  return q(s) / q(1);
}

TEST(GeoMeasure, AreaOfStraightEdgesOnTheEllipsoid) {
  // One degree square on the equator: its northern edge follows the parallel, so it holds
  // 314,467 m² less than the geodesic square (12,308,778,361 m²). Against an independent
  // integration.
  const Ring square{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  EXPECT_NEAR(ring_area_m2(square), 12308463893.97535, 12308463893.97535 * 1e-12);
  Ring reversed(square.rbegin(), square.rend());
  EXPECT_NEAR(ring_area_m2(reversed), ring_area_m2(square), 1e-3);
  Ring closed = square;
  closed.push_back(square.front());
  EXPECT_NEAR(ring_area_m2(closed), ring_area_m2(square), 1e-3);
  // Parallels and meridians bound a box exactly: R² Δλ (sin ξ2 - sin ξ1). The longitude step
  // is taken as it is, as the inside test draws the edge: this box spans 359 degrees.
  const Ring across{{10, 179.5}, {10, -179.5}, {11, -179.5}, {11, 179.5}};
  const double band = kAuthalicRadius * kAuthalicRadius * 359 * kDeg * (authalic_sine(11) - authalic_sine(10));
  EXPECT_NEAR(ring_area_m2(across), band, band * 1e-12);
  EXPECT_EQ(ring_area_m2(Ring{{0, 0}, {0, 1}}), 0.0);
  EXPECT_EQ(ring_area_m2(Ring{{5, 5}, {5, 5}, {5, 5}}), 0.0);
  EXPECT_TRUE(std::isnan(ring_area_m2(Ring{{0, 0}, {0, kNaN}, {1, 1}})));
}

TEST(GeoMeasure, AbsurdCoordinatesGiveANumberOrNaN) {
  // Huge or infinite spans are cut into a bounded number of pieces: a number or NaN, soon.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Ring huge{{1e308, 0}, {0, 1e308}, {-1e308, -1e308}};
  (void)ring_area_m2(huge);
  (void)ring_perimeter_m(huge);
  (void)ring_area_m2(Ring{{0, 0}, {kInf, 1}, {1, -kInf}});
  (void)ring_perimeter_m(Ring{{0, 0}, {kInf, 1}, {1, -kInf}});
  (void)geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[1e308,1e308],[-1e308,-1e308]]})"));
  // Off the globe but finite, the edge is still measured as drawn.
  EXPECT_DOUBLE_EQ(geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[0,0],[720,0]]})")), kA * 720 * kDeg);
}

// The nearest corner of a node's box: a caller's distance never below the box's.
double corner_distance(double lat, double lon, const SpatialMeta& m) {
  double best = std::numeric_limits<double>::infinity();
  for (double a : {m.bbox_min_lat, m.bbox_max_lat})
    for (double b : {m.bbox_min_lon, m.bbox_max_lon}) best = std::min(best, vincenty_distance_m(a, b, lat, lon));
  return best;
}

TEST(GeoMeasure, NearestByACallersDistanceAgreesWithMeasuringEveryNode) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<NodeId, SpatialMeta>> recs;
  for (uint64_t i = 0; i < 2000; ++i) {
    const double lat = -80 + 160 * u(rng), lon = -180 + 359 * u(rng);
    const double h = i % 3 == 0 ? 0 : 2 * u(rng), w = i % 3 == 0 ? 0 : 2 * u(rng);
    recs.emplace_back(i + 1, box(lat, lon, std::min(90.0, lat + h), std::min(180.0, lon + w)));
  }
  // Boxes of far more than 10,000 cells sit only in their centroid's cell and in the side
  // list; their corners reach the query points.
  recs.emplace_back(5001, box(-70, -175, 70, 175));
  recs.emplace_back(5002, box(-89, -179, 89, 179));
  const SpatialGrid g = SpatialGrid::build(recs);
  auto skipped = [](NodeId id) { return id % 4 == 0; };  // not candidates at all
  const LatLon queries[] = {{70, 175}, {-89, -179}, {0, 179.9}, {0, -179.9}, {89.5, 0}, {12, 34}, {-45, 100}};
  for (const LatLon& q : queries) {
    auto distance = [&](NodeId id, const SpatialMeta& m) -> std::optional<double> {
      if (skipped(id)) return std::nullopt;
      return corner_distance(q.lat, q.lon, m);
    };
    std::vector<NearHit> all;
    for (const auto& [id, m] : recs)
      if (!skipped(id)) all.push_back({corner_distance(q.lat, q.lon, m), id});
    std::sort(all.begin(), all.end(), near_hit_less);
    for (size_t k : {size_t(1), size_t(7), size_t(60)}) {
      const std::vector<NearHit> got = g.nearest_by(q.lat, q.lon, k, distance);
      ASSERT_EQ(got.size(), k);
      for (size_t i = 0; i < k; ++i)
        EXPECT_EQ(got[i].id, all[i].id) << "query " << q.lat << "," << q.lon << " k=" << k << " rank " << i;
    }
  }
  // Asking for more than the candidates gives every candidate once.
  auto none_skipped = [](NodeId, const SpatialMeta&) -> std::optional<double> { return 1.0; };
  EXPECT_EQ(g.nearest_by(0, 0, 100000, none_skipped).size(), recs.size());
  auto nothing = [](NodeId, const SpatialMeta&) -> std::optional<double> { return std::nullopt; };
  EXPECT_TRUE(g.nearest_by(0, 0, 5, nothing).empty());
}

TEST(GeoMeasure, WithinCandidatesMeetTheSecondBoxOfAWrappedSearch) {
  // A line across the antimeridian, stored as a box over every longitude, sits in the cells of
  // both halves of a search that wraps; it misses the eastern half and meets the western one.
  std::vector<std::pair<NodeId, SpatialMeta>> recs{{1, box(-16.63, -179.97, -16.14, 179.69)}};
  for (uint64_t i = 0; i < 50; ++i) recs.emplace_back(i + 2, box(-60 + i, -170 + 6 * i, -60 + i, -170 + 6 * i));
  const SpatialGrid g = SpatialGrid::build(recs);
  const std::vector<NodeId> c = g.candidates_within(-16.5, 179.9, 21000);
  EXPECT_EQ(std::count(c.begin(), c.end(), NodeId(1)), 1);
}

}  // namespace
}  // namespace qd
