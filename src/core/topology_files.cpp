#include "core/topology_files.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/topology_view.h"
#include "util/beside.h"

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

// Node records in ascending NodeId order, and where an id sits among them. NodeIds are
// hashes, so their leading bits spread them evenly: a counting pass on those bits sorts
// them into short runs, and the start of each run finds an id with two reads instead of a
// hash probe. Runs that chosen ids make long are sorted and searched by bisection.
class NodeOrder {
 public:
  struct Rec {
    NodeId id;
    const TopologyNodeRow* row;  // null for an edge end
  };

  // Sorts the records; a repeated id is an error.
  Status assign(std::vector<Rec> recs) {
    const size_t n = recs.size();
    bits_ = std::clamp(int(std::bit_width(n)) - 1, 1, 26);
    starts_.assign((size_t(1) << bits_) + 1, 0);
    for (const Rec& r : recs) ++starts_[run_of(r.id) + 1];
    for (size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    recs_.resize(n);
    {
      std::vector<uint64_t> next(starts_.begin(), starts_.end() - 1);
      for (const Rec& r : recs) recs_[next[run_of(r.id)]++] = r;
    }
    auto by_id = [](const Rec& a, const Rec& b) { return a.id < b.id; };
    for (size_t b = 0; b + 1 < starts_.size(); ++b) {
      if (starts_[b + 1] - starts_[b] > 1) std::sort(recs_.begin() + starts_[b], recs_.begin() + starts_[b + 1], by_id);
    }
    ids_.resize(n);
    for (size_t i = 0; i < n; ++i) ids_[i] = recs_[i].id;
    for (size_t i = 1; i < n; ++i) {
      if (ids_[i] == ids_[i - 1])
        return fail(Error::invalid_data("topology: node id " + std::to_string(ids_[i]) + " given twice"));
    }
    return {};
  }

  std::optional<uint64_t> find(NodeId id) const {
    size_t b = run_of(id);
    auto first = ids_.begin() + starts_[b], last = ids_.begin() + starts_[b + 1];
    if (last - first <= 8) {
      for (auto it = first; it != last; ++it) {
        if (*it == id) return uint64_t(it - ids_.begin());
      }
      return std::nullopt;
    }
    auto it = std::lower_bound(first, last, id);
    if (it == last || *it != id) return std::nullopt;
    return uint64_t(it - ids_.begin());
  }

  // Starts loading what find(id) reads: first its run's bounds, then (once those are in) the
  // run's ids.
  void prefetch_run(NodeId id) const { __builtin_prefetch(starts_.data() + run_of(id)); }
  void prefetch_ids(NodeId id) const { __builtin_prefetch(ids_.data() + starts_[run_of(id)]); }

  const std::vector<Rec>& recs() const { return recs_; }
  std::vector<Rec> take() { return std::move(recs_); }

 private:
  size_t run_of(NodeId id) const { return size_t(id >> (64 - bits_)); }

  int bits_ = 1;
  std::vector<uint64_t> starts_;  // run b holds positions [starts_[b], starts_[b + 1])
  std::vector<Rec> recs_;
  std::vector<NodeId> ids_;
};

// Adjacency lists of all nodes in one array: node i's items at [starts[i], starts[i + 1]).
struct AdjLists {
  std::vector<uint64_t> starts;
  std::vector<AdjItem> items;
};

// Edge k as the item {neighbour[k], type[k], meta[k]} of node owner[k]: groups the items by
// node, keeping each node's items in edge order, then orders each node's items by
// neighbour (parallel edges stay in edge order).
AdjLists group_lists(uint64_t n, const std::vector<uint64_t>& owner, const std::vector<uint64_t>& neighbour,
                     const std::vector<uint32_t>& type, const std::vector<uint32_t>& meta) {
  AdjLists out;
  out.starts.assign(n + 1, 0);
  for (uint64_t o : owner) ++out.starts[o + 1];
  for (uint64_t i = 1; i <= n; ++i) out.starts[i] += out.starts[i - 1];
  out.items.resize(owner.size());
  {
    std::vector<uint64_t> next(out.starts.begin(), out.starts.end() - 1);
    for (size_t k = 0; k < owner.size(); ++k) out.items[next[owner[k]]++] = {neighbour[k], type[k], meta[k]};
  }
  auto by_neighbour = [](const AdjItem& a, const AdjItem& b) { return a.neighbour < b.neighbour; };
  for (uint64_t i = 0; i < n; ++i) {
    auto first = out.items.begin() + out.starts[i], last = out.items.begin() + out.starts[i + 1];
    if (last - first < 2) continue;
    if (last - first <= 16) {
      // Insertion sort: stable, and the lists are short.
      for (auto it = first + 1; it != last; ++it) {
        AdjItem v = *it;
        auto j = it;
        for (; j != first && v.neighbour < (j - 1)->neighbour; --j) *j = *(j - 1);
        *j = v;
      }
    } else {
      std::stable_sort(first, last, by_neighbour);
    }
  }
  return out;
}

// Header, count, the start of the item area, the count + 1 offsets, then per node its
// index list of neighbours, its type indices and its metadata indices.
std::string encode_adjacency_file(std::string_view magic, const AdjLists& lists) {
  const uint64_t n = lists.starts.size() - 1, m = lists.items.size();
  const uint64_t area = 32 + 8 * (n + 1);
  size_t bound = area + n * (index_list_bound(0) + 1) + m / 4 + m * (8 + 4 + 4) + 8;
  std::string out;
  out.resize_and_overwrite(bound, [&](char* base, size_t) {
    std::memcpy(base, magic.data(), 8);
    uint32_t version = kTopologyVersion, zero = 0;
    std::memcpy(base + 8, &version, 4);
    std::memcpy(base + 12, &zero, 4);
    std::memcpy(base + 16, &n, 8);
    std::memcpy(base + 24, &area, 8);
    char* table = base + 32;
    char* p = base + area;
    std::vector<uint64_t> neighbours;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t at = uint64_t(p - base);
      std::memcpy(table + 8 * i, &at, 8);
      std::span<const AdjItem> list(lists.items.data() + lists.starts[i], lists.starts[i + 1] - lists.starts[i]);
      neighbours.clear();
      for (const AdjItem& a : list) neighbours.push_back(a.neighbour);
      p = write_index_list(p, neighbours);
      for (const AdjItem& a : list) {
        std::memcpy(p, &a.type, 4);
        p += 4;
      }
      for (const AdjItem& a : list) {
        std::memcpy(p, &a.meta, 4);
        p += 4;
      }
    }
    uint64_t end = uint64_t(p - base);
    std::memcpy(table + 8 * n, &end, 8);
    return size_t(end);
  });
  return out;
}

// Header, count, then the count + 1 offsets of the items laid out back to back after the table.
template <class Items>
std::string encode_offset_file(std::string_view magic, const Items& items) {
  uint64_t n = items.size();
  uint64_t at = 32 + 8 * n;
  size_t total = at;
  for (const auto& item : items) total += item.size();
  std::string out;
  out.reserve(total);
  write_topology_header(out, magic);
  put_u64(out, n);
  for (const auto& item : items) {
    put_u64(out, at);
    at += item.size();
  }
  put_u64(out, at);
  for (size_t k = 0; k < n; ++k) {
    // Items may lie anywhere (slugs in their nodes): each is fetched a few ahead.
    if (k + 8 < n) __builtin_prefetch(items[k + 8].data());
    out.append(items[k]);
  }
  return out;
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

// A collection's members as (scan order, node index) in ascending index order, to the node
// indices by scan order; equal orders keep index order. Scan orders are mostly the
// positions 0 .. n - 1 in some order, which places each member directly.
std::vector<uint64_t> order_members(std::vector<std::pair<uint64_t, uint64_t>>& members) {
  const size_t m = members.size();
  constexpr uint64_t kEmpty = ~uint64_t(0);
  std::vector<uint64_t> placed(m, kEmpty);
  bool direct = true;
  for (auto [o, i] : members) {
    if (o >= m || placed[o] != kEmpty) {
      direct = false;
      break;
    }
    placed[o] = i;
  }
  if (direct) return placed;
  std::sort(members.begin(), members.end());
  for (size_t k = 0; k < m; ++k) placed[k] = members[k].second;
  return placed;
}

}  // namespace

Result<TopologyImages> encode_topology_files(const TopologyInput& input) {
  // Node records: the stored nodes, then an edge-end record for each end that is no node,
  // all numbered in ascending NodeId order.
  using Rec = NodeOrder::Rec;
  NodeOrder order;
  {
    std::vector<Rec> recs;
    recs.reserve(input.nodes.size());
    for (const auto& row : input.nodes) recs.push_back({row.id, &row});
    QD_TRY(order.assign(std::move(recs)));
  }
  // Each edge's ends as node indices. Edges come grouped by source, so a source is looked up
  // once per run of its edges.
  const size_t m = input.edges.size();
  std::vector<uint64_t> from_index(m), to_index(m);
  // Targets lie anywhere among the ids: a block of edges has its lookups' memory fetched
  // before any of them is found.
  constexpr size_t kBlock = 64;
  auto place_edges = [&](std::vector<NodeId>* missing) {
    NodeId last = 0;
    std::optional<uint64_t> last_index;
    for (size_t first = 0; first < m; first += kBlock) {
      const size_t end = std::min(m, first + kBlock);
      for (size_t k = first; k < end; ++k) order.prefetch_run(input.edges[k].to);
      for (size_t k = first; k < end; ++k) order.prefetch_ids(input.edges[k].to);
      for (size_t k = first; k < end; ++k) {
        const TopologyEdgeRow& e = input.edges[k];
        if (k == 0 || e.from != last) {
          last = e.from;
          last_index = order.find(e.from);
        }
        std::optional<uint64_t> to = order.find(e.to);
        if (!last_index) missing->push_back(e.from);
        if (!to) missing->push_back(e.to);
        from_index[k] = last_index.value_or(0);
        to_index[k] = to.value_or(0);
      }
    }
  };
  {
    std::vector<NodeId> missing;
    place_edges(&missing);
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
      std::vector<Rec> recs = order.take();
      for (NodeId id : missing) recs.push_back({id, nullptr});
      QD_TRY(order.assign(std::move(recs)));
      missing.clear();
      place_edges(&missing);
    }
  }
  const std::vector<Rec>& recs = order.recs();
  const uint64_t n = recs.size();

  TopologyImages out;
  // The node records and the edge lists are independent: the edge side runs beside them.
  std::vector<uint32_t> edge_types(m), edge_metas(m);
  StringInterner types;
  std::vector<std::string_view> metas;
  Status edges_failed;
  std::jthread adj_rev;
  std::jthread edge_side = run_beside([&] {
    edges_failed = [&]() -> Status {
      std::string_view last_type;
      uint32_t last_type_index = kTopologyNone;
      for (size_t k = 0; k < m; ++k) {
        const TopologyEdgeRow& e = input.edges[k];
        uint32_t type = last_type_index;
        if (type == kTopologyNone || e.type_name != last_type) {
          QD_TRY(check_name(e.type_name));
          type = types.intern(e.type_name);
          if (type == kTopologyNone) return fail(too_large("too many edge types"));
          last_type = e.type_name;
          last_type_index = type;
        }
        uint32_t meta = kTopologyNone;
        if (e.meta_json) {
          if (metas.size() >= kMaxEdgeMetaEntries) return fail(too_large("too many edge metadata entries"));
          meta = uint32_t(metas.size());
          metas.push_back(*e.meta_json);
        }
        edge_types[k] = type;
        edge_metas[k] = meta;
      }
      adj_rev = run_beside([&] {
        out[TopologyFile::AdjRev] = encode_adjacency_file(topology_file_info(TopologyFile::AdjRev).magic,
                                                          group_lists(n, to_index, from_index, edge_types, edge_metas));
      });
      out[TopologyFile::AdjFwd] = encode_adjacency_file(topology_file_info(TopologyFile::AdjFwd).magic,
                                                        group_lists(n, from_index, to_index, edge_types, edge_metas));
      out[TopologyFile::EdgeMeta] = encode_offset_file(topology_file_info(TopologyFile::EdgeMeta).magic, metas);
      return {};
    }();
  });
  std::string& nodes = out[TopologyFile::Nodes];
  std::string& spatial = out[TopologyFile::Spatial];
  write_topology_header(spatial, topology_file_info(TopologyFile::Spatial).magic);
  put_u64(spatial, 0);
  StringInterner collections;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> members;  // (scan order, index)
  std::vector<std::string_view> slugs(n);
  uint64_t spatial_count = 0;
  Status failed;
  const size_t nodes_size = 24 + kNodeRecordSize * n;
  nodes.resize_and_overwrite(nodes_size, [&](char* base, size_t) {
    std::string_view magic = topology_file_info(TopologyFile::Nodes).magic;
    std::memcpy(base, magic.data(), 8);
    uint32_t version = kTopologyVersion, zero = 0;
    std::memcpy(base + 8, &version, 4);
    std::memcpy(base + 12, &zero, 4);
    std::memcpy(base + 16, &n, 8);
    // Nodes of one collection share its name's bytes: the last name seen is checked first.
    std::string_view last_name;
    uint32_t last_coll = kTopologyNone;
    for (uint64_t i = 0; i < n; ++i) {
      // Rows lie in the source's order, not by id: each is fetched a few ahead, its slug
      // bytes once the row is in.
      if (i + 16 < n && recs[i + 16].row) __builtin_prefetch(recs[i + 16].row);
      if (i + 8 < n && recs[i + 8].row) __builtin_prefetch(recs[i + 8].row->slug.data());
      const TopologyNodeRow* row = recs[i].row;
      if (row) slugs[i] = row->slug;
      uint32_t coll = kTopologyNone, spat = kTopologyNone;
      if (row && !row->collection.empty()) {
        if (last_coll != kTopologyNone && row->collection == last_name) {
          coll = last_coll;
        } else {
          if (!(failed = check_name(row->collection))) return nodes_size;
          coll = collections.intern(row->collection);
          if (coll == kTopologyNone) {
            failed = fail(too_large("too many collections"));
            return nodes_size;
          }
          last_name = row->collection;
          last_coll = coll;
        }
        if (coll == members.size()) members.emplace_back();
        members[coll].emplace_back(row->member_order, i);
      }
      if (row && row->spatial) {
        if (spatial_count == kTopologyNone) {
          failed = fail(too_large("too many spatial records"));
          return nodes_size;
        }
        spat = uint32_t(spatial_count++);
        const SpatialMeta& s = *row->spatial;
        for (double v : {s.centroid_lat, s.centroid_lon, s.bbox_min_lat, s.bbox_min_lon, s.bbox_max_lat, s.bbox_max_lon})
          put_f64(spatial, v);
      }
      char* p = base + 24 + kNodeRecordSize * i;
      uint64_t offset = row ? row->payload_offset : 0;
      uint32_t len = row ? row->payload_len : 0;
      uint16_t flags = row ? 0 : kEdgeEndOnly, pad = 0;
      std::memcpy(p, &recs[i].id, 8);
      std::memcpy(p + 8, &offset, 8);
      std::memcpy(p + 16, &len, 4);
      std::memcpy(p + 20, &coll, 4);
      std::memcpy(p + 24, &spat, 4);
      std::memcpy(p + 28, &flags, 2);
      std::memcpy(p + 30, &pad, 2);
    }
    return nodes_size;
  });
  if (!failed) return fail(std::move(failed.error()));
  std::memcpy(spatial.data() + 16, &spatial_count, sizeof spatial_count);

  std::string& idx = out[TopologyFile::Idx];
  idx.reserve(24 + kIdxEntrySize * n);
  write_topology_header(idx, topology_file_info(TopologyFile::Idx).magic);
  put_u64(idx, n);
  for (uint64_t i = 0; i < n; ++i) {
    put_u64(idx, recs[i].id);
    put_u64(idx, i);
  }

  out[TopologyFile::Slugs] = encode_offset_file(topology_file_info(TopologyFile::Slugs).magic, slugs);

  std::vector<std::string> lists(members.size());
  for (size_t c = 0; c < members.size(); ++c) {
    // Members in scan order, so a collection reads back in the order it was written.
    encode_index_list(lists[c], order_members(members[c]));
  }
  out[TopologyFile::Collections] = encode_offset_file(topology_file_info(TopologyFile::Collections).magic, lists);

  if (edge_side.joinable()) edge_side.join();
  if (adj_rev.joinable()) adj_rev.join();
  if (!edges_failed) return fail(std::move(edges_failed.error()));
  std::string& dict = out[TopologyFile::Dict];
  write_topology_header(dict, topology_file_info(TopologyFile::Dict).magic);
  put_name_list(dict, collections.names());
  put_name_list(dict, types.names());
  return out;
}

TopologyInput topology_input_of(const Database& db) {
  TopologyInput input;
  db.settle_edges();  // before the node side starts beside the edge side's reads
  const TopologyView* view = db.topology_view();
  input.edges.reserve(db.edge_count());  // before the threads: the count is cached on first use
  // The node rows are gathered beside the edge rows; both only read the database.
  std::jthread node_side = run_beside([&] {
    input.nodes.reserve(db.nodes().size());
    for (const auto& [id, node] : db.nodes()) {
      TopologyNodeRow row{id, node.slug(), node.collection(), std::nullopt, node.payload_offset, node.payload_len,
                          node.member_pos};
      if (node.spatial()) row.spatial = *node.spatial();
      input.nodes.push_back(std::move(row));
    }
    if (!view) return;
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
  });
  const EdgeStore& store = db.edges();
  const std::vector<NodeId> sources = db.edge_sources();
  // Runs of edges share a type: its name is looked up once per run.
  std::optional<EdgeTypeHash> last_type;
  std::string_view last_name;
  for (size_t k = 0; k < sources.size(); ++k) {
    // The lists lie anywhere in the map: the slot of one a few sources ahead is fetched early.
    if (k + 8 < sources.size()) store.out_edges.prefetch(sources[k + 8]);
    NodeId from = sources[k];
    NeighborList list = db.out_neighbors(from);
    for (const AdjEntry& e : list.entries()) {
      TopologyEdgeRow row{from, e.neighbour, {}, std::nullopt};
      if (e.type != last_type) {
        auto name = db.edge_type_name(e.type);
        last_name = name ? *name : std::string_view(input.owned_texts.emplace_back(std::to_string(e.type)));
        last_type = e.type;
      }
      row.type_name = last_name;
      // An edge without a reference has no metadata.
      if (e.ref != kNoMeta) {
        if (auto props = db.edge_properties(e)) row.meta_json = props->to_json();
      }
      input.edges.push_back(std::move(row));
    }
  }
  if (node_side.joinable()) node_side.join();
  return input;
}

}  // namespace qd
