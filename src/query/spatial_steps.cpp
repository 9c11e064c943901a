// The spatial filter steps: StDWithin, StContainsPoint, StWithin, StContains, StIntersects,
// each on the member it names. With a grid of that member, its candidates, boxes and cached
// rings reject most nodes before a payload is read; the test that decides is always the
// scan's, so both paths keep the same nodes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "core/geometry.h"
#include "core/spatial_grid.h"
#include "core/spatial_index.h"
#include "query/step_internal.h"
#include "util/posix_file.h"
#include "util/unicode.h"

namespace qd::steps {

// True when no step before `pos` has produced a working set, so an empty one stands for
// every node. After a source or filter an empty set means "nothing", not "everything".
bool working_set_unset(const RunState& st, size_t pos) { return st.ws.empty() && no_rows_before(st.steps, pos); }

bool no_rows_before(std::span<const Step> steps, size_t pos) {
  for (size_t i = 0; i < pos; ++i) {
    switch (step_kind(steps[i])) {
      case StepKind::ScoreProject:
      case StepKind::GroupBy:
      case StepKind::Having:
      case StepKind::Distinct:
      case StepKind::Select: break;
      default: return false;
    }
  }
  return true;
}

WorkingSet starting_rows(const RunState& st, size_t pos) {
  if (std::optional<CollectionHash> c = rows_collection(st, pos)) {
    IdListRef members = st.db.collection_node_ids(*c);
    return members ? WorkingSet(members->begin(), members->end()) : WorkingSet{};
  }
  return st.db.all_node_ids();
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The query box of a ring: NaN coordinates are passed over, and an empty ring leaves the box
// inverted, so that it finds no candidate.
struct QueryBox {
  double min_lat = kNoDistance, min_lon = kNoDistance, max_lat = -kNoDistance, max_lon = -kNoDistance;
};

QueryBox ring_box(const Ring& ring) {
  QueryBox b;
  for (const LatLon& p : ring) {
    b.min_lat = std::fmin(b.min_lat, p.lat), b.max_lat = std::fmax(b.max_lat, p.lat);
    b.min_lon = std::fmin(b.min_lon, p.lon), b.max_lon = std::fmax(b.max_lon, p.lon);
  }
  return b;
}

// The edges' margin (point_in_or_on_ring): a position rounded just off an edge is on it, so
// a box may not cut it away first.
QueryBox widened(QueryBox b) {
  constexpr double kMargin = kEdgeMarginDeg;
  b.min_lat -= kMargin, b.min_lon -= kMargin, b.max_lat += kMargin, b.max_lon += kMargin;
  return b;
}

// Whether boxes may prune the tests against this query ring (see box_in_exact_range); a
// ring holding NaN or huge coordinates may count positions outside its box as inside.
bool ring_in_exact_range(const Ring& ring) {
  return std::all_of(ring.begin(), ring.end(), [](const LatLon& p) {
    return box_in_exact_range(SpatialMeta{p.lat, p.lon, p.lat, p.lon, p.lat, p.lon});
  });
}

// The member a spatial step tests (empty: the document's geometry).
const std::string& step_field(const Step& step) {
  static const std::string none;
  const std::string* f = filter_field(step);
  return f ? *f : none;
}

// StDWithin's exact test on a geometry: the distance to it (0 inside a polygon), the one
// ST_DISTANCE measures.
bool dwithin_geometry(const JsonValue& g, const step::StDWithin& s) {
  std::optional<double> d = geometry_distance_m(g, s.lat, s.lon);
  return d && *d <= s.meters;
}

bool payload_test(NodeReader& reader, NodeId id, const Step& step) {
  const std::string& field = step_field(step);
  // A named member is all the test reads.
  auto doc = field.empty() ? reader.document(id) : reader.members(id, std::span<const std::string>(&field, 1));
  return doc && spatial_doc_test(*doc, step);
}

// The grid that may answer for the step: the one of its member.
const SpatialGrid* grid_of(const RunState& st, size_t pos) {
  return spatial_grid(st.db, step_field(st.steps[pos]), rows_collection(st, pos));
}

// StDWithin with a grid: the cached rings or the box answer when they can, the payload
// otherwise. A single-point box is a geometry of one position repeated: its distance is that
// position's.
bool dwithin_grid(const SpatialGrid& g, NodeReader& reader, NodeId id, const step::StDWithin& s, const Step& step) {
  const SpatialMeta* m = g.meta(id);
  if (!m) return false;
  if (const RingList* rings = g.rings(id)) return rings_distance_m(s.lat, s.lon, *rings) <= s.meters;
  if (is_single_point(*m) && !(vincenty_distance_m(m->centroid_lat, m->centroid_lon, s.lat, s.lon) <= s.meters))
    return false;
  return payload_test(reader, id, step);
}

bool contains_point_grid(const SpatialGrid& g, NodeReader& reader, NodeId id, const Step& step) {
  const auto& s = std::get<step::StContainsPoint>(step);
  // No meta means no geometry, and a ring holds no point outside its box.
  const SpatialMeta* m = g.meta(id);
  if (!m) return false;
  if (box_in_exact_range(*m) && !box_on_seam(s.lat, s.lon, s.lat, s.lon) && !box_holds(*m, s.lat, s.lon))
    return false;
  switch (g.rings_contain_point(id, s.lat, s.lon)) {
    case 1: return true;
    case 0: return false;
    default: return payload_test(reader, id, step);
  }
}

// The query ring of StWithin, StContains or StIntersects (empty for any other step).
const Ring& step_ring(const Step& step) {
  return std::visit(
      [](const auto& v) -> const Ring& {
        if constexpr (requires { v.ring; }) return v.ring;
        else {
          static const Ring none;
          return none;
        }
      },
      step.base());
}

// The nodes whose box meets the query box (huge query coordinates defeat box pruning: the
// box is then the world's, and every node of the grid is a candidate).
std::vector<NodeId> ring_candidates(const SpatialGrid& g, const QueryBox& box) {
  const QueryBox w = widened(box);
  return g.query_bbox(w.min_lat, w.min_lon, w.max_lat, w.max_lon);
}

// The box pre-tests of StWithin (the node's box inside the query box) and StContains (the
// node's box around it), each edge's margin given to the outer box; a node without a meta, or
// beyond exact ring tests, or a query box on the antimeridian or a pole (where a place has
// spellings the boxes do not compare), skips them.
bool box_pretest(const SpatialGrid& g, NodeId id, const QueryBox& q, StepKind k) {
  const SpatialMeta* m = g.meta(id);
  if (!m || !box_in_exact_range(*m) || box_on_seam(q.min_lat, q.min_lon, q.max_lat, q.max_lon)) return true;
  if (k == StepKind::StWithin) {
    const QueryBox w = widened(q);
    return m->bbox_min_lat >= w.min_lat && m->bbox_max_lat <= w.max_lat && m->bbox_min_lon >= w.min_lon &&
           m->bbox_max_lon <= w.max_lon;
  }
  if (k == StepKind::StContains)
    return box_holds(*m, q.min_lat, q.min_lon) && box_holds(*m, q.max_lat, q.max_lon);
  return true;
}

// Elapsed time with its unit, the fraction without trailing zeros: "1.25ms", "830ns", "12.5µs".
std::string format_elapsed(uint64_t ns) {
  uint64_t unit = 1;
  int digits = 0;
  const char* suffix = "ns";
  if (ns >= 1000000000) unit = 1000000000, digits = 9, suffix = "s";
  else if (ns >= 1000000) unit = 1000000, digits = 6, suffix = "ms";
  else if (ns >= 1000) unit = 1000, digits = 3, suffix = "\xC2\xB5s";
  std::string out = std::to_string(ns / unit);
  if (uint64_t frac = ns % unit) {
    std::string f = std::to_string(frac);
    f.insert(0, size_t(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + suffix;
}

bool tracing_on() {
  const char* v = std::getenv("QD_DEBUG");
  return v && utf8_valid(v);
}

// A grid's candidates as a scan of the starting rows meets them: the grid decides which rows
// pass, never their order, so a LIMIT keeps the rows it keeps without the grid.
std::vector<NodeId> in_scan_order(const RunState& st, size_t pos, std::vector<NodeId> cands) {
  if (std::optional<CollectionHash> c = rows_collection(st, pos)) return in_member_order(st.db, cands, *c);
  return cands;
}

// Without a grid: the starting rows (or the working set) are tested on their payloads, in order.
void scan(RunState& st, size_t pos, bool unset) {
  const Step& step = st.steps[pos];
  if (unset) st.ws = starting_rows(st, pos);
  st.db.read_ahead_payloads(st.ws);
  NodeReader reader(st.db);
  std::erase_if(st.ws, [&](NodeId id) { return !payload_test(reader, id, step); });
}

void run_contains_point(RunState& st, size_t pos, bool unset) {
  const Step& step = st.steps[pos];
  const auto& s = std::get<step::StContainsPoint>(step);
  const bool trace = tracing_on();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return format_elapsed(uint64_t(std::max<int64_t>(0, d.count())));
  };
  const SpatialGrid* g = grid_of(st, pos);
  if (!g) return scan(st, pos, unset);
  NodeReader reader(st.db);
  WorkingSet out;
  if (unset) {
    const std::vector<NodeId> cands = in_scan_order(st, pos, g->candidates_at_point(s.lat, s.lon));
    st.db.read_ahead_payloads(cands);
    for (NodeId id : cands)
      if (contains_point_grid(*g, reader, id, step)) out.push_back(id);
    if (trace)
      write_stderr_line("[QD_DEBUG] StContains STARTER n_in=0 grid_cands=" + std::to_string(cands.size()) +
                        " out=" + std::to_string(out.size()) + " " + elapsed());
  } else {
    size_t cached = 0;
    if (trace)
      for (NodeId id : st.ws) cached += g->rings(id) != nullptr;
    st.db.read_ahead_payloads(st.ws);
    for (NodeId id : st.ws)
      if (contains_point_grid(*g, reader, id, step)) out.push_back(id);
    if (trace)
      write_stderr_line("[QD_DEBUG] StContains FILTER n_in=" + std::to_string(st.ws.size()) +
                        " cached_rings=" + std::to_string(cached) + "/" + std::to_string(st.ws.size()) +
                        " out=" + std::to_string(out.size()) + " " + elapsed());
  }
  st.ws = std::move(out);
}

}  // namespace

bool grid_serves_step(const Database& db, std::span<const Step> steps, size_t pos) {
  const StepKind kind = step_kind(steps[pos]);
  if (!is_geometry_test(kind) && kind != StepKind::StDistance) return false;
  const std::string& field = step_field(steps[pos]);
  if (field.empty()) return spatial_grid(db) != nullptr;
  const std::optional<CollectionHash> c =
      rows_collection(steps, pos, listed_collection(steps, pos), no_rows_before(steps, pos), nullptr);
  return spatial_grid_declared(db, field, c);
}

namespace {

// The member grid of c whose candidates are every row the polygon or point test `s` may
// keep; null when none serves.
const SpatialGrid* candidate_grid(const Database& db, const Step& s, CollectionHash c) {
  const StepKind kind = step_kind(s);
  if (kind == StepKind::StWithin || kind == StepKind::StIntersects || kind == StepKind::StContains) {
    if (!ring_in_exact_range(step_ring(s))) return nullptr;
    return spatial_grid(db, step_field(s), c);
  }
  const auto* p = std::get_if<step::StContainsPoint>(&s);
  return p ? spatial_grid(db, p->field, c) : nullptr;
}

std::vector<NodeId> grid_candidates(const SpatialGrid& g, const Step& s) {
  // A node holding the point has a box around it, so it sits in the point's cells or in the
  // grid's side list; a node the polygon test may keep has its box meet the polygon's.
  if (const auto* p = std::get_if<step::StContainsPoint>(&s)) return g.candidates_at_point(p->lat, p->lon);
  return ring_candidates(g, ring_box(step_ring(s)));
}

}  // namespace

bool grid_gives_candidates(const Database& db, std::span<const Step> steps, size_t pos, CollectionHash c) {
  return pos + 1 < steps.size() && candidate_grid(db, steps[pos + 1], c) != nullptr;
}

std::optional<uint64_t> grid_candidate_count(const Database& db, const Step& s, CollectionHash c) {
  const SpatialGrid* g = candidate_grid(db, s, c);
  if (!g) return std::nullopt;
  return grid_candidates(*g, s).size();
}

bool spatial_collection_candidates(RunState& st, size_t next, CollectionHash c) {
  if (next >= st.steps.size() || st.done[next]) return false;
  const SpatialGrid* g = candidate_grid(st.db, st.steps[next], c);
  if (!g) return false;
  // The step then tests those members alone, at the cost of the cells its box covers.
  st.ws = in_member_order(st.db, grid_candidates(*g, st.steps[next]), c);
  return true;
}

bool spatial_doc_test(const JsonValue& doc, const Step& step) {
  const StepKind kind = step_kind(step);
  if (!is_geometry_test(kind)) return true;
  // A member without a geometry passes no test.
  JsonValue scratch;
  const JsonValue* g = member_geometry(doc, step_field(step), scratch);
  if (!g) return false;
  switch (kind) {
    case StepKind::StDWithin: return dwithin_geometry(*g, std::get<step::StDWithin>(step));
    case StepKind::StContainsPoint: {
      const auto& s = std::get<step::StContainsPoint>(step);
      return geo_contains_point(*g, s.lat, s.lon);
    }
    case StepKind::StWithin: return geo_within_polygon(*g, std::get<step::StWithin>(step).ring);
    case StepKind::StContains: return geo_contains_polygon(*g, std::get<step::StContains>(step).ring);
    default: return geo_intersects_polygon(*g, std::get<step::StIntersects>(step).ring);
  }
}

void run_spatial_step(RunState& st, size_t pos) {
  const Step& step = st.steps[pos];
  const StepKind kind = step_kind(step);
  const bool unset = working_set_unset(st, pos);
  // Every node may come in: no collection index may answer for the result any more.
  if (unset) st.clear_collection();
  if (kind == StepKind::StContainsPoint) return run_contains_point(st, pos, unset);

  const SpatialGrid* g = grid_of(st, pos);
  if (!g) return scan(st, pos, unset);
  NodeReader reader(st.db);
  WorkingSet out;

  std::vector<NodeId> cands;
  QueryBox box;
  bool exact = true;
  if (kind == StepKind::StDWithin) {
    const auto& s = std::get<step::StDWithin>(step);
    cands = g->candidates_within(s.lat, s.lon, s.meters);
  } else {
    const Ring& ring = step_ring(step);
    exact = ring_in_exact_range(ring);
    box = exact ? ring_box(ring) : QueryBox{-kInf, -kInf, kInf, kInf};
    cands = ring_candidates(*g, box);
  }
  auto passes = [&](NodeId id) {
    if (kind == StepKind::StDWithin) return dwithin_grid(*g, reader, id, std::get<step::StDWithin>(step), step);
    if (exact && !box_pretest(*g, id, box, kind)) return false;
    if (const RingList* rings = g->rings(id); rings && kind == StepKind::StContains) {
      // Cached rings are hole-free outer rings, one polygon each.
      std::vector<RingList> polygons;
      for (const Ring& r : *rings) polygons.push_back(RingList{r});
      return ring_within_polygons(std::get<step::StContains>(step).ring, polygons);
    }
    return payload_test(reader, id, step);
  };
  if (unset) {
    cands = in_scan_order(st, pos, std::move(cands));
    st.db.read_ahead_payloads(cands);
    for (NodeId id : cands)
      if (passes(id)) out.push_back(id);
  } else {
    const absl::flat_hash_set<NodeId> in(cands.begin(), cands.end());
    WorkingSet tested;
    for (NodeId id : st.ws)
      if (in.contains(id)) tested.push_back(id);
    st.db.read_ahead_payloads(tested);
    for (NodeId id : tested)
      if (passes(id)) out.push_back(id);
  }
  st.ws = std::move(out);
}

}  // namespace qd::steps
