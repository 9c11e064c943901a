// The database's spatial grid: its rebuild from every node's box and its upkeep on writes.
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/geometry.h"
#include "core/topology_view.h"

namespace qd {

void Database::rebuild_spatial_grid() {
  std::vector<std::pair<NodeId, SpatialMeta>> records;
  // The files' boxes are walked only when the files hold any: a paged open stays cheap.
  for (const auto& [id, node] : nodes_) {
    if (const SpatialMeta* m = node.spatial()) records.emplace_back(id, *m);
  }
  if (topology_ && topology_->spatial_count() > 0) {
    for_each_view_node([&](NodeId id, const TopologyNode& n) {
      if (n.spatial) records.emplace_back(id, *n.spatial);
    });
  }
  auto grid = std::make_unique<SpatialGrid>(SpatialGrid::build(records));
  // Rings are read from the payloads only while the topology is in memory: a paged database
  // would read every geometry's payload from disk for a cache.
  if (!has_topology_view()) {
    for (const auto& [id, m] : records) {
      if (is_single_point(m)) continue;
      const NodeData* node = nodes_.find(id);
      if (!node) continue;
      std::optional<JsonValue> value = payloads_.read_value(node->payload_offset, node->payload_len);
      if (!value) continue;
      RingList rings = geojson_rings_of(*value);
      if (!rings.empty()) grid->cache_rings(id, std::move(rings));
    }
  }
  spatial_grid_ = std::move(grid);
}

void Database::derive_topology_spatial(TopologyView& view) const {
  std::string scratch;
  view.derive_spatial([&](uint64_t offset, uint32_t length) -> std::optional<SpatialMeta> {
    std::optional<std::string_view> text = payloads_.read_json_text_view(offset, length, scratch);
    if (!text || !may_hold_geometry(*text)) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return spatial_meta_from_geojson(*value);
  });
}

void Database::upkeep_spatial_grid(NodeId id, const SpatialMeta* meta, const JsonValue& value) {
  if (!meta) {
    spatial_grid_->remove_node(id);
    return;
  }
  // A single point has no rings to cache.
  RingList rings;
  if (!is_single_point(*meta)) rings = geojson_rings_of(value);
  spatial_grid_->put_node(id, *meta, std::move(rings));
}

}  // namespace qd
