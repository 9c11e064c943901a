// The field index files of a directory database (format: core/field_index_file.h). The
// checkpoint writes one per built btree index in the same committed set as the snapshot and
// retires the files of indexes that are gone with that commit, so the directory never pairs a
// snapshot with field index files of another state; read-only and paged opens load them back.
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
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
  }
  // Any other name the loader would take is stale, also one spelled differently (an
  // upper-case hex digit, a '+') for a live index: loaded after the live file, it would win.
  for (const std::string& entry : how.dir_names) {
    if (is_field_index_file_name(entry) && !live.contains(entry)) out.retire.push_back(entry);
  }
}

bool FieldIndexes::owns_file(std::string_view name) const { return is_field_index_file_name(name); }

Status FieldIndexes::load(Database& db, const IndexFileReader& files, const IndexOpen& how) {
  if (!how.from_files) return {};
  return load_field_index_files(db, files);
}

Status load_field_index_files(Database& db, const IndexFileReader& files) {
  for (const std::string& entry : files.names()) {
    std::optional<FieldIndexKey> key = parse_field_index_file_name(entry);
    if (!key) continue;
    std::string path = files.path(entry);
    auto loaded = FieldIndex::load(path);
    if (!loaded) return fail(naming_file(path, std::move(loaded.error())));
    std::optional<FieldIndex> index = std::move(*loaded);
    if (!index) continue;
    field_indexes(db).mutable_files().insert_or_assign(std::move(*key), std::move(*index));
  }
  return {};
}

}  // namespace qd
