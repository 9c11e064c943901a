// Loading topology files into the in-memory tables (DB(path) keeps every node and edge in
// memory; a paged open keeps the view instead).
#include <memory>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/topology_view.h"

namespace qd {

Status Database::load_topology(const TopologyView& view) {
  const std::vector<std::string>& names = view.collection_names();
  const std::vector<std::string>& types = view.edge_type_names();
  const uint64_t n = view.node_count();
  // The id of every record, stored nodes and edge ends alike; 0 where a record is unusable.
  std::vector<NodeId> ids(n, 0);
  std::vector<bool> usable(n, false);
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<TopologyNodeRecord> rec = view.node_record(i);
    if (!rec) continue;
    if (rec->edge_end_only) {
      ids[i] = rec->id;
      usable[i] = true;
      continue;
    }
    std::optional<std::string_view> slug = view.slug_at(i);
    if (!slug) continue;
    NodeId id = node_id_of(*slug);
    ids[i] = id;
    usable[i] = true;
    const std::string* coll =
        rec->collection_index < names.size() ? intern_collection(names[rec->collection_index]) : nullptr;
    std::unique_ptr<SpatialMeta> spatial;
    if (auto meta = view.spatial_meta(i)) spatial = std::make_unique<SpatialMeta>(*meta);
    if (std::optional<NodeData> old = nodes_.extract(id); old && old->collection_ptr()) {
      CollectionHash oc = collection_hash_of(old->collection());
      if (auto m = collection_members_.find(oc); m != collection_members_.end()) {
        m->second.leave(old->member_pos, member_moved());
      }
    }
    nodes_.insert_new(id, NodeData(*slug, coll, std::move(spatial), rec->payload_offset, rec->payload_len));
  }
  // Members join in the order of collections.bin, which is the scan order they were
  // written in; each node once, whatever a damaged file lists.
  absl::flat_hash_set<NodeId> joined;
  for (const std::string& name : names) {
    CollectionHash h = collection_hash_of(name);
    QD_ASSIGN_OR_RETURN(auto members, view.collection_node_ids(h));
    if (!members) continue;
    for (NodeId id : *members) {
      NodeData* node = nodes_.find(id);
      if (!node || !node->collection_ptr() || *node->collection_ptr() != name || !joined.insert(id).second) continue;
      node->member_pos = collection_members_[h].join(id, member_moved());
      collection_names_by_hash_.try_emplace(h, name);
    }
  }
  for (uint64_t j = 0; j < n; ++j) {
    if (!usable[j]) continue;
    QD_ASSIGN_OR_RETURN(auto list, view.adjacency_list(/*outgoing=*/true, j));
    for (const TopologyAdjItem& e : list) {
      if (e.neighbour >= n || !usable[e.neighbour] || e.type >= types.size()) continue;
      const std::string& type = types[e.type];
      std::optional<std::string_view> meta;
      if (e.meta != kTopologyNone) meta = view.edge_meta_text(EdgeRef(e.meta | kTopologyRefBit));
      if (meta) {
        // Metadata that does not read as JSON leaves the edge out, as a link_meta would.
        (void)apply_link_meta_ids(ids[j], ids[e.neighbour], type, *meta);
      } else {
        note_edge_type(type);
        edges_.add(ids[j], ids[e.neighbour], edge_type_hash_of(type), type);
      }
    }
  }
  return {};
}

}  // namespace qd
