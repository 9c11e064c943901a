/*
 * Derives the graph's collection-level shape by walking stored nodes and their outgoing adjacency,
 * reading only through Database. edge_schema gathers (source collection, type name, target
 * collection) triples, then sorts them and drops repeated texts; edge_types_from_collection
 * gathers the distinct type names leaving one collection's members.
 */
#include "core/edge_schema.h"

#include <algorithm>
#include <tuple>

#include "core/database.h"

namespace qd {

std::vector<EdgeSchemaTriple> edge_schema(const Database& db) {
  using Key = std::tuple<const std::string*, EdgeTypeHash, const std::string*>;
  absl::flat_hash_set<Key> seen;
  std::vector<EdgeSchemaTriple> out;
  db.for_each_node_entry([&](NodeId id, const NodeData& node) {
    const std::string* from_c = node.collection_ptr();
    if (!from_c) return;
    NeighborList adj = db.out_neighbors(id);
    for (const AdjEntry& e : adj.entries()) {
      auto name = db.edges().type_names.find(e.type);
      // An edge whose type has no recorded name is left out of both results.
      if (name == db.edges().type_names.end()) continue;
      NodeRef target = db.node_data(e.neighbour);
      // Edges into a missing node or a node without a collection are skipped.
      if (!target || !target->collection_ptr()) continue;
      const std::string* to_c = target->collection_ptr();
      if (seen.insert(Key{from_c, e.type, to_c}).second) out.push_back({*from_c, name->second, *to_c});
    }
  });
  auto less = [](const EdgeSchemaTriple& a, const EdgeSchemaTriple& b) {
    return std::tie(a.from_collection, a.edge_type, a.to_collection) <
           std::tie(b.from_collection, b.edge_type, b.to_collection);
  };
  std::sort(out.begin(), out.end(), less);
  // Two hashes can share a name only through a collision; keep each triple text once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> edge_types_from_collection(const Database& db, std::string_view collection) {
  CollectionHash c = collection_hash_of(collection);
  absl::flat_hash_set<EdgeTypeHash> seen;
  std::vector<std::string> out;
  IdListRef members = db.collection_node_ids(c);
  // A collection with no member list gives an empty result.
  for (NodeId id : members ? *members : IdList{}) {
    NeighborList adj = db.out_neighbors(id);
    for (const AdjEntry& e : adj.entries()) {
      auto name = db.edges().type_names.find(e.type);
      if (name == db.edges().type_names.end()) continue;
      // Deduplication is by type hash, so each type's name is pushed once, at its first edge.
      if (seen.insert(e.type).second) out.push_back(name->second);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qd
