// The spatial filter steps run as step lists: the paths SQL never builds (a spatial step on an
// untouched working set, duplicates in the working set) and the QD_DEBUG trace lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/spatial_index.h"
#include "query/step_runner.h"

namespace qd {
namespace {

using Slugs = std::vector<std::string>;

// The test runs with the parameter true after rebuild_spatial_grid and with false without a grid,
// and it must get the same answers both ways.
class SpatialStepsTest : public ::testing::TestWithParam<bool> {
 protected:
  Database db;

  void SetUp() override {
    // p/a is the unit square; p/b is a point inside it at (0.5, 0.5); p/c is a point at (5, 5),
    // outside every box used below.
    put("a", R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
    put("b", R"({"type":"Point","coordinates":[0.5,0.5]})");
    put("c", R"({"type":"Point","coordinates":[5,5]})");
    // other/d sits at the same point as p/b but in another collection, so the results show whether
    // a step reaches beyond collection p.
    db.put("other/d", R"({"_collection":"other","loc":{"type":"Point","coordinates":[0.5,0.5]}})");
    if (GetParam()) rebuild_spatial_grid(db);
    // Tracing is turned off for these tests whatever the environment held.
    unsetenv("QD_DEBUG");
  }
  void TearDown() override { unsetenv("QD_DEBUG"); }

  void put(const std::string& key, const std::string& geometry) {
    // The slug is given the "p/" prefix and the geometry is stored as the loc member of a
    // collection p payload.
    ASSERT_TRUE(db.put("p/" + key, R"({"_collection":"p","loc":)" + geometry + "}").has_value());
  }
  Slugs run(const StepList& steps) {
    Slugs out;
    // A node without a slug shows as "?" and so fails the comparison.
    for (NodeId n : run_steps(db, steps)) out.push_back(db.node_slug(n).value_or("?"));
    return out;
  }
  // Steps that start from every node give no fixed order, so only those results are sorted; the
  // filter tests compare in order.
  static Slugs sorted(Slugs s) {
    std::sort(s.begin(), s.end());
    return s;
  }
  static NodeId id(const std::string& slug) { return node_id_of(slug); }
};

// With nothing before it, a spatial step scans every node of every collection, so other/d appears.
// Only the polygon contains (0.5, 0.5). A radius of 0 still keeps the square, p/b and other/d,
// since each touches the point.
TEST_P(SpatialStepsTest, AnUntouchedWorkingSetStandsForEveryNode) {
  EXPECT_EQ(sorted(run({step::StContainsPoint{0.5, 0.5}})), Slugs{"p/a"});
  EXPECT_EQ(sorted(run({step::StDWithin{0.5, 0.5, 0}})), (Slugs{"other/d", "p/a", "p/b"}));
  const Ring box = {{-1, -1}, {-1, 2}, {2, 2}, {2, -1}};
  // A Select in front does not narrow the working set, so StWithin still scans every node. The box
  // ring has four corners and does not repeat its first one.
  EXPECT_EQ(sorted(run({step::Select{{"x"}}, step::StWithin{box}})), (Slugs{"other/d", "p/a", "p/b"}));
  EXPECT_EQ(sorted(run({step::StIntersects{box}})), (Slugs{"other/d", "p/a", "p/b"}));
  // A one-position ring tests containment of the point (0.2, 0.2), which only the square holds.
  EXPECT_EQ(sorted(run({step::StContains{{{0.2, 0.2}}}})), Slugs{"p/a"});
}

// A working set emptied by an unknown collection or an empty Many must not be taken as untouched;
// otherwise a scan over every node would return hits, even with a 1e7 radius.
TEST_P(SpatialStepsTest, AnEmptiedWorkingSetStaysEmpty) {
  const Ring box = {{-1, -1}, {-1, 2}, {2, 2}, {2, -1}};
  EXPECT_TRUE(run({step::Collection{collection_hash_of("none")}, step::StWithin{box}}).empty());
  EXPECT_TRUE(run({step::Many{{}}, step::StDWithin{0.5, 0.5, 1e7}}).empty());
  EXPECT_TRUE(run({step::Collection{collection_hash_of("none")}, step::StContainsPoint{0.5, 0.5}}).empty());
}

TEST_P(SpatialStepsTest, FiltersKeepOrderAndDuplicates) {
  const Ring box = {{-1, -1}, {-1, 2}, {2, 2}, {2, -1}};
  const NodeId a = id("p/a"), b = id("p/b"), c = id("p/c");
  // b appears twice in the input and twice in the output, in input order, while c is dropped.
  EXPECT_EQ(run({step::Many{{b, c, a, b}}, step::StWithin{box}}), (Slugs{"p/b", "p/a", "p/b"}));
  EXPECT_EQ(run({step::Many{{a, c, a}}, step::StContainsPoint{0.5, 0.5}}), (Slugs{"p/a", "p/a"}));
  EXPECT_EQ(run({step::Many{{b, c, a, b}}, step::StDWithin{0.5, 0.5, 10}}), (Slugs{"p/b", "p/a", "p/b"}));
  EXPECT_EQ(run({step::Many{{c, a, c}}, step::StIntersects{{{4, 4}, {4, 6}, {6, 6}, {6, 4}}}}), (Slugs{"p/c", "p/c"}));
  // An empty query ring keeps nothing; two positions are no ring for ST_Within.
  EXPECT_TRUE(run({step::Many{{a, b}}, step::StContains{{}}}).empty());
  // Two positions do not make a ring, so nothing is kept, although both nodes lie inside the box
  // those corners span.
  EXPECT_TRUE(run({step::Many{{a, b}}, step::StWithin{{{-1, -1}, {2, 2}}}}).empty());
}

// The instances are named Grid and Scan after the parameter, so a failure shows which path broke.
INSTANTIATE_TEST_SUITE_P(ScanAndGrid, SpatialStepsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Grid" : "Scan"; });

// This fixture has no parameter, because the test builds the grid part way through to see the
// trace change.
class SpatialTraceTest : public ::testing::Test {
 protected:
  Database db;
  void SetUp() override {
    ASSERT_TRUE(db.put("p/a", R"({"_collection":"p","loc":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}})"));
    ASSERT_TRUE(db.put("p/b", R"({"_collection":"p","loc":{"type":"Point","coordinates":[0.5,0.5]}})"));
  }
  void TearDown() override { unsetenv("QD_DEBUG"); }
  // Only stderr written during this one run is captured and returned.
  std::string traced(const StepList& steps) {
    ::testing::internal::CaptureStderr();
    run_steps(db, steps);
    return ::testing::internal::GetCapturedStderr();
  }
};

// Four conditions are checked in turn: no grid, grid but tracing off, the starter trace and the
// filter trace. The order matters because the grid is built between the first two calls.
TEST_F(SpatialTraceTest, ContainsPointTracesItsTwoPathsOnlyWhenAsked) {
  const StepList starter = {step::StContainsPoint{0.5, 0.5}};
  const StepList filter = {step::Many{{node_id_of("p/a"), node_id_of("p/b"), node_id_of("p/a")}},
                           step::StContainsPoint{0.5, 0.5}};
  // An empty value is enough to turn tracing on, as the match further down shows; the first call
  // is silent only because no grid exists yet.
  setenv("QD_DEBUG", "", 1);
  EXPECT_EQ(traced(starter), "");  // no grid, no trace
  rebuild_spatial_grid(db);
  unsetenv("QD_DEBUG");
  EXPECT_EQ(traced(starter), "");
  setenv("QD_DEBUG", "", 1);
  // Each line ends in a duration: digits with an optional fraction, one of four units, then the
  // newline that closes the output.
  const std::string time = R"(\d+(\.\d+)?(s|ms|µs|ns)\n$)";
  EXPECT_TRUE(std::regex_match(traced(starter),
                               std::regex("^\\[QD_DEBUG\\] StContains STARTER n_in=0 grid_cands=2 out=1 " + time)));
  // Cached rings are counted over the input, duplicates included.
  EXPECT_TRUE(std::regex_match(traced(filter),
                               std::regex("^\\[QD_DEBUG\\] StContains FILTER n_in=3 cached_rings=2/3 out=2 " + time)));
  // A distance step prints no trace even with tracing on and a grid built.
  EXPECT_EQ(traced({step::StDWithin{0.5, 0.5, 1}}), "");
}

}  // namespace
}  // namespace qd
