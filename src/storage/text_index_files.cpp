// The index steps of an open and the text index files of a checkpoint.
#include "storage/text_index_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include <unistd.h>

#include "core/vector_index.h"
#include "index/bm25_db.h"
#include "index/gin_db.h"
#include "index/search_db.h"
#include "index/search_file.h"
#include "index/text_indexes.h"
#include "storage/atomic_file.h"
#include "util/byte_image.h"
#include "util/byte_order.h"
#include "util/posix_file.h"
#include "util/seahash.h"

namespace qd {

namespace {

constexpr std::string_view kStampMagic = "QDSTAMP1";
constexpr size_t kStampSize = 24;  // magic, snapshot stamp, SeaHash of the bytes before

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Written where a checkpoint's set would write it; errors are dropped, as an index file
// is only ever a shortcut past a rebuild.
void save_index_file(FileSystem& fs, const std::string& dir, std::string_view name, const std::string& bytes) {
  if (bytes.empty()) {
    (void)fs.remove(path_in(dir, name));
    return;
  }
  if (write_file_atomically(dir, name, bytes, {}, fs)) (void)sync_directory(dir, fs);
}

}  // namespace

uint64_t snapshot_stamp(std::string_view snapshot_bytes) {
  return snapshot_bytes.empty() ? 0 : seahash(snapshot_bytes.data(), snapshot_bytes.size());
}

std::string stamp_index_file(std::string bytes, uint64_t stamp) {
  uint64_t sum = seahash(bytes);
  bytes.append(kStampMagic);
  put_u64(bytes, stamp);
  put_u64(bytes, sum);
  return bytes;
}

std::optional<std::string_view> stamped_index_bytes(std::string_view file, uint64_t stamp) {
  if (file.size() < kStampSize) return std::nullopt;
  size_t at = file.size() - kStampSize;
  if (file.substr(at, kStampMagic.size()) != kStampMagic) return std::nullopt;
  if (load_u64(file, at + 8) != stamp) return std::nullopt;
  std::string_view body = file.substr(0, at);
  if (load_u64(file, at + 16) != seahash(body)) return std::nullopt;
  return body;
}

void open_text_indexes(Database& db, const std::string& dir, const TextIndexOpen& how) {
  std::string gin_path = path_in(dir, "gin.bin");
  std::string search_path = path_in(dir, "search.bin");
  if (how.writes_replayed) {
    // The files hold the snapshot's state, which the log has moved past. They stay as they
    // are: the log is replayed again at every open until a checkpoint replaces both.
    rebuild_all_bm25_indexes(db);
    rebuild_all_gin_indexes(db);
    vector_indexes(db).rebuild_all_hnsw_indexes(db);
    rebuild_all_search_indexes(db);
    return;
  }
  if (!load_gin_file(db, gin_path, how.snapshot_stamp)) {
    rebuild_all_gin_indexes(db);
    // Nothing to hold and no file to replace: the directory is left alone.
    const TextIndexes* t = text_indexes(db);
    bool any = t && !t->gin.by_field.empty();
    if (!how.read_only && (any || file_exists(gin_path)))
      save_index_file(*how.fs, dir, "gin.bin", gin_file_bytes(db, how.snapshot_stamp));
  }
  if (!load_search_file(db, search_path, how.snapshot_stamp)) {
    rebuild_all_search_indexes(db);
    std::string bytes = search_file_bytes(db, how.snapshot_stamp);
    if (!how.read_only && (!bytes.empty() || file_exists(search_path))) save_index_file(*how.fs, dir, "search.bin", bytes);
  }
  // Never written to a file that the open reads back: built at every open.
  rebuild_all_bm25_indexes(db);
  vector_indexes(db).build_missing_hnsw_indexes(db);
}

bool text_index_files_due(const Database& db) { return text_indexes(db) != nullptr; }

uint64_t text_index_generation() {
  std::random_device rd;
  uint64_t r = (uint64_t(rd()) << 32) ^ rd();
  return r ^ uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
}

Status stage_text_index_files(const Database& db, FileCommit& set, uint64_t stamp) {
  std::pair<std::string_view, std::string> files[] = {{"gin.bin", gin_file_bytes(db, stamp)},
                                                      {"search.bin", search_file_bytes(db, stamp)}};
  for (auto& [name, bytes] : files) {
    // An empty file would only be loaded to be rebuilt; a stale one must not outlive the set.
    if (bytes.empty()) set.remove_on_commit(name);
    else QD_TRY(set.stage(name, bytes));
  }
  return {};
}

std::string gin_file_bytes(const Database& db, uint64_t stamp) {
  const TextIndexes* t = text_indexes(db);
  // A deferred batch has not told the indexes about its writes: no file rather than a stale one.
  if (!t || t->gin.by_field.empty() || db.text_indexes_deferred() || !t->gin.pending.empty()) return {};
  std::vector<const GinIndex*> indexes;
  for (const auto& [field, index] : t->gin.by_field) indexes.push_back(&index);
  std::sort(indexes.begin(), indexes.end(), [](const GinIndex* a, const GinIndex* b) { return a->name() < b->name(); });
  Result<std::string> bytes = encode_gin_file(indexes);
  if (!bytes) return {};  // a name too long for the format: rebuilt at the next open
  return stamp_index_file(std::move(*bytes), stamp);
}

bool load_gin_file(Database& db, const std::string& path, uint64_t stamp) {
  Result<std::string> file = read_file_bytes(path);
  return file && load_gin_bytes(db, *file, stamp);
}

bool load_gin_bytes(Database& db, std::string_view file, uint64_t stamp) {
  std::optional<std::string_view> body = stamped_index_bytes(file, stamp);
  if (!body) return false;
  Result<std::vector<GinIndex>> decoded = decode_gin_file(*body);
  if (!decoded) return false;
  std::vector<std::string> declared = db.catalog().declared_fields(IndexMethod::Gin);
  for (const std::string& f : declared) {
    auto has = [&](const GinIndex& g) { return g.name() == f; };
    if (std::none_of(decoded->begin(), decoded->end(), has)) return false;
  }
  // Only what is declared now: an index dropped since the file was written stays dropped.
  TextIndexes& t = text_indexes_for_write(db);
  for (GinIndex& g : *decoded) {
    if (std::find(declared.begin(), declared.end(), g.name()) == declared.end()) continue;
    std::string name = g.name();
    t.gin.by_field.insert_or_assign(name, std::move(g));
    db.mark_index_built("gin", name, kGinSectionVersion);
  }
  return true;
}

std::string search_file_bytes(const Database& db, uint64_t stamp) {
  // Sections by name, so the same indexes give the same bytes.
  std::vector<std::pair<std::string_view, const SearchIndex*>> sections;
  if (const TextIndexes* ti = text_indexes(db))
    for (const auto& [name, index] : ti->search.indexes) sections.emplace_back(name, &index);
  std::sort(sections.begin(), sections.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // No index, no file: the checkpoint then removes an older one, so a dropped index cannot
  // come back. The stamp goes in the trailer every index file shares.
  if (sections.empty()) return {};
  return stamp_index_file(encode_search_file(sections, std::nullopt), stamp);
}

bool load_search_file(Database& db, const std::string& path, uint64_t stamp) {
  auto image = ByteImage::map_file(path);
  return image && load_search_bytes(db, image->bytes(), stamp);
}

bool load_search_bytes(Database& db, std::string_view bytes, uint64_t stamp) {
  std::optional<std::string_view> body = stamped_index_bytes(bytes, stamp);
  if (!body) return false;
  auto file = decode_search_file(*body);
  if (!file) return false;
  // Only what the declarations still build is taken: a section of a collection that no
  // longer declares search, or over other fields, is stale and stays out.
  absl::flat_hash_map<std::string, SearchIndex> loaded;
  for (auto& [name, index] : file->indexes) {
    const TableSchema* schema = db.catalog().find(name);
    if (!schema || schema->indexes.search.empty() || schema->indexes.search.back() != index.fields()) continue;
    loaded.insert_or_assign(name, std::move(index));
  }
  // Every declaring collection with members needs its index; else the open rebuilds.
  for (const auto& [name, schema] : db.catalog().tables()) {
    if (schema.indexes.search.empty() || loaded.contains(name)) continue;
    if (db.collection_node_ids(collection_hash_of(name))) return false;
  }
  SearchIndexes& search = text_indexes_for_write(db).search;
  search.indexes = std::move(loaded);
  search.refresh_declared_fields(db);
  return true;
}

}  // namespace qd
