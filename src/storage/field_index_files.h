// The field index files of a directory database (format: core/field_index_file.h). The
// checkpoint writes one per built btree index in the same committed set as the snapshot
// and retires the files of indexes that are gone with that commit, so the directory never
// pairs a snapshot with field index files of another state; a paged open loads them back.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.h"
#include "storage/file_commit.h"
#include "util/result.h"

namespace qd {

// Whether `name` stands for a field index file: the names the loader takes.
bool is_field_index_file_name(std::string_view name);

// Stages into `set` the file of every built btree index of `db` (none unless the payloads
// are on disk, since only then does the snapshot point at them) and retires with the
// commit every other field index file of `dir`: those of dropped indexes and of dropped or
// renamed collections. Errors: the OS error of a staged write or of listing `dir`.
Status stage_field_index_files(const Database& db, const std::string& dir, FileCommit& set);
// The files that stages, by name, for a caller that needs their bytes first; the staging
// of those bytes.
std::vector<std::pair<std::string, std::string>> field_index_file_images(const Database& db);
Status stage_field_index_files(std::span<const std::pair<std::string, std::string>> images, const std::string& dir,
                               FileCommit& set);

// Loads each field index file of `dir` into db's table of file field indexes under the
// (collection hash, field) its name gives, replacing one held there; other names and files
// that are no field index (shorter than the header, another magic) are passed over. A
// directory that cannot be listed loads nothing. The in-memory btree indexes stay as they
// are. Errors: the OS error of a file that exists but cannot be read; an invalid-data
// error naming a file whose header is a field index's but whose entries do not fit it.
// The files loaded before an error stay.
Status load_field_index_files(Database& db, const std::string& dir);

}  // namespace qd
