// The Database's text indexes as a whole: ownership and the dispatch of the upkeep.
#include "index/text_indexes.h"

#include <algorithm>

namespace qd {

TextIndexes& text_indexes_for_write(Database& db) {
  if (!db.text_index_hooks()) db.install_text_index_hooks(std::make_unique<TextIndexes>());
  return *static_cast<TextIndexes*>(db.text_index_hooks());
}

void TextIndexes::add_member_names(std::vector<std::string_view>& names) const {
  gin.add_member_names(names);
  bm25.add_member_names(names);
  search.add_member_names(names);
}

void TextIndexes::on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                         const JsonValue& value) {
  gin.on_put(db, id, old, new_collection, value);
  bm25.on_put(db, id, old, new_collection, value);
  search.on_put(db, id, old, new_collection, value);
}

void TextIndexes::on_remove(Database& db, NodeId id, const NodeData& old) {
  gin.on_remove(db, id, old);
  bm25.on_remove(db, id, old);
  search.on_remove(db, id, old);
}

void TextIndexes::rebuild_all(Database& db) {
  db.rebuild_all_bm25_indexes();
  db.rebuild_all_gin_indexes();
  db.rebuild_all_search_indexes();
}

void TextIndexes::flush(Database& db, PendingTextIndexes pending) {
  bm25.flush(db, pending.bm25_fields);
  for (const std::string& field : pending.gin_fields) db.build_gin_index(field);
  for (const std::string& collection : pending.search_collections) db.update_search_indexes_for(collection);
}

void TextIndexes::drop_collection(Database& db, std::string_view name) { db.drop_search_index(name); }

}  // namespace qd
