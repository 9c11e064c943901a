// The spatial grid: a uniform latitude/longitude grid that lists, per cell, the nodes whose
// bounding box touches the cell, with every node's SpatialMeta and a cache of polygon rings.
// It answers the candidate searches of the spatial predicates and the nearest-first search by
// distance; the exact tests stay with the geometry functions.
//
// Cells are square, `cell_size()` degrees on both axes, chosen at build so that a square extent
// holds about four nodes per cell; the size never changes until the next build, so removal
// finds exactly the cells insertion used. A node whose box would cover more than 10,000 cells
// is listed only in its centroid's cell and, whole, in the coarse cells of the first level
// (each eight times the last on a side) where its box covers at most 64 cells, so that searches
// prune it by its box as they prune the rest. A node whose box is not inside latitude
// [-90, 90] and longitude [-180, 180] (NaN included) may sit in cells no search box reaches:
// it is kept in a list that every search tests, so that the grid never loses an answer a scan
// would give.
//
// A shape of parts far apart (a MultiPolygon split at the antimeridian, a MultiPoint across an
// ocean) is listed in the cells of each part's box instead, when those are far fewer than its
// box's; its searches test the parts' boxes, so a far shape costs no search between its parts.
//
// Every coarse cell that holds such a node or lies over a stored cell is marked at its level:
// the nearest search walks that pyramid best first, by the least distance a cell allows, and
// stops at the first cell farther than the k-th distance found, whatever lies beyond.
//
// Searches are bounded by what is stored: a box walks at most the occupied cell range, or the
// stored cells themselves when they are fewer than the cells of the box.
#pragma once
#include <array>
#include <compare>
#include <limits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "core/geometry.h"
#include "core/node_table.h"
#include "core/posting_list.h"
#include "format/ids.h"

namespace qd {

struct CellKey {
  int32_t lat = 0;
  int32_t lon = 0;
  auto operator<=>(const CellKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const CellKey& k) {
    return H::combine(std::move(h), k.lat, k.lon);
  }
};

// floor(x / cell) saturated to the i32 range; NaN gives 0.
int32_t cell_index(double x, double cell);

// Whether ring tests over a box's coordinates are exact enough for box pruning: beyond
// 1e150 degrees products of differences overflow, the even-odd test turns erratic and a
// position may count as inside a ring whose box does not hold it.
bool box_in_exact_range(const SpatialMeta& m);
// Whether a box holds a position, or has it within kEdgeMarginDeg of its sides: a polygon's
// edges hold the positions that close to them.
bool box_holds(const SpatialMeta& m, double lat, double lon);
// Whether a box reaches the antimeridian or a pole, where one place has other spellings
// (longitude -180 as 180, any longitude at a pole) that a box test of the written one misses.
bool box_on_seam(double min_lat, double min_lon, double max_lat, double max_lon);

// Lower bound, in metres, of the geodesic distance from (lat, lon) to any point of the box
// [lat_lo, lat_hi] x [lon_lo, lon_hi] (within the globe's range); `lon_scale` is |cos(lat)|,
// 0 at a pole. NaN edges bound nothing (0).
double box_gap_m(double lat, double lon, double lon_scale, double lat_lo, double lat_hi, double lon_lo, double lon_hi);

// One measured node of a nearest search.
struct NearHit {
  double distance_m = 0;
  NodeId id = 0;
};
// Distance in IEEE total order (NaN after every number), ties by id: the heap's order.
bool near_hit_less(const NearHit& a, const NearHit& b);

// A caller's distance of a node to the query point, in metres; none leaves the node out.
using NearMeasure = absl::FunctionRef<std::optional<double>(NodeId, const SpatialMeta&)>;

// The context of SpatialGrid::scan_cell_nearest.
struct NearestSearch {
  double bound = 0;      // metres; +infinity disables pruning
  double lat = 0, lon = 0;
  double cell = 0;
  double lon_scale = 1;  // |cos(lat)| of the query point
  size_t k = 0;
  // When set, each node is measured once per search (a node listed in several cells), and
  // the ids measured are added here.
  absl::flat_hash_set<NodeId>* seen = nullptr;
  // The distance of a node, when not its centroid's (see SpatialGrid::nearest_by).
  const NearMeasure* by = nullptr;
  // Metres beyond which a node is not kept; +infinity keeps the k nearest however far.
  double cap = std::numeric_limits<double>::infinity();
};

class SpatialGrid {
 public:
  // Levels of coarse cells above the stored ones; at the last every box fits a few cells.
  static constexpr int kLevels = 11;

  // The boxes of a node's parts (geometry_part_boxes), by node.
  using PartMap = absl::flat_hash_map<NodeId, std::vector<SpatialMeta>>;
  // A grid holding every record, in order, each with its parts' boxes where `parts` has them;
  // the cell size follows the extent of the boxes it lists. Rings empty.
  static SpatialGrid build(std::span<const std::pair<NodeId, SpatialMeta>> records, const PartMap* parts = nullptr);
  // The cells a box is stored in: every cell of the box (lat outer, lon inner, ascending), or
  // only the centroid's cell when the box covers more than 10,000 cells or is inverted.
  static std::vector<CellKey> cells_for_bbox(double cell, const SpatialMeta& meta);

  // Lists the id in each of its cells (or its parts' cells, see the top of this file) and
  // stores the meta. The id must not be in the grid (remove it first): nothing checks for
  // duplicates.
  void insert_node(NodeId id, const SpatialMeta& meta, std::span<const SpatialMeta> parts = {});
  // Drops the node's meta, its cell entries and cached rings; no effect for an unknown id.
  // Cells stay, even when emptied.
  void remove_node(NodeId id);
  // The upkeep of one put: the node's old cells, meta and rings go, then the new meta (when
  // the payload has geometry) goes in, with its polygon rings cached when there are any.
  void put_node(NodeId id, const std::optional<SpatialMeta>& meta, RingList rings = {},
                std::span<const SpatialMeta> parts = {});
  // Caches the outer rings of a node already in the grid (the rebuild's fill). Empty lists and
  // single-point boxes are not cached.
  void cache_rings(NodeId id, RingList rings);

  // Ids whose box overlaps the box (touching counts) or, where it reaches the antimeridian or a
  // pole, the other spellings of those places, each once: cell order (lat outer, lon
  // inner, each cell in list order), then the side list, whose boxes beyond
  // box_in_exact_range are always kept. Never fails; an inverted box or a NaN bound finds
  // nothing.
  std::vector<NodeId> query_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const;
  // 1 inside one of the node's cached rings, 0 outside, 2 when the node has no cached rings.
  int rings_contain_point(NodeId id, double lat, double lon) const;
  // Offers the nodes of cell (i, j) to the bounded max-heap of the k nearest centroids (by
  // Vincenty), unless the whole cell lies beyond the bound; `visited` counts listings.
  void scan_cell_nearest(const NearestSearch& search, int32_t i, int32_t j, std::vector<NearHit>& heap,
                         uint64_t& visited) const;
  // Appends the file image of spatialgrid.bin.
  void encode(std::string& out) const;

  // Candidates for "within d metres of the point": the nodes whose box meets a search box that
  // holds every point within d (crossing the antimeridian or a pole wraps), each once. A point
  // outside the world's range, or NaN, gives every node: the exact test decides.
  std::vector<NodeId> candidates_within(double lat, double lon, double distance_m) const;
  // Candidates for "contains the point": the nodes of the 3 x 3 cells around the point's cell
  // and of the side list whose box holds the point (or lies beyond box_in_exact_range), each
  // once, in that order.
  std::vector<NodeId> candidates_at_point(double lat, double lon) const;
  // The k nodes nearest by a caller's distance, which must never be below the distance from the
  // point to the node's box (a distance to any position or edge of the geometry, its edges
  // straight in longitude and latitude, is not): nodes whose box is farther than the k-th
  // distance found are not measured. Each node is measured at most once; exact under that
  // condition. Searches as nearest() does.
  std::vector<NearHit> nearest_by(double lat, double lon, size_t k, NearMeasure distance) const;
  // Every node whose caller's distance is at most reach_m, nearest first (ties by id), under
  // nearest_by's condition: the search stops at the first cell beyond the reach, and only
  // nodes whose box lies within the reach are measured.
  std::vector<NearHit> within_by(double lat, double lon, double reach_m, NearMeasure distance) const;
  // The k nodes with the nearest centroids (Vincenty), nearest first (ties by id), each once.
  // Exact: cells of every level and nodes are taken best first by the least distance their box
  // allows (box_gap_m), up to the first farther than the k-th distance found; nodes off the
  // globe are always measured, and a query point off the globe measures every node.
  std::vector<NearHit> nearest(double lat, double lon, size_t k) const;

  double cell_size() const { return cell_; }
  size_t node_count() const { return metas_.size(); }
  // The ids listed in one cell, or null.
  const PostingList* cell(CellKey key) const;
  const SpatialMeta* meta(NodeId id) const;
  // The node's cached rings, or null when none are cached.
  const RingList* rings(NodeId id) const;
  // The boxes of the parts the node is listed by, or null when it is listed by its box.
  const std::vector<SpatialMeta>* parts(NodeId id) const;
  // The cells a node of these parts is listed in, each once, when it is listed by them.
  static std::optional<std::vector<CellKey>> part_cells(double cell, const SpatialMeta& meta,
                                                        std::span<const SpatialMeta> parts);

 private:
  // Walks the cells of the cell-index box (inclusive), each id once across calls that share
  // `seen`, keeping those that `keep` accepts.
  template <class Keep>
  void walk_box(int64_t lat_lo, int64_t lon_lo, int64_t lat_hi, int64_t lon_hi, absl::flat_hash_set<NodeId>& seen,
                std::vector<NodeId>& out, const Keep& keep) const;
  // walk_box over the coarse cells of the wide nodes, for a box in degrees.
  template <class Keep>
  void walk_wide(double min_lat, double min_lon, double max_lat, double max_lon, absl::flat_hash_set<NodeId>& seen,
                 std::vector<NodeId>& out, const Keep& keep) const;
  // The off-world nodes, each not yet seen, with those `keep` accepts or that no box bounds.
  template <class Keep>
  void add_off_world(absl::flat_hash_set<NodeId>& seen, std::vector<NodeId>& out, const Keep& keep) const;
  // Marks the cell of `level` (0: a stored cell) and its coarser cells as holding something.
  void mark_occupied(int level, CellKey key);
  // Lists the id in each cell, marking the cells and the occupied range.
  void list_in_cells(NodeId id, std::span<const CellKey> cells);
  // Lower bound of a caller's distance of the node: the least of its parts' boxes'.
  double gap_m(const NearestSearch& search, NodeId id, const SpatialMeta& m) const;
  // Measures the node unless it was measured or its box lies beyond the k-th distance.
  void measure(const NearestSearch& search, NodeId id, const SpatialMeta& m, std::vector<NearHit>& heap) const;
  // Measures the node and keeps it on the heap when it is among the k nearest.
  void offer(const NearestSearch& search, NodeId id, const SpatialMeta& m, std::vector<NearHit>& heap) const;
  std::vector<NearHit> nearest_impl(double lat, double lon, size_t k, const NearMeasure* by, double cap) const;

  absl::flat_hash_map<CellKey, PostingList> cells_;
  absl::flat_hash_map<NodeId, SpatialMeta> metas_;
  absl::flat_hash_map<NodeId, RingList> rings_;
  PartMap parts_;
  // Per level from 1: the nodes whose box is too wide for the stored cells, in the coarse
  // cells of their level; and the coarse cells that hold anything at or below them.
  std::array<absl::flat_hash_map<CellKey, PostingList>, kLevels> wide_;
  std::array<absl::flat_hash_set<CellKey>, kLevels> occupied_;
  // Nodes whose box no search box bounds (see the top of this file), in insertion order.
  PostingList off_world_;
  double cell_ = 0.01;
  // The occupied cell-index range; empty while there are no cells.
  int32_t lat_lo_ = 0, lat_hi_ = -1, lon_lo_ = 0, lon_hi_ = -1;
};

}  // namespace qd
