// Building a btree field index from the stored payloads, and the build versions the
// builders record in the table schemas.
#include <algorithm>

#include "core/database.h"
#include "core/field_index_access.h"
#include "core/field_indexes.h"
#include "format/payload_form.h"
#include "util/name_set.h"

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
  const std::string one(field);
  mark_indexes_built(kind, std::span(&one, 1), version);
}

void Database::mark_indexes_built(std::string_view kind, std::span<const std::string> fields, uint32_t version) {
  for (const auto& [name, schema] : catalog_.tables()) {
    const std::vector<std::string>* list = versioned_list(schema.indexes, kind);
    if (!list) continue;
    const NameList declared(*list);  // each table's list searched once per call, not per field
    for (const std::string& field : fields) {
      if (!declared.contains(field)) continue;
      // A version is bookkeeping, not a declaration: it is not journaled for a COMMIT's undo.
      catalog_.find(name)->indexes.build_versions.insert_or_assign(std::string(kind) + ":" + field, version);
    }
  }
}

void FieldIndexes::build(Database& db, CollectionHash collection, std::string_view field) {
  const std::string one(field);
  build(db, collection, std::span(&one, 1));
}

void FieldIndexes::build(Database& db, CollectionHash collection, std::span<const std::string> fields) {
  changed();
  // Each payload is read once for every field built.
  std::vector<std::string> built;
  for (const std::string& field : fields) {
    if (is_stamped_field(field)) btree_.erase(FieldIndexKey{collection, field});
    else built.push_back(field);
  }
  std::vector<BtreeIndex> indexes(built.size());
  if (IdListRef members = db.collection_node_ids(collection); members && !built.empty()) {
    std::string scratch;
    std::vector<std::optional<JsonValue>> values;
    for (NodeId id : *members) {
      std::optional<PayloadLocation> loc = db.payload_location(id);
      if (!loc) continue;
      auto bytes = db.payloads().read_payload(loc->offset, loc->length, scratch);
      if (!bytes || payload_form(*bytes) == PayloadForm::None) continue;
      // Only the built members are read; a payload without one is listed under null there.
      extract_payload_fields(db, *bytes, built, values);
      for (size_t i = 0; i < built.size(); ++i) {
        std::optional<FieldKey> key = values[i] ? field_key_from_value(*values[i]) : FieldKey::null();
        if (key) btree_add(indexes[i], std::move(*key), id, false);
      }
    }
  }
  for (size_t i = 0; i < built.size(); ++i)
    btree_.insert_or_assign(FieldIndexKey{collection, built[i]}, std::move(indexes[i]));
  db.mark_indexes_built("btree", built, 1);
}

}  // namespace qd
