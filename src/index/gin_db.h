// The GIN indexes by field name, and the trigram signature map of a Database, with their share of the per-node upkeep.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/ids.h"
#include "index/gin_index.h"

namespace qd {

class Database;
class JsonValue;
struct NodeData;

struct GinIndexes {
  absl::flat_hash_map<std::string, GinIndex> by_field;

  void add_member_names(std::vector<std::string_view>& names) const;
  void on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection, const JsonValue& value);
  void on_remove(Database& db, NodeId id, const NodeData& old);
};

}  // namespace qd
