// The graph's shape by collection, for DB.edge_schema and DB.edge_types_from_collection:
// read through Database's public reads, so the engine object does not carry them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qd {

class Database;

struct EdgeSchemaTriple {
  std::string from_collection, edge_type, to_collection;
  bool operator==(const EdgeSchemaTriple&) const = default;
};

// Distinct (from collection, edge type, to collection) over edges between stored nodes
// of named collections, sorted.
std::vector<EdgeSchemaTriple> edge_schema(const Database& db);
// Distinct edge type names leaving nodes of the collection, sorted.
std::vector<std::string> edge_types_from_collection(const Database& db, std::string_view collection);

}  // namespace qd
