#include "index/text_index_files.h"

#include <algorithm>

#include "format/index_stamp.h"
#include "index/gin_db.h"
#include "index/search_db.h"
#include "index/search_file.h"
#include "index/text_indexes.h"
#include "util/byte_image.h"
#include "util/posix_file.h"

namespace qd {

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
    if (!schema || schema->indexes.search.empty() || search_fields_of(*schema) != index.fields()) continue;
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
