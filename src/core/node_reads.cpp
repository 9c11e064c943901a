#include "core/node_reads.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/topology_view.h"

namespace qd {

void find_node_entries(const Database& db, std::span<const NodeId> ids, const NodeData** found,
                       std::deque<NodeRef>& owned) {
  db.nodes().find_many(ids, found);
  // Only the files can hold a node the table lacks.
  if (!db.has_topology_view()) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (found[i]) continue;
    if (NodeRef ref = db.node_data(ids[i])) found[i] = owned.emplace_back(std::move(ref)).get();
  }
}

std::vector<NodeId> in_member_order(const Database& db, std::span<const NodeId> ids, std::optional<CollectionHash> only) {
  if (only) return collection_members_among(db, *only, ids);
  // Without a collection, the ids of the files carry no member position: the order given stays.
  std::vector<std::pair<uint64_t, NodeId>> found;
  found.reserve(ids.size());
  for (NodeId id : ids) {
    NodeRef ref = db.node_data(id);
    if (ref) found.emplace_back(ref->member_pos, id);
  }
  if (!db.has_topology_view()) std::sort(found.begin(), found.end());
  std::vector<NodeId> out;
  out.reserve(found.size());
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

uint64_t members_at_most(const Database& db, CollectionHash c) {
  if (db.has_topology_view()) return db.node_count();
  const MemberList* members = db.member_list(c);
  return members ? members->size() : 0;
}

std::vector<NodeId> collection_members_among(const Database& db, CollectionHash c, std::span<const NodeId> ids) {
  // Each id's place in the scan, looked up alone: the cost follows the answer, not the table.
  // One id has no order to keep: its membership alone is read.
  const bool ordered = ids.size() > 1;
  std::vector<std::pair<uint64_t, NodeId>> found;
  found.reserve(ids.size());
  for (NodeId id : ids)
    if (std::optional<uint64_t> place = db.scan_place(id, c, ordered)) found.emplace_back(*place, id);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<NodeId> out;
  out.reserve(found.size());
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

std::vector<NodeId> table_members_keyed(const Database& db, CollectionHash c,
                                        const absl::flat_hash_set<std::string_view>& keys) {
  if (c == kEveryTable) {
    // No slug's prefix tells its table, so every slug is read. The node table's order differs
    // by how the database was opened; slug order is the same on every open.
    std::vector<std::pair<std::string_view, NodeId>> found;
    for (NodeId id : db.all_node_ids()) {
      std::optional<std::string_view> slug = db.node_slug_in_memory(id);
      if (slug && keys.contains(slug_key_part(*slug))) found.emplace_back(*slug, id);
    }
    std::sort(found.begin(), found.end());
    std::vector<NodeId> out;
    out.reserve(found.size());
    for (const auto& f : found) out.push_back(f.second);
    return out;
  }
  if (auto found = db.members_keyed_elsewhere(c, keys)) return std::move(*found);
  const auto& names = db.collection_names_by_hash();
  auto name = names.find(c);
  if (name == names.end()) return {};
  std::vector<NodeId> ids;
  ids.reserve(keys.size());
  std::string slug = name->second + "/";
  const size_t prefix = slug.size();
  for (std::string_view key : keys) {
    slug.resize(prefix);
    slug += key;
    ids.push_back(node_id_of(slug));
  }
  return in_member_order(db, ids, c);
}

std::vector<NodeId> table_members_keyed(const Database& db, CollectionHash c, std::string_view key) {
  // The common case, a table whose rows all have its name as their slugs' prefix, is one
  // lookup of the node table: a MATCH start or end pinned by its key costs no more.
  if (c == kEveryTable || db.keeps_other_prefixes(c)) return table_members_keyed(db, c, absl::flat_hash_set<std::string_view>{key});
  const auto& names = db.collection_names_by_hash();
  auto name = names.find(c);
  if (name == names.end()) return {};
  std::string slug;
  slug.reserve(name->second.size() + 1 + key.size());
  slug.append(name->second).push_back('/');
  slug.append(key);
  const NodeId id = node_id_of(slug);
  NodeRef ref = db.node_data(id);
  if (ref && ref->collection_ptr() && *ref->collection_ptr() == name->second) return {id};
  return {};
}

std::optional<NodeId> find_first_present_node_limited(const Database& db, std::span<const NodeId> ids, size_t& pos) {
  while (pos < ids.size()) {
    NodeId id = ids[pos++];
    NodeRef node = db.node_data(id);
    if (node && node->payload_len <= kBatchedPayloadBytes) return id;
  }
  return std::nullopt;
}

Result<std::unique_ptr<TopologyView>> reopen_paged_view(const Database& db, const std::string& dir) {
  if (!db.has_topology_view()) return std::unique_ptr<TopologyView>();
  return TopologyView::open_dir(dir);
}

}  // namespace qd
