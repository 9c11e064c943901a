// Node writes: put, the apply step with its system fields, put_many, and index upkeep.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/database.h"
#include "util/json_raw.h"

namespace qd {

namespace {

// Appends the decimal text of v.
void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Geometry of a payload (a GeoJSON Feature's "geometry" or the value itself); computed by
// the spatial code once it is linked in.
std::unique_ptr<SpatialMeta> spatial_meta_of(const JsonValue&) { return nullptr; }

}  // namespace

Status Database::put(std::string_view slug, std::string_view json) {
  auto parsed = parse_json(json);
  if (!parsed) return fail(parsed.error().to_error());
  // Logged before the shape is checked: replay refuses a non-object again.
  log_put(slug, json);
  // GIN targets of the collection's table schema are collected here and kept up to date
  // after the apply step once trigram indexes exist.
  if (auto st = apply_put(slug, json, *parsed); !st) return st;
  after_write();
  return {};
}

Status Database::apply_put(std::string_view slug, std::string_view text, const JsonValue& value) {
  if (!listeners.empty()) {
    push_unique_string(pending_changes.keys, slug);
    std::string_view coll = slug_collection_part(slug);
    if (slug.find('/') != std::string_view::npos) push_unique_string(pending_changes.collections, coll);
  }
  NodeId id = node_id_of(slug);
  if (slug.size() > UINT32_MAX) return fail(Error::text("slug too long: a slug must be shorter than 4 GiB"));
  if (!value.is_object()) return fail(Error::json("payload must be a JSON object"));

  NodeData* old = nodes.find(id);
  if (old && old->slug() != slug) {
    std::string msg = "hash collision: '";
    msg.append(slug).append("' and existing '").append(old->slug()).append("' both hash to ");
    msg.append(std::to_string(id)).append("; refusing to overwrite (rename one key)");
    return fail(Error::text(std::move(msg)));
  }

  // System fields, stamped into the text in one pass.
  int64_t now = write_time_ms();
  std::string updated_text, created_text, id_text, key_text;
  append_i64(updated_text, now);
  RawMemberEdit edits[4];
  size_t n_edits = 0;
  edits[n_edits++] = {"_updated_unix", updated_text};
  if (!value.find("_created_unix")) {
    int64_t created = now;
    if (old) {
      std::string scratch;
      auto old_text = payloads.read_json_text_view(old->payload_offset, old->payload_len, scratch);
      if (old_text) {
        if (auto c = extract_json_key_raw(*old_text, "_created_unix"); c && c->is_integer()) {
          if (auto i = c->integer()) created = *i;
        }
      }
    }
    append_i64(created_text, created);
    edits[n_edits++] = {"_created_unix", created_text};
  }
  if (!value.find("_id")) {
    write_json_string(id_text, slug);
    edits[n_edits++] = {"_id", id_text};
  }
  if (!value.find("_key")) {
    write_json_string(key_text, slug_key_part(slug));
    edits[n_edits++] = {"_key", key_text};
  }
  stamp_buf_.clear();
  std::string_view stored = text;
  if (set_json_keys_raw(text, std::span<const RawMemberEdit>(edits, n_edits), stamp_buf_)) stored = stamp_buf_;
  // A location holds a 32-bit length; a larger payload would be stored cut short.
  if (stored.size() > UINT32_MAX) return fail(Error::text("payload too large: a payload must be shorter than 4 GiB"));

  std::unique_ptr<SpatialMeta> spatial = spatial_meta_of(value);

  // Collection membership: leave the old collection, join the new one. The id is in at most
  // one member list at most once, so leaving takes it out and joining appends it.
  const std::string* new_coll = nullptr;
  if (const JsonValue* c = value.find("_collection"); c && c->is_string()) new_coll = intern_collection(c->as_string());
  std::optional<JsonValue> old_value;
  if (old && old->collection_ptr()) {
    CollectionHash oc = collection_hash_of(old->collection());
    if (auto m = collection_members.find(oc); m != collection_members.end()) {
      auto& list = m->second;
      auto rit = std::find(list.rbegin(), list.rend(), id);
      if (rit != list.rend()) list.erase(std::next(rit).base());
    }
    // Btree upkeep needs the old field values.
    for (const auto& [key, index] : btree_indexes) {
      if (key.collection == oc) {
        old_value = payloads.read_value(old->payload_offset, old->payload_len);
        break;
      }
    }
  }
  if (new_coll) {
    CollectionHash h = collection_hash_of(*new_coll);
    collection_members[h].push_back(id);
    collection_names_by_hash.try_emplace(h, *new_coll);
  }

  upkeep_indexes_on_put(id, old, old_value, new_coll, value);

  PayloadLocation loc = payloads.append(stored);
  // Keep the stamping buffer for ordinary payloads, not for the largest one ever written.
  if (stamp_buf_.capacity() > (size_t(1) << 20)) std::string().swap(stamp_buf_);
  if (old) {
    NodeData& node = *old;
    node.set_collection(new_coll);
    node.set_spatial(std::move(spatial));
    node.payload_offset = loc.offset;
    node.payload_len = loc.length;
  } else {
    nodes.insert_new(id, NodeData(slug, new_coll, std::move(spatial), loc.offset, loc.length));
  }

  if (!replaying) note_collection_write(new_coll ? std::string_view(*new_coll) : std::string_view{});
  return {};
}

void Database::upkeep_indexes_on_put(NodeId id, const NodeData* old, const std::optional<JsonValue>& old_value,
                                     const std::string* new_collection, const JsonValue& value) {
  if (!btree_indexes.empty()) {
    // Leave the old collection's btree indexes (an unreadable old payload counts as one
    // without the field).
    if (old && old->collection_ptr()) {
      CollectionHash oc = collection_hash_of(old->collection());
      for (auto& [key, index] : btree_indexes) {
        if (key.collection != oc) continue;
        const JsonValue* v = old_value && old_value->is_object() ? old_value->find(key.field) : nullptr;
        std::optional<FieldKey> k = v ? field_key_from_value(*v) : FieldKey::null();
        if (k) btree_remove(index, *k, id);
      }
    }
    // Join the new collection's.
    if (new_collection) {
      CollectionHash h = collection_hash_of(*new_collection);
      for (auto& [key, index] : btree_indexes) {
        if (key.collection != h) continue;
        const JsonValue* v = value.find(key.field);
        std::optional<FieldKey> k = v ? field_key_from_value(*v) : FieldKey::null();
        if (k) btree_add(index, std::move(*k), id, old != nullptr);
      }
    }
  }
  // BM25 targets (string members named like a BM25 index), the spatial grid and the
  // search indexes of the collection follow the write here once those indexes exist;
  // with defer_text_indexes set the text rebuilds go to the pending sets instead.
}

Result<uint64_t> Database::put_many(std::span<const PutPair> pairs) {
  bulk = true;
  defer_text_indexes = true;
  bool filled_time = false;
  if (!batch_now_ms) {
    batch_now_ms = write_time_ms();
    filled_time = true;
  }
  std::optional<Error> held;
  uint64_t stored = 0;
  try {
    for (const PutPair& p : pairs) {
      if (auto st = put(p.slug, p.json); !st) {
        held = std::move(st.error());
        break;
      }
      ++stored;
    }
  } catch (...) {
    // A stop inside the loop must not leave the batch time behind to stamp later puts.
    if (filled_time) batch_now_ms.reset();
    bulk = false;
    defer_text_indexes = false;
    throw;
  }
  if (filled_time) batch_now_ms.reset();
  bulk = false;
  wal_sync();
  flush_pending_text_indexes();
  after_write();
  if (held) return fail(std::move(*held));
  return stored;
}

}  // namespace qd
