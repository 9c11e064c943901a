// Opening a database directory: the lock, the data files, the replay of the log and the
// log writer. One routine for every kind of open; each kind is an option record.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/database.h"
#include "util/file_system.h"
#include "util/result.h"

namespace qd {

struct OpenDirOptions {
  uint64_t wal_size_limit = 67108864;
  uint64_t node_count_limit = 200000;
  uint8_t auto_checkpoint = 2;
  bool no_fsync = false;
  bool read_only = false;        // no lock, no log writer, no file touched (the log is still replayed)
  bool wal_binary = true;        // frame format of a log the open creates
  bool checkpoint_on_close = true;  // a log of more than 4,096 bytes is checkpointed at close
  bool binary_payloads = true;
  bool use_topology_files = false;
  // Serve the nodes and edges of a checkpoint from its topology files instead of loading
  // them into memory.
  bool paged = false;
  // A snapshot file larger than this (an old one that holds every payload) is rewritten as
  // a checkpoint in the file layout once the open is done.
  uint64_t rewrite_snapshot_above = 524288000;
  // Called once the checkpoint's files are read, before the log is opened: lets a test run
  // a writer's checkpoint at that point. Empty for every open the module makes.
  std::function<void()> before_log;
  // Through which the open, the log and every checkpoint of the database create, write,
  // force, rename and remove files; it must outlive the database. The module's opens use
  // the POSIX one.
  FileSystem* fs = &posix_file_system();
};

// The options of DB(path): a writable open that creates what is missing.
inline OpenDirOptions writable_open_options() { return OpenDirOptions{}; }
// The options of DB.open_read_only: no lock, no log writer, no file created or written;
// every write is refused; no automatic checkpoints.
// The options of DB.open_paged: DB(path), but the checkpoint's nodes and edges stay in their
// files.
inline OpenDirOptions paged_open_options() {
  OpenDirOptions o;
  o.paged = true;
  return o;
}
inline OpenDirOptions read_only_open_options() {
  OpenDirOptions o;
  o.read_only = true;
  o.auto_checkpoint = 0;
  o.checkpoint_on_close = false;
  return o;
}


// Opens (creating) the directory at `path`. Errors: "database is locked by another
// process" (Error::locked) while another handle holds the lock, this process included; the
// newer-format refusal for a snapshot written by a newer version; the OS error of a file
// that cannot be created, opened or locked; "quendal: `<path>` is damaged: ..." (invalid
// data) for a data file that differs from what the snapshot recorded of it or a payload
// file shorter than its nodes need; "quendal: `<path>/snapshot.json` and the data files
// beside it come from different checkpoints: ..." where several files that fit together
// differ from that record. A read-only open that finds that a writer checkpointed
// while it read the files starts again (a few times, then an error says so). The replay
// warnings go to standard error.
Result<std::unique_ptr<Database>> open_database_dir(const std::string& path, const OpenDirOptions& options);

}  // namespace qd
