#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/spatial_grid.h"
#include "test_support.h"
#include "util/byte_order.h"

namespace qd {
namespace {

using Record = std::pair<NodeId, SpatialMeta>;

SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
using test::box;
using test::sorted;

TEST(SpatialGrid, CellSizeFollowsTheExtentAndTheNodeCount) {
  struct Case {
    size_t n;
    double extent;  // nodes spread evenly over extent x extent degrees
    double cell;
  };
  for (const Case& c : {Case{0, 0, 0.01}, Case{10000, 0.1, 0.002}, Case{100, 10, 1.0}, Case{50, 0, 0.0005}}) {
    std::vector<Record> recs;
    const size_t side = size_t(std::ceil(std::sqrt(double(c.n))));
    for (size_t i = 0; i < c.n; ++i) {
      const double f = side > 1 ? c.extent / double(side - 1) : 0;
      recs.emplace_back(i + 1, point(f * double(i / side), f * double(i % side)));
    }
    EXPECT_DOUBLE_EQ(SpatialGrid::build(recs).cell_size(), c.cell) << c.n << " nodes over " << c.extent;
  }
}

TEST(SpatialGrid, CellIndexFloorsAndSaturates) {
  EXPECT_EQ(cell_index(-0.0001, 0.01), -1);
  EXPECT_EQ(cell_index(0, 0.01), 0);
  EXPECT_EQ(cell_index(0.0199, 0.01), 1);
  EXPECT_EQ(cell_index(1e300, 0.01), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(cell_index(-1e300, 0.01), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(cell_index(std::numeric_limits<double>::quiet_NaN(), 0.01), 0);
}

TEST(SpatialGrid, BoxesOverTenThousandCellsGoToTheCentroidCell) {
  // Exactly 100 x 100 cells are all listed; 200 x 100, an inverted box and a box of huge
  // coordinates are listed in their centroid's cell only.
  EXPECT_EQ(SpatialGrid::cells_for_bbox(1, box(0.5, 0.5, 99.5, 99.5)).size(), 10000u);
  const std::vector<CellKey> wide = SpatialGrid::cells_for_bbox(1, box(0.5, 0.5, 199.5, 99.5));
  EXPECT_EQ(wide, std::vector<CellKey>{(CellKey{100, 50})});
  EXPECT_EQ(SpatialGrid::cells_for_bbox(1, SpatialMeta{3, 3, 5, 5, 1, 1}), std::vector<CellKey>{(CellKey{3, 3})});
  EXPECT_EQ(SpatialGrid::cells_for_bbox(1, box(-1e300, -1e300, 1e300, 1e300)).size(), 1u);
  const std::vector<CellKey> two = SpatialGrid::cells_for_bbox(1, box(0.5, 0.5, 1.5, 2.5));
  EXPECT_EQ(two, (std::vector<CellKey>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
}

// A grid of cell 1 with a few planted nodes.
SpatialGrid planted() {
  const std::vector<Record> recs = {
      {1, point(0.5, 0.5)},
      {2, box(0.2, 0.2, 2.8, 2.8)},      // spans nine cells
      {3, point(0.9, 0.9)},              // in cell (0,0) but outside small query boxes
      {4, box(-60, -60, 60, 60)},        // more than 10,000 cells
      {5, point(40, 40)},
  };
  SpatialGrid g = SpatialGrid::build(recs);
  EXPECT_EQ(g.cell_size(), 1.0);
  return g;
}

TEST(SpatialGrid, QueryBoxFindsEachOverlappingNodeOnce) {
  const SpatialGrid g = planted();
  // Node 2 spans both visited cells but comes once; node 3 shares a cell but lies outside.
  EXPECT_EQ(g.query_bbox(0.1, 0.1, 0.6, 1.5), (std::vector<NodeId>{1, 2, 4}));
  // Touching boxes overlap.
  EXPECT_EQ(g.query_bbox(40, 40, 41, 41), (std::vector<NodeId>{5, 4}));
  // The huge box is listed in one cell only, yet found from a box far from its centroid.
  EXPECT_EQ(g.query_bbox(-59, -59, -58, -58), (std::vector<NodeId>{4}));
  EXPECT_TRUE(g.query_bbox(70, 70, 71, 71).empty());
  EXPECT_TRUE(g.query_bbox(1, 1, 0, 0).empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(g.query_bbox(nan, nan, nan, nan).empty());
  // A world-sized box and one of 1e300 answer at once, over the stored cells only.
  EXPECT_EQ(sorted(g.query_bbox(-90, -180, 90, 180)), (std::vector<NodeId>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sorted(g.query_bbox(-1e300, -1e300, 1e300, 1e300)), (std::vector<NodeId>{1, 2, 3, 4, 5}));
}

TEST(SpatialGrid, RemoveAndPutKeepCellsMetasAndRingsTogether) {
  SpatialGrid g = planted();
  const Ring square = {{0, 0}, {0, 3}, {3, 3}, {3, 0}};
  g.cache_rings(2, {square});
  g.cache_rings(1, {square});  // a point node caches no rings
  EXPECT_EQ(g.rings_contain_point(2, 1, 1), 1);
  EXPECT_EQ(g.rings_contain_point(2, 5, 5), 0);
  EXPECT_EQ(g.rings_contain_point(1, 0.5, 0.5), 2);
  EXPECT_EQ(g.rings_contain_point(99, 0.5, 0.5), 2);

  g.remove_node(2);
  EXPECT_EQ(g.meta(2), nullptr);
  EXPECT_EQ(g.rings_contain_point(2, 1, 1), 2);
  ASSERT_NE(g.cell({2, 2}), nullptr);  // cells stay, emptied
  EXPECT_TRUE(g.cell({2, 2})->empty());
  g.remove_node(2);
  EXPECT_EQ(g.node_count(), 4u);

  // A put moves the node and replaces its rings; the old ring is never tested again.
  const Ring far = {{10, 10}, {10, 12}, {12, 12}, {12, 10}};
  g.put_node(2, box(10, 10, 12, 12), {far});
  EXPECT_EQ(g.rings_contain_point(2, 1, 1), 0);
  EXPECT_EQ(g.rings_contain_point(2, 11, 11), 1);
  EXPECT_EQ(g.query_bbox(0, 0, 3, 3), (std::vector<NodeId>{1, 3, 4}));
  g.put_node(2, std::nullopt);
  EXPECT_EQ(g.meta(2), nullptr);
  EXPECT_EQ(g.query_bbox(10, 10, 12, 12), std::vector<NodeId>{4});
  // Removing the huge box takes it out of every search.
  g.remove_node(4);
  EXPECT_TRUE(g.query_bbox(-59, -59, -58, -58).empty());
}

TEST(SpatialGrid, ScanCellNearestKeepsTheKNearestOfACell) {
  std::vector<Record> recs;
  for (NodeId id = 1; id <= 5; ++id) recs.emplace_back(id, point(0.1 * double(id), 0.5));
  recs.emplace_back(6, point(5, 5));  // widens the extent to cells of 1 degree
  const SpatialGrid g = SpatialGrid::build(recs);
  ASSERT_EQ(g.cell_size(), 1.0);
  std::vector<NearHit> heap;
  uint64_t visited = 0;
  NearestSearch s{std::numeric_limits<double>::infinity(), 0, 0.5, 1.0, 1.0, 3};
  g.scan_cell_nearest(s, 0, 0, heap, visited);
  std::sort(heap.begin(), heap.end(), near_hit_less);
  ASSERT_EQ(heap.size(), 3u);
  EXPECT_EQ(heap[0].id, 1u);
  EXPECT_EQ(heap[2].id, 3u);
  EXPECT_EQ(visited, 5u);
  // A cell wholly beyond the bound is skipped but its listings count as visited.
  std::vector<NearHit> none;
  s.lat = -10;
  s.bound = 1000;
  g.scan_cell_nearest(s, 0, 0, none, visited);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(visited, 10u);
}

// Random points, a few polygons' boxes and some out-of-range coordinates, crowding the
// antimeridian and the poles.
std::vector<Record> scattered(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Record> recs;
  for (size_t i = 0; i < n; ++i) {
    double lat = -90 + 180 * u(rng), lon = -180 + 360 * u(rng);
    switch (i % 5) {
      case 0: lon = u(rng) < 0.5 ? 180 - u(rng) : -180 + u(rng); break;
      case 1: lat = u(rng) < 0.5 ? 90 - u(rng) : -90 + u(rng); break;
      default: break;
    }
    SpatialMeta m = point(lat, lon);
    if (i % 7 == 0) m = box(std::max(-90.0, lat - 0.3), std::max(-180.0, lon - 0.3), std::min(90.0, lat + 0.2),
                            std::min(180.0, lon + 0.2));
    if (i % 97 == 0) m = point(lat + 1e300, lon);
    recs.emplace_back(NodeId(i * 7919 + 1), m);
  }
  return recs;
}

TEST(SpatialGrid, NearestAgreesWithMeasuringEveryNode) {
  const std::vector<Record> recs = scattered(3000, 7);
  const SpatialGrid g = SpatialGrid::build(recs);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  const LatLon fixed[] = {{0, 179.99}, {0, -179.99}, {89.99, 10}, {-89.99, -170}, {90, 0}, {45, 0}};
  for (int q = 0; q < 40; ++q) {
    const LatLon p = q < 6 ? fixed[q] : LatLon{-90 + 180 * u(rng), -180 + 360 * u(rng)};
    for (size_t k : {size_t(1), size_t(5), size_t(40)}) {
      std::vector<NearHit> all;
      for (const auto& [id, m] : recs)
        all.push_back({vincenty_distance_m(p.lat, p.lon, m.centroid_lat, m.centroid_lon), id});
      std::sort(all.begin(), all.end(), near_hit_less);
      all.resize(k);
      const std::vector<NearHit> got = g.nearest(p.lat, p.lon, k);
      ASSERT_EQ(got.size(), k);
      for (size_t i = 0; i < k; ++i)
        EXPECT_EQ(got[i].id, all[i].id) << "query " << p.lat << "," << p.lon << " k=" << k << " rank " << i;
    }
  }
  EXPECT_EQ(g.nearest(1e300, 1e300, 3).size(), 3u);
  EXPECT_TRUE(g.nearest(0, 0, 0).empty());
  EXPECT_TRUE(SpatialGrid::build({}).nearest(0, 0, 3).empty());
}

TEST(SpatialGrid, WithinCandidatesHoldEveryNodeWithinTheDistance) {
  const std::vector<Record> recs = scattered(3000, 3);
  const SpatialGrid g = SpatialGrid::build(recs);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  const LatLon fixed[] = {{0, 179.9}, {10, -179.95}, {89.5, 0}, {-89.9, 100}, {60, 179}};
  for (int q = 0; q < 60; ++q) {
    const LatLon p = q < 5 ? fixed[q] : LatLon{-90 + 180 * u(rng), -180 + 360 * u(rng)};
    for (double d : {500.0, 50e3, 400e3, 3000e3}) {
      const std::vector<NodeId> cands = g.candidates_within(p.lat, p.lon, d);
      const absl::flat_hash_set<NodeId> set(cands.begin(), cands.end());
      EXPECT_EQ(set.size(), cands.size());
      for (const auto& [id, m] : recs) {
        // A centroid within d, or a box corner within d (its edges can come nearer still).
        const double c = vincenty_distance_m(p.lat, p.lon, m.centroid_lat, m.centroid_lon);
        const double near_lat = std::clamp(p.lat, m.bbox_min_lat, m.bbox_max_lat);
        const double near_lon = std::clamp(p.lon, m.bbox_min_lon, m.bbox_max_lon);
        if (c <= d || vincenty_distance_m(p.lat, p.lon, near_lat, near_lon) <= d) {
          EXPECT_TRUE(set.contains(id)) << "query " << p.lat << "," << p.lon << " d=" << d << " node " << id;
        }
      }
    }
  }
  // A radius of 1e12 m and a query point off the globe give every node.
  EXPECT_EQ(g.candidates_within(0, 0, 1e12).size(), recs.size());
  EXPECT_EQ(g.candidates_within(1e300, 0, 10).size(), recs.size());
  EXPECT_TRUE(g.candidates_within(0, 0, std::numeric_limits<double>::quiet_NaN()).empty());
}

TEST(SpatialGrid, PointCandidatesAreTheBoxesHoldingThePoint) {
  const SpatialGrid g = planted();
  EXPECT_EQ(g.candidates_at_point(0.5, 0.5), (std::vector<NodeId>{1, 2, 4}));
  EXPECT_EQ(g.candidates_at_point(-50, -50), (std::vector<NodeId>{4}));
  EXPECT_TRUE(g.candidates_at_point(80, 80).empty());
}

TEST(SpatialGrid, EncodesTheFileImage) {
  const std::vector<Record> one = {{7, point(1, 2)}};
  std::string out = "x";
  SpatialGrid::build(one).encode(out);
  ASSERT_EQ(out.size(), 1u + 120u);
  const std::string_view b = std::string_view(out).substr(1);
  EXPECT_EQ(b.substr(0, 8), "QDGRID01");
  EXPECT_EQ(load_u32(b, 8), 1u);
  EXPECT_EQ(load_f64(b, 12), 0.0005);
  EXPECT_EQ(load_u32(b, 20), 1u);
  EXPECT_EQ(load_u64(b, 24), 7u);
  EXPECT_EQ(load_f64(b, 32), 1.0);
  EXPECT_EQ(load_f64(b, 40), 2.0);
  EXPECT_EQ(load_u32(b, 80), 1u);                         // one cell
  EXPECT_EQ(int32_t(load_u32(b, 84)), cell_index(1, 0.0005));
  EXPECT_EQ(int32_t(load_u32(b, 88)), cell_index(2, 0.0005));
  EXPECT_EQ(load_u64(b, 92), 0u);
  EXPECT_EQ(load_u32(b, 100), 1u);
  EXPECT_EQ(load_u64(b, 104), 8u);
  EXPECT_EQ(load_u64(b, 112), 7u);

  // Metas by ascending id, cells by ascending key, ids in list order.
  const std::vector<Record> three = {{9, point(0.5, 0.5)}, {3, point(0.5, 0.5)}, {5, point(-0.5, 0.5)}};
  std::string img;
  SpatialGrid::build(three).encode(img);
  EXPECT_EQ(load_u64(img, 24), 3u);
  EXPECT_EQ(load_u64(img, 24 + 56), 5u);
  const size_t dir = 24 + 56 * 3;
  ASSERT_EQ(load_u32(img, dir), 2u);
  EXPECT_LT(int32_t(load_u32(img, dir + 4)), int32_t(load_u32(img, dir + 24)));
  const size_t ids = dir + 4 + 20 * 2 + 8;
  EXPECT_EQ(load_u64(img, ids), 5u);
  EXPECT_EQ(load_u64(img, ids + 8), 9u);
  EXPECT_EQ(load_u64(img, ids + 16), 3u);
}

TEST(SpatialGrid, ABoxAcrossTheGlobeIsACandidateWhereItReachesAndWidensNoSearch) {
  // 400 small boxes near (39, -105) and one box across the globe (a shape with parts at
  // longitudes 178 and -179): the wide box neither sets the cell size nor widens the others'
  // distance searches; a search offers it where its box comes within reach, and no other;
  // removed, it is gone.
  std::vector<Record> recs;
  for (NodeId id = 1; id <= 400; ++id) {
    const double lat = 38.5 + 0.05 * double((id - 1) / 20), lon = -105.5 + 0.05 * double((id - 1) % 20);
    recs.emplace_back(id, box(lat, lon, lat + 0.005, lon + 0.005));
  }
  recs.emplace_back(1000, box(10, -179, 11, 179));
  SpatialGrid g = SpatialGrid::build(recs);
  EXPECT_LT(g.cell_size(), 0.1);
  const std::vector<NodeId> near = g.candidates_within(39.05, -105.05, 1000);
  EXPECT_LT(near.size(), 50u);
  EXPECT_EQ(std::find(near.begin(), near.end(), 1000u), near.end());
  EXPECT_EQ(g.candidates_within(10.5, 0, 1000), std::vector<NodeId>{1000});
  EXPECT_EQ(g.candidates_within(11.005, 0, 1000), std::vector<NodeId>{1000});
  EXPECT_TRUE(g.candidates_within(11.02, 0, 1000).empty());
  EXPECT_EQ(g.query_bbox(10.2, -20, 10.3, -19), std::vector<NodeId>{1000});
  EXPECT_EQ(g.candidates_at_point(10.5, 100), std::vector<NodeId>{1000});
  const std::vector<NearHit> hits = g.nearest_by(10.5, 178.5, 1, [](NodeId id, const SpatialMeta&) {
    return std::optional<double>(id == 1000 ? 0.0 : 1e6);
  });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1000u);
  g.remove_node(1000);
  EXPECT_TRUE(g.candidates_within(10.5, 0, 1000).empty());
  EXPECT_TRUE(g.query_bbox(10.2, -20, 10.3, -19).empty());
  EXPECT_EQ(g.candidates_within(39.05, -105.05, 1000), near);
}

// A nearest search measures the rows near the query point and the few whose box could beat
// the k-th distance, however many lie far away: dense far clusters of points and of tiny boxes,
// and wide boxes across the globe, with one row 80 m from the query point.
TEST(SpatialGrid, NearestMeasuresNoFarRowWhateverTheirCount) {
  for (size_t far : {size_t(100), size_t(10000)}) {
    std::vector<Record> recs;
    for (size_t i = 0; i < far; ++i) {
      const double lat = -60 + double(i / 100) * 0.5, lon = -170 + double(i % 100) * 1.5;
      recs.emplace_back(NodeId(i + 1), i % 2 ? point(lat, lon) : box(lat, lon, lat + 0.01, lon + 0.01));
    }
    for (NodeId id = 1; id <= 20; ++id)  // wide boxes: 2 to 40 degrees
      recs.emplace_back(100000 + id, box(-80 + 2 * double(id), -175 + 5 * double(id), -78 + 4 * double(id), -170 + 7 * double(id)));
    recs.emplace_back(999999, point(45, 100.001));
    // An empty grid sized by its first rows, as CREATE INDEX then puts leave it.
    SpatialGrid g = SpatialGrid::build({});
    for (const auto& [id, m] : recs) g.insert_node(id, m);
    size_t measured = 0;
    auto centre = [&](NodeId, const SpatialMeta& m) {
      ++measured;
      return std::optional<double>(vincenty_distance_m(45, 100, m.centroid_lat, m.centroid_lon));
    };
    const std::vector<NearHit> one = g.nearest_by(45, 100, 1, centre);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, 999999u);
    EXPECT_EQ(measured, 1u) << far << " far rows";
    measured = 0;
    EXPECT_EQ(g.within_by(45, 100, 1000, centre).size(), 1u);
    EXPECT_EQ(measured, 1u) << far << " far rows";
    measured = 0;
    // The second nearest lies thousands of kilometres off: a handful are measured to find it.
    EXPECT_EQ(g.nearest_by(45, 100, 2, centre).size(), 2u);
    EXPECT_LT(measured, 40u) << far << " far rows";
    EXPECT_EQ(g.candidates_within(45, 100, 1000), std::vector<NodeId>{999999});
    EXPECT_EQ(g.candidates_at_point(45, 100.001), std::vector<NodeId>{999999});
  }
}

// The least distance a box allows never exceeds the distance to any point of it: points in and
// on the edges of boxes near the poles, across the antimeridian, wide and tiny, from query
// points at the poles, on the antimeridian and elsewhere.
TEST(SpatialGrid, BoxGapNeverExceedsTheDistanceToThePointsOfTheBox) {
  std::mt19937_64 rng(96);
  std::uniform_real_distribution<double> u(0, 1);
  struct Box {
    double lat_lo, lat_hi, lon_lo, lon_hi;
  };
  std::vector<Box> boxes = {{89, 90, -180, 180}, {85, 90, 10, 20}, {-90, -89.9, 100, 140}, {0, 1, 179, 180},
                            {-1, 1, -180, -179.5}, {-80, 80, -10, 10}, {10, 11, -179, 179}, {45, 45, 100, 100},
                            {-90, 90, -180, 180}, {30, 30.001, -0.001, 0}};
  for (int i = 0; i < 200; ++i) {
    const double lat = -90 + 180 * u(rng), lon = -180 + 360 * u(rng);
    const double h = std::pow(10, -4 + 6 * u(rng)), w = std::pow(10, -4 + 6 * u(rng));
    boxes.push_back({std::max(-90.0, lat - h), std::min(90.0, lat + h), std::max(-180.0, lon - w),
                     std::min(180.0, lon + w)});
  }
  std::vector<LatLon> from = {{90, 0}, {-90, 37}, {0, 180}, {0, -180}, {89.999, 15}, {45, 100}, {10.5, 0}};
  for (int i = 0; i < 40; ++i) from.push_back({-90 + 180 * u(rng), -180 + 360 * u(rng)});
  for (const Box& b : boxes)
    for (const LatLon& p : from) {
      const double gap = box_gap_m(p.lat, p.lon, std::fabs(p.lat) == 90 ? 0.0 : std::fabs(std::cos(p.lat * 0.017453292519943295)),
                                   b.lat_lo, b.lat_hi, b.lon_lo, b.lon_hi);
      auto at = [&](double fy, double fx) {
        // Rounding may carry lo + (hi - lo) past hi, and past a pole.
        const double lat = std::min(b.lat_lo + (b.lat_hi - b.lat_lo) * fy, b.lat_hi);
        const double lon = std::min(b.lon_lo + (b.lon_hi - b.lon_lo) * fx, b.lon_hi);
        const double d = vincenty_distance_m(p.lat, p.lon, lat, lon);
        EXPECT_LE(gap, d) << "from " << p.lat << "," << p.lon << " to " << lat << "," << lon << " in box "
                          << b.lat_lo << ".." << b.lat_hi << " x " << b.lon_lo << ".." << b.lon_hi;
      };
      for (double fy : {0.0, 1.0})
        for (double fx : {0.0, 1.0}) at(fy, fx);  // corners
      for (int s = 0; s < 10; ++s) {
        const double t = u(rng);
        at(0, t), at(1, t), at(t, 0), at(t, 1);  // edges
        at(u(rng), u(rng));
      }
    }
}

}  // namespace
}  // namespace qd
