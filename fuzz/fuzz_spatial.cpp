// Stores arbitrary text as a node's payload and runs every spatial filter over it, without a
// grid, with a grid built over it and with a grid it was put into: the three must keep the
// same nodes, and nothing may crash or hang whatever the geometry holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/geometry.h"
#include "core/spatial_index.h"
#include "query/step_runner.h"

namespace {

using namespace qd;

void fill(Database& db, std::string_view text) {
  db.put("p/a", R"({"_collection":"p","loc":{"type":"Point","coordinates":[10,50]}})");
  db.put("p/b", R"({"_collection":"p","loc":{"type":"Polygon","coordinates":[[[9,49],[11,49],[11,51],[9,51],[9,49]]]}})");
  db.put("p/x", text);
}

std::vector<StepList> queries(const Database& db) {
  constexpr double big = 1e300, inf = std::numeric_limits<double>::infinity();
  std::vector<LatLon> spots = {{50, 10}, {0, 0}, {90, 180}, {-90, -180}, {big, -big}};
  if (auto doc = db.payload_value(node_id_of("p/x"))) {
    if (auto m = spatial_meta_from_geojson(*doc)) {
      spots.push_back({m->centroid_lat, m->centroid_lon});
      spots.push_back({m->bbox_min_lat, m->bbox_min_lon});
      spots.push_back({m->bbox_max_lat, m->bbox_max_lon});
    }
  }
  std::vector<StepList> out;
  for (const LatLon& p : spots) {
    for (double d : {0.0, 1000.0, 1e7, 1e12, inf}) out.push_back({step::StDWithin{p.lat, p.lon, d}});
    out.push_back({step::StContainsPoint{p.lat, p.lon}});
    const Ring around = {{p.lat - 1, p.lon - 1}, {p.lat - 1, p.lon + 1}, {p.lat + 1, p.lon + 1}, {p.lat + 1, p.lon - 1}};
    out.push_back({step::StWithin{around}});
    out.push_back({step::StIntersects{around}});
    out.push_back({step::StContains{{p}}});
  }
  for (double edge : {180.0, big}) {
    const Ring world = {{-edge / 2, -edge}, {-edge / 2, edge}, {edge / 2, edge}, {edge / 2, -edge}};
    out.push_back({step::StWithin{world}});
    out.push_back({step::StIntersects{world}});
    out.push_back({step::StContains{world}});
  }
  return out;
}

std::vector<NodeId> sorted(std::vector<NodeId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Database plain, built, kept;
  rebuild_spatial_grid(kept);
  fill(plain, text);
  fill(built, text);
  fill(kept, text);
  rebuild_spatial_grid(built);
  for (const StepList& q : queries(plain)) {
    const auto want = sorted(run_steps(plain, q));
    if (sorted(run_steps(built, q)) != want) abort();
    if (sorted(run_steps(kept, q)) != want) abort();
  }
  // A removal leaves no trace in either grid.
  built.remove("p/x");
  kept.remove("p/x");
  plain.remove("p/x");
  for (const StepList& q : queries(plain)) {
    const auto want = sorted(run_steps(plain, q));
    if (sorted(run_steps(built, q)) != want || sorted(run_steps(kept, q)) != want) abort();
  }
  return 0;
}
