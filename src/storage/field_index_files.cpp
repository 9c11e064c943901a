/*
 * Handles the per-index files of a directory database. field_index_file_images encodes each built
 * index under a name made from its collection and field. stage_field_index_files writes those
 * bytes into a FileCommit and marks every other loadable name in the directory for removal at
 * commit. load_field_index_files reads the files back into the database's table of file indexes.
 * Staging and loading both count an entry as an index file exactly when
 * parse_field_index_file_name accepts its name.
 */
#include "storage/field_index_files.h"

#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/field_index_file.h"
#include "core/field_indexes.h"
#include "storage/atomic_file.h"
#include "util/posix_file.h"

namespace qd {

bool is_field_index_file_name(std::string_view name) { return parse_field_index_file_name(name).has_value(); }

std::vector<std::pair<std::string, std::string>> field_index_file_images(const Database& db) {
  std::vector<std::pair<std::string, std::string>> images;
  // A memory store yields no images, so staging then retires every field index file in the
  // directory.
  if (db.payloads().kind() != PayloadStore::Kind::Disk) return images;
  for (const auto& [key, index] : field_indexes(db).built()) {
    images.emplace_back(field_index_file_name(key.collection, key.field), encode_field_index(index));
  }
  return images;
}

Status stage_field_index_files(const Database& db, const std::string& dir, FileCommit& set) {
  return stage_field_index_files(field_index_file_images(db), dir, set);
}

Status stage_field_index_files(std::span<const std::pair<std::string, std::string>> images, const std::string& dir,
                               FileCommit& set) {
  absl::flat_hash_set<std::string> live;
  for (const auto& [name, bytes] : images) {
    QD_TRY(set.stage(name, bytes));
    live.insert(name);
  }
  // Any other name the loader would take is stale, also one spelled differently (an
  // upper-case hex digit, a '+') for a live index: loaded after the live file, it would win.
  QD_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_directory(dir, set.file_system()));
  for (const std::string& entry : entries) {
    if (is_field_index_file_name(entry) && !live.contains(entry)) set.remove_on_commit(entry);
  }
  return {};
}

Status load_field_index_files(Database& db, const std::string& dir) {
  auto entries = list_directory(dir);
  if (!entries) return {};
  for (const std::string& entry : *entries) {
    std::optional<FieldIndexKey> key = parse_field_index_file_name(entry);
    if (!key) continue;
    std::string path = path_in(dir, entry);
    // An error means an unreadable or ill-fitting file; an empty optional means the file is no
    // field index and is passed over.
    auto loaded = FieldIndex::load(path);
    if (!loaded) return fail(naming_file(path, std::move(loaded.error())));
    std::optional<FieldIndex> index = std::move(*loaded);
    if (!index) continue;
    // Two spellings that parse to one key both load, and the later entry in listing order wins.
    field_indexes(db).mutable_files().insert_or_assign(std::move(*key), std::move(*index));
  }
  return {};
}

}  // namespace qd
