// Building a btree field index from the stored payloads, and the build versions the
// builders record in the table schemas.
#include <algorithm>

#include "core/database.h"
#include "core/field_index_access.h"
#include "core/field_indexes.h"
#include "format/payload_form.h"

namespace qd {

namespace {

// The list of an IndexHint that a build-version kind word names.
const std::vector<std::string>* versioned_list(const IndexHint& hint, std::string_view kind) {
  if (kind == "btree") return &hint.range;
  if (kind == "gin") return &hint.fulltext;
  if (kind == "bm25") return &hint.bm25;
  return nullptr;
}

}  // namespace

void Database::mark_index_built(std::string_view kind, std::string_view field, uint32_t version) {
  std::string key = std::string(kind) + ":" + std::string(field);
  for (const auto& [name, schema] : catalog_.tables()) {
    const std::vector<std::string>* list = versioned_list(schema.indexes, kind);
    if (!list || std::find(list->begin(), list->end(), field) == list->end()) continue;
    // A version is bookkeeping, not a declaration: it is not journaled for a COMMIT's undo.
    catalog_.find(name)->indexes.build_versions.insert_or_assign(key, version);
  }
}

void FieldIndexes::build(Database& db, CollectionHash collection, std::string_view field) {
  changed();
  if (is_stamped_field(field)) {
    btree_.erase(FieldIndexKey{collection, std::string(field)});
    return;
  }
  BtreeIndex index;
  if (IdListRef members = db.collection_node_ids(collection)) {
    std::string scratch;
    for (NodeId id : *members) {
      std::optional<PayloadLocation> loc = db.payload_location(id);
      if (!loc) continue;
      auto bytes = db.payloads().read_payload(loc->offset, loc->length, scratch);
      if (!bytes || payload_form(*bytes) == PayloadForm::None) continue;
      // Only the one member is read; a payload without it is listed under null.
      std::optional<JsonValue> v = extract_payload_field(db, *bytes, field);
      std::optional<FieldKey> key = v ? field_key_from_value(*v) : FieldKey::null();
      if (key) btree_add(index, std::move(*key), id, false);
    }
  }
  btree_.insert_or_assign(FieldIndexKey{collection, std::string(field)}, std::move(index));
  db.mark_index_built("btree", field, 1);
}

}  // namespace qd
