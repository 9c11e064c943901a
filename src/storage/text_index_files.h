// The text indexes' files in a database directory (gin.bin, search.bin) and the index
// steps of an open. Each file belongs to the snapshot beside it: it carries that snapshot's
// stamp, goes into the checkpoint's file set with it, and is read only when the stamps agree.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
#include "storage/file_commit.h"
#include "util/result.h"

namespace qd {

// What the open knows when the index steps run.
struct TextIndexOpen {
  bool writes_replayed = false;    // the log changed payloads or membership
  bool topology_in_files = false;  // the snapshot keeps nodes and edges in the topology files
  bool read_only = false;          // read-only and paged opens write nothing into the directory
  uint64_t snapshot_stamp = 0;     // snapshot_stamp() of the snapshot the open read
};

// The stamp of the snapshot file's bytes (0 without a snapshot).
uint64_t snapshot_stamp(std::string_view snapshot_bytes);

// Loads or rebuilds the GIN, search and BM25 indexes after the log was replayed.
void open_text_indexes(Database& db, const std::string& dir, const TextIndexOpen& how);

// Stages gin.bin and search.bin for a checkpoint whose snapshot has the stamp; a file with
// nothing to hold is staged empty of indexes, so no stale one stays behind.
Status stage_text_index_files(const Database& db, FileCommit& set, uint64_t snapshot_stamp);

// One kind's file: the bytes for the set, and the load (true when the file held every
// declared index of the kind and they went in).
std::string gin_file_bytes(const Database& db, uint64_t snapshot_stamp);
bool load_gin_file(Database& db, const std::string& path, uint64_t snapshot_stamp);
std::string search_file_bytes(const Database& db, uint64_t snapshot_stamp);
bool load_search_file(Database& db, const std::string& path, uint64_t snapshot_stamp);

}  // namespace qd
