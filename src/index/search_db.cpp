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
  // A collection without a member list holds no document (a paged open of a checkpoint that
  // held it empty): an index already there still takes the declared fields, or the writes
  // after would be read by the fields it was built on.
  if (!index) {
    if (!search.indexes.contains(std::string(collection))) return;
    index.emplace(fields);
    index->compact();
  }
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

void rename_search_index(Database& db, CollectionHash from, CollectionHash to) {
  if (!text_indexes(db)) return;
  TextIndexes& t = text_indexes_for_write(db);
  SearchIndexes& search = t.search;
  search.refresh_declared_fields(db);
  auto old = std::find_if(search.indexes.begin(), search.indexes.end(),
                          [&](const auto& e) { return collection_hash_of(e.first) == from; });
  if (old == search.indexes.end()) return;
  std::string old_name = old->first;
  SearchIndex index = std::move(old->second);
  search.indexes.erase(old);
  const bool was_pending = t.pending.search_collections.erase(old_name) > 0;
  search.deferred_changes.erase(old_name);
  for (const auto& [name, schema] : db.catalog().tables()) {
    if (collection_hash_of(name) != to || schema.indexes.search.empty()) continue;
    if (search_fields_of(schema) == index.fields()) search.indexes.insert_or_assign(name, std::move(index));
    // Other fields, or a rebuild the batch had queued: built afresh at the flush or now.
    if (was_pending || !search.indexes.contains(name)) {
      if (db.text_indexes_deferred()) t.pending.search_collections.insert(name);
      else update_search_indexes_for(db, name);
    }
    return;
  }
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

// Past this many documents changed in place while deferred, of a collection's index of `live`
// documents, one rebuild at the flush costs less.
size_t deferred_rebuild_share(size_t live) { return std::max<size_t>(1024, live / 4); }

// The write of node `id` as seen by one collection's index: it leaves (`removed`) and/or
// joins with `value` (null: it does not join).
void upkeep_collection(Database& db, SearchIndexes& self, std::string_view collection, NodeId id,
                       const JsonValue* value) {
  const bool declared = declares_search(db, collection);
  auto it = self.indexes.find(std::string(collection));
  if (!declared && it == self.indexes.end()) return;
  if (db.text_indexes_deferred()) {
    PendingTextIndexes& pending = pending_text_indexes(db);
    std::string name(collection);
    if (pending.search_collections.contains(name)) return;
    // An index not built yet is built at the flush, and so is one the batch rewrites much of.
    if (it == self.indexes.end() || ++self.deferred_changes[name] > deferred_rebuild_share(it->second.live_count())) {
      pending.search_collections.insert(std::move(name));
      return;
    }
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

// Whether a write that keeps the node in `collection` leaves every member its index reads as
// it was.
bool leaves_index_alone(const SearchIndexes& self, const std::string& collection, const IndexPut& put,
                        OldMembers& was) {
  const SearchIndex* index = self.find(collection);
  if (!index || !index->doc_of(put.id)) return false;
  for (const std::string& f : index->fields())
    if (!was.same(f, string_member_of(put.value, f))) return false;
  return true;
}

}  // namespace

void SearchIndexes::on_put(Database& db, const IndexPut& put, OldMembers& was) {
  if (db.replaying()) return;  // the open rebuilds after the replay
  const std::string* old_collection = put.old ? put.old->collection_ptr() : nullptr;
  const std::string* new_collection = put.new_collection;
  const bool stays = old_collection && new_collection && *old_collection == *new_collection;
  if (stays && leaves_index_alone(*this, *new_collection, put, was)) return;
  if (old_collection && !stays) upkeep_collection(db, *this, *old_collection, put.id, nullptr);
  if (new_collection) upkeep_collection(db, *this, *new_collection, put.id, put.value);
}

void SearchIndexes::on_remove(Database& db, NodeId id, const NodeData& old) {
  if (db.replaying() || !old.collection_ptr()) return;
  upkeep_collection(db, *this, old.collection(), id, nullptr);
}

}  // namespace qd
