// The edge between two nodes as path values show it: the first matching entry of the
// source's out-adjacency (memory and topology files together), its type name and its
// attributes.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "core/database.h"
#include "util/json.h"

namespace qd {

// An edge as path values show it: its type name (empty when the hash has no name) and its
// attribute object (empty object without attributes).
std::pair<std::string, JsonValue> edge_type_and_attrs(const Database& db, const AdjEntry& e);

// The first edge from `from` to `to` in stored out-adjacency order whose type hash equals
// `type_hash` (0: any type): its type name (empty when the hash has no name) and its
// attribute object (empty object without attributes). None when there is no such edge.
std::optional<std::pair<std::string, JsonValue>> collect_node_edges(const Database& db, NodeId from,
                                                                    NodeId to, EdgeTypeHash type_hash);

}  // namespace qd
