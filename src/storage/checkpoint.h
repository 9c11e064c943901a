// The checkpoint of a directory database and the two halves of the snapshot that it
// writes and the open reads back.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/field_index.h"
#include "storage/snapshot.h"
#include "util/file_system.h"
#include "util/result.h"

namespace qd {

// The log a checkpoint renaming wal.log aside leaves when cut short; the next commit removes it.
inline constexpr std::string_view kSetAsideLogName = "wal.old";

// The copies of the field names of binary payloads, in the order an open reads them.
inline constexpr std::string_view kFieldTableFiles[] = {"field_table.bin", "field_table.bin.1", "field_table.bin.2"};

// The snapshot record of the database's state. With a disk payload store (every directory
// database) nodes and edges are left to payloads.bin and the topology files, so the record
// holds the table schemas and the built btree indexes; with a memory store it holds every
// readable node and every edge between two of them as well.
Snapshot build_snapshot(const Database& db);

// The declared indexes that a loaded snapshot does not provide, to be built from the nodes.
struct DeclaredIndexBuilds {
  std::vector<FieldIndexKey> range;  // btree, in schema order; a pair once per declaring schema
  // BM25 and GIN declarations join here once those indexes exist.
};

// Applies a snapshot to a freshly opened database: its schemas and btree index entries, and
// with `take_nodes` its nodes (kept byte for byte) and edges. Records the engine refuses
// are skipped. Returns the declared range indexes to build: those whose schema does not
// mark them built ("btree:<field>" at 1 in build_versions) with a snapshot that holds the
// btree entries. The caller builds them once every node is in place (after the topology
// files when those hold the nodes), before the log is replayed.
// A vector that does not fit its field fails it, naming `snapshot_path`.
[[nodiscard]] Result<DeclaredIndexBuilds> load_snapshot(Database& db, Snapshot snapshot, bool take_nodes,
                                                        const std::string& snapshot_path);
// Once every node of the snapshot is in place, before the log: what the snapshot holds that
// the live statements could not have written fails the open naming `snapshot_path` (a view's
// record its CREATE would refuse; with `nodes_held`, every node in memory, a note of
// other-prefix tables the nodes' slugs do not bear out), a table declaration CREATE TABLE would
// refuse (with `read_rows`, the rows already there included: an open that reads every row anyway).
Status check_loaded_snapshot(const Database& db, const std::string& snapshot_path, bool nodes_held, bool read_rows);
// Builds them from the nodes now held, each replacing an index already there.
void build_declared_indexes(Database& db, const DeclaredIndexBuilds& builds);

// The checkpoint of a directory database (for FileSetup::set_checkpointer). It writes the
// state into its data files and starts an empty log, as one step: the payload file is forced
// (or, when replaced and removed payloads outweigh the live ones, rewritten with the live ones
// only), then the topology files, the index kinds' files (IndexSet::save), snapshot.json and
// an empty wal.log are staged and committed together (see FileCommit); the commit retires the
// kinds' files that are gone and a leftover wal.old. A failure before the commit point leaves
// every file and the open log as they were. One after it leaves the committed set and makes
// every write raise, since the old log no longer stands for the state; the next call then
// finishes that checkpoint (as an open would) instead, after which writes go on. Errors name
// the file or directory that failed. Every file operation goes through `fs`, which must
// outlive the checkpointer.
std::function<Status(Database&)> directory_checkpointer(std::string dir, FileSystem& fs = posix_file_system());

// For the open's recovery: the fixed names of the files a checkpoint replaces, and whether
// a name is one a checkpoint may replace (those and the field index files).
std::vector<std::string> checkpoint_file_names();
bool is_checkpoint_file(std::string_view name);

}  // namespace qd
