// The index steps of an open and the text index files of a checkpoint.
#include "storage/text_index_files.h"

#include <algorithm>

#include "index/search_file.h"
#include "index/text_indexes.h"
#include "storage/atomic_file.h"
#include "util/byte_image.h"
#include "util/seahash.h"

namespace qd {

uint64_t snapshot_stamp(std::string_view snapshot_bytes) {
  return snapshot_bytes.empty() ? 0 : seahash(snapshot_bytes.data(), snapshot_bytes.size());
}

void open_text_indexes(Database& db, const std::string& dir, const TextIndexOpen& how) {
  (void)db, (void)dir, (void)how;
}

Status stage_text_index_files(const Database& db, FileCommit& set, uint64_t stamp) {
  (void)db, (void)set, (void)stamp;
  return {};
}

std::string gin_file_bytes(const Database& db, uint64_t stamp) {
  (void)db, (void)stamp;
  return {};
}

bool load_gin_file(Database& db, const std::string& path, uint64_t stamp) {
  (void)db, (void)path, (void)stamp;
  return false;
}

std::string search_file_bytes(const Database& db, uint64_t stamp) {
  // Sections by name, so the same indexes give the same bytes; with none the file holds
  // no section, so a dropped index cannot come back from an older file.
  std::vector<std::pair<std::string_view, const SearchIndex*>> sections;
  if (const TextIndexes* ti = text_indexes(db))
    for (const auto& [name, index] : ti->search.indexes) sections.emplace_back(name, &index);
  std::sort(sections.begin(), sections.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return encode_search_file(sections, stamp);
}

bool load_search_file(Database& db, const std::string& path, uint64_t stamp) {
  auto image = ByteImage::map_file(path);
  if (!image) return false;
  auto file = decode_search_file(image->bytes());
  if (!file || file->stamp != stamp) return false;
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
