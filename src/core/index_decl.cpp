// Index declarations (CREATE INDEX, DROP INDEX, REINDEX and their replay), the builds they
// start, and the build versions recorded in the table schemas.
#include <algorithm>

#include "core/database.h"
#include "core/field_index_access.h"

namespace qd {

namespace {

bool builds_field_index(IndexMethod m) { return m == IndexMethod::Btree || m == IndexMethod::Hash; }

// The list of an IndexHint that a build-version kind word names.
const std::vector<std::string>* versioned_list(const IndexHint& hint, std::string_view kind) {
  if (kind == "btree") return &hint.range;
  if (kind == "gin") return &hint.fulltext;
  if (kind == "bm25") return &hint.bm25;
  return nullptr;
}

}  // namespace

void Database::create_index(std::string_view collection, IndexMethod method, std::span<const std::string> fields) {
  mutable_catalog().declare_index(collection, method, fields);
  if (builds_field_index(method)) {
    // Also while the log is replayed: the open's later steps rebuild no field index.
    CollectionHash h = collection_hash_of(collection);
    for (const std::string& f : fields) build_field_index(h, f);
    return;
  }
  // The other builds redo the whole structure; the open rebuilds them after the replay.
  if (replaying_) return;
  switch (method) {
    case IndexMethod::Spatial: rebuild_spatial_grid(); break;
    case IndexMethod::Gin:
    case IndexMethod::Gist:
    case IndexMethod::Bm25:
    case IndexMethod::Hnsw:
    case IndexMethod::Search:
      // Declared only: these structures are built by their own code once it exists.
      break;
    case IndexMethod::Btree:
    case IndexMethod::Hash: break;
  }
}

bool Database::drop_index(std::string_view collection, IndexMethod method, std::string_view field) {
  if (!catalog_.index_declared(collection, method, field)) return false;
  mutable_catalog().undeclare_index(collection, method, field);
  // A hash declaration leaves the field index in place (the store keeps it current); a
  // btree one takes it away. Build versions stay as they are.
  if (method == IndexMethod::Btree) drop_field_index(collection_hash_of(collection), field);
  return true;
}

void Database::mark_index_built(std::string_view kind, std::string_view field, uint32_t version) {
  std::string key = std::string(kind) + ":" + std::string(field);
  for (const auto& [name, schema] : catalog_.tables()) {
    const std::vector<std::string>* list = versioned_list(schema.indexes, kind);
    if (!list || std::find(list->begin(), list->end(), field) == list->end()) continue;
    // A version is bookkeeping, not a declaration: it is not journaled for a COMMIT's undo.
    catalog_.find(name)->indexes.build_versions.insert_or_assign(key, version);
  }
}

void Database::build_field_index(CollectionHash collection, std::string_view field) {
  if (is_stamped_field(field)) {
    btree_indexes_.erase(FieldIndexKey{collection, std::string(field)});
    return;
  }
  BtreeIndex index;
  if (IdListRef members = collection_node_ids(collection)) {
    std::string scratch;
    for (NodeId id : *members) {
      std::optional<PayloadLocation> loc = payload_location(id);
      if (!loc) continue;
      auto bytes = payloads_.read_view(loc->offset, loc->length, scratch);
      if (!bytes || (!bytes->empty() && (*bytes)[0] == 1)) continue;
      // Only the one member is read; a payload without it is listed under null.
      std::optional<JsonValue> v = extract_payload_field(*this, *bytes, field);
      std::optional<FieldKey> key = v ? field_key_from_value(*v) : FieldKey::null();
      if (key) btree_add(index, std::move(*key), id, false);
    }
  }
  btree_indexes_.insert_or_assign(FieldIndexKey{collection, std::string(field)}, std::move(index));
  mark_index_built("btree", field, 1);
}

}  // namespace qd
