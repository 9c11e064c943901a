/*
 * Implements DirIndexFiles, which hands the index kinds a database directory's files: through a
 * CommittedFiles set when one is given (staged copies found, retired files absent), else straight
 * from the directory. Writes back go atomically, or are noted until write_held() writes them. The
 * free functions collect a group's index files from the database and stage them into a FileCommit.
 */
#include "storage/index_files.h"

#include <unistd.h>

#include "index/text_indexes.h"
#include "storage/atomic_file.h"
#include "storage/file_checks.h"
#include "util/byte_image.h"

namespace qd {

std::vector<std::string> DirIndexFiles::names() const {
  if (committed_) return committed_->names();
  auto entries = list_directory(dir_);
  return entries ? std::move(*entries) : std::vector<std::string>();
}

std::string DirIndexFiles::path(std::string_view name) const {
  return committed_ ? committed_->path(name) : path_in(dir_, name);
}

std::optional<ByteImage> DirIndexFiles::read(std::string_view name) const {
  // A retired file reads as absent even while it still stands in the directory.
  if (committed_ && committed_->retired(name)) return std::nullopt;
  auto image = ByteImage::map_file(path(name));
  if (!image) return std::nullopt;
  return std::move(*image);
}

bool DirIndexFiles::exists(std::string_view name) const {
  if (committed_ && committed_->retired(name)) return false;
  return ::access(path(name).c_str(), F_OK) == 0;
}

void DirIndexFiles::write_back(std::string_view name, const std::string& bytes) const {
  if (!writable_) return;
  if (hold_) {
    held_.emplace_back(name, bytes);
    return;
  }
  write_now(name, bytes);
}

void DirIndexFiles::write_held() const {
  for (const auto& [name, bytes] : held_) write_now(name, bytes);
  // Cleared once written, so a second call writes nothing again.
  held_.clear();
}

void DirIndexFiles::write_now(std::string_view name, const std::string& bytes) const {
  if (bytes.empty()) {
    (void)fs_->remove(path(name));
    return;
  }
  // The directory is forced only after a write that succeeded.
  if (write_file_atomically(dir_, name, bytes, {}, *fs_)) (void)sync_directory(dir_, *fs_);
}

void keep_index_files(Database& db) { keep_text_index_files(db); }

IndexSaveFiles index_files_of(const Database& db, IndexFileGroup group, const IndexSave& how) {
  IndexSaveFiles out;
  db.indexes().save(db, group, how, out);
  return out;
}

Status stage_index_files(const IndexSaveFiles& files, FileCommit& set, const std::vector<SnapFile>* recorded) {
  for (const IndexFile& f : files.files) {
    const SnapFile* known = recorded ? qd::recorded(*recorded, f.name) : nullptr;
    // A file the snapshot recorded passes that size and CRC as the known check.
    QD_TRY(set.stage(f.name, f.bytes, known ? std::optional(StagedCheck{known->size, known->crc32c}) : std::nullopt));
  }
  for (const std::string& name : files.retire) set.remove_on_commit(name);
  return {};
}

}  // namespace qd
