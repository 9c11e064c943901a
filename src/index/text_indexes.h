// The text indexes of a Database as one index kind: GIN trigram indexes and the trigram
// signature map (LIKE), BM25 indexes (ranked text search) and search indexes (typo-tolerant
// search). Each part keeps its own upkeep; the kind installs itself in the database's index
// set on first use (text_indexes_for_write), so core reaches it through `Index` only.
#pragma once
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/index_set.h"
#include "index/bm25_db.h"
#include "index/gin_db.h"
#include "index/search_db.h"

namespace qd {

// The old side of a put as the text indexes compare it with the new one: the string members
// of the payload the node held before the write, read once, on the first question.
class OldMembers {
 public:
  OldMembers(const Database& db, const IndexPut& put) : db_(db), put_(put) {}
  OldMembers(const OldMembers&) = delete;
  OldMembers& operator=(const OldMembers&) = delete;
  // The old payload's string under the top-level `field`; none for a new node, an absent
  // member or one of another type.
  std::optional<std::string_view> string(std::string_view field);
  // Whether the write leaves `field` as the text indexes see it: an old node with the same
  // string, or with no string, before and after.
  bool same(std::string_view field, std::optional<std::string_view> now) { return put_.old && string(field) == now; }

 private:
  const Database& db_;
  const IndexPut& put_;
  std::string scratch_;
  std::optional<std::optional<std::string_view>> text_;  // the old payload text, once read
  std::deque<std::pair<std::string, std::optional<std::string>>> read_;  // stable references
};

// The string member `field` of a payload's members; none when absent or of another type.
std::optional<std::string_view> string_member_of(const JsonValue* members, std::string_view field);
// The string member `field` of a payload text; none when absent or not a string.
std::optional<std::string> string_member(std::optional<std::string_view> text, std::string_view field);

// The names queued for one rebuild each while rebuilds are deferred.
struct PendingTextIndexes {
  absl::flat_hash_set<std::string> bm25_fields;
  absl::flat_hash_set<std::string> gin_fields;
  absl::flat_hash_set<std::string> search_collections;
};

class TextIndexes final : public Index {
 public:
  static constexpr IndexKind kKind = IndexKind::Text;

  GinIndexes gin;
  Bm25Indexes bm25;
  SearchIndexes search;
  PendingTextIndexes pending;

  void add_member_names(std::vector<std::string_view>& names) const override;
  void on_put(Database& db, const IndexPut& put) override;
  void on_remove(Database& db, NodeId id, const NodeData* old) override;
  // Every built index made again from the payloads.
  void rebuild(Database& db) override;
  // The deferred rebuilds, each name once.
  void flush(Database& db) override;
  // Search indexes are kept by collection name: the renamed collection's moves along.
  void on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                             std::span<const NodeId> members) override;
  // The collection's search index goes with it, and so does its pending rebuild.
  void on_collection_dropped(Database& db, std::string_view name) override;
  void report_memory(std::vector<MemoryReportEntry>& report) const override;
  // gin.bin and search.bin (Stamped), each retired when it has nothing to hold, so that a
  // dropped index cannot come back; bm25.bin (Beside), which nothing reads back: it holds no
  // postings, and the BM25 indexes are built at every open (on first use, remotely).
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const override;
  bool owns_file(std::string_view name) const override {
    return name == "gin.bin" || name == "search.bin" || name == "bm25.bin";
  }
  bool stamps_snapshot() const override { return true; }
  // The files beside their snapshot when the log left the state as they hold it; what they do
  // not give is rebuilt, and a writable open writes the rebuilt file back.
  void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) override;
};

// Lets the set reach the text index files before any text index is made.
void keep_text_index_files(Database& db);

// The database's text indexes; null until the first is made.
inline const TextIndexes* text_indexes(const Database& db) { return db.indexes().get<TextIndexes>(); }
// The database's text indexes, made empty on first use.
TextIndexes& text_indexes_for_write(Database& db);
// The names queued while rebuilds are deferred.
inline PendingTextIndexes& pending_text_indexes(Database& db) { return text_indexes_for_write(db).pending; }

}  // namespace qd
