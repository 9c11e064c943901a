// The Database's text indexes as a whole: ownership and the dispatch of the upkeep.
#include "index/text_indexes.h"

#include <algorithm>
#include <utility>

namespace qd {

TextIndexes& text_indexes_for_write(Database& db) {
  if (!db.indexes().get<TextIndexes>()) db.indexes().install(IndexKind::Text, std::make_unique<TextIndexes>());
  return *db.indexes().get<TextIndexes>();
}

void TextIndexes::add_member_names(std::vector<std::string_view>& names) const {
  gin.add_member_names(names);
  bm25.add_member_names(names);
  search.add_member_names(names);
}

void TextIndexes::on_put(Database& db, const IndexPut& put) {
  if (!put.value) return;
  gin.on_put(db, put.id, put.old, put.new_collection, *put.value);
  bm25.on_put(db, put.id, put.old, put.new_collection, *put.value);
  search.on_put(db, put.id, put.old, put.new_collection, *put.value);
}

void TextIndexes::on_remove(Database& db, NodeId id, const NodeData* old) {
  if (!old) return;
  gin.on_remove(db, id, *old);
  bm25.on_remove(db, id, *old);
  search.on_remove(db, id, *old);
}

void TextIndexes::rebuild(Database& db) {
  rebuild_all_bm25_indexes(db);
  rebuild_all_gin_indexes(db);
  rebuild_all_search_indexes(db);
}

void TextIndexes::flush(Database& db) {
  PendingTextIndexes queued = std::exchange(pending, PendingTextIndexes{});
  bm25.flush(db, queued.bm25_fields);
  for (const std::string& field : queued.gin_fields) build_gin_index(db, field);
  for (const std::string& collection : queued.search_collections) update_search_indexes_for(db, collection);
}

void TextIndexes::on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                                        std::span<const NodeId> members) {
  (void)from, (void)to, (void)members;
  rebuild(db);
}

void TextIndexes::on_collection_dropped(Database& db, std::string_view name) {
  pending.search_collections.erase(std::string(name));
  drop_search_index(db, name);
}

void TextIndexes::report_memory(std::vector<MemoryReportEntry>& report) const {
  report_bytes(report, "bm25_index (in-RAM postings)", bm25.memory_bytes());
}

}  // namespace qd
