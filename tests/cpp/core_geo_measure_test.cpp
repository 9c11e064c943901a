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

TEST(GeoMeasure, LineLengthSumsConsecutivePositionsOfLines) {
  const double one_degree = vincenty_distance_m(0, 0, 0, 1);
  EXPECT_DOUBLE_EQ(geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[0,0],[1,0]]})")), one_degree);
  const double ab = vincenty_distance_m(0, 0, 0, 1) + vincenty_distance_m(0, 1, 1, 1);
  EXPECT_DOUBLE_EQ(geojson_line_length_m(J(R"({"type":"LineString","coordinates":[[0,0],[1,0],[1,1]]})")), ab);
  // Two separate lines: the gap between them is not walked; bad elements add nothing.
  const double two = vincenty_distance_m(0, 0, 0, 1) + vincenty_distance_m(10, 10, 11, 10);
  EXPECT_DOUBLE_EQ(
      geojson_line_length_m(J(R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],7,[[10,10],"x",[10,11]]]})")),
      two);
  for (const char* other : {R"({"type":"LineString","coordinates":[[0,0]]})", R"({"type":"LineString","coordinates":5})",
                            R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]})", R"({"type":"MultiLineString"})",
                            R"([1,2])", R"("LineString")"})
    EXPECT_EQ(geojson_line_length_m(J(other)), 0.0) << other;
}

TEST(GeoMeasure, PerimeterClosesAnOpenRing) {
  const Ring open{{0, 0}, {0, 1}, {1, 1}};
  Ring closed = open;
  closed.push_back(open.front());
  const double sides = vincenty_distance_m(0, 0, 0, 1) + vincenty_distance_m(0, 1, 1, 1) + vincenty_distance_m(1, 1, 0, 0);
  EXPECT_DOUBLE_EQ(ring_perimeter_m(open), sides);
  EXPECT_DOUBLE_EQ(ring_perimeter_m(closed), sides);
  EXPECT_EQ(ring_perimeter_m(Ring{}), 0.0);
  EXPECT_EQ(ring_perimeter_m(Ring{{5, 5}}), 0.0);
  // A NaN end counts as a difference: the closing side is added and the sum is NaN.
  EXPECT_TRUE(std::isnan(ring_perimeter_m(Ring{{0, 0}, {0, 1}, {kNaN, 0}})));
}

TEST(GeoMeasure, AreaOnTheAuthalicSphere) {
  // One degree square on the equator: the ellipsoid's geodesic square is 12,308,778,361 m²;
  // great circles on the sphere of equal area differ from it by under a millionth.
  const Ring square{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  EXPECT_NEAR(ring_area_m2(square), 12308778361.47, 12308778361.47 * 1e-6);
  Ring reversed(square.rbegin(), square.rend());
  EXPECT_DOUBLE_EQ(ring_area_m2(reversed), ring_area_m2(square));
  Ring closed = square;
  closed.push_back(square.front());
  EXPECT_NEAR(ring_area_m2(closed), ring_area_m2(square), 1e-3);
  // Across the antimeridian the longitude step wraps.
  const Ring across{{10, 179.5}, {10, -179.5}, {11, -179.5}, {11, 179.5}};
  EXPECT_NEAR(ring_area_m2(across), 12108467312.58, 12108467312.58 * 1e-6);
  EXPECT_EQ(ring_area_m2(Ring{{0, 0}, {0, 1}}), 0.0);
  EXPECT_TRUE(std::isnan(ring_area_m2(Ring{{0, 0}, {0, kNaN}, {1, 1}})));
  // Huge coordinates still give a number or NaN, never a trap.
  (void)ring_area_m2(Ring{{1e308, 0}, {0, 1e308}, {-1e308, -1e308}});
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
