#include "core/spatial_grid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/field_index.h"
#include "util/byte_order.h"

namespace qd {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDeg = 0.017453292519943295;
// Metres per degree of arc, kept below the shortest degree of the ellipsoid so that the
// bounds derived from it never exceed a true distance.
constexpr double kMetresPerDegree = 1.1e5;
constexpr uint64_t kMaxCellsPerNode = 10000;

bool within_world(const SpatialMeta& m) {
  return m.bbox_min_lat >= -90 && m.bbox_max_lat <= 90 && m.bbox_min_lon >= -180 && m.bbox_max_lon <= 180;
}

bool box_overlaps(const SpatialMeta& m, double min_lat, double min_lon, double max_lat, double max_lon) {
  return max_lon >= m.bbox_min_lon && max_lat >= m.bbox_min_lat && min_lat <= m.bbox_max_lat &&
         min_lon <= m.bbox_max_lon;
}

// Cells of an inclusive index range; an inverted one has none. Wide ranges saturate.
uint64_t span_of(int64_t lo, int64_t hi) { return hi < lo ? 0 : uint64_t(hi - lo) + 1; }

// The larger of two extents, or the other when one is NaN.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

double wrapped_offset(double lon, double edge) { return std::fabs(std::remainder(edge - lon, 360.0)); }

// Lower bound, in metres, of the distance from (lat, lon) to any point of the box
// [lat_lo, lat_hi] x [lon_lo, lon_hi]; `lon_scale` is |cos(lat)|. NaN edges bound nothing.
double box_gap_m(double lat, double lon, double lon_scale, double lat_lo, double lat_hi, double lon_lo,
                 double lon_hi) {
  auto gap = [](double x, double lo, double hi) { return x < lo ? lo - x : x > hi ? x - hi : 0.0; };
  const double near_lat = lat < lat_lo ? lat_lo : lat > lat_hi ? lat_hi : lat;
  double dlon = gap(lon, lon_lo, lon_hi);
  // Longitude gaps wrap at the antimeridian and shrink towards the poles.
  if (dlon > 0) dlon = std::min(wrapped_offset(lon, lon_lo), wrapped_offset(lon, lon_hi));
  const double lon_deg = std::asin(std::min(1.0, lon_scale * std::sin(std::min(dlon, 90.0) * kDeg))) / kDeg;
  // The meridian gives the tighter bound across latitudes: near a pole the degrees of
  // kMetresPerDegree fall short by a hundredth, and a search there measured whole rows of cells.
  return std::max(meridian_gap_m(lat, near_lat), kMetresPerDegree * lon_deg);
}

bool point_on_globe(double lat, double lon) { return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180; }

}  // namespace

int32_t cell_index(double x, double cell) {
  const double f = std::floor(x / cell);
  if (std::isnan(f)) return 0;
  if (f <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (f >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(f);
}

bool box_holds(const SpatialMeta& m, double lat, double lon) {
  constexpr double kMargin = kEdgeMarginDeg;
  return m.bbox_min_lat - kMargin <= lat && lat <= m.bbox_max_lat + kMargin && m.bbox_min_lon - kMargin <= lon &&
         lon <= m.bbox_max_lon + kMargin;
}

bool box_in_exact_range(const SpatialMeta& m) {
  constexpr double kExact = 1e150;  // squares of differences stay finite
  return m.bbox_min_lat >= -kExact && m.bbox_max_lat <= kExact && m.bbox_min_lon >= -kExact &&
         m.bbox_max_lon <= kExact;
}

bool near_hit_less(const NearHit& a, const NearHit& b) {
  const int64_t ka = f64_total_order_key(a.distance_m), kb = f64_total_order_key(b.distance_m);
  return ka != kb ? ka < kb : a.id < b.id;
}

namespace {

// About sqrt(n) / 2 cells across the larger extent of the boxes `keep` accepts: four nodes
// per cell on a square extent. None when it accepts none.
template <class Keep>
std::optional<double> cell_for(std::span<const std::pair<NodeId, SpatialMeta>> records, const Keep& keep) {
  double min_lat = kNoDistance, min_lon = kNoDistance, max_lat = -kNoDistance, max_lon = -kNoDistance;
  size_t n = 0;
  for (const auto& [id, m] : records) {
    if (!keep(m)) continue;
    ++n;
    if (m.bbox_min_lat < min_lat) min_lat = m.bbox_min_lat;
    if (m.bbox_min_lon < min_lon) min_lon = m.bbox_min_lon;
    if (m.bbox_max_lat > max_lat) max_lat = m.bbox_max_lat;
    if (m.bbox_max_lon > max_lon) max_lon = m.bbox_max_lon;
  }
  if (n == 0) return std::nullopt;
  const double e = larger(max_lat - min_lat, max_lon - min_lon);
  const double want = e / std::max(std::sqrt(double(n) * 0.25), 1.0);
  return std::min(1.0, want > 0.0005 ? want : 0.0005);
}

}  // namespace

SpatialGrid SpatialGrid::build(std::span<const std::pair<NodeId, SpatialMeta>> records) {
  SpatialGrid g;
  if (std::optional<double> cell = cell_for(records, [](const SpatialMeta&) { return true; })) {
    // A few boxes far wider than the cells (a shape across the globe) would stretch the cells
    // of all the rest: they are sized without them.
    auto sized = [&](const SpatialMeta& m) {
      return within_world(m) && !(m.bbox_max_lon - m.bbox_min_lon > 10 * *cell) &&
             !(m.bbox_max_lat - m.bbox_min_lat > 10 * *cell);
    };
    g.cell_ = cell_for(records, sized).value_or(*cell);
  }
  for (const auto& [id, m] : records) g.insert_node(id, m);
  return g;
}

namespace {

// Whether the box is listed cell by cell: not inverted and at most 10,000 cells.
bool box_enumerable(double cell, const SpatialMeta& m) {
  const uint64_t rows = span_of(cell_index(m.bbox_min_lat, cell), cell_index(m.bbox_max_lat, cell));
  const uint64_t cols = span_of(cell_index(m.bbox_min_lon, cell), cell_index(m.bbox_max_lon, cell));
  // Each side is below 2^33, so the product cannot wrap once both sides are small.
  return rows > 0 && cols > 0 && rows <= kMaxCellsPerNode && cols <= kMaxCellsPerNode &&
         rows * cols <= kMaxCellsPerNode;
}

// A box stored in its centroid's cell only, or reaching off the globe, is one that searches
// by cell may miss.
bool in_side_list(double cell, const SpatialMeta& m) { return !box_enumerable(cell, m) || !within_world(m); }

}  // namespace

std::vector<CellKey> SpatialGrid::cells_for_bbox(double cell, const SpatialMeta& m) {
  if (!box_enumerable(cell, m)) return {CellKey{cell_index(m.centroid_lat, cell), cell_index(m.centroid_lon, cell)}};
  const int32_t lat_lo = cell_index(m.bbox_min_lat, cell), lat_hi = cell_index(m.bbox_max_lat, cell);
  const int32_t lon_lo = cell_index(m.bbox_min_lon, cell), lon_hi = cell_index(m.bbox_max_lon, cell);
  std::vector<CellKey> out;
  out.reserve(span_of(lat_lo, lat_hi) * span_of(lon_lo, lon_hi));
  for (int64_t i = lat_lo; i <= lat_hi; ++i)
    for (int64_t j = lon_lo; j <= lon_hi; ++j) out.push_back(CellKey{int32_t(i), int32_t(j)});
  return out;
}

void SpatialGrid::insert_node(NodeId id, const SpatialMeta& meta) {
  for (const CellKey& k : cells_for_bbox(cell_, meta)) {
    auto [it, fresh] = cells_.try_emplace(k);
    it->second.push_back(id);
    if (!fresh) continue;
    row_cells_[k.lat].insert(k.lon);
    if (lat_lo_ > lat_hi_) {
      lat_lo_ = lat_hi_ = k.lat;
      lon_lo_ = lon_hi_ = k.lon;
    } else {
      lat_lo_ = std::min(lat_lo_, k.lat), lat_hi_ = std::max(lat_hi_, k.lat);
      lon_lo_ = std::min(lon_lo_, k.lon), lon_hi_ = std::max(lon_hi_, k.lon);
    }
  }
  if (in_side_list(cell_, meta)) side_.push_back(id);
  metas_[id] = meta;
}

void SpatialGrid::remove_node(NodeId id) {
  auto m = metas_.find(id);
  if (m == metas_.end()) return;
  const SpatialMeta meta = m->second;
  metas_.erase(m);
  for (const CellKey& k : cells_for_bbox(cell_, meta))
    if (auto c = cells_.find(k); c != cells_.end()) c->second.erase(id);
  if (in_side_list(cell_, meta)) side_.erase(id);
  rings_.erase(id);
}

void SpatialGrid::put_node(NodeId id, const std::optional<SpatialMeta>& meta, RingList rings) {
  remove_node(id);
  if (!meta) return;
  insert_node(id, *meta);
  cache_rings(id, std::move(rings));
}

void SpatialGrid::cache_rings(NodeId id, RingList rings) {
  const SpatialMeta* m = meta(id);
  if (!m || rings.empty()) return;
  if (is_single_point(*m)) return;
  rings_[id] = std::move(rings);
}

template <class Keep>
void SpatialGrid::walk_box(int64_t lat_lo, int64_t lon_lo, int64_t lat_hi, int64_t lon_hi,
                           absl::flat_hash_set<NodeId>& seen, std::vector<NodeId>& out, const Keep& keep) const {
  // Cells outside the occupied range hold nothing.
  lat_lo = std::max<int64_t>(lat_lo, lat_lo_), lat_hi = std::min<int64_t>(lat_hi, lat_hi_);
  lon_lo = std::max<int64_t>(lon_lo, lon_lo_), lon_hi = std::min<int64_t>(lon_hi, lon_hi_);
  const uint64_t rows = span_of(lat_lo, lat_hi), cols = span_of(lon_lo, lon_hi);
  if (rows == 0 || cols == 0) return;
  // Only kept ids count as seen: a node that misses one box of a wrapped search may meet the next.
  auto visit = [&](const PostingList& ids) {
    for (NodeId id : ids) {
      if (seen.contains(id)) continue;
      if (const SpatialMeta* m = meta(id); m && keep(*m)) {
        seen.insert(id);
        out.push_back(id);
      }
    }
  };
  if (static_cast<unsigned __int128>(rows) * cols > cells_.size()) {
    // Fewer stored cells than cells in the box: walk those, in the same order.
    std::vector<CellKey> keys;
    for (const auto& [k, ids] : cells_)
      if (k.lat >= lat_lo && k.lat <= lat_hi && k.lon >= lon_lo && k.lon <= lon_hi) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const CellKey& k : keys) visit(cells_.find(k)->second);
    return;
  }
  for (int64_t i = lat_lo; i <= lat_hi; ++i)
    for (int64_t j = lon_lo; j <= lon_hi; ++j)
      if (const PostingList* ids = cell(CellKey{int32_t(i), int32_t(j)})) visit(*ids);
}

bool box_on_seam(double min_lat, double min_lon, double max_lat, double max_lon) {
  return min_lon <= -180 || max_lon >= 180 || min_lat <= -90 || max_lat >= 90;
}

std::vector<NodeId> SpatialGrid::query_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const {
  std::vector<NodeId> out;
  if (!(min_lat <= max_lat && min_lon <= max_lon)) return out;  // inverted or NaN
  // The box and the other spellings of the places on its seams: a box reaching longitude 180
  // reaches -180 too (one meridian), and one reaching a pole reaches it at every longitude.
  std::vector<std::array<double, 4>> boxes{{min_lat, min_lon, max_lat, max_lon}};
  const bool all_lons = min_lon <= -180 && max_lon >= 180;
  if (min_lon <= -180 && !all_lons) boxes.push_back({min_lat, min_lon + 360, max_lat, 180});
  if (max_lon >= 180 && !all_lons) boxes.push_back({min_lat, -180, max_lat, max_lon - 360});
  if (max_lat >= 90 && !all_lons) boxes.push_back({180 - max_lat, -180, 90, 180});
  if (min_lat <= -90 && !all_lons) boxes.push_back({-90, -180, -180 - min_lat, 180});
  auto keep = [&](const SpatialMeta& m) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const auto& b) { return box_overlaps(m, b[0], b[1], b[2], b[3]); });
  };
  absl::flat_hash_set<NodeId> seen;
  for (const auto& b : boxes)
    walk_box(cell_index(b[0], cell_), cell_index(b[1], cell_), cell_index(b[2], cell_), cell_index(b[3], cell_), seen,
             out, keep);
  for (NodeId id : side_)
    if (seen.insert(id).second) {
      const SpatialMeta& m = metas_.at(id);
      if (keep(m) || !box_in_exact_range(m)) out.push_back(id);
    }
  return out;
}

int SpatialGrid::rings_contain_point(NodeId id, double lat, double lon) const {
  const RingList* r = rings(id);
  if (!r) return 2;
  return point_in_rings(lat, lon, *r) ? 1 : 0;
}

namespace {

// The distance a node must not exceed to be kept: the k-th found, else the search's reach.
double kth_distance(const NearestSearch& s, const std::vector<NearHit>& heap) {
  return heap.size() >= s.k ? heap.front().distance_m : s.cap;
}

// Lower bound of the caller's distance of a node: 0 where the degree bounds say nothing
// (a point or a box off the globe).
double node_gap_m(const NearestSearch& s, const SpatialMeta& m) {
  if (!point_on_globe(s.lat, s.lon) || !within_world(m)) return 0;
  return box_gap_m(s.lat, s.lon, s.lon_scale, m.bbox_min_lat, m.bbox_max_lat, m.bbox_min_lon, m.bbox_max_lon);
}

}  // namespace

void SpatialGrid::measure(const NearestSearch& s, NodeId id, const SpatialMeta& m, std::vector<NearHit>& heap) const {
  // A caller's distance may be dear (a payload read): a box beyond the k-th distance cannot
  // hold a nearer node.
  if (s.by && node_gap_m(s, m) > kth_distance(s, heap)) return;
  if (s.seen && !s.seen->insert(id).second) return;
  offer(s, id, m, heap);
}

void SpatialGrid::offer(const NearestSearch& s, NodeId id, const SpatialMeta& m, std::vector<NearHit>& heap) const {
  double d = 0;
  if (s.by) {
    std::optional<double> v = (*s.by)(id, m);
    if (!v) return;
    d = *v;
    if (d > s.cap) return;
  } else {
    d = vincenty_distance_m(s.lat, s.lon, m.centroid_lat, m.centroid_lon);
  }
  heap.push_back(NearHit{d, id});
  std::push_heap(heap.begin(), heap.end(), near_hit_less);
  if (heap.size() > s.k) {
    std::pop_heap(heap.begin(), heap.end(), near_hit_less);
    heap.pop_back();
  }
}

void SpatialGrid::scan_cell_nearest(const NearestSearch& s, int32_t i, int32_t j, std::vector<NearHit>& heap,
                                    uint64_t& visited) const {
  const PostingList* ids = cell(CellKey{i, j});
  if (!ids) return;
  if (std::isfinite(s.bound)) {
    const double lo_lat = double(i) * s.cell, lo_lon = double(j) * s.cell;
    const double lower = box_gap_m(s.lat, s.lon, s.lon_scale, lo_lat, lo_lat + s.cell, lo_lon, lo_lon + s.cell);
    if (s.bound < lower) {
      visited += ids->size();
      return;
    }
  }
  for (NodeId id : *ids) {
    const SpatialMeta* m = meta(id);
    if (!m) continue;
    if (s.seen && s.seen->contains(id)) continue;
    ++visited;
    measure(s, id, *m, heap);
  }
}

std::vector<NearHit> SpatialGrid::nearest(double lat, double lon, size_t k) const {
  return nearest_impl(lat, lon, k, nullptr, kInf);
}

std::vector<NearHit> SpatialGrid::nearest_by(double lat, double lon, size_t k, NearMeasure distance) const {
  return nearest_impl(lat, lon, k, &distance, kInf);
}

std::vector<NearHit> SpatialGrid::within_by(double lat, double lon, double reach_m, NearMeasure distance) const {
  if (!(reach_m >= 0)) return {};
  return nearest_impl(lat, lon, std::numeric_limits<size_t>::max(), &distance, reach_m);
}

std::vector<NearHit> SpatialGrid::nearest_impl(double lat, double lon, size_t k, const NearMeasure* by,
                                               double cap) const {
  std::vector<NearHit> heap;
  if (k == 0 || metas_.empty()) return heap;
  absl::flat_hash_set<NodeId> seen;
  // At a pole every longitude is the same place: no longitude gap at all (cos 90 degrees in
  // doubles is not quite 0, and would part a pole's spellings by a hair).
  const double lon_scale = std::fabs(lat) == 90 ? 0.0 : std::fabs(std::cos(lat * kDeg));
  NearestSearch s{kInf, lat, lon, cell_, lon_scale, k, &seen, by, cap};
  auto kth = [&] { return kth_distance(s, heap); };
  // With a caller's distance the nodes of walked cells wait here, nearest box first, and are
  // measured only while their box could still beat the k-th distance: fewer dear measures.
  struct Pending {
    double gap;
    NodeId id;
    const SpatialMeta* m;
    bool operator<(const Pending& o) const { return gap > o.gap; }  // a min-heap by gap
  };
  std::vector<Pending> pending;
  auto drain = [&](double upto) {
    while (!pending.empty() && !(pending.front().gap > upto)) {
      std::pop_heap(pending.begin(), pending.end());
      const Pending p = pending.back();
      pending.pop_back();
      if (p.gap > kth()) {
        pending.clear();  // the rest lie farther still, and the k-th distance only shrinks
        return;
      }
      offer(s, p.id, *p.m, heap);
    }
  };
  auto measure_all = [&] {
    drain(kInf);
    for (const auto& [id, m] : metas_) measure(s, id, m, heap);
  };
  auto sorted = [&] {
    std::sort(heap.begin(), heap.end(), near_hit_less);
    return heap;
  };
  if (!point_on_globe(lat, lon)) {
    // Cells around a point off the globe say nothing about geodesic nearness.
    measure_all();
    return sorted();
  }
  // The side list first: cells may never reach it. With a caller's distance its nodes wait
  // by their box's gap like the cells' nodes, so that long lines far away (listed here, their
  // boxes covering too many cells) are not each measured by every search.
  for (NodeId id : side_) {
    if (!seen.insert(id).second) continue;
    const SpatialMeta& m = metas_.at(id);
    if (!by) {
      offer(s, id, m, heap);
      continue;
    }
    pending.push_back(Pending{node_gap_m(s, m), id, &m});
    std::push_heap(pending.begin(), pending.end());
  }
  // The search widens by rounds. A round of arc rho has walked every cell that meets the box
  // holding every point within rho of the query point (widened by a hundredth,
  // as the sphere's degrees are not the ellipsoid's): its longitudes wrap across the
  // antimeridian and take every longitude once the arc reaches over a pole, so a point there
  // finds its neighbours on the other side within a few rounds.
  const int64_t row = cell_index(lat, cell_), col = cell_index(lon, cell_);
  using Span = std::pair<int64_t, int64_t>;  // an inclusive range of cell indices
  auto clamp_lon = [&](int64_t lo, int64_t hi) {
    return Span{std::max<int64_t>(lo, lon_lo_), std::min<int64_t>(hi, lon_hi_)};
  };
  auto coverage = [&](double rho, Span& rows, std::vector<Span>& cols) {
    rows = {row, row};
    cols.clear();
    if (rho == 0) {
      cols.push_back(clamp_lon(col, col));
    } else {
      const double reach = rho * 1.01;
      rows = {cell_index(std::max(lat - reach, -90.0), cell_), cell_index(std::min(lat + reach, 90.0), cell_)};
      const double room = std::cos(lat * kDeg);
      const double half = lat - reach <= -90 || lat + reach >= 90 || std::sin(std::min(reach, 90.0) * kDeg) >= room
                              ? 180
                              : std::asin(std::sin(reach * kDeg) / room) / kDeg;
      auto piece = [&](double a, double b) { cols.push_back(clamp_lon(cell_index(a, cell_), cell_index(b, cell_))); };
      if (half >= 180) {
        piece(-180, 180);
      } else {
        piece(std::max(lon - half, -180.0), std::min(lon + half, 180.0));
        if (lon - half < -180) piece(lon - half + 360, 180);
        if (lon + half > 180) piece(-180, lon + half - 360);
      }
    }
    rows = {std::max<int64_t>(rows.first, lat_lo_), std::min<int64_t>(rows.second, lat_hi_)};
    std::erase_if(cols, [](const Span& c) { return c.second < c.first; });
    // A wrapped piece may share its end cell with the other: one list of disjoint spans.
    std::sort(cols.begin(), cols.end());
    std::vector<Span> merged;
    for (const Span& c : cols) {
      if (!merged.empty() && c.first <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, c.second);
      else merged.push_back(c);
    }
    cols = std::move(merged);
  };
  auto every_column = [&](const std::vector<Span>& cols) {
    uint64_t n = 0;
    for (const Span& c : cols) n += span_of(c.first, c.second);
    return n >= span_of(lon_lo_, lon_hi_);
  };
  auto covers_all = [&](const Span& rows, const std::vector<Span>& cols) {
    return rows.first <= lat_lo_ && rows.second >= lat_hi_ && every_column(cols);
  };
  // Nothing unwalked is nearer than this. Where the walked rows hold every column, a node not
  // yet met lies wholly beyond their edges, so the meridian to the nearer edge bounds it: the
  // arc's degrees alone fall short near a pole, where the rows end well before the reach.
  auto unwalked_gap = [&](double rho, const Span& rows, const std::vector<Span>& cols) {
    const double arc = kMetresPerDegree * rho;
    if (!every_column(cols)) return arc;
    const double below = rows.first <= lat_lo_ ? kInf : meridian_gap_m(lat, cell_ * double(rows.first));
    const double above = rows.second >= lat_hi_ ? kInf : meridian_gap_m(lat, cell_ * (double(rows.second) + 1));
    return std::max(arc, std::min(below, above));
  };
  // The cells of c that no span of `done` holds, appended as spans.
  auto subtract = [](Span c, const std::vector<Span>& done, std::vector<Span>& out) {
    std::vector<Span> parts{c};
    for (const Span& d : done) {
      std::vector<Span> next;
      for (const Span& p : parts) {
        if (d.second < p.first || d.first > p.second) {
          next.push_back(p);
          continue;
        }
        if (p.first < d.first) next.push_back({p.first, d.first - 1});
        if (p.second > d.second) next.push_back({d.second + 1, p.second});
      }
      parts = std::move(next);
    }
    out.insert(out.end(), parts.begin(), parts.end());
  };
  // Rounds whose box cannot reach the occupied cells find nothing: start at the first that may.
  const double occupied_gap_deg =
      box_gap_m(lat, lon, s.lon_scale, cell_ * double(lat_lo_), cell_ * (double(lat_hi_) + 1), cell_ * double(lon_lo_),
                cell_ * (double(lon_hi_) + 1)) /
      kMetresPerDegree;
  const double first = occupied_gap_deg / 1.02;
  Span done_rows{1, 0};
  std::vector<Span> done_cols;
  uint64_t visited = 0, probes = 0;
  for (double rho = 0;;) {
    Span rows;
    std::vector<Span> cols;
    coverage(rho, rows, cols);
    // The stored cells the round adds, found through each row's stored columns: a round near a
    // pole spans many columns, few of them stored.
    std::vector<CellKey> ring;
    for (int64_t i = rows.first; i <= rows.second && probes <= cells_.size(); ++i) {
      ++probes;
      auto row_it = row_cells_.find(int32_t(i));
      if (row_it == row_cells_.end()) continue;
      std::vector<Span> spans;
      const bool old_row = i >= done_rows.first && i <= done_rows.second;
      for (const Span& c : cols) {
        if (old_row) subtract(c, done_cols, spans);
        else spans.push_back(c);
      }
      for (const Span& c : spans)
        for (auto j = row_it->second.lower_bound(int32_t(c.first)); j != row_it->second.end() && *j <= c.second; ++j)
          ring.push_back(CellKey{int32_t(i), *j});
    }
    probes += ring.size();
    if (probes > cells_.size()) {
      // Walking further costs more than measuring every node.
      measure_all();
      return sorted();
    }
    done_rows = rows;
    done_cols = cols;
    for (const CellKey& key : ring) {
      s.bound = kth();
      if (!by) {
        scan_cell_nearest(s, key.lat, key.lon, heap, visited);
        continue;
      }
      const PostingList* ids = cell(key);
      if (!ids) continue;
      const double lo_lat = double(key.lat) * cell_, lo_lon = double(key.lon) * cell_;
      if (s.bound < box_gap_m(lat, lon, s.lon_scale, lo_lat, lo_lat + cell_, lo_lon, lo_lon + cell_)) continue;
      for (NodeId id : *ids) {
        if (seen.contains(id)) continue;
        const SpatialMeta* m = meta(id);
        if (!m) continue;
        const double gap = node_gap_m(s, *m);
        if (gap > kth()) continue;  // not seen: another cell may offer it again
        seen.insert(id);
        pending.push_back(Pending{gap, id, m});
        std::push_heap(pending.begin(), pending.end());
      }
    }
    const bool all_walked = seen.size() == metas_.size() || covers_all(rows, cols);
    const double unvisited = all_walked ? kInf : unwalked_gap(rho, rows, cols);
    drain(unvisited);
    if (all_walked) break;
    if (heap.size() >= k && !(heap.front().distance_m > unvisited)) break;
    // Every node within the reach is found once nothing unvisited can be that near: a node
    // exactly at the reach counts, so the bound must lie beyond it.
    if (cap < unvisited) break;
    // The next round reaches the k-th distance found (or the reach), or twice as far while
    // fewer are found: a handful of rounds, however sparse the cells.
    double next = std::max({rho + cell_, first, heap.size() >= k || std::isfinite(cap) ? 0.0 : 2 * rho});
    if (heap.size() >= k || std::isfinite(cap)) next = std::max(next, kth() / kMetresPerDegree);
    rho = next;
  }
  return sorted();
}

std::vector<NodeId> SpatialGrid::candidates_within(double lat, double lon, double distance_m) const {
  const double r = distance_m / 1000 * 1.01 / 111;
  std::vector<std::array<double, 4>> boxes;
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) {
    boxes.push_back({-kInf, -kInf, kInf, kInf});
  } else if (!(r >= 0)) {
    return {};  // a negative or NaN distance: nothing is that near
  } else if (lat - r <= -90 || lat + r >= 90) {
    // Reaching a pole, every longitude is near (a pole is one place whatever its longitude).
    boxes.push_back({std::max(lat - r, -90.0), -180, std::min(lat + r, 90.0), 180});
  } else {
    // Longitude degrees shrink towards the pole: size the box at its poleward edge.
    const double poleward = std::max(std::fabs(lat - r), std::fabs(lat + r));
    const double s = r / std::cos(poleward * kDeg);
    if (!(s < 180)) {
      boxes.push_back({lat - r, -180, lat + r, 180});
    } else if (lon - s <= -180) {
      // -180 and 180 are one meridian: a box reaching either also reaches the other.
      boxes.push_back({lat - r, -180, lat + r, lon + s});
      boxes.push_back({lat - r, lon - s + 360, lat + r, 180});
    } else if (lon + s >= 180) {
      boxes.push_back({lat - r, lon - s, lat + r, 180});
      boxes.push_back({lat - r, -180, lat + r, lon + s - 360});
    } else {
      boxes.push_back({lat - r, lon - s, lat + r, lon + s});
    }
  }
  std::vector<NodeId> out;
  absl::flat_hash_set<NodeId> seen;
  for (const auto& [a, b, c, d] : boxes)
    walk_box(cell_index(a, cell_), cell_index(b, cell_), cell_index(c, cell_), cell_index(d, cell_), seen, out,
             [&](const SpatialMeta& m) { return box_overlaps(m, a, b, c, d); });
  // Boxes off the globe or wider than the cells keep no promise of overlap: the exact test decides.
  for (NodeId id : side_)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

std::vector<NodeId> SpatialGrid::candidates_at_point(double lat, double lon) const {
  // A place with other spellings (on the antimeridian or a pole) is found by all of them.
  if (box_on_seam(lat, lon, lat, lon)) return query_bbox(lat, lon, lat, lon);
  std::vector<NodeId> out;
  absl::flat_hash_set<NodeId> seen;
  const int64_t i = cell_index(lat, cell_), j = cell_index(lon, cell_);
  auto keep = [&](const SpatialMeta& m) { return box_holds(m, lat, lon); };
  walk_box(i - 1, j - 1, i + 1, j + 1, seen, out, keep);
  for (NodeId id : side_)
    if (seen.insert(id).second) {
      const SpatialMeta& m = metas_.at(id);
      if (keep(m) || !box_in_exact_range(m)) out.push_back(id);
    }
  return out;
}

void SpatialGrid::encode(std::string& out) const {
  out.append("QDGRID01", 8);
  put_u32(out, 1);
  put_f64(out, cell_);
  std::vector<std::pair<NodeId, const SpatialMeta*>> metas;
  metas.reserve(metas_.size());
  for (const auto& [id, m] : metas_) metas.emplace_back(id, &m);
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  put_u32(out, uint32_t(metas.size()));
  for (const auto& [id, m] : metas) {
    put_u64(out, id);
    for (double v : {m->centroid_lat, m->centroid_lon, m->bbox_min_lat, m->bbox_min_lon, m->bbox_max_lat,
                     m->bbox_max_lon})
      put_f64(out, v);
  }
  std::vector<std::pair<CellKey, const PostingList*>> cells;
  cells.reserve(cells_.size());
  for (const auto& [k, ids] : cells_) cells.emplace_back(k, &ids);
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  put_u32(out, uint32_t(cells.size()));
  uint64_t offset = 0;
  for (const auto& [k, ids] : cells) {
    put_u32(out, uint32_t(k.lat));
    put_u32(out, uint32_t(k.lon));
    put_u64(out, offset);
    put_u32(out, uint32_t(ids->size()));
    offset += 8 * uint64_t(ids->size());
  }
  put_u64(out, offset);
  for (const auto& [k, ids] : cells)
    for (NodeId id : *ids) put_u64(out, id);
}

const PostingList* SpatialGrid::cell(CellKey key) const {
  auto it = cells_.find(key);
  return it == cells_.end() ? nullptr : &it->second;
}

const SpatialMeta* SpatialGrid::meta(NodeId id) const {
  auto it = metas_.find(id);
  return it == metas_.end() ? nullptr : &it->second;
}

const RingList* SpatialGrid::rings(NodeId id) const {
  auto it = rings_.find(id);
  return it == rings_.end() ? nullptr : &it->second;
}

}  // namespace qd
