// The Database's text indexes as a whole: ownership and the dispatch of the upkeep.
#include "index/text_indexes.h"

#include <algorithm>
#include <utility>

#include "index/text_index_files.h"
#include "util/json_raw.h"

namespace qd {

TextIndexes& text_indexes_for_write(Database& db) {
  if (!db.indexes().get<TextIndexes>()) db.indexes().install(IndexKind::Text, std::make_unique<TextIndexes>());
  return *db.indexes().get<TextIndexes>();
}

void keep_text_index_files(Database& db) { db.indexes().set_file_keeper(IndexKind::Text, std::make_unique<TextIndexes>()); }

void TextIndexes::add_member_names(std::vector<std::string_view>& names) const {
  gin.add_member_names(names);
  bm25.add_member_names(names);
  search.add_member_names(names);
}

std::optional<std::string_view> string_member_of(const JsonValue* members, std::string_view field) {
  const JsonValue* v = members && members->is_object() ? members->find(field) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

std::optional<std::string> string_member(std::optional<std::string_view> text, std::string_view field) {
  if (!text) return std::nullopt;
  std::optional<JsonValue> v = extract_json_key_raw(*text, field);
  if (!v || !v->is_string()) return std::nullopt;
  return std::move(v->as_string());
}

std::optional<std::string_view> OldMembers::string(std::string_view field) {
  if (!put_.old) return std::nullopt;
  // The writer read the indexed members already (an empty optional: the payload did not read).
  if (put_.old_value) return *put_.old_value ? string_member_of(&**put_.old_value, field) : std::nullopt;
  for (const auto& [name, value] : read_)
    if (name == field) return value ? std::optional<std::string_view>(*value) : std::nullopt;
  // The node still points at the payload before the write.
  if (!text_) text_ = db_.payloads().read_json_text_view(put_.old->payload_offset, put_.old->payload_len, scratch_);
  const auto& kept = read_.emplace_back(std::string(field), string_member(*text_, field));
  return kept.second ? std::optional<std::string_view>(*kept.second) : std::nullopt;
}

void TextIndexes::on_put(Database& db, const IndexPut& put) {
  if (!put.value) return;
  OldMembers was(db, put);
  gin.on_put(db, put, was);
  bm25.on_put(db, put, was);
  search.on_put(db, put, was);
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
  search.deferred_changes.clear();
  for (const std::string& field : queued.gin_fields) build_gin_index(db, field);
  for (const std::string& collection : queued.search_collections) update_search_indexes_for(db, collection);
}

void TextIndexes::on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                                        std::span<const NodeId> members) {
  // BM25 and GIN indexes hold nodes by field, whatever their collection; only the search
  // indexes are kept by collection name.
  (void)members;
  rename_search_index(db, from, to);
}

void TextIndexes::on_collection_dropped(Database& db, std::string_view name) {
  pending.search_collections.erase(std::string(name));
  drop_search_index(db, name);
}

void TextIndexes::report_memory(std::vector<MemoryReportEntry>& report) const {
  report_bytes(report, "bm25_index (in-RAM postings)", bm25.memory_bytes());
}

// The methods below read the database's text indexes, not this object: the file keeper
// answers for them before the first is made.
void TextIndexes::save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const {
  if (group == IndexFileGroup::Beside) {
    // Only when there is an index, and not in the middle of a deferred batch that has not
    // told the indexes about its writes; an older file stays otherwise.
    const TextIndexes* t = text_indexes(db);
    if (!t || db.text_indexes_deferred() || !t->pending.bm25_fields.empty()) return;
    if (std::string bytes = bm25_file_bytes(db); !bytes.empty())
      out.files.push_back(IndexFile{"bm25.bin", std::move(bytes)});
    return;
  }
  if (group != IndexFileGroup::Stamped) return;
  std::pair<std::string_view, std::string> files[] = {{"gin.bin", gin_file_bytes(db, how.snapshot_stamp)},
                                                      {"search.bin", search_file_bytes(db, how.snapshot_stamp)}};
  for (auto& [name, bytes] : files) {
    // An empty file would only be loaded to be rebuilt; a stale one must not outlive the set.
    if (bytes.empty()) out.retire.emplace_back(name);
    else out.files.push_back(IndexFile{std::string(name), std::move(bytes)});
  }
}

namespace {

// gin.bin and search.bin beside their snapshot; what they do not give is rebuilt, and a
// writable open writes the rebuilt file back.
void load_stamped_files(Database& db, const IndexFileReader& files, uint64_t stamp) {
  auto load = [&](std::string_view name, bool (*take)(Database&, std::string_view, uint64_t)) {
    std::optional<ByteImage> image = files.read(name);
    return image && take(db, image->bytes(), stamp);
  };
  if (!load("gin.bin", load_gin_bytes)) {
    rebuild_all_gin_indexes(db);
    // Nothing to hold and no file to replace: the directory is left alone.
    const TextIndexes* t = text_indexes(db);
    bool any = t && !t->gin.by_field.empty();
    if (files.writable() && (any || files.exists("gin.bin"))) files.write_back("gin.bin", gin_file_bytes(db, stamp));
  }
  if (!load("search.bin", load_search_bytes)) {
    rebuild_all_search_indexes(db);
    if (files.writable()) {
      std::string bytes = search_file_bytes(db, stamp);
      if (!bytes.empty() || files.exists("search.bin")) files.write_back("search.bin", bytes);
    }
  }
}

}  // namespace

void TextIndexes::after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) {
  if (how.writes_replayed) {
    // The files hold the snapshot's state, which the log has moved past. They stay as they
    // are: the log is replayed again at every open until a checkpoint replaces both.
    rebuild_all_gin_indexes(db);
    rebuild_all_search_indexes(db);
  } else {
    load_stamped_files(db, files, how.snapshot_stamp);
  }
  if (how.build_on_first_use) defer_all_bm25_indexes(db);
  else rebuild_all_bm25_indexes(db);
  // bm25.bin follows the builds; a file that holds the same bytes already is left as it is.
  if (!files.writable()) return;
  if (std::string bytes = bm25_file_bytes(db); !bytes.empty()) {
    std::optional<ByteImage> old = files.read("bm25.bin");
    if (!old || old->bytes() != bytes) files.write_back("bm25.bin", bytes);
  }
}

}  // namespace qd
