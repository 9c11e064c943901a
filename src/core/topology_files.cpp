#include "core/topology_files.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/topology_view.h"

namespace qd {

namespace {

Error too_large(std::string what) { return Error::invalid_data("topology: " + std::move(what)); }

// Names in order of first appearance; a name's position is its index in dict.bin.
class StringInterner {
 public:
  uint32_t intern(std::string_view name) {
    auto [it, fresh] = positions_.try_emplace(absl_view(name), uint32_t(names_.size()));
    if (fresh) names_.push_back(name);
    return it->second;
  }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::vector<std::string_view> names_;
  absl::flat_hash_map<absl::string_view, uint32_t> positions_;
};

struct AdjItem {
  uint64_t neighbour;
  uint32_t type;
  uint32_t meta;
};

// Header, count, optionally the start of the item area (adjacency files), then the
// count + 1 offsets of the items laid out back to back after the table.
template <class Items>
std::string encode_offset_file(std::string_view magic, const Items& items, bool area_word = false) {
  uint64_t n = items.size();
  uint64_t at = 32 + 8 * n + (area_word ? 8 : 0);
  size_t total = at;
  for (const auto& item : items) total += item.size();
  std::string out;
  out.reserve(total);
  write_topology_header(out, magic);
  put_u64(out, n);
  if (area_word) put_u64(out, at);
  for (const auto& item : items) {
    put_u64(out, at);
    at += item.size();
  }
  put_u64(out, at);
  for (const auto& item : items) out.append(item);
  return out;
}

std::string encode_adjacency_file(std::string_view magic, const std::vector<std::vector<AdjItem>>& lists) {
  std::vector<std::string> encoded(lists.size());
  std::vector<uint64_t> indices;
  for (size_t i = 0; i < lists.size(); ++i) {
    const auto& list = lists[i];
    indices.clear();
    for (const AdjItem& a : list) indices.push_back(a.neighbour);
    std::string& out = encoded[i];
    encode_index_list(out, indices);
    for (const AdjItem& a : list) put_u32(out, a.type);
    for (const AdjItem& a : list) put_u32(out, a.meta);
  }
  return encode_offset_file(magic, encoded, true);
}

Status check_name(std::string_view name) {
  if (name.size() > 0xFFFF) return fail(too_large("name of " + std::to_string(name.size()) + " bytes does not fit dict.bin"));
  return {};
}

void put_name_list(std::string& out, const std::vector<std::string_view>& names) {
  put_u32(out, uint32_t(names.size()));
  for (std::string_view name : names) {
    put_u16(out, uint16_t(name.size()));
    out.append(name);
  }
}

}  // namespace

Result<TopologyImages> encode_topology_files(const TopologyInput& input) {
  // Node records: the stored nodes, then an edge-end record for each end that is no node,
  // all numbered in ascending NodeId order.
  struct Rec {
    NodeId id;
    const TopologyNodeRow* row;  // null for an edge end
  };
  std::vector<Rec> recs;
  recs.reserve(input.nodes.size());
  for (const auto& row : input.nodes) recs.push_back({row.id, &row});
  {
    absl::flat_hash_map<NodeId, bool> known;
    known.reserve(input.nodes.size());
    for (const auto& row : input.nodes) {
      if (!known.try_emplace(row.id, true).second)
        return fail(Error::invalid_data("topology: node id " + std::to_string(row.id) + " given twice"));
    }
    for (const auto& e : input.edges) {
      for (NodeId end : {e.from, e.to}) {
        if (known.try_emplace(end, false).second) recs.push_back({end, nullptr});
      }
    }
  }
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.id < b.id; });
  uint64_t n = recs.size();
  absl::flat_hash_map<NodeId, uint64_t> index_of;
  index_of.reserve(n);
  for (uint64_t i = 0; i < n; ++i) index_of.emplace(recs[i].id, i);

  TopologyImages out;
  std::string& nodes = out[TopologyFile::Nodes];
  std::string& spatial = out[TopologyFile::Spatial];
  nodes.reserve(24 + kNodeRecordSize * n);
  write_topology_header(nodes, topology_file_info(TopologyFile::Nodes).magic);
  put_u64(nodes, n);
  write_topology_header(spatial, topology_file_info(TopologyFile::Spatial).magic);
  put_u64(spatial, 0);
  StringInterner collections;
  std::vector<std::vector<uint64_t>> members;
  uint64_t spatial_count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const TopologyNodeRow* row = recs[i].row;
    uint32_t coll = kTopologyNone, spat = kTopologyNone;
    if (row && !row->collection.empty()) {
      QD_TRY(check_name(row->collection));
      coll = collections.intern(row->collection);
      if (coll == kTopologyNone) return fail(too_large("too many collections"));
      if (coll == members.size()) members.emplace_back();
      members[coll].push_back(i);
    }
    if (row && row->spatial) {
      if (spatial_count == kTopologyNone) return fail(too_large("too many spatial records"));
      spat = uint32_t(spatial_count++);
      const SpatialMeta& s = *row->spatial;
      for (double v : {s.centroid_lat, s.centroid_lon, s.bbox_min_lat, s.bbox_min_lon, s.bbox_max_lat, s.bbox_max_lon})
        put_f64(spatial, v);
    }
    put_u64(nodes, recs[i].id);
    put_u64(nodes, row ? row->payload_offset : 0);
    put_u32(nodes, row ? row->payload_len : 0);
    put_u32(nodes, coll);
    put_u32(nodes, spat);
    put_u16(nodes, row ? 0 : kEdgeEndOnly);
    put_u16(nodes, 0);
  }
  std::memcpy(spatial.data() + 16, &spatial_count, sizeof spatial_count);

  std::vector<std::vector<AdjItem>> fwd(n), rev(n);
  StringInterner types;
  std::vector<std::string_view> metas;
  for (const auto& e : input.edges) {
    QD_TRY(check_name(e.type_name));
    uint64_t from = index_of.at(e.from), to = index_of.at(e.to);
    uint32_t type = types.intern(e.type_name);
    if (type == kTopologyNone) return fail(too_large("too many edge types"));
    uint32_t meta = kTopologyNone;
    if (e.meta_json) {
      if (metas.size() >= kMaxEdgeMetaEntries) return fail(too_large("too many edge metadata entries"));
      meta = uint32_t(metas.size());
      metas.push_back(*e.meta_json);
    }
    fwd[from].push_back({to, type, meta});
    rev[to].push_back({from, type, meta});
  }
  auto by_neighbour = [](const AdjItem& a, const AdjItem& b) { return a.neighbour < b.neighbour; };
  for (auto& list : fwd) std::stable_sort(list.begin(), list.end(), by_neighbour);
  for (auto& list : rev) std::stable_sort(list.begin(), list.end(), by_neighbour);

  out[TopologyFile::EdgeMeta] =
      encode_offset_file(topology_file_info(TopologyFile::EdgeMeta).magic, metas);
  out[TopologyFile::AdjFwd] = encode_adjacency_file(topology_file_info(TopologyFile::AdjFwd).magic, fwd);
  out[TopologyFile::AdjRev] = encode_adjacency_file(topology_file_info(TopologyFile::AdjRev).magic, rev);

  std::string& idx = out[TopologyFile::Idx];
  idx.reserve(24 + kIdxEntrySize * n);
  write_topology_header(idx, topology_file_info(TopologyFile::Idx).magic);
  put_u64(idx, n);
  for (uint64_t i = 0; i < n; ++i) {
    put_u64(idx, recs[i].id);
    put_u64(idx, i);
  }

  std::vector<std::string_view> slugs;
  slugs.reserve(n);
  for (const Rec& r : recs) slugs.push_back(r.row ? r.row->slug : std::string_view{});
  out[TopologyFile::Slugs] = encode_offset_file(topology_file_info(TopologyFile::Slugs).magic, slugs);

  std::vector<std::string> lists(members.size());
  for (size_t c = 0; c < members.size(); ++c) {
    // Members in scan order, so a collection reads back in the order it was written.
    std::stable_sort(members[c].begin(), members[c].end(),
                     [&](uint64_t a, uint64_t b) { return recs[a].row->member_order < recs[b].row->member_order; });
    encode_index_list(lists[c], members[c]);
  }
  out[TopologyFile::Collections] = encode_offset_file(topology_file_info(TopologyFile::Collections).magic, lists);

  std::string& dict = out[TopologyFile::Dict];
  write_topology_header(dict, topology_file_info(TopologyFile::Dict).magic);
  put_name_list(dict, collections.names());
  put_name_list(dict, types.names());
  return out;
}

TopologyInput topology_input_of(const Database& db) {
  TopologyInput input;
  input.nodes.reserve(db.nodes().size());
  for (const auto& [id, node] : db.nodes()) {
    TopologyNodeRow row{id, node.slug(), node.collection(), std::nullopt, node.payload_offset, node.payload_len,
                        node.member_pos};
    if (node.spatial()) row.spatial = *node.spatial();
    input.nodes.push_back(std::move(row));
  }
  const EdgeStore& store = db.edges();
  std::vector<NodeId> sources;
  sources.reserve(store.out_edges.size());
  for (const auto& [from, list] : store.out_edges) sources.push_back(from);
  if (const TopologyView* view = db.topology_view()) {
    // A paged database: the files' nodes that memory does not shadow, and the scan order
    // of every collection as the merged member lists give it.
    db.for_each_view_node([&](NodeId id, const TopologyNode& n) {
      input.nodes.push_back({id, n.slug, n.collection, n.spatial, n.payload_offset, n.payload_len, 0});
    });
    absl::flat_hash_map<NodeId, size_t> row_of;
    row_of.reserve(input.nodes.size());
    absl::flat_hash_set<std::string_view> names;
    for (size_t i = 0; i < input.nodes.size(); ++i) {
      row_of.emplace(input.nodes[i].id, i);
      if (!input.nodes[i].collection.empty()) names.insert(input.nodes[i].collection);
    }
    for (std::string_view name : names) {
      IdListRef ids = db.collection_node_ids(collection_hash_of(name));
      if (!ids) continue;
      uint64_t k = 0;
      for (NodeId id : *ids) {
        if (auto it = row_of.find(id); it != row_of.end()) input.nodes[it->second].member_order = k++;
      }
    }
    for (uint64_t i = 0; i < view->node_count(); ++i) {
      if (auto id = view->id_at(i)) sources.push_back(*id);
    }
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  } else {
    std::sort(sources.begin(), sources.end());
  }
  for (NodeId from : sources) {
    NeighborList list = db.out_neighbors(from);
    for (const AdjEntry& e : list.entries()) {
      TopologyEdgeRow row{from, e.neighbour, {}, std::nullopt};
      if (auto name = db.edge_type_name(e.type)) {
        row.type_name = *name;
      } else {
        row.type_name = input.owned_texts.emplace_back(std::to_string(e.type));
      }
      if (auto props = db.edge_properties(e)) row.meta_json = props->to_json();
      input.edges.push_back(std::move(row));
    }
  }
  return input;
}

}  // namespace qd
