/*
 * Finds the first edge between two nodes in the source's stored out-adjacency order that matches a
 * wanted type hash, and turns it into a type name and attribute object.
 */
#include "match/node_edges.h"

namespace qd {

std::pair<std::string, JsonValue> edge_type_and_attrs(const Database& db, const AdjEntry& e) {
  std::optional<std::string_view> name = db.edge_type_name(e.type);
  std::optional<JsonValue> attrs = db.edge_properties(e);
  return std::make_pair(name ? std::string(*name) : std::string(),
                        attrs ? std::move(*attrs) : JsonValue::empty_object());
}

std::optional<std::pair<std::string, JsonValue>> collect_node_edges(const Database& db, NodeId from,
                                                                    NodeId to, EdgeTypeHash type_hash) {
  NeighborList list = db.out_neighbors(from);
  // A node without an out-list has no edge to report.
  if (!list) return std::nullopt;
  for (const AdjEntry& e : list.entries()) {
    // A type hash of 0 accepts any type, and only the first matching entry is returned, so later
    // parallel edges are never looked at.
    if (e.neighbour == to && (type_hash == 0 || e.type == type_hash)) return edge_type_and_attrs(db, e);
  }
  return std::nullopt;
}

}  // namespace qd
