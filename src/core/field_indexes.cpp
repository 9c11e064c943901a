// The field index kind: lookups, the per-node upkeep, collection moves and the rollback.
#include "core/field_indexes.h"

#include <algorithm>
#include <utility>

#include "core/database.h"

namespace qd {

const FieldIndexes& field_indexes(const Database& db) { return *db.indexes().get<FieldIndexes>(); }
FieldIndexes& field_indexes(Database& db) { return *db.indexes().get<FieldIndexes>(); }

const BtreeIndex* FieldIndexes::btree_index(CollectionHash collection, std::string_view field) const {
  auto it = btree_.find(FieldIndexKey{collection, std::string(field)});
  return it == btree_.end() ? nullptr : &it->second;
}

void FieldIndexes::install(CollectionHash collection, std::string field, BtreeIndex index) {
  if (is_stamped_field(field)) return;
  changed();
  btree_.insert_or_assign(FieldIndexKey{collection, std::move(field)}, std::move(index));
}

void FieldIndexes::drop(CollectionHash collection, std::string_view field) {
  changed();
  FieldIndexKey key{collection, std::string(field)};
  btree_.erase(key);
  // An index loaded from its file goes too: nothing keeps it current any more.
  files_.erase(key);
}

void FieldIndexes::rename(CollectionHash collection, std::string_view from, std::string_view to) {
  changed();
  // A loaded file's entries are keyed by value: they serve the new name as they did the old.
  if (auto file = files_.extract(FieldIndexKey{collection, std::string(from)}))
    files_.insert_or_assign(FieldIndexKey{collection, std::string(to)}, std::move(file.mapped()));
  auto it = btree_.find(FieldIndexKey{collection, std::string(from)});
  if (it == btree_.end()) return;
  BtreeIndex index = std::move(it->second);
  btree_.erase(it);
  btree_.insert_or_assign(FieldIndexKey{collection, std::string(to)}, std::move(index));
}

FieldIndexHandle FieldIndexes::find(CollectionHash collection, std::string_view field) const {
  if (is_stamped_field(field)) return {};
  FieldIndexKey key{collection, std::string(field)};
  if (auto it = btree_.find(key); it != btree_.end()) return {FieldIndexHandle::Kind::Memory, &it->second, nullptr};
  if (auto it = files_.find(key); it != files_.end()) return {FieldIndexHandle::Kind::File, nullptr, &it->second};
  return {};
}

void FieldIndexes::add_member_names(std::vector<std::string_view>& names) const {
  for (const auto& [key, index] : btree_) {
    if (std::find(names.begin(), names.end(), key.field) == names.end()) names.push_back(key.field);
  }
  // A write that changes a member a loaded file indexes must reach on_put too.
  for (const auto& [key, file] : files_) {
    if (std::find(names.begin(), names.end(), key.field) == names.end()) names.push_back(key.field);
  }
}

void FieldIndexes::on_put(Database& db, const IndexPut& put) {
  // A loaded file's readers judge a changed node by its current key, whatever the put hands.
  if (!files_.empty()) {
    file_changed_.insert(put.id);
    changed();
  }
  if (!put.value) return;
  if (btree_.empty()) return;
  changed();
  // Leave the old collection's btree indexes (an unreadable old payload counts as one
  // without the field).
  if (put.old && put.old->collection_ptr()) {
    CollectionHash oc = collection_hash_of(put.old->collection());
    std::optional<JsonValue> read;
    const std::optional<JsonValue>* old_value = put.old_value;
    for (auto& [key, index] : btree_) {
      if (key.collection != oc) continue;
      if (!old_value) {
        read = db.payloads().read_value(put.old->payload_offset, put.old->payload_len);
        old_value = &read;
      }
      const JsonValue* v = *old_value && (*old_value)->is_object() ? (*old_value)->find(key.field) : nullptr;
      std::optional<FieldKey> k = v ? field_key_from_value(*v) : FieldKey::null();
      if (k) btree_remove(index, *k, put.id);
    }
  }
  // Join the new collection's.
  if (put.new_collection) {
    CollectionHash h = collection_hash_of(*put.new_collection);
    for (auto& [key, index] : btree_) {
      if (key.collection != h) continue;
      const JsonValue* v = put.value->find(key.field);
      std::optional<FieldKey> k = v ? field_key_from_value(*v) : FieldKey::null();
      if (k) btree_add(index, std::move(*k), put.id, put.old != nullptr);
    }
  }
}

void FieldIndexes::on_remove(Database& db, NodeId id, const NodeData* old) {
  if (!old) return;
  if (!files_.empty()) {
    file_changed_.insert(id);
    changed();
  }
  if (btree_.empty()) return;
  changed();
  if (!old->collection_ptr()) return;
  CollectionHash c = collection_hash_of(old->collection());
  bool any = false;
  for (const auto& [key, index] : btree_) {
    if (key.collection == c) {
      any = true;
      break;
    }
  }
  if (!any) return;
  // Read once; an unreadable payload counts as null for every field.
  std::optional<JsonValue> value = db.payloads().read_value(old->payload_offset, old->payload_len);
  for (auto& [key, index] : btree_) {
    if (key.collection != c) continue;
    const JsonValue* v = value && value->is_object() ? value->find(key.field) : nullptr;
    std::optional<FieldKey> k = v ? field_key_from_value(*v) : FieldKey::null();
    if (k) btree_remove(index, *k, id);
  }
}

void FieldIndexes::rebuild(Database& db) {
  std::vector<FieldIndexKey> keys;
  for (const auto& [key, index] : btree_) keys.push_back(key);
  for (const FieldIndexKey& key : keys) build(db, key.collection, key.field);
}

void FieldIndexes::on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                                         std::span<const NodeId> members) {
  (void)db;
  changed();
  std::vector<std::pair<std::string, BtreeIndex>> moved;
  for (auto it = btree_.begin(); it != btree_.end();) {
    if (it->first.collection == from) {
      moved.emplace_back(it->first.field, std::move(it->second));
      btree_.erase(it++);
    } else {
      ++it;
    }
  }
  for (auto& [field, index] : moved) btree_.insert_or_assign(FieldIndexKey{to, field}, std::move(index));
  // The loaded index files still list the members under the old name.
  if (!files_.empty()) file_changed_.insert(members.begin(), members.end());
}

void FieldIndexes::on_collection_dropping(Database& db, CollectionHash collection) {
  (void)db;
  // Whole, first: the removals then have no index entries to take out one by one.
  changed();
  absl::erase_if(btree_, [collection](const auto& entry) { return entry.first.collection == collection; });
  absl::erase_if(files_, [collection](const auto& entry) { return entry.first.collection == collection; });
}

void FieldIndexes::begin_undo(const Database& db) {
  (void)db;
  built_at_undo_.clear();
  for (const auto& [key, index] : btree_) built_at_undo_.push_back(key);
}

void FieldIndexes::roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) {
  std::vector<FieldIndexKey> built = std::move(built_at_undo_);
  built_at_undo_.clear();
  absl::flat_hash_set<FieldIndexKey> before(built.begin(), built.end());
  changed();
  absl::erase_if(btree_, [&](const auto& entry) { return !before.contains(entry.first); });
  for (const FieldIndexKey& key : built) {
    if (touched.contains(key.collection) || !btree_.contains(key)) build(db, key.collection, key.field);
  }
}

void FieldIndexes::trim() {
  btree_.rehash(0);
  for (auto& [key, index] : btree_) {
    for (auto& [k, ids] : index) ids.shrink_to_fit();
  }
}

}  // namespace qd
