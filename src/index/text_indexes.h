// The text indexes of a Database: GIN trigram indexes and the trigram signature map (LIKE),
// BM25 indexes (ranked text search) and search indexes (typo-tolerant search). Each kind
// keeps its own part, with its own upkeep; core reaches them through TextIndexHooks.
#pragma once
#include "core/database.h"
#include "core/text_index_hooks.h"
#include "index/bm25_db.h"
#include "index/gin_db.h"
#include "index/search_db.h"

namespace qd {

class TextIndexes final : public TextIndexHooks {
 public:
  GinIndexes gin;
  Bm25Indexes bm25;
  SearchIndexes search;

  void add_member_names(std::vector<std::string_view>& names) const override;
  void on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
              const JsonValue& value) override;
  void on_remove(Database& db, NodeId id, const NodeData& old) override;
  void rebuild_all(Database& db) override;
  void flush(Database& db, PendingTextIndexes pending) override;
  void drop_collection(Database& db, std::string_view name) override;
  uint64_t bm25_memory_bytes() const override { return bm25.memory_bytes(); }
};

// The database's text indexes; null until the first is made.
inline const TextIndexes* text_indexes(const Database& db) {
  return static_cast<const TextIndexes*>(db.text_index_hooks());
}
// The database's text indexes, made empty on first use.
TextIndexes& text_indexes_for_write(Database& db);

}  // namespace qd
