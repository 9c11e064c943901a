// What core asks of the text indexes (GIN, trigram signatures, BM25, search), whose types
// live in a layer above it: the implementation is installed on first use and called from
// the one per-node upkeep routine, the flush of deferred rebuilds and the rollback.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "format/ids.h"

namespace qd {

class Database;
class JsonValue;
class NodeData;

// The names queued for one rebuild each while text-index rebuilds are deferred.
struct PendingTextIndexes {
  absl::flat_hash_set<std::string> bm25_fields;
  absl::flat_hash_set<std::string> gin_fields;
  absl::flat_hash_set<std::string> search_collections;
};

class TextIndexHooks {
 public:
  virtual ~TextIndexHooks() = default;
  // The top-level members a put must hand to on_put.
  virtual void add_member_names(std::vector<std::string_view>& names) const = 0;
  // After a put's membership changed, before the node points at its new payload; `old` is
  // the node before the write (null for a new node), `value` holds the members named above.
  virtual void on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                      const JsonValue& value) = 0;
  // After the node left the node table.
  virtual void on_remove(Database& db, NodeId id, const NodeData& old) = 0;
  // Every built index made again from the payloads.
  virtual void rebuild_all(Database& db) = 0;
  // The deferred rebuilds, each name once.
  virtual void flush(Database& db, PendingTextIndexes pending) = 0;
  // The collection is gone: its search index goes too.
  virtual void drop_collection(Database& db, std::string_view name) = 0;
  // The bytes the BM25 indexes hold, for the memory report.
  virtual uint64_t bm25_memory_bytes() const = 0;
};

}  // namespace qd
