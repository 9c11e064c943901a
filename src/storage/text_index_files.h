// The text indexes' files in a database directory (gin.bin, search.bin) and the index
// steps of an open. Each file belongs to the snapshot beside it: it carries that snapshot's
// stamp, goes into the checkpoint's file set with it, and is read only when the stamps agree.
#pragma once
#include <cstdint>
#include <optional>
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
  FileSystem* fs = &posix_file_system();  // through which a rebuilt index's file is written
};

// The stamp of the snapshot file's bytes (0 without a snapshot).
uint64_t snapshot_stamp(std::string_view snapshot_bytes);

// The file bytes followed by the stamp trailer: a magic, the snapshot stamp and the
// SeaHash of the bytes before it. Readers of the file body ignore what follows the last
// record, so the trailer leaves the body's layout as it is.
std::string stamp_index_file(std::string bytes, uint64_t snapshot_stamp);
// The body of a stamped file when its trailer names this snapshot and its bytes are whole;
// none otherwise (the index is then rebuilt).
std::optional<std::string_view> stamped_index_bytes(std::string_view file, uint64_t snapshot_stamp);

// Loads or rebuilds the GIN, search and BM25 indexes after the log was replayed.
void open_text_indexes(Database& db, const std::string& dir, const TextIndexOpen& how);

// Whether the checkpoint has text index files to write (some text index was ever made), and
// a fresh generation for the snapshot they go with, unlikely to repeat across processes.
bool text_index_files_due(const Database& db);
uint64_t text_index_generation();

// Stages gin.bin and search.bin for a checkpoint whose snapshot has the stamp; a file with
// nothing to hold is staged empty of indexes, so no stale one stays behind.
Status stage_text_index_files(const Database& db, FileCommit& set, uint64_t snapshot_stamp);

// One kind's file: the bytes for the set, and the load (true when the file held every
// declared index of the kind and they went in).
std::string gin_file_bytes(const Database& db, uint64_t snapshot_stamp);
bool load_gin_file(Database& db, const std::string& path, uint64_t snapshot_stamp);
std::string search_file_bytes(const Database& db, uint64_t snapshot_stamp);
bool load_search_file(Database& db, const std::string& path, uint64_t snapshot_stamp);
// The same over a whole file already in memory (a remote database's downloaded copy).
bool load_gin_bytes(Database& db, std::string_view file, uint64_t snapshot_stamp);
bool load_search_bytes(Database& db, std::string_view bytes, uint64_t snapshot_stamp);

}  // namespace qd
