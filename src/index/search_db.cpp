// Search indexes on a Database: builds, upkeep, rebuilds.
#include "index/search_db.h"

#include <algorithm>

#include "core/database.h"
#include "index/text_indexes.h"
#include "util/json_raw.h"

namespace qd {

namespace {

bool declares_search(const Database& db, std::string_view collection) {
  const TableSchema* schema = db.catalog().find(collection);
  return schema && !schema->indexes.search.empty();
}

}  // namespace

std::vector<std::string> search_fields_of(const TableSchema& schema) {
  std::vector<std::string> fields;
  for (const auto& list : schema.indexes.search)
    for (const std::string& f : list)
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  return fields;
}

std::optional<SearchIndex> build_search_index(const Database& db, std::string_view collection,
                                              const std::vector<std::string>& fields) {
  IdListRef ids = db.collection_node_ids(collection_hash_of(collection));
  if (!ids) return std::nullopt;
  SearchIndex index(fields);
  std::string scratch;
  for (NodeId id : *ids) {
    // A node whose payload cannot be read is no document.
    auto text = db.payload_text_view(id, scratch);
    if (!text) continue;
    index.add_document(id, extract_json_keys_raw(*text, fields));
  }
  index.compact();
  return index;
}

// One index answers for every declaration of the collection: each declared field is searched,
// whichever declaration named it.
void update_search_indexes_for(Database& db, std::string_view collection) {
  const TableSchema* schema = db.catalog().find(collection);
  if (!schema || schema->indexes.search.empty()) return;
  std::vector<std::string> fields = search_fields_of(*schema);
  SearchIndexes& search = text_indexes_for_write(db).search;
  search.refresh_declared_fields(db);
  auto index = build_search_index(db, collection, fields);
  if (!index) return;
  search.indexes.insert_or_assign(std::string(collection), std::move(*index));
}

// Indexes of collections that no longer declare one (renamed or undeclared) go, so that a
// rebuild leaves exactly what the declarations build.
void rebuild_all_search_indexes(Database& db) {
  if (text_indexes(db)) {
    SearchIndexes& search = text_indexes_for_write(db).search;
    search.indexes.clear();
    search.refresh_declared_fields(db);
  }
  for (const auto& [name, schema] : db.catalog().tables())
    if (!schema.indexes.search.empty()) update_search_indexes_for(db, name);
}

void drop_search_index(Database& db, std::string_view collection) {
  if (text_indexes(db)) {
    auto& indexes = text_indexes_for_write(db).search.indexes;
    if (auto it = indexes.find(std::string(collection)); it != indexes.end()) indexes.erase(it);
  }
}

void SearchIndexes::refresh_declared_fields(const Database& db) {
  declared_fields.clear();
  for (const auto& [name, schema] : db.catalog().tables())
    for (const auto& list : schema.indexes.search)
      for (const std::string& f : list)
        if (std::find(declared_fields.begin(), declared_fields.end(), f) == declared_fields.end())
          declared_fields.push_back(f);
}

void SearchIndexes::add_member_names(std::vector<std::string_view>& names) const {
  auto add = [&](const std::string& f) {
    if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
  };
  for (const std::string& f : declared_fields) add(f);
  for (const auto& [collection, index] : indexes)
    for (const std::string& f : index.fields()) add(f);
}

namespace {

// The write of node `id` as seen by one collection's index: it leaves (`removed`) and/or
// joins with `value` (null: it does not join).
void upkeep_collection(Database& db, SearchIndexes& self, std::string_view collection, NodeId id,
                       const JsonValue* value) {
  const bool declared = declares_search(db, collection);
  auto it = self.indexes.find(std::string(collection));
  if (!declared && it == self.indexes.end()) return;
  if (db.text_indexes_deferred()) {
    pending_text_indexes(db).search_collections.insert(std::string(collection));
    return;
  }
  if (it == self.indexes.end()) {
    // Declared but never built (the collection had no members then): build it now. The node
    // being written is not readable yet, so it goes in by hand below.
    update_search_indexes_for(db, collection);
    it = self.indexes.find(std::string(collection));
    if (it == self.indexes.end()) return;
  }
  SearchIndex& index = it->second;
  index.remove_document(id);
  if (value) index.add_document(id, *value);
  if (index.wants_compaction()) index.compact();
}

}  // namespace

void SearchIndexes::on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                           const JsonValue& value) {
  if (db.replaying()) return;  // the open rebuilds after the replay
  if (old && old->collection_ptr() && (!new_collection || *old->collection_ptr() != *new_collection))
    upkeep_collection(db, *this, old->collection(), id, nullptr);
  if (new_collection) upkeep_collection(db, *this, *new_collection, id, &value);
}

void SearchIndexes::on_remove(Database& db, NodeId id, const NodeData& old) {
  if (db.replaying() || !old.collection_ptr()) return;
  upkeep_collection(db, *this, old.collection(), id, nullptr);
}

}  // namespace qd
