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

// The central angle, in degrees, from (lat, lon) to the nearest point of the box
// [lat_lo, lat_hi] x [lon_lo, lon_hi] on the unit sphere, `cos_lat` standing for cos(lat).
// Every point of the box lies at least the nearer edge meridian's longitude offset away, and
// the distance grows with that offset, so the nearest lies on that meridian: at an end of
// its segment or where the great circle through the point meets it square.
double sphere_box_gap_deg(double lat, double lon, double cos_lat, double lat_lo, double lat_hi, double lon_lo,
                          double lon_hi) {
  lat_lo = std::max(lat_lo, -90.0), lat_hi = std::min(lat_hi, 90.0);
  const double near_lat = lat < lat_lo ? lat_lo : lat > lat_hi ? lat_hi : lat;
  // The point's meridian crosses the box (a box reaching past 180 wraps): the latitude gap.
  const double east_of_lo = std::fmod(std::fmod(lon - lon_lo, 360.0) + 360.0, 360.0);
  if (east_of_lo <= lon_hi - lon_lo) return std::fabs(lat - near_lat);
  const double dlon = std::min(wrapped_offset(lon, lon_lo), wrapped_offset(lon, lon_hi)) * kDeg;
  const double sin_half_dlon = std::sin(dlon / 2), p = lat * kDeg;
  // Haversine: well conditioned at small distances.
  auto hav = [&](double t) {
    const double h = std::sin((t * kDeg - p) / 2);
    // A pole's cosine is taken as 0: there every longitude is one place.
    const double cos_t = std::fabs(t) == 90 ? 0.0 : std::cos(t * kDeg);
    return h * h + cos_lat * cos_t * sin_half_dlon * sin_half_dlon;
  };
  double best = std::min(hav(lat_lo), hav(lat_hi));
  const double square = std::atan2(std::sin(p), cos_lat * std::cos(dlon)) / kDeg;
  if (square > lat_lo && square < lat_hi) best = std::min(best, hav(square));
  return 2 * std::asin(std::sqrt(std::clamp(best, 0.0, 1.0))) / kDeg;
}

}  // namespace

// The ellipsoid's metric in geodetic coordinates is at least the unit sphere's times its
// shortest radius of curvature (the meridian's at the equator, above kMetresPerDegree a
// degree), so the sphere's central angle bounds every path between the same coordinates.
double box_gap_m(double lat, double lon, double lon_scale, double lat_lo, double lat_hi, double lon_lo,
                 double lon_hi) {
  if (std::isnan(lat_lo) || std::isnan(lat_hi) || std::isnan(lon_lo) || std::isnan(lon_hi)) return 0;
  const double near_lat = lat < lat_lo ? lat_lo : lat > lat_hi ? lat_hi : lat;
  const double arc = sphere_box_gap_deg(lat, lon, lon_scale, lat_lo, lat_hi, lon_lo, lon_hi);
  // The meridian gives the tighter bound across latitudes: near a pole the degrees of
  // kMetresPerDegree fall short by a hundredth.
  return std::max(meridian_gap_m(lat, near_lat), kMetresPerDegree * (std::isnan(arc) ? 0.0 : arc));
}

namespace {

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

SpatialGrid SpatialGrid::build(std::span<const std::pair<NodeId, SpatialMeta>> records, const PartMap* parts) {
  SpatialGrid g;
  // A node listed by its parts is sized by them: its box would stretch the cells as a wide one.
  std::vector<std::pair<NodeId, SpatialMeta>> parted;
  if (parts && !parts->empty()) {
    for (const auto& [id, m] : records) {
      auto it = parts->find(id);
      if (it == parts->end() || it->second.size() < 2) parted.emplace_back(id, m);
      else
        for (const SpatialMeta& p : it->second) parted.emplace_back(id, p);
    }
  }
  const std::span<const std::pair<NodeId, SpatialMeta>> boxes = parted.empty() ? records : parted;
  if (std::optional<double> cell = cell_for(boxes, [](const SpatialMeta&) { return true; })) {
    // A few boxes far wider than the cells (a shape across the globe) would stretch the cells
    // of all the rest: they are sized without them.
    auto sized = [&](const SpatialMeta& m) {
      return within_world(m) && !(m.bbox_max_lon - m.bbox_min_lon > 10 * *cell) &&
             !(m.bbox_max_lat - m.bbox_min_lat > 10 * *cell);
    };
    g.cell_ = cell_for(boxes, sized).value_or(*cell);
  }
  for (const auto& [id, m] : records) {
    auto it = parts ? parts->find(id) : PartMap::const_iterator{};
    g.insert_node(id, m, parts && it != parts->end() ? std::span<const SpatialMeta>(it->second) : std::span<const SpatialMeta>{});
  }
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

// A box off the globe, inverted or NaN: no search box bounds where its geometry lies.
bool off_world(const SpatialMeta& m) {
  return !within_world(m) || !(m.bbox_min_lat <= m.bbox_max_lat && m.bbox_min_lon <= m.bbox_max_lon);
}

constexpr int64_t kFanout = 8;        // coarse cells per side of the next level's cell
constexpr uint64_t kWideCells = 64;   // coarse cells a wide node may be listed in

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Stored cells per side of a cell of the level.
int64_t level_span(int level) {
  int64_t n = 1;
  for (int l = 0; l < level; ++l) n *= kFanout;
  return n;
}

// The cell-index box of a box in degrees (NaN bounds give 0, as cell_index does).
struct IndexBox {
  int64_t lat_lo, lon_lo, lat_hi, lon_hi;
};

IndexBox index_box(double cell, double min_lat, double min_lon, double max_lat, double max_lon) {
  return {cell_index(min_lat, cell), cell_index(min_lon, cell), cell_index(max_lat, cell), cell_index(max_lon, cell)};
}

// The same box in the cells of a coarse level.
IndexBox at_level(const IndexBox& b, int level) {
  const int64_t n = level_span(level);
  return {floor_div(b.lat_lo, n), floor_div(b.lon_lo, n), floor_div(b.lat_hi, n), floor_div(b.lon_hi, n)};
}

// Calls visit(ids) for each cell of `cells` in the inclusive box, lat outer, lon inner: through
// the box's cells, or the stored ones when they are fewer.
template <class Visit>
void walk_cells(const absl::flat_hash_map<CellKey, PostingList>& cells, const IndexBox& b, const Visit& visit) {
  const uint64_t rows = span_of(b.lat_lo, b.lat_hi), cols = span_of(b.lon_lo, b.lon_hi);
  if (rows == 0 || cols == 0 || cells.empty()) return;
  if (static_cast<unsigned __int128>(rows) * cols > cells.size()) {
    std::vector<CellKey> keys;
    for (const auto& [k, ids] : cells)
      if (k.lat >= b.lat_lo && k.lat <= b.lat_hi && k.lon >= b.lon_lo && k.lon <= b.lon_hi) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const CellKey& k : keys) visit(cells.find(k)->second);
    return;
  }
  for (int64_t i = b.lat_lo; i <= b.lat_hi; ++i)
    for (int64_t j = b.lon_lo; j <= b.lon_hi; ++j)
      if (auto it = cells.find(CellKey{int32_t(i), int32_t(j)}); it != cells.end()) visit(it->second);
}

// The level (from 1) and the coarse cells a box too wide for the stored cells is listed in:
// the first level where it covers at most kWideCells cells. The last level always holds it:
// a stored index range spans at most 2^32 cells.
std::pair<int, IndexBox> wide_place(double cell, const SpatialMeta& m) {
  const IndexBox fine = index_box(cell, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon);
  for (int level = 1;; ++level) {
    const IndexBox b = at_level(fine, level);
    if (level == SpatialGrid::kLevels || span_of(b.lat_lo, b.lat_hi) * span_of(b.lon_lo, b.lon_hi) <= kWideCells) return {level, b};
  }
}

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

void SpatialGrid::mark_occupied(int level, CellKey key) {
  int64_t lat = key.lat, lon = key.lon;
  for (int l = level; l <= kLevels; ++l) {
    // A marked cell's coarser cells are marked already.
    if (l >= 1 && !occupied_[l - 1].insert(CellKey{int32_t(lat), int32_t(lon)}).second) return;
    lat = floor_div(lat, kFanout), lon = floor_div(lon, kFanout);
  }
}

// A part's cells are listed while the parts together cover at most this share of the cells
// of the node's box: a cluster of near parts is listed by its box, as one shape.
constexpr uint64_t kPartGain = 4;

std::optional<std::vector<CellKey>> SpatialGrid::part_cells(double cell, const SpatialMeta& meta,
                                                            std::span<const SpatialMeta> parts) {
  if (parts.size() < 2 || off_world(meta)) return std::nullopt;
  absl::flat_hash_set<CellKey> seen;
  std::vector<CellKey> out;
  for (const SpatialMeta& p : parts) {
    if (off_world(p) || !box_enumerable(cell, p)) return std::nullopt;
    for (const CellKey& k : cells_for_bbox(cell, p))
      if (seen.insert(k).second) out.push_back(k);
    if (out.size() > kMaxCellsPerNode) return std::nullopt;
  }
  if (box_enumerable(cell, meta)) {
    const uint64_t rows = span_of(cell_index(meta.bbox_min_lat, cell), cell_index(meta.bbox_max_lat, cell));
    const uint64_t cols = span_of(cell_index(meta.bbox_min_lon, cell), cell_index(meta.bbox_max_lon, cell));
    if (out.size() * kPartGain > rows * cols) return std::nullopt;
  }
  return out;
}

void SpatialGrid::insert_node(NodeId id, const SpatialMeta& meta, std::span<const SpatialMeta> parts) {
  if (std::optional<std::vector<CellKey>> cells = part_cells(cell_, meta, parts)) {
    list_in_cells(id, *cells);
    parts_[id].assign(parts.begin(), parts.end());
    metas_[id] = meta;
    return;
  }
  list_in_cells(id, cells_for_bbox(cell_, meta));
  if (off_world(meta)) {
    off_world_.push_back(id);
  } else if (!box_enumerable(cell_, meta)) {
    const auto [level, b] = wide_place(cell_, meta);
    for (int64_t i = b.lat_lo; i <= b.lat_hi; ++i)
      for (int64_t j = b.lon_lo; j <= b.lon_hi; ++j) {
        const CellKey k{int32_t(i), int32_t(j)};
        wide_[level - 1][k].push_back(id);
        mark_occupied(level, k);
      }
  }
  metas_[id] = meta;
}

void SpatialGrid::list_in_cells(NodeId id, std::span<const CellKey> cells) {
  for (const CellKey& k : cells) {
    auto [it, fresh] = cells_.try_emplace(k);
    it->second.push_back(id);
    if (!fresh) continue;
    mark_occupied(0, k);
    if (lat_lo_ > lat_hi_) {
      lat_lo_ = lat_hi_ = k.lat;
      lon_lo_ = lon_hi_ = k.lon;
    } else {
      lat_lo_ = std::min(lat_lo_, k.lat), lat_hi_ = std::max(lat_hi_, k.lat);
      lon_lo_ = std::min(lon_lo_, k.lon), lon_hi_ = std::max(lon_hi_, k.lon);
    }
  }
}

void SpatialGrid::remove_node(NodeId id) {
  auto m = metas_.find(id);
  if (m == metas_.end()) return;
  const SpatialMeta meta = m->second;
  metas_.erase(m);
  rings_.erase(id);
  if (auto p = parts_.find(id); p != parts_.end()) {
    // The cells insertion listed: the same parts give the same cells at the same cell size.
    for (const CellKey& k : *part_cells(cell_, meta, p->second))
      if (auto c = cells_.find(k); c != cells_.end()) c->second.erase(id);
    parts_.erase(p);
    return;
  }
  for (const CellKey& k : cells_for_bbox(cell_, meta))
    if (auto c = cells_.find(k); c != cells_.end()) c->second.erase(id);
  if (off_world(meta)) {
    off_world_.erase(id);
  } else if (!box_enumerable(cell_, meta)) {
    const auto [level, b] = wide_place(cell_, meta);
    for (int64_t i = b.lat_lo; i <= b.lat_hi; ++i)
      for (int64_t j = b.lon_lo; j <= b.lon_hi; ++j)
        if (auto c = wide_[level - 1].find(CellKey{int32_t(i), int32_t(j)}); c != wide_[level - 1].end())
          c->second.erase(id);
  }
  rings_.erase(id);
}

void SpatialGrid::put_node(NodeId id, const std::optional<SpatialMeta>& meta, RingList rings,
                           std::span<const SpatialMeta> parts) {
  remove_node(id);
  if (!meta) return;
  insert_node(id, *meta, parts);
  cache_rings(id, std::move(rings));
}

void SpatialGrid::cache_rings(NodeId id, RingList rings) {
  const SpatialMeta* m = meta(id);
  if (!m || rings.empty()) return;
  if (is_single_point(*m)) return;
  rings_[id] = std::move(rings);
}

namespace {

// Each id not yet seen whose meta `keep` accepts goes out, once: only kept ids count as seen,
// as a node that misses one box of a wrapped search may meet the next.
template <class Keep>
auto kept_visitor(const SpatialGrid& g, absl::flat_hash_set<NodeId>& seen, std::vector<NodeId>& out,
                  const Keep& keep) {
  return [&g, &seen, &out, &keep](const PostingList& ids) {
    for (NodeId id : ids) {
      if (seen.contains(id)) continue;
      const SpatialMeta* m = g.meta(id);
      if (!m) continue;
      // A node listed by its parts meets a search box where one of its parts does.
      const std::vector<SpatialMeta>* parts = g.parts(id);
      if (parts ? std::any_of(parts->begin(), parts->end(), keep) : keep(*m)) {
        seen.insert(id);
        out.push_back(id);
      }
    }
  };
}

}  // namespace

template <class Keep>
void SpatialGrid::walk_box(int64_t lat_lo, int64_t lon_lo, int64_t lat_hi, int64_t lon_hi,
                           absl::flat_hash_set<NodeId>& seen, std::vector<NodeId>& out, const Keep& keep) const {
  // Cells outside the occupied range hold nothing.
  lat_lo = std::max<int64_t>(lat_lo, lat_lo_), lat_hi = std::min<int64_t>(lat_hi, lat_hi_);
  lon_lo = std::max<int64_t>(lon_lo, lon_lo_), lon_hi = std::min<int64_t>(lon_hi, lon_hi_);
  walk_cells(cells_, IndexBox{lat_lo, lon_lo, lat_hi, lon_hi}, kept_visitor(*this, seen, out, keep));
}

template <class Keep>
void SpatialGrid::walk_wide(double min_lat, double min_lon, double max_lat, double max_lon,
                            absl::flat_hash_set<NodeId>& seen, std::vector<NodeId>& out, const Keep& keep) const {
  if (!(min_lat <= max_lat && min_lon <= max_lon)) return;
  const IndexBox fine = index_box(cell_, min_lat, min_lon, max_lat, max_lon);
  for (int level = 1; level <= kLevels; ++level)
    walk_cells(wide_[level - 1], at_level(fine, level), kept_visitor(*this, seen, out, keep));
}

template <class Keep>
void SpatialGrid::add_off_world(absl::flat_hash_set<NodeId>& seen, std::vector<NodeId>& out, const Keep& keep) const {
  for (NodeId id : off_world_)
    if (seen.insert(id).second) {
      const SpatialMeta& m = metas_.at(id);
      if (keep(m) || !box_in_exact_range(m)) out.push_back(id);
    }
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
  for (const auto& b : boxes) walk_wide(b[0], b[1], b[2], b[3], seen, out, keep);
  add_off_world(seen, out, keep);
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
  if (!point_on_globe(s.lat, s.lon) || off_world(m)) return 0;
  return box_gap_m(s.lat, s.lon, s.lon_scale, m.bbox_min_lat, m.bbox_max_lat, m.bbox_min_lon, m.bbox_max_lon);
}

}  // namespace

double SpatialGrid::gap_m(const NearestSearch& s, NodeId id, const SpatialMeta& m) const {
  const std::vector<SpatialMeta>* parts = this->parts(id);
  if (!parts) return node_gap_m(s, m);
  double least = kInf;
  for (const SpatialMeta& p : *parts) least = std::min(least, node_gap_m(s, p));
  return least;
}

void SpatialGrid::measure(const NearestSearch& s, NodeId id, const SpatialMeta& m, std::vector<NearHit>& heap) const {
  // A caller's distance may be dear (a payload read): a box beyond the k-th distance cannot
  // hold a nearer node.
  if (s.by && gap_m(s, id, m) > kth_distance(s, heap)) return;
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
  auto sorted = [&] {
    std::sort(heap.begin(), heap.end(), near_hit_less);
    return heap;
  };
  // Nodes no box bounds are measured whatever else is found.
  for (NodeId id : off_world_)
    if (seen.insert(id).second) offer(s, id, metas_.at(id), heap);
  if (!point_on_globe(lat, lon)) {
    // Boxes around a point off the globe say nothing about geodesic nearness.
    for (const auto& [id, m] : metas_)
      if (seen.insert(id).second) offer(s, id, m, heap);
    return sorted();
  }
  // Best first: cells of every level and nodes wait by the least distance their box allows,
  // which never exceeds that of anything inside. The first one farther than the k-th
  // distance found ends the search; one at exactly that distance is still taken, for ties.
  struct Entry {
    double gap;
    int level;  // -1: a node; 0: a stored cell; above: a coarse cell
    CellKey key;
    NodeId id;
    bool operator<(const Entry& o) const { return gap > o.gap; }  // a min-heap by gap
  };
  std::vector<Entry> queue;
  auto push = [&](Entry e) {
    if (e.gap > kth()) return;  // the k-th distance only shrinks
    queue.push_back(e);
    std::push_heap(queue.begin(), queue.end());
  };
  auto push_node = [&](NodeId id) {
    if (seen.contains(id)) return;
    if (const SpatialMeta* m = meta(id)) {
      // Without a caller's distance the centre is measured: its own gap bounds it.
      const double gap = by ? gap_m(s, id, *m)
                            : box_gap_m(lat, lon, lon_scale, m->centroid_lat, m->centroid_lat, m->centroid_lon,
                                        m->centroid_lon);
      push(Entry{gap, -1, {}, id});
    }
  };
  auto push_cell = [&](int level, CellKey key) {
    const double side = cell_ * double(level_span(level));
    const double lat_lo = std::max(double(key.lat) * side, -90.0), lat_hi = std::min(double(key.lat + 1.0) * side, 90.0);
    const double lon_lo = std::max(double(key.lon) * side, -180.0), lon_hi = std::min(double(key.lon + 1.0) * side, 180.0);
    // A cell off the globe holds only nodes measured above.
    if (!(lat_lo <= lat_hi && lon_lo <= lon_hi)) return;
    push(Entry{box_gap_m(lat, lon, lon_scale, lat_lo, lat_hi, lon_lo, lon_hi), level, key, 0});
  };
  // Start at the finest level of a few cells; wide nodes listed above it wait as nodes.
  int top = 1;
  while (top < kLevels && occupied_[top - 1].size() > kWideCells) ++top;
  for (CellKey key : occupied_[top - 1]) push_cell(top, key);
  for (int level = top + 1; level <= kLevels; ++level)
    for (const auto& [key, ids] : wide_[level - 1])
      for (NodeId id : ids) push_node(id);
  // A centre measured need not lie in the cells of its parts: such nodes wait by their own.
  if (!by)
    for (const auto& [id, p] : parts_) push_node(id);
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end());
    const Entry e = queue.back();
    queue.pop_back();
    if (e.gap > kth()) break;
    if (e.level < 0) {
      if (seen.insert(e.id).second) offer(s, e.id, *meta(e.id), heap);
      continue;
    }
    if (e.level == 0) {
      if (const PostingList* ids = cell(e.key))
        for (NodeId id : *ids) push_node(id);
      continue;
    }
    if (auto w = wide_[e.level - 1].find(e.key); w != wide_[e.level - 1].end())
      for (NodeId id : w->second) push_node(id);
    for (int64_t i = 0; i < kFanout; ++i)
      for (int64_t j = 0; j < kFanout; ++j) {
        const CellKey child{int32_t(int64_t(e.key.lat) * kFanout + i), int32_t(int64_t(e.key.lon) * kFanout + j)};
        const bool held = e.level == 1 ? cells_.contains(child) : occupied_[e.level - 2].contains(child);
        if (held) push_cell(e.level - 1, child);
      }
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
  // A geometry within the distance has a position there, inside its box: a wide box too.
  for (const auto& [a, b, c, d] : boxes)
    walk_wide(a, b, c, d, seen, out, [&](const SpatialMeta& m) { return box_overlaps(m, a, b, c, d); });
  // Boxes off the globe keep no promise of overlap: the exact test decides.
  add_off_world(seen, out, [](const SpatialMeta&) { return true; });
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
  constexpr double kMargin = kEdgeMarginDeg;
  walk_wide(lat - kMargin, lon - kMargin, lat + kMargin, lon + kMargin, seen, out, keep);
  add_off_world(seen, out, keep);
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

const std::vector<SpatialMeta>* SpatialGrid::parts(NodeId id) const {
  auto it = parts_.find(id);
  return it == parts_.end() ? nullptr : &it->second;
}

const RingList* SpatialGrid::rings(NodeId id) const {
  auto it = rings_.find(id);
  return it == rings_.end() ? nullptr : &it->second;
}

}  // namespace qd
