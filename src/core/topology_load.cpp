// Loading topology files into the in-memory tables (DB(path) keeps every node and edge in
// memory; a paged open keeps the view instead).
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/topology_view.h"

namespace qd {

Status Database::load_topology(const TopologyView& view) {
  // The files may hold edges whose ends are no stored nodes.
  edge_ends_.store(EdgeEnds::Unknown);
  const std::vector<std::string>& names = view.collection_names();
  const std::vector<std::string>& types = view.edge_type_names();
  const uint64_t n = view.node_count();
  // The id of every record, stored nodes and edge ends alike; 0 where a record is unusable.
  std::vector<NodeId> ids(n, 0);
  std::vector<bool> usable(n, false);
  // Each collection name is interned once, not once per member.
  std::vector<const std::string*> interned(names.size(), nullptr);
  nodes_.reserve(nodes_.size() + n);
  // A well-formed set into an empty table: the stored nodes' ids ascend and are their
  // records' ids. While that holds no id can be in the table yet, and each record's entry
  // is known by its index, which spares the members below a lookup per node.
  bool in_order = nodes_.empty();
  std::optional<NodeId> last_id;
  std::vector<NodeData*> made(n, nullptr);
  // Without spatial.bin the boxes are the view's, derived from the payloads.
  const bool spatial_missing = view.spatial_missing();
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<TopologyNodeRecord> rec = view.node_record(i);
    if (!rec) continue;
    std::optional<std::string_view> slug = view.slug_at(i);
    // A record a paged open would refuse at its lookup is refused here: a node under an id
    // its slug does not give, or in no collection, would answer one way to get() and
    // another to a scan.
    if (std::optional<Error> bad = view.record_damage(i, *rec, slug)) return fail(std::move(*bad));
    if (rec->edge_end_only) {
      ids[i] = rec->id;
      usable[i] = true;
      continue;
    }
    if (!slug) {
      in_order = false;
      continue;
    }
    NodeId id = node_id_of(*slug);
    if (id != rec->id || (last_id && id <= *last_id)) in_order = false;
    last_id = id;
    ids[i] = id;
    usable[i] = true;
    const std::string* coll = nullptr;
    if (rec->collection_index < names.size()) {
      const std::string*& c = interned[rec->collection_index];
      if (!c) c = intern_collection(names[rec->collection_index]);
      coll = c;
    }
    std::unique_ptr<SpatialMeta> spatial;
    if (rec->spatial_index != kTopologyNone || spatial_missing) {
      if (auto meta = view.spatial_meta(i)) spatial = std::make_unique<SpatialMeta>(*meta);
    }
    if (!in_order) {
      if (std::optional<NodeData> old = nodes_.extract(id); old && old->collection_ptr()) {
        CollectionHash oc = collection_hash_of(old->collection());
        if (auto m = collection_members_.find(oc); m != collection_members_.end()) {
          m->second.leave(old->member_pos, member_moved());
        }
      }
    }
    made[i] = &nodes_.insert_new(id, NodeData(*slug, coll, std::move(spatial), rec->payload_offset, rec->payload_len));
  }
  if (!view.has_collection_lists()) {
    // Without collections.bin the records say who belongs where, in record order; a node
    // that two records name joins once.
    absl::flat_hash_set<NodeId> joined_ids;
    for (uint64_t i = 0; i < n; ++i) {
      NodeData* node = made[i] ? nodes_.find(ids[i]) : nullptr;
      if (!node || !node->collection_ptr() || !joined_ids.insert(ids[i]).second) continue;
      CollectionHash h = collection_hash_of(node->collection());
      collection_names_by_hash_.try_emplace(h, node->collection());
      node->member_pos = collection_members_[h].join(ids[i], member_moved());
    }
  }
  // Members join in the order of collections.bin, which is the scan order they were
  // written in; each node once, whatever a damaged file lists.
  absl::flat_hash_set<NodeId> joined;
  std::vector<bool> joined_at;
  if (in_order) {
    joined_at.resize(n);
  } else {
    joined.reserve(n);
  }
  for (const std::string& name : names) {
    CollectionHash h = collection_hash_of(name);
    MemberList* list = nullptr;  // made when the first member joins
    auto join = [&](NodeId id, NodeData* node) {
      if (!list) {
        list = &collection_members_[h];
        collection_names_by_hash_.try_emplace(h, name);
      }
      node->member_pos = list->join(id, member_moved());
    };
    auto in_collection = [&](const NodeData* node) {
      return node && node->collection_ptr() && *node->collection_ptr() == name;
    };
    if (in_order) {
      QD_ASSIGN_OR_RETURN(auto members, view.collection_node_indices(h));
      if (!members) continue;
      // Members come in scan order, their entries anywhere: each is fetched a few ahead.
      const std::vector<uint64_t>& m = *members;
      constexpr size_t kAhead = 8;
      for (size_t k = 0; k < m.size(); ++k) {
        if (k + 2 * kAhead < m.size() && m[k + 2 * kAhead] < n) __builtin_prefetch(&made[m[k + 2 * kAhead]]);
        if (k + kAhead < m.size() && m[k + kAhead] < n && made[m[k + kAhead]]) {
          __builtin_prefetch(made[m[k + kAhead]]);
          __builtin_prefetch(&ids[m[k + kAhead]]);
        }
        uint64_t i = m[k];
        if (i >= n) return fail(view.member_list_damage(*view.collection_index_of(h)));
        if (!in_collection(made[i])) {
          if (auto rec = view.node_record(i)) {
            if (std::optional<Error> bad = view.listed_member_damage(*view.collection_index_of(h), i, *rec))
              return fail(std::move(*bad));
          }
          continue;
        }
        if (joined_at[i]) return fail(view.member_list_damage(*view.collection_index_of(h)));
        joined_at[i] = true;
        join(ids[i], made[i]);
      }
      continue;
    }
    QD_ASSIGN_OR_RETURN(auto members, view.collection_node_ids(h, /*check_ids=*/false));
    if (!members) continue;
    for (NodeId id : *members) {
      NodeData* node = nodes_.find(id);
      if (!in_collection(node) || !joined.insert(id).second) continue;
      join(id, node);
    }
  }
  // Edges: every adjacency list is built whole, outgoing from adj_fwd.bin and incoming from
  // adj_rev.bin, rather than edge by edge. An edge with metadata gets its reference on the
  // outgoing side; the incoming side finds it by the edgemeta entry they share.
  const std::vector<EdgeTypeHash>& type_hashes = view.edge_type_hashes();
  for (size_t t = 0; t < types.size(); ++t) {
    edges_.type_names.try_emplace(type_hashes[t], types[t]);
    note_edge_type(types[t]);
  }
  constexpr EdgeRef kLeftOut = kNoMeta - 1;
  absl::flat_hash_map<uint32_t, EdgeRef> meta_refs;
  auto usable_item = [&](const TopologyAdjItem& e) { return e.neighbour < n && usable[e.neighbour] && e.type < types.size(); };
  auto meta_text = [&](const TopologyAdjItem& e) -> std::optional<std::string_view> {
    if (e.meta == kTopologyNone) return std::nullopt;
    return view.edge_meta_entry(e.meta);
  };
  edges_.touch();
  edges_.out_edges.reserve(edges_.out_edges.size() + n);
  edges_.in_edges.reserve(edges_.in_edges.size() + n);
  // Lists are read a block of nodes at a time and the ids of the block's neighbours are
  // fetched ahead: neighbours lie anywhere in `ids`, and waiting on each in turn would
  // dominate the load.
  constexpr uint64_t kBlock = 64;
  IndexList scratch;
  std::vector<TopologyAdjItem> list, block;
  std::vector<size_t> starts;
  auto for_each_list = [&](bool outgoing, AdjMap& map, auto&& add) -> Status {
    for (uint64_t first = 0; first < n; first += kBlock) {
      uint64_t last = std::min(n, first + kBlock);
      block.clear();
      starts.clear();
      for (uint64_t j = first; j < last; ++j) {
        starts.push_back(block.size());
        if (!usable[j]) continue;
        QD_TRY(view.adjacency_list_into(outgoing, j, scratch, list));
        if (list.empty()) continue;
        block.insert(block.end(), list.begin(), list.end());
        map.prefetch(ids[j]);
      }
      starts.push_back(block.size());
      for (const TopologyAdjItem& e : block) {
        if (e.neighbour < n) __builtin_prefetch(&ids[e.neighbour]);
      }
      for (uint64_t j = first; j < last; ++j) {
        std::span<const TopologyAdjItem> items(block.data() + starts[j - first], starts[j - first + 1] - starts[j - first]);
        if (items.empty()) continue;
        AdjList& adj = map[ids[j]];
        const bool held = !adj.empty();
        adj.reserve(adj.size() + items.size());
        add(j, items, adj);
        // The files' lists are in neighbour order; entries memory held already may not be.
        if (held) edges_.note_order(outgoing, ids[j]);
      }
    }
    return {};
  };
  // Metadata that the checkpoint wrote as JSON and that no longer reads as JSON is damage:
  // the edge would vanish, or lose its attributes, without a word.
  Status meta_failure;
  QD_TRY(for_each_list(/*outgoing=*/true, edges_.out_edges,
                       [&](uint64_t j, std::span<const TopologyAdjItem> items, AdjList& out) {
    for (const TopologyAdjItem& e : items) {
      if (!usable_item(e) || !meta_failure) continue;
      EdgeRef ref = kNoMeta;
      if (std::optional<std::string_view> meta = meta_text(e)) {
        auto value = parse_json(*meta);
        if (!value) {
          meta_failure = fail(edge_meta_not_json(e.meta, value.error().full_message()));
          continue;
        }
        auto stored = store_link_meta(edges_, ids[j], type_hashes[e.type], types[e.type], std::move(*value));
        if (!stored) {
          meta_failure = fail(std::move(stored.error()));
          continue;
        }
        ref = *stored ? **stored : kLeftOut;
        meta_refs[e.meta] = ref;
        if (ref == kLeftOut) continue;
      }
      out.push_back({ids[e.neighbour], type_hashes[e.type], ref});
    }
  }));
  QD_TRY(std::move(meta_failure));
  QD_TRY(for_each_list(/*outgoing=*/false, edges_.in_edges,
                       [&](uint64_t, std::span<const TopologyAdjItem> items, AdjList& in) {
    for (const TopologyAdjItem& e : items) {
      if (!usable_item(e)) continue;
      EdgeRef ref = kNoMeta;
      if (meta_text(e)) {
        auto it = meta_refs.find(e.meta);
        if (it == meta_refs.end() || it->second == kLeftOut) continue;
        ref = it->second;
      }
      in.push_back({ids[e.neighbour], type_hashes[e.type], ref});
    }
  }));
  return {};
}

Status Database::load_stored_node(std::string_view slug, std::string_view collection,
                                  const std::optional<SpatialMeta>& spatial, uint64_t offset, uint32_t length) {
  NodeId id = node_id_of(slug);
  if (std::optional<NodeData> old = nodes_.extract(id); old && old->collection_ptr()) {
    if (auto m = collection_members_.find(collection_hash_of(old->collection())); m != collection_members_.end()) {
      m->second.leave(old->member_pos, member_moved());
    }
  } else if (!old && nodes_.full()) {
    return fail(Error::text("node table is full"));
  }
  const std::string* coll = intern_collection(collection);
  NodeData& node = nodes_.insert_new(
      id, NodeData(slug, coll, spatial ? std::make_unique<SpatialMeta>(*spatial) : nullptr, offset, length));
  if (coll) {
    CollectionHash h = collection_hash_of(*coll);
    node.member_pos = collection_members_[h].join(id, member_moved());
    collection_names_by_hash_.try_emplace(h, *coll);
    if (slug_collection_part(slug) != *coll) forget_prefixes(h);
  }
  return {};
}

}  // namespace qd
