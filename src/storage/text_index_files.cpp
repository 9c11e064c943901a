// The index steps of an open and the text index files of a checkpoint.
#include "storage/text_index_files.h"

#include "storage/atomic_file.h"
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
  (void)db, (void)stamp;
  return {};
}

bool load_search_file(Database& db, const std::string& path, uint64_t stamp) {
  (void)db, (void)path, (void)stamp;
  return false;
}

}  // namespace qd
