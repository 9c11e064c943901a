// The field index files of a directory database (format: core/field_index_file.h). The
// checkpoint writes one per built btree index in the same committed set as the snapshot and
// retires the files of indexes that are gone with that commit, so the directory never pairs a
// snapshot with field index files of another state; read-only and paged opens load them back.
#include <algorithm>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/field_index_access.h"
#include "core/field_indexes.h"
#include "util/posix_file.h"

namespace qd {

bool is_field_index_file_name(std::string_view name) { return parse_field_index_file_name(name).has_value(); }

void FieldIndexes::save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const {
  if (group != IndexFileGroup::Recorded) return;
  absl::flat_hash_set<std::string> live;
  if (db.payloads().kind() == PayloadStore::Kind::Disk) {
    for (const auto& [key, index] : btree_) {
      std::string name = field_index_file_name(key.collection, key.field);
      live.insert(name);
      out.files.push_back(IndexFile{std::move(name), encode_field_index(index)});
    }
    // An index a paged open reads from its file is written whole from it, with the nodes
    // changed since at their current keys: the file is where its entries live.
    for (const auto& [key, file] : files_) {
      if (btree_.contains(key)) continue;
      std::string name = field_index_file_name(key.collection, key.field);
      live.insert(name);
      out.files.push_back(IndexFile{std::move(name), encode_field_index(current_entries(db, key, file))});
    }
  }
  // Any other name the loader would take is stale, also one spelled differently (an
  // upper-case hex digit, a '+') for a live index: loaded after the live file, it would win.
  for (const std::string& entry : how.dir_names) {
    if (is_field_index_file_name(entry) && !live.contains(entry)) out.retire.push_back(entry);
  }
}

bool FieldIndexes::owns_file(std::string_view name) const { return is_field_index_file_name(name); }

BtreeIndex FieldIndexes::current_entries(const Database& db, const FieldIndexKey& key, const FieldIndex& file) const {
  BtreeIndex index = file.to_btree();
  if (file_changed_.empty()) return index;
  for (auto it = index.begin(); it != index.end();) {
    it->second.keep_if([&](NodeId id) { return !file_changed_.contains(id); });
    it = it->second.empty() ? index.erase(it) : std::next(it);
  }
  for (NodeId id : file_changed_) {
    if (std::optional<FieldKey> k = current_field_key(db, key.collection, id, key.field))
      btree_add(index, std::move(*k), id, false);
  }
  return index;
}

std::optional<std::string> FieldIndexes::take_damage() const {
  std::optional<std::string> first;
  for (const auto& [key, file] : files_) {
    std::optional<std::string> d = file.take_damage();
    if (!first) first = std::move(d);
  }
  return first;
}

Status FieldIndexes::load(Database& db, const IndexFileReader& files, const IndexOpen& how) {
  // Only the files of the indexes the snapshot declares, and of those the ones it records:
  // a file put back from an earlier checkpoint (of an index dropped since, say) would
  // answer for data it never saw.
  absl::flat_hash_set<std::string> wanted;
  for (const auto& [name, schema] : db.catalog().tables()) {
    CollectionHash h = collection_hash_of(schema.collection);
    for (const auto* fields : {&schema.indexes.range, &schema.indexes.hash}) {
      for (const std::string& field : *fields) wanted.insert(field_index_file_name(h, field));
    }
  }
  if (how.recorded_files) {
    absl::flat_hash_set<std::string_view> recorded(how.recorded_files->begin(), how.recorded_files->end());
    absl::erase_if(wanted, [&](const std::string& name) { return !recorded.contains(name); });
  }
  if (how.from_files) return load_field_index_files(db, files, &wanted, how.fetch_whole, &how);
  // An open that keeps its indexes in memory takes the entries from the files the snapshot
  // records (the snapshot no longer holds them); a file that is not there or does not read
  // whole is passed over and the index built from the nodes (the check of the recorded
  // files names one that differs).
  if (!how.recorded_files) return {};
  std::vector<std::string> names(wanted.begin(), wanted.end());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<FieldIndexKey> key = parse_field_index_file_name(name);
    if (!key || btree_.contains(*key)) continue;
    std::optional<ByteImage> image = files.read(name);
    if (!image) continue;
    if (std::optional<FieldIndex> file = FieldIndex::from_image(std::move(*image)))
      install(key->collection, std::move(key->field), file->to_btree());
  }
  return {};
}

Status load_field_index_files(Database& db, const IndexFileReader& files, const absl::flat_hash_set<std::string>* only,
                              bool fetch_whole, const IndexOpen* how) {
  // Those wanted are read by name: a listing that failed would read as no files.
  std::vector<std::string> names = only ? std::vector<std::string>(only->begin(), only->end()) : files.names();
  std::sort(names.begin(), names.end());
  for (const std::string& entry : names) {
    std::optional<FieldIndexKey> key = parse_field_index_file_name(entry);
    if (!key) continue;
    if (fetch_whole) {
      // A remote database's file comes whole: one that cannot be fetched or does not read
      // is passed over, as for its other index kinds.
      std::optional<ByteImage> image = files.read(entry);
      std::optional<FieldIndex> index = image ? FieldIndex::from_image(std::move(*image)) : std::nullopt;
      if (index) field_indexes(db).mutable_files().insert_or_assign(std::move(*key), std::move(*index));
      continue;
    }
    std::string path = files.path(entry);
    // A file read in place is summed against its record when first used, not here.
    std::optional<FieldIndex::RecordedSum> sum;
    if (const IndexOpen::RecordedSum* r = how ? how->recorded_sum(entry) : nullptr) sum = {r->size, r->crc32c};
    auto loaded = FieldIndex::load(path, sum);
    if (!loaded) return fail(naming_file(path, std::move(loaded.error())));
    std::optional<FieldIndex> index = std::move(*loaded);
    if (!index) continue;
    field_indexes(db).mutable_files().insert_or_assign(std::move(*key), std::move(*index));
  }
  return {};
}

}  // namespace qd
