#include "core/geometry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace qd {

namespace {

constexpr double kDeg = 0.017453292519943295;

std::optional<LatLon> position_of(const JsonValue& e) {
  if (!e.is_array()) return std::nullopt;
  const JsonArray& p = e.as_array();
  if (p.size() < 2) return std::nullopt;
  auto lon = p[0].number();
  auto lat = p[1].number();
  if (!lon || !lat) return std::nullopt;
  return LatLon{*lat, *lon};
}

void append_positions(std::span<const JsonValue> elems, std::vector<LatLon>& out) {
  for (const JsonValue& e : elems)
    if (auto p = position_of(e)) out.push_back(*p);
}

// The "type" text and the "coordinates" of a geometry object, or nulls.
struct GeometryParts {
  const std::string* type = nullptr;
  const JsonValue* coords = nullptr;
};

GeometryParts parts_of(const JsonValue& v) {
  if (!v.is_object()) return {};
  const JsonValue* type = v.find("type");
  const JsonValue* coords = v.find("coordinates");
  if (!type || !type->is_string() || !coords) return {};
  return {&type->as_string(), coords};
}

std::span<const JsonValue> elements(const JsonValue& v) {
  if (!v.is_array()) return {};
  return v.as_array();
}

// min and max that pass over NaN: the first argument is the running extreme.
double nan_min(double acc, double v) { return v < acc ? v : acc; }
double nan_max(double acc, double v) { return v > acc ? v : acc; }

// Mean latitude and longitude, sums taken left to right.
LatLon mean_of(const std::vector<LatLon>& pts) {
  double lat = 0, lon = 0;
  for (const LatLon& p : pts) {
    lat += p.lat;
    lon += p.lon;
  }
  const double n = double(pts.size());
  return {lat / n, lon / n};
}

// The angle at the earth's centre between two positions, radians (haversine).
double central_angle(const LatLon& a, const LatLon& b) {
  const double s_lat = std::sin((b.lat - a.lat) * kDeg / 2);
  const double s_lon = std::sin((b.lon - a.lon) * kDeg / 2);
  const double h = s_lat * s_lat + std::cos(a.lat * kDeg) * std::cos(b.lat * kDeg) * s_lon * s_lon;
  return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

// The point at fraction t of the straight segment s-e in longitude and latitude.
LatLon along(const LatLon& s, const LatLon& e, double t) {
  return {s.lat + (e.lat - s.lat) * t, s.lon + (e.lon - s.lon) * t};
}

// Calls f(a, b) for each edge of a path: consecutive vertices, and for a closed path the edge
// from the last vertex back to the first unless the two are equal. Stops at the first true.
template <class F>
bool any_edge(std::span<const LatLon> v, bool closed, F&& f) {
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (f(v[i], v[i + 1])) return true;
  return closed && v.size() >= 2 && !(v.front() == v.back()) && f(v.back(), v.front());
}

// The t in [lo, hi] where f is least, by golden-section search (f unimodal there).
template <class F>
double golden_min(double lo, double hi, int passes, F&& f) {
  constexpr double kGolden = 0.6180339887498949;
  double x1 = hi - kGolden * (hi - lo), x2 = lo + kGolden * (hi - lo);
  double f1 = f(x1), f2 = f(x2);
  for (int i = 0; i < passes; ++i) {
    if (f1 < f2) {
      hi = x2, x2 = x1, f2 = f1;
      x1 = hi - kGolden * (hi - lo), f1 = f(x1);
    } else {
      lo = x1, x1 = x2, f1 = f2;
      x2 = lo + kGolden * (hi - lo), f2 = f(x2);
    }
  }
  return (lo + hi) / 2;
}

// The ellipsoidal distance from p to the nearest point strictly inside the segment s-e, a
// straight line in longitude and latitude (the edge the inside test uses), or kNoDistance
// when that nearest point is an end (the ends are measured as vertices) or lies beyond
// `bound`. The nearest point is found on the sphere (coarse samples pick the stretch, a
// golden-section search narrows it), then, when it may beat the bound, again by Vincenty
// around it, as the ellipsoid's nearest point lies a little aside.
double segment_interior_distance_m(const LatLon& p, const LatLon& s, const LatLon& e, double bound) {
  const double length = central_angle(s, e);
  if (!(length > 1e-12)) return kNoDistance;
  auto angle = [&](double t) { return central_angle(p, along(s, e, t)); };
  constexpr int kSamples = 8;
  int best = 0;
  double best_angle = angle(0);
  for (int i = 1; i <= kSamples; ++i) {
    const double a = angle(double(i) / kSamples);
    if (a < best_angle) best = i, best_angle = a;
  }
  double t = golden_min(double(std::max(best - 1, 0)) / kSamples, double(std::min(best + 1, kSamples)) / kSamples,
                        48, angle);
  if (!(t > 1e-9 && t < 1 - 1e-9)) return kNoDistance;
  auto metres = [&](double u) {
    const LatLon foot = along(s, e, u);
    return vincenty_distance_m(p.lat, p.lon, foot.lat, foot.lon);
  };
  double d = metres(t);
  // The ellipsoid shortens a distance by well under a percent: a farther edge cannot win.
  if (!(d < bound * 1.01)) return d;
  const double reach = std::min(1.0, 0.03 * angle(t) / length + 1e-9);
  t = golden_min(std::max(0.0, t - reach), std::min(1.0, t + reach), 40, metres);
  if (!(t > 1e-9 && t < 1 - 1e-9)) return kNoDistance;
  return std::min(d, metres(t));
}

// The smallest distance from p to the vertices and edges of a path; a closed path also has
// the edge from its last vertex back to the first (unless the two are equal).
double path_distance_m(const LatLon& p, std::span<const LatLon> path, bool closed) {
  double best = kNoDistance;
  const size_t n = path.size();
  for (size_t i = 0; i < n; ++i) best = nan_min(best, vincenty_distance_m(p.lat, p.lon, path[i].lat, path[i].lon));
  any_edge(path, closed, [&](const LatLon& a, const LatLon& b) {
    best = nan_min(best, segment_interior_distance_m(p, a, b, best));
    return false;
  });
  return best;
}

double orient(const LatLon& a, const LatLon& b, const LatLon& c) {
  return (c.lon - a.lon) * (b.lat - a.lat) - (c.lat - a.lat) * (b.lon - a.lon);
}

bool in_box_of(const LatLon& q, const LatLon& a, const LatLon& b) {
  return q.lat >= std::min(a.lat, b.lat) && q.lat <= std::max(a.lat, b.lat) && q.lon >= std::min(a.lon, b.lon) &&
         q.lon <= std::max(a.lon, b.lon);
}

bool opposite(double x, double y) { return (x > 0 && y < 0) || (x < 0 && y > 0); }

// Each segment has the other's ends strictly on either side: a crossing, not a touch.
bool segments_cross(const LatLon& p1, const LatLon& p2, const LatLon& q1, const LatLon& q2) {
  return opposite(orient(p1, p2, q1), orient(p1, p2, q2)) && opposite(orient(q1, q2, p1), orient(q1, q2, p2));
}

bool segments_meet(const LatLon& p1, const LatLon& p2, const LatLon& q1, const LatLon& q2) {
  const double d1 = orient(p1, p2, q1), d2 = orient(p1, p2, q2);
  const double d3 = orient(q1, q2, p1), d4 = orient(q1, q2, p2);
  if (opposite(d1, d2) && opposite(d3, d4)) return true;
  if (d1 == 0 && in_box_of(q1, p1, p2)) return true;
  if (d2 == 0 && in_box_of(q2, p1, p2)) return true;
  if (d3 == 0 && in_box_of(p1, q1, q2)) return true;
  return d4 == 0 && in_box_of(p2, q1, q2);
}

// A box of latitudes and longitudes, edges included.
struct Box {
  double lat_lo = kNoDistance, lat_hi = -kNoDistance, lon_lo = kNoDistance, lon_hi = -kNoDistance;
  void add(const LatLon& v) {
    lat_lo = std::min(lat_lo, v.lat), lat_hi = std::max(lat_hi, v.lat);
    lon_lo = std::min(lon_lo, v.lon), lon_hi = std::max(lon_hi, v.lon);
  }
  // Touching counts; a NaN bound keeps them together.
  bool meets(const Box& o) const {
    return !(o.lat_hi < lat_lo || lat_hi < o.lat_lo || o.lon_hi < lon_lo || lon_hi < o.lon_lo);
  }
};

Box box_of(std::span<const LatLon> positions) {
  Box b;
  for (const LatLon& v : positions) b.add(v);
  return b;
}

// A grid over the edges of closed rings, so that a test of many positions or edges against
// many edges looks only at the edges near each one: without it polygon against polygon costs
// the product of their vertex counts. Cells are about as wide as an edge is long on average,
// so an edge lies in a few cells and a cell holds a few edges, however the edges cluster
// (along a circle's rim, say). Each edge is listed in every cell it passes through, widened by
// a margin past the edge tests' own (kEdgeMarginDeg), so an edge that meets a segment, or
// comes within that margin of a position, shares a cell with it; and in every row of cells
// its latitudes reach, for the even-odd count along a parallel. Few edges, or coordinates
// beyond the globe, get no grid: every query then sees every edge.
class EdgeGrid {
 public:
  struct Edge {
    LatLon p, q;     // consecutive vertices, as any_edge(ring, true) gives them
    uint32_t ring;
  };

  // `queries`: about how many positions and edges will be asked about.
  EdgeGrid(std::span<const std::span<const LatLon>> rings, size_t queries) {
    for (uint32_t r = 0; r < rings.size(); ++r)
      any_edge(rings[r], true, [&](const LatLon& a, const LatLon& b) {
        edges_.push_back(Edge{a, b, r});
        return false;
      });
    const size_t n = edges_.size();
    if (n < 32 || queries * n < 4096) return;
    double lat_lo = kNoDistance, lat_hi = -kNoDistance, lon_lo = kNoDistance, lon_hi = -kNoDistance, sum = 0;
    for (const Edge& e : edges_) {
      for (const LatLon& v : {e.p, e.q}) {
        if (!is_on_globe(v.lon, v.lat)) return;
        lat_lo = std::min(lat_lo, v.lat), lat_hi = std::max(lat_hi, v.lat);
        lon_lo = std::min(lon_lo, v.lon), lon_hi = std::max(lon_hi, v.lon);
      }
      sum += std::max(std::fabs(e.q.lat - e.p.lat), std::fabs(e.q.lon - e.p.lon));
    }
    // At most about 4n rows and columns: the lists stay in proportion to the edges.
    side_ = std::max({sum / double(n), (lat_hi - lat_lo) / double(4 * n), (lon_hi - lon_lo) / double(4 * n), 1e-7});
    lat0_ = lat_lo - kMargin, lon0_ = lon_lo - kMargin;
    rows_ = int(std::floor((lat_hi + kMargin - lat0_) / side_)) + 1;
    cols_ = int(std::floor((lon_hi + kMargin - lon0_) / side_)) + 1;
    row_edges_.assign(size_t(rows_), {});
    for (uint32_t i = 0; i < n; ++i) {
      const Edge& e = edges_[i];
      for (int r = row_of(std::min(e.p.lat, e.q.lat) - kMargin), last = row_of(std::max(e.p.lat, e.q.lat) + kMargin);
           r <= last; ++r)
        row_edges_[size_t(r)].push_back(i);
      each_cell(e.p, e.q, [&](uint64_t c) {
        cells_[c].push_back(i);
        return false;
      });
    }
    stamp_.assign(n, 0);
  }

  const std::vector<Edge>& edges() const { return edges_; }

  // Calls f(edge) for each edge that may meet the segment a-b or lie within the margin of it
  // (a == b asks about a position), each once; stops at the first true.
  template <class F>
  bool any_near(const LatLon& a, const LatLon& b, F&& f) const {
    if (row_edges_.empty()) return std::any_of(edges_.begin(), edges_.end(), f);
    const uint32_t tick = next_tick();
    return each_cell(a, b, [&](uint64_t c) {
      auto it = cells_.find(c);
      if (it == cells_.end()) return false;
      for (uint32_t i : it->second)
        if (stamp_[i] != tick && (stamp_[i] = tick, f(edges_[i]))) return true;
      return false;
    });
  }

  // Calls f(index) for each edge whose segment may pass through the box (each once), and
  // some more: a box of more cells than there are edges looks at every edge's box instead.
  template <class F>
  void each_in_box(const Box& box, F&& f) const {
    auto meets = [&](const Edge& e) {
      Box b;
      b.add(e.p), b.add(e.q);
      return box.meets(b);
    };
    // The cells of the box within the grid's extent, which holds every edge; a NaN bound
    // looks at every edge.
    const double lat_top = lat0_ + rows_ * side_, lon_top = lon0_ + cols_ * side_;
    const bool grid = !row_edges_.empty() && box.lat_lo <= box.lat_hi && box.lon_lo <= box.lon_hi;
    if (grid && (box.lat_hi < lat0_ || box.lat_lo > lat_top || box.lon_hi < lon0_ || box.lon_lo > lon_top)) return;
    const int r0 = grid ? row_of(std::max(box.lat_lo - kMargin, lat0_)) : 0;
    const int r1 = grid ? row_of(std::min(box.lat_hi + kMargin, lat_top)) : 0;
    const int c0 = grid ? col_of(std::max(box.lon_lo - kMargin, lon0_)) : 0;
    const int c1 = grid ? col_of(std::min(box.lon_hi + kMargin, lon_top)) : 0;
    // Whichever reads fewest: every edge, the lists of the box's rows, or its cells.
    const double cells = grid ? double(r1 - r0 + 1) * double(c1 - c0 + 1) : 0;
    double in_rows = 0;
    for (int r = r0; grid && r <= r1 && in_rows < cells; ++r) in_rows += double(row_edges_[size_t(r)].size());
    if (!grid || std::min(cells, in_rows) > double(edges_.size())) {
      for (uint32_t i = 0; i < edges_.size(); ++i)
        if (meets(edges_[i])) f(i);
      return;
    }
    const uint32_t tick = next_tick();
    if (in_rows < cells) {
      for (int r = r0; r <= r1; ++r)
        for (uint32_t i : row_edges_[size_t(r)])
          if (stamp_[i] != tick && (stamp_[i] = tick, meets(edges_[i]))) f(i);
      return;
    }
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) {
        auto it = cells_.find(uint64_t(uint32_t(r)) << 32 | uint32_t(c));
        if (it == cells_.end()) continue;
        for (uint32_t i : it->second)
          if (stamp_[i] != tick && (stamp_[i] = tick, meets(edges_[i]))) f(i);
      }
  }

  // Calls f(edge) for each edge that may cross the parallel of p (each once).
  template <class F>
  void each_across(const LatLon& p, F&& f) const {
    if (row_edges_.empty()) {
      for (const Edge& e : edges_) f(e);
      return;
    }
    const double y = (p.lat - lat0_) / side_;
    if (!(y >= 0 && y < rows_)) return;
    for (uint32_t i : row_edges_[size_t(y)]) f(edges_[i]);
  }

 private:
  // Far past the edge tests' margin, yet far below any cell.
  static constexpr double kMargin = 1e3 * kEdgeMarginDeg;

  int row_of(double lat) const { return std::clamp(int(std::floor((lat - lat0_) / side_)), 0, rows_ - 1); }
  int col_of(double lon) const { return std::clamp(int(std::floor((lon - lon0_) / side_)), 0, cols_ - 1); }

  uint32_t next_tick() const {
    if (++tick_ == 0) std::fill(stamp_.begin(), stamp_.end(), 0), tick_ = 1;
    return tick_;
  }

  // Calls f(cell) for every cell the segment a-b, widened by the margin, passes through,
  // row by row; stops at the first true.
  template <class F>
  bool each_cell(const LatLon& a, const LatLon& b, F&& f) const {
    const double lo_lat = std::min(a.lat, b.lat) - kMargin, hi_lat = std::max(a.lat, b.lat) + kMargin;
    for (int r = row_of(lo_lat), r1 = row_of(hi_lat); r <= r1; ++r) {
      // The stretch of longitude the segment covers within this row's band (margin added).
      const double y0 = std::max(lo_lat, lat0_ + r * side_ - kMargin);
      const double y1 = std::min(hi_lat, lat0_ + (r + 1) * side_ + kMargin);
      double x0 = std::min(a.lon, b.lon), x1 = std::max(a.lon, b.lon);
      if (const double dy = b.lat - a.lat; dy != 0) {
        const double t0 = std::clamp((y0 - a.lat) / dy, 0.0, 1.0), t1 = std::clamp((y1 - a.lat) / dy, 0.0, 1.0);
        const double u = a.lon + (b.lon - a.lon) * t0, v = a.lon + (b.lon - a.lon) * t1;
        x0 = std::min(u, v), x1 = std::max(u, v);
      }
      for (int c = col_of(x0 - kMargin), c1 = col_of(x1 + kMargin); c <= c1; ++c)
        if (f(uint64_t(uint32_t(r)) << 32 | uint32_t(c))) return true;
    }
    return false;
  }

  std::vector<Edge> edges_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> cells_;
  std::vector<std::vector<uint32_t>> row_edges_;
  double lat0_ = 0, lon0_ = 0, side_ = 1;
  int rows_ = 1, cols_ = 1;
  mutable std::vector<uint32_t> stamp_;
  mutable uint32_t tick_ = 0;
};

// Whether the edge a-b (a = ring[i], b = ring[i - 1], as point_in_ring walks them) toggles the
// even-odd count of a position west of it.
bool crosses_east(double lat, double lon, const LatLon& a, const LatLon& b) {
  return (lat < a.lat) != (lat < b.lat) && lon < a.lon + (lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat);
}

// Whether m lies on the edge c-d within kEdgeMarginDeg. The box takes the same margin: along a
// parallel or a meridian it has no height or no width, and a position rounded off the edge
// fell outside it.
bool near_edge(const LatLon& m, const LatLon& c, const LatLon& d) {
  const double len = std::hypot(d.lon - c.lon, d.lat - c.lat);
  constexpr double kMargin = kEdgeMarginDeg;
  return len > 0 && std::abs(orient(c, d, m)) <= kMargin * len && m.lat >= std::min(c.lat, d.lat) - kMargin &&
         m.lat <= std::max(c.lat, d.lat) + kMargin && m.lon >= std::min(c.lon, d.lon) - kMargin &&
         m.lon <= std::max(c.lon, d.lon) + kMargin;
}

// Whether `holds` takes the place p under some spelling a shape may hold it in: as written,
// else at the other of longitudes -180 and 180 (one meridian), else, at a pole (one place at
// every longitude), at the longitude of a vertex of the shape on that pole. `vertices` holds at
// least those vertices. Every inside test reads a position through it, so one place gets one
// answer, as it gets one distance.
template <class Holds>
bool holds_one_place(const LatLon& p, std::span<const LatLon> vertices, Holds&& holds) {
  if (holds(p)) return true;
  if (std::fabs(p.lat) == 90.0)
    return std::any_of(vertices.begin(), vertices.end(),
                       [&](const LatLon& v) { return v.lat == p.lat && v.lon != p.lon && holds(LatLon{p.lat, v.lon}); });
  return std::fabs(p.lon) == 180.0 && holds(LatLon{p.lat, -p.lon});
}

// Polygons (an outer ring, then its holes) or plain rings, with their edges in an EdgeGrid: the
// closed in, on and crossing tests of many positions and edges, each looking at the edges
// near it alone. The rules are those of point_in_or_on_ring and point_in_polygons.
class RingEdges {
 public:
  RingEdges(const std::vector<RingList>& polygons, size_t queries)
      : RingEdges(spans_of(polygons), starts_of(polygons), queries) {}
  // One ring, alone its polygon.
  RingEdges(std::span<const LatLon> ring, size_t queries)
      : RingEdges(std::vector<std::span<const LatLon>>{ring}, std::vector<uint32_t>{0}, queries) {}
  // One polygon (an outer ring, then its holes).
  RingEdges(const RingList& polygon, size_t queries)
      : RingEdges(spans_of(std::span<const RingList>(&polygon, 1)), std::vector<uint32_t>{0}, queries) {}

  // In or on an outer ring, strictly inside none of its holes: the place p, whichever way it
  // is written (holds_one_place).
  bool in_polygons(const LatLon& p) const {
    return holds_one_place(p, poles_, [&](const LatLon& q) { return in_polygons_as_written(q); });
  }
  bool in_polygons_as_written(const LatLon& p) const {
    const std::vector<State> states = classify(p);
    auto state_of = [&](uint32_t ring) {
      for (const State& s : states)
        if (s.ring == ring) return s;
      return State{ring};
    };
    for (const State& s : states) {
      if (!is_start_[s.ring] || sizes_[s.ring] < 3 || !(s.inside || s.on)) continue;
      bool in_hole = false;
      for (uint32_t h = s.ring + 1; h < sizes_.size() && !is_start_[h] && !in_hole; ++h) {
        const State hs = state_of(h);
        in_hole = sizes_[h] >= 3 && hs.inside && !hs.on;
      }
      if (!in_hole) return true;
    }
    return false;
  }
  // Inside an outer ring by the even-odd rule alone (point_in_ring, as written), and inside
  // none of its holes by that rule.
  bool even_odd_in_polygons(const LatLon& p) const {
    const std::vector<State> states = classify(p);
    auto inside = [&](uint32_t ring) {
      return sizes_[ring] >= 3 && std::any_of(states.begin(), states.end(), [&](const State& s) {
               return s.ring == ring && s.inside;
             });
    };
    for (uint32_t r = 0; r < sizes_.size(); ++r) {
      if (!is_start_[r] || !inside(r)) continue;
      bool in_hole = false;
      for (uint32_t h = r + 1; h < sizes_.size() && !is_start_[h] && !in_hole; ++h) in_hole = inside(h);
      if (!in_hole) return true;
    }
    return false;
  }
  // Inside ring 0 and off its edges (the one ring of the second constructor).
  bool strictly_in(const LatLon& p) const {
    if (sizes_[0] < 3) return false;
    for (const State& s : classify(p))
      if (s.ring == 0) return s.inside && !s.on;
    return false;
  }
  // On an edge of some ring.
  bool on_boundary(const LatLon& m) const {
    return grid_.any_near(m, m, [&](const EdgeGrid::Edge& e) { return near_edge(m, e.p, e.q); });
  }
  // Whether an edge of the path meets an edge of a ring: crosses it, or with `touch` also
  // touches it.
  bool meets(std::span<const LatLon> path, bool closed, bool touch) const {
    return any_edge(path, closed, [&](const LatLon& a, const LatLon& b) {
      return grid_.any_near(a, b, [&](const EdgeGrid::Edge& e) {
        return touch ? segments_meet(a, b, e.p, e.q) : segments_cross(a, b, e.p, e.q);
      });
    });
  }
  // The edges whose segments may pass through one of the boxes, each once, in the order
  // the rings give them.
  std::vector<const EdgeGrid::Edge*> edges_in(std::span<const Box> boxes) const {
    std::vector<uint32_t> found;
    for (const Box& b : boxes) grid_.each_in_box(b, [&](uint32_t i) { found.push_back(i); });
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<const EdgeGrid::Edge*> out;
    for (uint32_t i : found) out.push_back(&grid_.edges()[i]);
    return out;
  }
  // Calls f(v) for the ring vertices that may lie on the segment a-b (some more than once).
  template <class F>
  void vertices_near(const LatLon& a, const LatLon& b, F&& f) const {
    grid_.any_near(a, b, [&](const EdgeGrid::Edge& e) {
      f(e.p);
      f(e.q);
      return false;
    });
  }

 private:
  struct State {
    uint32_t ring = 0;
    bool inside = false, on = false;
  };

  RingEdges(std::vector<std::span<const LatLon>> rings, std::vector<uint32_t> starts, size_t queries)
      : grid_(rings, queries) {
    is_start_.assign(rings.size(), false);
    for (uint32_t s : starts) is_start_[s] = true;
    for (std::span<const LatLon> r : rings) {
      sizes_.push_back(r.size());
      std::copy_if(r.begin(), r.end(), std::back_inserter(poles_),
                   [](const LatLon& v) { return std::fabs(v.lat) == 90.0; });
    }
  }
  static std::vector<std::span<const LatLon>> spans_of(std::span<const RingList> polygons) {
    std::vector<std::span<const LatLon>> out;
    for (const RingList& polygon : polygons)
      for (const Ring& r : polygon) out.emplace_back(r);
    return out;
  }
  static std::vector<uint32_t> starts_of(const std::vector<RingList>& polygons) {
    std::vector<uint32_t> out;
    uint32_t at = 0;
    for (const RingList& polygon : polygons) {
      if (!polygon.empty()) out.push_back(at);
      at += uint32_t(polygon.size());
    }
    return out;
  }
  // The even-odd state and the on-edge state of each ring near p (rings not listed: neither).
  std::vector<State> classify(const LatLon& p) const {
    std::vector<State> out;
    auto at = [&](uint32_t ring) -> State& {
      for (State& s : out)
        if (s.ring == ring) return s;
      return out.emplace_back(State{ring});
    };
    grid_.each_across(p, [&](const EdgeGrid::Edge& e) {
      if (crosses_east(p.lat, p.lon, e.q, e.p)) at(e.ring).inside ^= true;
    });
    grid_.any_near(p, p, [&](const EdgeGrid::Edge& e) {
      if (near_edge(p, e.p, e.q)) at(e.ring).on = true;
      return false;
    });
    return out;
  }

  EdgeGrid grid_;
  std::vector<bool> is_start_;
  std::vector<size_t> sizes_;
  std::vector<LatLon> poles_;  // the vertices on a pole (holds_one_place)
};

}  // namespace

std::vector<LatLon> parse_positions(std::span<const JsonValue> elems) {
  std::vector<LatLon> out;
  append_positions(elems, out);
  return out;
}

std::vector<LatLon> collect_nested_positions(std::span<const JsonValue> elems) {
  std::vector<LatLon> out;
  for (const JsonValue& line : elems) append_positions(elements(line), out);
  return out;
}

std::vector<LatLon> collect_deep_nested_positions(std::span<const JsonValue> elems) {
  std::vector<LatLon> out;
  for (const JsonValue& poly : elems)
    for (const JsonValue& ring : elements(poly)) append_positions(elements(ring), out);
  return out;
}

RingList parse_rings(std::span<const JsonValue> elems) {
  RingList out;
  for (const JsonValue& poly : elems) {
    std::span<const JsonValue> rings = elements(poly);
    if (rings.empty()) continue;
    out.push_back(parse_positions(elements(rings.front())));
  }
  return out;
}

std::vector<LatLon> geojson_points(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  const std::string& t = *type;
  if (t == "Point") return parse_positions(std::span<const JsonValue>(coords, 1));
  if (t == "LineString" || t == "MultiPoint") return parse_positions(elements(*coords));
  if (t == "Polygon" || t == "MultiLineString") return collect_nested_positions(elements(*coords));
  if (t == "MultiPolygon") return collect_deep_nested_positions(elements(*coords));
  return {};
}

RingList geojson_polygon_rings(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  if (*type == "Polygon") {
    // One polygon is a MultiPolygon of one: its outer ring, holes unread.
    std::span<const JsonValue> rings = elements(*coords);
    if (rings.empty()) return {};
    return parse_rings(std::span<const JsonValue>(coords, 1));
  }
  if (*type == "MultiPolygon") return parse_rings(elements(*coords));
  return {};
}

const JsonValue* geojson_geometry(const JsonValue& payload) {
  if (!payload.is_object()) return nullptr;
  // A geometry object that cannot be measured is none, as in a member (as_geometry).
  auto measurable = [](const JsonValue& v) { return v.is_object() && is_geo_column_value(v); };
  if (const JsonValue* g = payload.find("geometry"); g && measurable(*g)) return g;
  for (const auto& [key, v] : payload.as_object()) {
    if (key == "geometry" || !measurable(v)) continue;
    return &v;
  }
  return nullptr;
}

std::vector<RingList> geojson_polygons(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  auto rings_of = [](const JsonValue& polygon) {
    RingList rings;
    for (const JsonValue& r : elements(polygon)) rings.push_back(parse_positions(elements(r)));
    return rings;
  };
  std::vector<RingList> out;
  if (*type == "Polygon") {
    if (!elements(*coords).empty()) out.push_back(rings_of(*coords));
  } else if (*type == "MultiPolygon") {
    for (const JsonValue& polygon : elements(*coords))
      if (!elements(polygon).empty()) out.push_back(rings_of(polygon));
  }
  return out;
}

RingList geojson_rings_of(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? geojson_polygon_rings(*g) : RingList{};
}

RingList hole_free_rings(const JsonValue& geometry) {
  for (const RingList& polygon : geojson_polygons(geometry))
    if (std::any_of(polygon.begin() + 1, polygon.end(), [](const Ring& hole) { return !hole.empty(); })) return {};
  return geojson_polygon_rings(geometry);
}

RingList hole_free_rings_of(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? hole_free_rings(*g) : RingList{};
}


namespace {

// The box of the positions (the centroid left for the caller); none without positions.
std::optional<SpatialMeta> box_of_points(const std::vector<LatLon>& pts) {
  if (pts.empty()) return std::nullopt;
  SpatialMeta m;
  m.bbox_min_lat = m.bbox_min_lon = kNoDistance;
  m.bbox_max_lat = m.bbox_max_lon = -kNoDistance;
  for (const LatLon& p : pts) {
    m.bbox_min_lat = nan_min(m.bbox_min_lat, p.lat);
    m.bbox_min_lon = nan_min(m.bbox_min_lon, p.lon);
    m.bbox_max_lat = nan_max(m.bbox_max_lat, p.lat);
    m.bbox_max_lon = nan_max(m.bbox_max_lon, p.lon);
  }
  return m;
}

}  // namespace

bool point_in_ring(double lat, double lon, std::span<const LatLon> ring) {
  const size_t n = ring.size();
  if (n < 3) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    if (crosses_east(lat, lon, ring[i], ring[j])) inside = !inside;
  }
  return inside;
}

namespace {

// Whether m lies on an edge of a ring, within kEdgeMarginDeg.
bool on_boundary(const LatLon& m, std::span<const std::span<const LatLon>> rings) {
  for (std::span<const LatLon> ring : rings)
    if (any_edge(ring, true, [&](const LatLon& c, const LatLon& d) { return near_edge(m, c, d); }))
      return true;
  return false;
}

bool on_ring(double lat, double lon, std::span<const LatLon> ring) {
  const std::span<const LatLon> rings[] = {ring};
  return on_boundary(LatLon{lat, lon}, rings);
}

// Inside and off the ring's edges: what a hole takes out of its polygon.
bool point_strictly_in_ring(double lat, double lon, std::span<const LatLon> ring) {
  return point_in_ring(lat, lon, ring) && !on_ring(lat, lon, ring);
}

// The one boundary rule of every polygon, stored or queried: closed. The outer ring's edges
// belong to it, and so do its holes' edges; a hole takes out only its inside.
bool point_in_closed_polygon(double lat, double lon, const RingList& polygon) {
  return !polygon.empty() && point_in_or_on_ring(lat, lon, polygon.front()) &&
         std::none_of(polygon.begin() + 1, polygon.end(),
                      [&](const Ring& hole) { return point_strictly_in_ring(lat, lon, hole); });
}

}  // namespace

bool point_in_or_on_ring(double lat, double lon, std::span<const LatLon> ring) {
  if (ring.size() < 3) return false;
  return holds_one_place(LatLon{lat, lon}, ring,
                         [&](const LatLon& p) { return point_in_ring(p.lat, p.lon, ring) || on_ring(p.lat, p.lon, ring); });
}

bool point_in_rings(double lat, double lon, const RingList& rings) {
  return std::any_of(rings.begin(), rings.end(), [&](const Ring& r) { return point_in_or_on_ring(lat, lon, r); });
}

bool point_in_polygons(double lat, double lon, const std::vector<RingList>& polygons) {
  return std::any_of(polygons.begin(), polygons.end(),
                     [&](const RingList& polygon) { return point_in_closed_polygon(lat, lon, polygon); });
}

namespace {

// Vincenty's inverse formula: exact to a fraction of a millimetre while the points are not near
// each other's antipode, where its iteration wanders (off by up to 100 km there).
double vincenty_core(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kF = 0.0033528106647474805;
  constexpr double kOneMinusF = 0.9966471893352525;
  constexpr double kF16 = 0.00020955066654671753;
  constexpr double kB = 6356752.314245179;
  constexpr double kA2MinusB2 = 272331606107.5547;
  constexpr double kB2 = 40408299984661.445;
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kDeg));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kDeg));
  const double l = (lon2 - lon1) * kDeg;
  const double sin_u1 = std::sin(u1), cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2), cos_u2 = std::cos(u2);
  double lambda = l;
  double sin_sigma = 0, cos_sigma = 0, sigma = 0, cos2_alpha = 0, cos2_sigma_m = 0;
  for (int pass = 0; pass < 200; ++pass) {
    const double sin_l = std::sin(lambda), cos_l = std::cos(lambda);
    const double t1 = cos_u2 * sin_l;
    const double t2 = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_l;
    const double sin_sigma_sq = t1 * t1 + t2 * t2;
    if (sin_sigma_sq == 0.0) return 0.0;
    sin_sigma = std::sqrt(sin_sigma_sq);
    cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_l;
    sigma = std::atan2(sin_sigma, cos_sigma);
    const double sin_alpha = cos_u1 * cos_u2 * sin_l / sin_sigma;
    cos2_alpha = 1.0 - sin_alpha * sin_alpha;
    // An equatorial line has cos²α = 0 and no midpoint term.
    cos2_sigma_m = cos2_alpha == 0.0 ? 0.0 : cos_sigma - 2.0 * sin_u1 * sin_u2 / cos2_alpha;
    const double c = kF16 * cos2_alpha * (4.0 + kF * (4.0 - 3.0 * cos2_alpha));
    const double next =
        l + (1.0 - c) * kF * sin_alpha *
                (sigma + c * sin_sigma * (cos2_sigma_m + c * cos_sigma * (2.0 * cos2_sigma_m * cos2_sigma_m - 1.0)));
    const double diff = std::fabs(next - lambda);
    lambda = next;
    if (diff < 1e-12) break;  // a NaN difference never converges; the pass limit ends it
  }
  const double u_sq = cos2_alpha * kA2MinusB2 / kB2;
  const double a = 1.0 + u_sq / 16384.0 * (4096.0 + u_sq * (-768.0 + u_sq * (320.0 - 175.0 * u_sq)));
  const double b = u_sq / 1024.0 * (256.0 + u_sq * (-128.0 + u_sq * (74.0 - 47.0 * u_sq)));
  const double delta_sigma =
      b * sin_sigma *
      (cos2_sigma_m + b / 4.0 *
                          (cos_sigma * (2.0 * cos2_sigma_m * cos2_sigma_m - 1.0) -
                           b / 6.0 * cos2_sigma_m * (4.0 * sin_sigma * sin_sigma - 3.0) *
                               (4.0 * cos2_sigma_m * cos2_sigma_m - 3.0)));
  return kB * a * (sigma - delta_sigma);
}

struct Unit3 {
  double x, y, z;
};

Unit3 unit_of(double lat, double lon) {
  return {std::cos(lat * kDeg) * std::cos(lon * kDeg), std::cos(lat * kDeg) * std::sin(lon * kDeg), std::sin(lat * kDeg)};
}

// Nearly antipodal points: every path between them crosses the plane through the earth's
// centre that parts them, so the distance is the least, over the points q where that plane
// meets the ellipsoid, of the two distances p1-q and q-p2, each a quarter of the way round,
// where the formula is exact. The least is sought on a ring of samples, then narrowed by a
// golden-section search around the best two.
double parted_distance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kOneMinusE2 = 0.9933056200098587;  // 1 - e² of WGS84
  const Unit3 a = unit_of(lat1, lon1), b = unit_of(lat2, lon2);
  Unit3 n{a.x - b.x, a.y - b.y, a.z - b.z};
  const double nl = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  n = {n.x / nl, n.y / nl, n.z / nl};
  // e1: any unit vector in the plane; e2 = n × e1.
  Unit3 e1 = std::fabs(n.z) < 0.9 ? Unit3{-n.y, n.x, 0} : Unit3{0, -n.z, n.y};
  const double el = std::sqrt(e1.x * e1.x + e1.y * e1.y + e1.z * e1.z);
  e1 = {e1.x / el, e1.y / el, e1.z / el};
  const Unit3 e2{n.y * e1.z - n.z * e1.y, n.z * e1.x - n.x * e1.z, n.x * e1.y - n.y * e1.x};
  auto through = [&](double t) {
    const double c = std::cos(t), s = std::sin(t);
    const double x = c * e1.x + s * e2.x, y = c * e1.y + s * e2.y, z = c * e1.z + s * e2.z;
    // The ray's geocentric latitude as the geodetic latitude of the surface point it meets.
    const double lat = std::atan2(z, kOneMinusE2 * std::hypot(x, y)) / kDeg;
    const double lon = std::atan2(y, x) / kDeg;
    return vincenty_core(lat1, lon1, lat, lon) + vincenty_core(lat, lon, lat2, lon2);
  };
  constexpr int kSamples = 72;
  constexpr double kStep = 2 * std::numbers::pi / kSamples;
  double d[kSamples];
  for (int i = 0; i < kSamples; ++i) d[i] = through(i * kStep);
  int best[2] = {-1, -1};
  for (int i = 0; i < kSamples; ++i) {
    if (!(d[i] <= d[(i + 1) % kSamples] && d[i] <= d[(i + kSamples - 1) % kSamples])) continue;  // no local least
    if (best[0] < 0 || d[i] < d[best[0]]) {
      best[1] = best[0];
      best[0] = i;
    } else if (best[1] < 0 || d[i] < d[best[1]]) {
      best[1] = i;
    }
  }
  double least = std::numeric_limits<double>::infinity();
  for (int i : best) {
    if (i < 0) continue;
    const double t = golden_min((i - 1) * kStep, (i + 1) * kStep, 60, through);
    least = std::fmin(least, std::fmin(through(t), d[i]));
  }
  return least;
}

}  // namespace

double vincenty_distance_m(double lat1, double lon1, double lat2, double lon2) {
  // One place, one distance whichever way it is written: longitudes -180 and 180 are one
  // meridian, a pole has no longitude, and the pair is measured in one order, so the same two
  // places always give bit-for-bit the same number (ties then fall by scan order on every road).
  auto meridian = [](double lon) {
    const double r = std::remainder(lon, 360.0);
    return r == -180.0 ? 180.0 : r;
  };
  const bool pole = std::fabs(lat1) == 90.0 || std::fabs(lat2) == 90.0;
  // Only the size of the longitude step matters: east and west of a meridian are mirror images.
  lon2 = pole ? 0.0 : std::fabs(meridian(meridian(lon2) - meridian(lon1)));
  lon1 = 0.0;
  if (lat1 > lat2) std::swap(lat1, lat2);
  const Unit3 a = unit_of(lat1, lon1), b = unit_of(lat2, lon2);
  // Within 10 degrees of each other's antipode the formula is not trusted.
  if (a.x * b.x + a.y * b.y + a.z * b.z < -0.984807753012208) return parted_distance(lat1, lon1, lat2, lon2);
  return vincenty_core(lat1, lon1, lat2, lon2);
}

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  const double s_lat = std::sin((lat2 - lat1) * kDeg / 2);
  const double s_lon = std::sin((lon2 - lon1) * kDeg / 2);
  const double h = s_lat * s_lat + std::cos(lat1 * kDeg) * std::cos(lat2 * kDeg) * s_lon * s_lon;
  return 2 * std::asin(std::sqrt(h)) * 6371 * 1000;
}

namespace {

// WGS84's semi-major axis and squared eccentricity.
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84E2 = 0.0066943799901413165;

// Gauss-Legendre with four nodes on [0, 1]. An edge is cut into pieces of at most a degree of
// latitude and of longitude: the integrands below are smooth on that scale, their nearest
// singularities (at the poles, where a parallel shrinks to a point) lie fifty pieces or more
// away in the complex plane, so four nodes a piece leave errors far below 1e-12.
constexpr double kNodes[4] = {0.06943184420297371, 0.33000947820757187, 0.6699905217924281, 0.9305681557970263};
constexpr double kWeights[4] = {0.17392742256872692, 0.32607257743127305, 0.32607257743127305, 0.17392742256872692};
// Stored documents may hold any numbers: past this many pieces an edge of absurd extent is
// measured more coarsely rather than slowly.
constexpr int kMaxPieces = 1024;

// The mean of f over t in [0, 1], f smooth over pieces that span at most a degree of both
// latitude and longitude of an edge with these spans (degrees).
template <class F>
double edge_mean(double dlat, double dlon, F&& f) {
  const double span = std::max(std::fabs(dlat), std::fabs(dlon));
  // NaN gives one piece: the answer is NaN however many there are.
  const int pieces = span > kMaxPieces ? kMaxPieces : span > 1 ? int(std::ceil(span)) : 1;
  double sum = 0;
  for (int k = 0; k < pieces; ++k)
    for (int i = 0; i < 4; ++i) sum += kWeights[i] * f((k + kNodes[i]) / pieces);
  return sum / pieces;
}

// The length of the edge a-b, straight in longitude and latitude, on the ellipsoid: the
// integral of ds² = M² dφ² + (N cos φ)² dλ² along it, the longitude step taken as it is (the
// edge the inside test draws).
double straight_edge_length_m(const LatLon& a, const LatLon& b) {
  const double dphi = (b.lat - a.lat) * kDeg, dlam = (b.lon - a.lon) * kDeg;
  auto parallel_radius = [](double phi) {
    const double s = std::sin(phi);
    return kWgs84A / std::sqrt(1 - kWgs84E2 * s * s) * std::fabs(std::cos(phi));
  };
  // Along a parallel the integrand is constant.
  if (dphi == 0) return dlam == 0 ? 0 : parallel_radius(a.lat * kDeg) * std::fabs(dlam);
  const double phi1 = a.lat * kDeg;
  return edge_mean(b.lat - a.lat, b.lon - a.lon, [&](double t) {
    const double phi = phi1 + t * dphi;
    const double s = std::sin(phi);
    const double w2 = 1 - kWgs84E2 * s * s;
    const double n = kWgs84A / std::sqrt(w2);
    const double meridional = n * (1 - kWgs84E2) / w2 * dphi;
    const double along_parallel = n * std::cos(phi) * dlam;
    return std::sqrt(meridional * meridional + along_parallel * along_parallel);
  });
}

}  // namespace

double meridian_gap_m(double lat1, double lat2) {
  // Along any path ds >= M dphi, and the meridian radius M only grows from the equator to the
  // poles; the last factor keeps the bound under the computed distance's rounding.
  const double lo = std::min(lat1, lat2), hi = std::max(lat1, lat2);
  if (!(hi > lo)) return 0;
  const double s = std::sin((lo <= 0 && hi >= 0 ? 0.0 : std::min(std::fabs(lo), std::fabs(hi))) * kDeg);
  const double w2 = 1 - kWgs84E2 * s * s;
  return kWgs84A * (1 - kWgs84E2) / (w2 * std::sqrt(w2)) * (hi - lo) * kDeg * (1 - 1e-9);
}

namespace {

double path_length_m(std::span<const LatLon> pts, bool closed = false) {
  double sum = 0;
  any_edge(pts, closed, [&](const LatLon& a, const LatLon& b) {
    sum += straight_edge_length_m(a, b);
    return false;
  });
  return sum;
}

// The sine of the latitude on the sphere of WGS84's area (latitude in radians): the ellipsoid's
// area between the equator and that latitude over the sphere's, q(φ) / q(90°).
double authalic_sine(double phi) {
  constexpr double kE = 0.08181919084262149;
  constexpr double kOneMinusE2 = 0.9933056200098587;
  constexpr double kHalfInvE = 6.111035746634866;
  constexpr double kQp = 1.9955310875028376;
  const double t = std::sin(phi);
  const double q = kOneMinusE2 * (t / (1 - kWgs84E2 * t * t) - kHalfInvE * std::log((1 - kE * t) / (1 + kE * t)));
  return std::clamp(q / kQp, -1.0, 1.0);
}

}  // namespace

double geojson_line_length_m(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return 0;
  if (*type == "LineString") return path_length_m(parse_positions(elements(*coords)));
  if (*type != "MultiLineString") return 0;
  double sum = 0;
  for (const JsonValue& line : elements(*coords))
    if (line.is_array()) sum += path_length_m(parse_positions(line.as_array()));
  return sum;
}

// NaN differs from everything, so a ring with a NaN end is closed explicitly.
double ring_perimeter_m(std::span<const LatLon> ring) { return path_length_m(ring, true); }

double ring_area_m2(std::span<const LatLon> ring) {
  constexpr double kAuthalicRadius = 6371007.18091847;
  const size_t n = ring.size();
  if (n < 3) return 0;
  // Green's theorem on the sphere of equal area, whose area element is R² d(sin ξ) dλ: the
  // area is R² |∮ sin ξ dλ|, taken along the straight edges. Around a closed ring ∮ dλ is 0,
  // so measuring sin ξ from the first vertex's changes nothing but keeps the terms small.
  const double base = authalic_sine(ring[0].lat * kDeg);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[i + 1 == n ? 0 : i + 1];
    const double dlam = (b.lon - a.lon) * kDeg;
    const double phi1 = a.lat * kDeg, dphi = (b.lat - a.lat) * kDeg;
    // A parallel keeps sin ξ; a meridian sweeps no longitude.
    if (dphi == 0) sum += dlam * (authalic_sine(phi1) - base);
    else if (dlam != 0)
      sum += dlam * edge_mean(b.lat - a.lat, b.lon - a.lon,
                              [&](double t) { return authalic_sine(phi1 + t * dphi) - base; });
  }
  return std::fabs(sum) * kAuthalicRadius * kAuthalicRadius;
}

namespace {

// The paths along which a geometry has edges: each line of a LineString or MultiLineString,
// each ring (outer and holes) of a Polygon or MultiPolygon, the latter marked closed. Points
// have none.
struct Path {
  std::vector<LatLon> vertices;
  bool closed = false;
};

std::vector<Path> geojson_paths(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  std::vector<Path> out;
  if (*type == "LineString") {
    out.push_back({parse_positions(elements(*coords)), false});
  } else if (*type == "MultiLineString") {
    for (const JsonValue& line : elements(*coords))
      if (line.is_array()) out.push_back({parse_positions(line.as_array()), false});
  } else {
    for (RingList& polygon : geojson_polygons(geometry))
      for (Ring& ring : polygon) out.push_back({std::move(ring), true});
  }
  return out;
}


// The centroid of what a geometry covers, in the plane of its longitudes and latitudes (where
// its edges are straight): polygons by area (holes taken out), lines, and rings of no area, by
// length, positions by their mean. None without positions.
std::optional<LatLon> shape_centroid(const JsonValue& geometry, const std::vector<LatLon>& pts) {
  if (pts.empty()) return std::nullopt;
  // Sums relative to the first position keep the products small.
  const LatLon o = pts.front();
  double area = 0, ax = 0, ay = 0;
  for (const RingList& polygon : geojson_polygons(geometry))
    for (size_t r = 0; r < polygon.size(); ++r) {
      const Ring& ring = polygon[r];
      double a2 = 0, sx = 0, sy = 0;
      for (size_t i = 0, n = ring.size(); i < n; ++i) {
        const double x0 = ring[i].lon - o.lon, y0 = ring[i].lat - o.lat;
        const double x1 = ring[(i + 1) % n].lon - o.lon, y1 = ring[(i + 1) % n].lat - o.lat;
        const double c = x0 * y1 - x1 * y0;
        a2 += c, sx += (x0 + x1) * c, sy += (y0 + y1) * c;
      }
      if (a2 == 0) continue;
      // An outer ring adds its area whichever way it runs, a hole takes its own out.
      const double sign = (r == 0) == (a2 > 0) ? 1 : -1;
      area += sign * a2 / 2, ax += sign * sx / 6, ay += sign * sy / 6;
    }
  if (area != 0) return LatLon{o.lat + ay / area, o.lon + ax / area};
  double length = 0, lx = 0, ly = 0;
  for (const Path& path : geojson_paths(geometry))
    any_edge(path.vertices, path.closed, [&](const LatLon& a, const LatLon& b) {
      const double l = std::hypot(b.lon - a.lon, b.lat - a.lat);
      length += l, lx += l * ((a.lon + b.lon) / 2 - o.lon), ly += l * ((a.lat + b.lat) / 2 - o.lat);
      return false;
    });
  if (length > 0) return LatLon{o.lat + ly / length, o.lon + lx / length};
  return mean_of(pts);
}

}  // namespace

std::optional<LatLon> geometry_centroid(const JsonValue& geometry) {
  return shape_centroid(geometry, geojson_points(geometry));
}

std::optional<SpatialMeta> spatial_meta_of_geometry(const JsonValue& geometry) {
  const std::vector<LatLon> pts = geojson_points(geometry);
  std::optional<SpatialMeta> m = box_of_points(pts);
  if (m) {
    const LatLon c = *shape_centroid(geometry, pts);
    m->centroid_lat = c.lat, m->centroid_lon = c.lon;
  }
  return m;
}

std::vector<SpatialMeta> geometry_part_boxes(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type || (*type != "MultiPoint" && *type != "MultiLineString" && *type != "MultiPolygon")) return {};
  std::vector<SpatialMeta> out;
  for (const JsonValue& part : elements(*coords)) {
    std::vector<LatLon> pts;
    if (*type == "MultiPoint") pts = parse_positions(std::span<const JsonValue>(&part, 1));
    else if (*type == "MultiLineString") pts = parse_positions(elements(part));
    else pts = collect_nested_positions(elements(part));
    if (std::optional<SpatialMeta> m = box_of_points(pts)) out.push_back(*m);
  }
  return out;
}

std::optional<SpatialMeta> spatial_meta_from_geojson(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? spatial_meta_of_geometry(*g) : std::nullopt;
}

std::optional<double> geometry_distance_m(const JsonValue& geometry, double lat, double lon) {
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return std::nullopt;
  // A single position gives its distance even when it is NaN.
  if (pts.size() == 1) return vincenty_distance_m(pts[0].lat, pts[0].lon, lat, lon);
  if (point_in_polygons(lat, lon, geojson_polygons(geometry))) return 0.0;
  const LatLon p{lat, lon};
  double best = kNoDistance;
  for (const LatLon& v : pts) best = nan_min(best, vincenty_distance_m(p.lat, p.lon, v.lat, v.lon));
  for (const Path& path : geojson_paths(geometry)) best = nan_min(best, path_distance_m(p, path.vertices, path.closed));
  return best;
}

double rings_distance_m(double lat, double lon, const RingList& rings) {
  if (rings.empty()) return kNoDistance;
  if (point_in_rings(lat, lon, rings)) return 0;
  const LatLon p{lat, lon};
  double best = kNoDistance;
  for (const Ring& r : rings) best = nan_min(best, path_distance_m(p, r, true));
  return best;
}

namespace {

// Whether some piece of the path's edges, each edge cut at the vertices of `cuts` that lie on
// it, is `bad` at its midpoint. Where no edge crosses the cutting rings, a piece lies wholly
// inside, outside or along them (an edge that passes through one of their vertices only
// touches them, and an edge between two points of their edges may still run outside), so its
// midpoint speaks for it.
template <class Bad>
bool any_piece_of(const LatLon& a, const LatLon& b, const RingEdges& cuts, Bad&& bad) {
  const double dx = b.lon - a.lon, dy = b.lat - a.lat, len2 = dx * dx + dy * dy;
  if (len2 == 0) return false;
  std::vector<double> ts{0, 1};
  cuts.vertices_near(a, b, [&](const LatLon& v) {
    if (!(v == a) && !(v == b) && orient(a, b, v) == 0 && in_box_of(v, a, b))
      ts.push_back(((v.lon - a.lon) * dx + (v.lat - a.lat) * dy) / len2);
  });
  std::sort(ts.begin(), ts.end());
  for (size_t i = 0; i + 1 < ts.size(); ++i) {
    if (!(ts[i + 1] > ts[i])) continue;
    if (bad(along(a, b, (ts[i] + ts[i + 1]) / 2), a, b)) return true;
  }
  return false;
}

template <class Bad>
bool any_piece(std::span<const LatLon> path, bool closed, const RingEdges& cuts, Bad&& bad) {
  return any_edge(path, closed, [&](const LatLon& a, const LatLon& b) { return any_piece_of(a, b, cuts, bad); });
}

// The boxes where a position must lie for a shape of box `b` to hold it, inside or on an edge
// (holds_one_place): `b` widened by far more than the edge margin, and where `b` reaches the
// antimeridian or a pole, the strip where the other spelling of such a place is written.
std::vector<Box> reach_of(const Box& b) {
  constexpr double w = 1e3 * kEdgeMarginDeg;
  std::vector<Box> out{Box{b.lat_lo - w, b.lat_hi + w, b.lon_lo - w, b.lon_hi + w}};
  if (b.lon_lo <= -180 + w) out.push_back(Box{b.lat_lo - w, b.lat_hi + w, 180 - w, 180 + w});
  if (b.lon_hi >= 180 - w) out.push_back(Box{b.lat_lo - w, b.lat_hi + w, -180 - w, -180 + w});
  if (b.lat_hi >= 90 - w) out.push_back(Box{90 - w, 90 + w, -180 - w, 180 + w});
  if (b.lat_lo <= -90 + w) out.push_back(Box{-90 - w, -90 + w, -180 - w, 180 + w});
  return out;
}

// Twice the signed area of a ring in longitude and latitude: positive when it runs
// counter-clockwise (its inside to the left of each edge).
double ring_signed_area2(std::span<const LatLon> ring) {
  double sum = 0;
  for (size_t i = 0, n = ring.size(); i < n; ++i) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[(i + 1) % n];
    sum += a.lon * b.lat - b.lon * a.lat;
  }
  return sum;
}

// A point just inside a ring beside the middle of its edge a-b, `step` (a millionth) of the
// edge's length off it; `area2` is the ring's ring_signed_area2.
constexpr double kInsideStep = 1e-6;
LatLon just_inside(double area2, const LatLon& a, const LatLon& b, double step = kInsideStep) {
  const LatLon m = along(a, b, 0.5);
  const double side = area2 > 0 ? step : -step;
  return {m.lat + side * (b.lon - a.lon), m.lon - side * (b.lat - a.lat)};
}

LatLon just_inside(std::span<const LatLon> ring, const LatLon& a, const LatLon& b) {
  return just_inside(ring_signed_area2(ring), a, b);
}

// ring_within_polygons with the polygons' edges `outer` built once for many rings: their
// vertices and edges are read only where they may meet the ring's box.
bool ring_within(std::span<const LatLon> ring, const std::vector<RingList>& polygons, const RingEdges& outer) {
  if (ring.empty() || polygons.empty()) return false;
  size_t boundary_size = 0;
  for (const RingList& polygon : polygons)
    for (const Ring& r : polygon) boundary_size += r.size();
  const RingEdges inner(ring, boundary_size);
  const std::vector<const EdgeGrid::Edge*> near = outer.edges_in(reach_of(box_of(ring)));
  const auto in_polygons = [&](const LatLon& p) { return outer.in_polygons(p); };
  if (!std::all_of(ring.begin(), ring.end(), in_polygons)) return false;
  if (outer.meets(ring, true, false)) return false;
  // Every vertex of theirs starts an edge, but for a ring of one.
  if (std::any_of(near.begin(), near.end(), [&](const EdgeGrid::Edge* e) { return inner.strictly_in(e->p); }))
    return false;
  for (const RingList& polygon : polygons)
    for (const Ring& r : polygon)
      if (r.size() == 1 && inner.strictly_in(r.front())) return false;
  // Vertices inside, yet an edge may cross a gap between parts, a notch or a hole.
  bool through_inside = false;
  std::optional<LatLon> probe;
  if (any_piece(ring, true, outer, [&](const LatLon& m, const LatLon& a, const LatLon& b) {
        if (!in_polygons(m)) return true;
        if (!outer.on_boundary(m)) through_inside = true;
        else if (!probe) probe = just_inside(ring, a, b);
        return false;
      }))
    return false;
  // A hole, or the outside between parts, may lie inside the ring and only touch it.
  for (const EdgeGrid::Edge* e : near)
    if (any_piece_of(e->p, e->q, inner, [&](const LatLon& m, const LatLon&, const LatLon&) { return inner.strictly_in(m); }))
      return false;
  // A ring without an inside (one position, or positions on one line) lies where its edges do.
  if (through_inside || ring_signed_area2(ring) == 0) return true;
  // A ring that runs along the polygons' edges alone (an outer ring, or a hole's) holds their
  // inside or none of it: a point just inside it, off every edge, tells which.
  return probe && outer.even_odd_in_polygons(*probe);
}

}  // namespace

const JsonValue* as_geometry(const JsonValue& member, JsonValue& scratch) {
  // What cannot be measured is no geometry: any JSON may sit in an undeclared member.
  if (!is_geo_column_value(member)) return nullptr;
  if (member.is_array()) {
    // The position as written, altitude and number kinds kept: the same Point a GeoJSON
    // object of it is.
    scratch = JsonValue::empty_object();
    scratch.set("coordinates", member);
    scratch.set("type", JsonValue("Point"));
    return &scratch;
  }
  return geojson_points(member).empty() ? nullptr : &member;
}

bool all_on_one_line(std::span<const LatLon> positions) {
  if (positions.empty()) return true;
  const LatLon& a = positions.front();
  auto other = std::find_if(positions.begin(), positions.end(), [&](const LatLon& p) { return !(p == a); });
  if (other == positions.end()) return true;
  const LatLon& b = *other;
  return std::all_of(positions.begin(), positions.end(), [&](const LatLon& c) {
    return (c.lon - a.lon) * (b.lat - a.lat) == (c.lat - a.lat) * (b.lon - a.lon);
  });
}

size_t distinct_position_count(std::span<const LatLon> positions) {
  std::vector<LatLon> sorted(positions.begin(), positions.end());
  auto key = [](const LatLon& a) { return std::pair(a.lat, a.lon); };
  std::sort(sorted.begin(), sorted.end(), [&](const LatLon& a, const LatLon& b) { return key(a) < key(b); });
  return size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

namespace {

// Whether the edge leaving b folds straight back along the edge a-b.
bool folds_back(const LatLon& a, const LatLon& b, const LatLon& c) {
  return orient(a, b, c) == 0 && (b.lon - a.lon) * (c.lon - b.lon) + (b.lat - a.lat) * (c.lat - b.lat) < 0;
}

bool sweep_before(const LatLon& a, const LatLon& b) { return a.lon != b.lon ? a.lon < b.lon : a.lat < b.lat; }

// Some two edges of a closed ring of distinct vertices that are not neighbours and meet
// (touching counts), as their indices (edge k runs from v[k] to v[k + 1]); none when no two
// do. A sweep across the longitudes keeps the edges it is inside of ordered by latitude, and
// tests each edge only against the edges beside it in that order, as edges enter and leave
// it: until two edges meet the order holds, and the first two that meet stand side by side
// before their meeting point. n log n, however the vertices crowd.
std::optional<std::pair<size_t, size_t>> ring_meeting(std::span<const LatLon> v) {
  const size_t m = v.size();
  struct Seg {
    LatLon lo, hi;  // in sweep order
    size_t k;
  };
  std::vector<Seg> segs(m);
  for (size_t k = 0; k < m; ++k) {
    const LatLon &a = v[k], &b = v[(k + 1) % m];
    segs[k] = sweep_before(a, b) ? Seg{a, b, k} : Seg{b, a, k};
  }
  // Below: at the sweep position where the later of the two entered, the one lies under the other.
  auto below = [&](size_t x, size_t y) {
    if (x == y) return false;
    const Seg &a = segs[x], &b = segs[y];
    if (!sweep_before(b.lo, a.lo)) {
      double o = orient(a.lo, a.hi, b.lo);
      if (o == 0) o = orient(a.lo, a.hi, b.hi);
      return o < 0;  // b lies to the left of a: above it
    }
    double o = orient(b.lo, b.hi, a.lo);
    if (o == 0) o = orient(b.lo, b.hi, a.hi);
    return o > 0;
  };
  // orient(p, q, r) < 0 puts r to the left of p->q when latitudes run up and longitudes right.
  std::set<size_t, decltype(below)> status(below);
  std::vector<std::set<size_t, decltype(below)>::iterator> where(m, status.end());
  auto neighbours = [&](size_t x, size_t y) { return (x + 1) % m == y || (y + 1) % m == x; };
  std::optional<std::pair<size_t, size_t>> found;
  auto test = [&](size_t x, size_t y) {
    if (found || neighbours(x, y)) return;
    if (segments_meet(segs[x].lo, segs[x].hi, segs[y].lo, segs[y].hi)) found = std::minmax(x, y);
  };
  // Events: each vertex, where the edges ending there leave before the ones starting there enter.
  std::vector<size_t> order(m);
  for (size_t k = 0; k < m; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return sweep_before(v[x], v[y]); });
  for (size_t at : order) {
    const size_t edges[2] = {(at + m - 1) % m, at};  // the edges into and out of vertex `at`
    for (size_t e : edges) {
      if (!(segs[e].hi == v[at]) || where[e] == status.end()) continue;
      auto it = where[e];
      auto next = std::next(it);
      if (it != status.begin() && next != status.end()) test(*std::prev(it), *next);
      status.erase(it);
      where[e] = status.end();
      if (found) return found;
    }
    for (size_t e : edges) {
      if (!(segs[e].lo == v[at])) continue;
      auto [it, fresh] = status.insert(e);
      if (!fresh) {
        // Ordered as one: the two lie along each other.
        found = std::minmax(e, *it);
        if (!neighbours(e, *it)) return found;
        found.reset();
        continue;
      }
      where[e] = it;
      if (it != status.begin()) test(*std::prev(it), e);
      if (auto next = std::next(it); next != status.end()) test(e, *next);
      if (found) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ring_fault(std::span<const LatLon> ring) {
  const size_t distinct = distinct_position_count(ring);
  if (distinct < 3) return "needs at least three distinct positions, got " + std::to_string(distinct);
  // Positions all on one line enclose nothing: a segment by another name.
  if (all_on_one_line(ring)) return std::string("positions all lie on one line");
  // The ring as drawn: repeated positions in a row, and a closing one, add no edge.
  std::vector<LatLon> v;
  for (const LatLon& p : ring)
    if (v.empty() || !(p == v.back())) v.push_back(p);
  if (v.size() > 1 && v.back() == v.front()) v.pop_back();
  const size_t m = v.size();
  auto text = [](const LatLon& p) { return "[" + format_f64(p.lon) + ", " + format_f64(p.lat) + "]"; };
  auto meets = [&](size_t k, size_t j) {
    return "crosses itself: the edge from " + text(v[k]) + " to " + text(v[(k + 1) % m]) + " meets the edge from " +
           text(v[j]) + " to " + text(v[(j + 1) % m]);
  };
  for (size_t k = 0; k < m; ++k) {
    // The next edge leaves b: it may not turn straight back along this one.
    const size_t j = (k + 1) % m;
    if (folds_back(v[k], v[j], v[(j + 1) % m])) return meets(k, j);
  }
  // A position the ring passes twice is where it touches itself.
  if (distinct != m) {
    std::vector<size_t> order(m);
    for (size_t k = 0; k < m; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return std::pair(v[x].lat, v[x].lon) != std::pair(v[y].lat, v[y].lon)
                 ? std::pair(v[x].lat, v[x].lon) < std::pair(v[y].lat, v[y].lon)
                 : x < y;
    });
    for (size_t i = 1; i < m; ++i)
      if (v[order[i - 1]] == v[order[i]]) return meets(order[i - 1], order[i]);
  }
  if (std::optional<std::pair<size_t, size_t>> hit = ring_meeting(v)) return meets(hit->first, hit->second);
  return std::nullopt;
}

namespace {

std::optional<std::string> position_fault(const JsonValue& v) {
  if (!v.is_array() || v.as_array().size() < 2 || v.as_array().size() > 3)
    return "a position is [longitude, latitude] or [longitude, latitude, altitude], got " + shown_json(v);
  for (const JsonValue& x : v.as_array())
    if (!x.is_number() || !std::isfinite(*x.number()))
      return "a position holds finite numbers only, got " + shown_json(v);
  if (!is_on_globe(*v.as_array()[0].number(), *v.as_array()[1].number()))
    return "position " + shown_json(v) +
           " is not on the globe: longitude must lie within [-180, 180] and latitude within [-90, 90]";
  return std::nullopt;
}

// The fault of a list of positions (a MultiPoint's, a line's, a ring's) of `what` needing `least`.
std::optional<std::string> positions_fault(const JsonValue& v, std::string_view what, size_t least, bool ring) {
  if (!v.is_array()) return std::string(what) + " is a list of positions, got " + shown_json(v);
  std::vector<LatLon> positions;
  for (const JsonValue& p : v.as_array()) {
    if (std::optional<std::string> f = position_fault(p)) return f;
    positions.push_back(LatLon{*p.as_array()[1].number(), *p.as_array()[0].number()});
  }
  if (ring) {
    if (std::optional<std::string> f = ring_fault(positions)) return std::string(what) + " " + *f;
  } else if (positions.size() < least) {
    return std::string(what) + " needs at least " + (least == 1 ? "one position" : "two positions") + ", got " +
           std::to_string(positions.size());
  }
  return std::nullopt;
}

// The first fault of a non-empty list whose every element `each` checks.
template <class F>
std::optional<std::string> list_fault(const JsonValue& v, std::string_view what, F&& each) {
  if (!v.is_array() || v.as_array().empty()) return std::string(what) + " needs a non-empty list, got " + shown_json(v);
  for (const JsonValue& e : v.as_array())
    if (std::optional<std::string> f = each(e)) return f;
  return std::nullopt;
}

// A polygon (its outer ring, then its holes) readied for tests against many others: its
// edges in a grid, its box, and the first point just inside it beside an edge of its outer
// ring that lies inside it, off every edge (none where no edge offers one).
struct ReadyPolygon {
  explicit ReadyPolygon(const RingList& polygon)
      : rings(&polygon), edges(polygon, size_t(1) << 12), box(box_of(polygon.front())) {
    const double area2 = ring_signed_area2(polygon.front());
    any_edge(polygon.front(), true, [&](const LatLon& a, const LatLon& b) {
      const double len = std::hypot(b.lon - a.lon, b.lat - a.lat);
      if (!(len > 0)) return false;
      // Never within the edge margin: beside an edge shorter than a thousandth of a degree a
      // millionth of it lay on the edge, and two copies of a finely drawn polygon passed for
      // neighbours.
      const LatLon m = just_inside(area2, a, b, std::max(kInsideStep, 4 * kEdgeMarginDeg / len));
      if (!strictly_in(m)) return false;
      probe = m;
      return true;
    });
  }
  bool strictly_in(const LatLon& m) const { return edges.in_polygons(m) && !edges.on_boundary(m); }

  const RingList* rings;
  RingEdges edges;
  Box box;
  std::optional<LatLon> probe;
};

// Whether some edge of `a` crosses an edge of `b`, or a vertex of `a` or a piece of its edges
// (cut at the vertices of `b`) lies strictly inside `b`. Only the edges of `a` that may reach
// into the box of `b` can.
bool enters(const ReadyPolygon& a, const ReadyPolygon& b) {
  for (const EdgeGrid::Edge* e : a.edges.edges_in(reach_of(b.box))) {
    const std::array<LatLon, 2> edge{e->p, e->q};
    if (b.edges.meets(edge, false, false) || b.strictly_in(e->p) ||
        any_piece_of(e->p, e->q, b.edges, [&](const LatLon& m, const LatLon&, const LatLon&) { return b.strictly_in(m); }))
      return true;
  }
  // Every vertex starts an edge, but in a ring of one.
  return std::any_of(a.rings->begin(), a.rings->end(),
                     [&](const Ring& r) { return r.size() == 1 && b.strictly_in(r.front()); });
}

// Whether the insides of two polygons share area; touching edges and an island in the other's
// hole share none. With no edge of one crossing or running inside the other, each inside lies
// wholly in or wholly out of the other, unless the two are the same shape: a point just inside
// one tells.
bool interiors_meet(const ReadyPolygon& p, const ReadyPolygon& q) {
  if (enters(p, q) || enters(q, p)) return true;
  return p.probe && q.strictly_in(*p.probe);
}

// The first two polygons, by the later one's place then the earlier's, whose insides share
// area. Only pairs whose boxes overlap are compared: a sweep by latitude.
std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<RingList>& polygons) {
  std::vector<Box> boxes;
  for (const RingList& p : polygons) boxes.push_back(box_of(p.front()));
  // Readied on first use: a polygon whose box meets no other's is never compared.
  std::vector<std::unique_ptr<ReadyPolygon>> ready(polygons.size());
  auto ready_at = [&](size_t i) -> const ReadyPolygon& {
    if (!ready[i]) ready[i] = std::make_unique<ReadyPolygon>(polygons[i]);
    return *ready[i];
  };
  std::vector<size_t> order(polygons.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return boxes[a].lat_lo < boxes[b].lat_lo; });
  std::optional<std::pair<size_t, size_t>> best;
  for (size_t x = 0; x < order.size(); ++x)
    for (size_t y = x + 1; y < order.size() && boxes[order[y]].lat_lo <= boxes[order[x]].lat_hi; ++y) {
      const size_t i = std::min(order[x], order[y]), j = std::max(order[x], order[y]);
      if (boxes[i].lon_lo > boxes[j].lon_hi || boxes[j].lon_lo > boxes[i].lon_hi) continue;
      if (best && std::pair(j, i) >= std::pair(best->second, best->first)) continue;
      if (interiors_meet(ready_at(i), ready_at(j))) best = std::pair(i, j);
    }
  return best;
}

std::vector<RingList> parts_of_multipolygon(const JsonValue& v) {
  std::vector<RingList> parts;
  for (const JsonValue& part : v.as_array()) {
    RingList rings;
    for (const JsonValue& r : part.as_array()) rings.push_back(parse_positions(r.as_array()));
    parts.push_back(std::move(rings));
  }
  return parts;
}

std::optional<std::string> polygon_fault(const JsonValue& v) {
  if (std::optional<std::string> f =
          list_fault(v, "a Polygon", [](const JsonValue& r) { return positions_fault(r, "a ring", 3, true); }))
    return f;
  // A hole takes area from its polygon only where the inside tests see it: within the outer
  // ring (touching it allowed), never outside or across it.
  const JsonArray& rings = v.as_array();
  if (rings.size() == 1) return std::nullopt;
  std::vector<RingList> holes;
  for (size_t h = 1; h < rings.size(); ++h) holes.push_back(RingList{parse_positions(rings[h].as_array())});
  const std::vector<RingList> shell{RingList{parse_positions(rings[0].as_array())}};
  const RingEdges shell_edges(shell, size_t(1) << 12);
  for (size_t h = 1; h < rings.size(); ++h)
    if (!ring_within(holes[h - 1].front(), shell, shell_edges))
      return "a Polygon's hole " + std::to_string(h) + " is not inside its outer ring: it lies outside it or crosses it";
  // Holes overlapping, nested or repeated would each take the shared area out again.
  if (std::optional<std::pair<size_t, size_t>> o = first_overlap(holes))
    return "a Polygon's holes " + std::to_string(o->first + 1) + " and " + std::to_string(o->second + 1) +
           " overlap (or one lies in the other): holes may only touch";
  return std::nullopt;
}

std::optional<std::string> multipolygon_fault(const JsonValue& v) {
  if (std::optional<std::string> f = list_fault(v, "a MultiPolygon", polygon_fault)) return f;
  // Parts that overlap would each count the shared area.
  if (std::optional<std::pair<size_t, size_t>> o = first_overlap(parts_of_multipolygon(v)))
    return "a MultiPolygon's polygons " + std::to_string(o->first + 1) + " and " + std::to_string(o->second + 1) +
           " overlap: its polygons may only touch (or one lie in a hole of another)";
  return std::nullopt;
}

// What a value holds as absl hashes it: each kind, numbers by kind and value, texts, and the
// sizes of lists and objects, so that two values of one hash are one value (JsonValue's ==).
struct Content {
  const JsonValue& v;
  template <class H>
  friend H AbslHashValue(H h, const Content& c) {
    const JsonValue& v = c.v;
    h = H::combine(std::move(h), uint8_t(v.kind()));
    switch (v.kind()) {
      case JsonValue::Kind::Null: return h;
      case JsonValue::Kind::Bool: return H::combine(std::move(h), v.as_bool());
      case JsonValue::Kind::U64: return H::combine(std::move(h), v.as_u64());
      case JsonValue::Kind::I64: return H::combine(std::move(h), v.as_i64());
      case JsonValue::Kind::F64: return H::combine(std::move(h), std::bit_cast<uint64_t>(v.as_f64()));
      case JsonValue::Kind::String: return H::combine(std::move(h), v.as_string());
      case JsonValue::Kind::Array:
        for (const JsonValue& e : v.as_array()) h = AbslHashValue(std::move(h), Content{e});
        return H::combine(std::move(h), v.as_array().size());
      case JsonValue::Kind::Object:
        for (const auto& [key, e] : v.as_object()) h = AbslHashValue(H::combine(std::move(h), key), Content{e});
        return H::combine(std::move(h), v.as_object().size());
    }
    return h;
  }
};

// Counts the values a list nests, down from `left`, stopping at 0: a shape of few is checked
// faster than it is looked up.
void count_down_values(const JsonValue& v, size_t& left) {
  if (!v.is_array()) {
    --left;
    return;
  }
  for (const JsonValue& e : v.as_array()) {
    if (left == 0) return;
    count_down_values(e, left);
  }
}

// The verdicts of the polygon checks by the shape's content (its type and coordinates, two
// 64-bit hashes), so that a shape is checked once however often it is written, read or
// indexed in this process: a put that fills a GEO column, the node's box and a member grid,
// then every query that reads it. Bounded: past kMaxVerdicts it starts afresh.
class CheckMemo {
 public:
  using Key = std::pair<uint64_t, uint64_t>;
  std::optional<std::optional<std::string>> find(const Key& k) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = verdicts_.find(k);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const Key& k, const std::optional<std::string>& verdict) {
    std::lock_guard<std::mutex> lock(mu_);
    if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
    verdicts_.emplace(k, verdict);
  }

 private:
  static constexpr size_t kMaxVerdicts = size_t(1) << 14;
  std::mutex mu_;
  absl::flat_hash_map<Key, std::optional<std::string>> verdicts_;
};

CheckMemo& check_memo() {
  static CheckMemo* memo = new CheckMemo;  // never destroyed: a check may run during exit
  return *memo;
}

template <class F>
std::optional<std::string> remembered(const std::string& type, const JsonValue& coords, F&& check) {
  constexpr size_t kLeast = 256;
  size_t left = kLeast;
  count_down_values(coords, left);
  if (left > 0) return check();
  const CheckMemo::Key key{absl::Hash<std::pair<std::string_view, Content>>{}({type, Content{coords}}),
                           absl::Hash<std::tuple<uint64_t, Content, std::string_view>>{}({kLeast, Content{coords}, type})};
  if (std::optional<std::optional<std::string>> seen = check_memo().find(key)) return *seen;
  std::optional<std::string> verdict = check();
  check_memo().keep(key, verdict);
  return verdict;
}

}  // namespace

std::optional<std::string> geometry_fault(const JsonValue& value) {
  if (value.is_array()) return position_fault(value);
  auto [type, coords] = parts_of(value);
  if (!type)
    return "expected a [longitude, latitude] position or a GeoJSON geometry object with \"type\" and "
           "\"coordinates\", got " + shown_json(value);
  const std::string& t = *type;
  if (t == "Point") return position_fault(*coords);
  if (t == "MultiPoint") return positions_fault(*coords, "a MultiPoint", 1, false);
  if (t == "LineString") return positions_fault(*coords, "a LineString", 2, false);
  if (t == "MultiLineString")
    return list_fault(*coords, "a MultiLineString",
                      [](const JsonValue& l) { return positions_fault(l, "a LineString", 2, false); });
  if (t == "Polygon") return remembered(t, *coords, [&] { return polygon_fault(*coords); });
  if (t == "MultiPolygon") return remembered(t, *coords, [&] { return multipolygon_fault(*coords); });
  return "\"" + t + "\" is no geometry type (Point, MultiPoint, LineString, MultiLineString, Polygon, MultiPolygon)";
}

bool is_geo_column_value(const JsonValue& value) { return !geometry_fault(value); }

const JsonValue* member_geometry(const JsonValue& doc, std::string_view field, JsonValue& scratch) {
  if (field.empty()) return geojson_geometry(doc);
  const JsonValue* m = doc.is_object() ? doc.find(field) : nullptr;
  return m ? as_geometry(*m, scratch) : nullptr;
}

bool geo_contains_point(const JsonValue& geometry, double lat, double lon) {
  return point_in_polygons(lat, lon, geojson_polygons(geometry));
}

bool geo_within_polygon(const JsonValue& geometry, std::span<const LatLon> polygon) {
  if (polygon.size() <= 2) return false;
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return false;
  const RingEdges outer(polygon, pts.size());
  const auto outside = [&](const LatLon& p) { return !outer.in_polygons(p); };
  if (std::any_of(pts.begin(), pts.end(), outside)) return false;
  // Every vertex inside is not enough: an edge may leave through a notch of the polygon.
  const std::vector<Path> paths = geojson_paths(geometry);
  return std::none_of(paths.begin(), paths.end(), [&](const Path& path) {
    return outer.meets(path.vertices, path.closed, false) ||
           any_piece(path.vertices, path.closed, outer, [&](const LatLon& m, const LatLon&, const LatLon&) {
             return outside(m);
           });
  });
}

bool ring_within_polygons(std::span<const LatLon> ring, const std::vector<RingList>& polygons) {
  if (ring.empty() || polygons.empty()) return false;
  return ring_within(ring, polygons, RingEdges(polygons, ring.size()));
}

bool geo_contains_polygon(const JsonValue& geometry, std::span<const LatLon> polygon) {
  return ring_within_polygons(polygon, geojson_polygons(geometry));
}

bool geo_intersects_polygon(const JsonValue& geometry, std::span<const LatLon> polygon) {
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return false;
  const size_t m = polygon.size();
  const RingEdges query(polygon, pts.size());
  if (m >= 3 && std::any_of(pts.begin(), pts.end(), [&](const LatLon& p) { return query.in_polygons(p); }))
    return true;
  const std::vector<RingList> polygons = geojson_polygons(geometry);
  if (!polygons.empty()) {
    const RingEdges stored(polygons, m);
    if (std::any_of(polygon.begin(), polygon.end(), [&](const LatLon& v) { return stored.in_polygons(v); }))
      return true;
  }
  if (m < 2) return false;
  // Each line and each ring separately: no edge joins one ring or line to the next.
  const std::vector<Path> paths = geojson_paths(geometry);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const Path& path) { return query.meets(path.vertices, path.closed, true); });
}

}  // namespace qd
