#include "storage/open_dir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/topology_view.h"
#include "storage/atomic_file.h"
#include "storage/checkpoint.h"
#include "storage/field_index_files.h"
#include "storage/file_commit.h"
#include "storage/refusing_log.h"
#include "storage/replay.h"
#include "storage/snapshot.h"
#include "storage/text_index_files.h"
#include "storage/wal_file.h"
#include "util/byte_image.h"
#include "util/posix_file.h"

namespace qd {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Takes db.lock for the life of the returned descriptor. flock belongs to the open file
// description, so a second open of the same directory in this process is refused too.
Result<int> lock_directory(const std::string& dir) {
  std::string path = path_in(dir, "db.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(naming_file(path, Error::from_errno(errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error::locked("database is locked by another process"));
    // Opening unlocked would let a second writer in: fail instead.
    return fail(naming_file(path, Error::from_errno(err)));
  }
  return fd;
}

// payloads.bin: kept as it is when a snapshot's nodes point into it, else started empty
// (the log rebuilds it); a kept one that is missing starts empty too. A read-only open only
// reads a kept file that is there and otherwise keeps what it replays in memory.
Status open_payload_file(Database& db, const std::string& dir, bool keep, bool read_only) {
  std::string path = path_in(dir, "payloads.bin");
  struct stat st;
  if (keep && ::stat(path.c_str(), &st) != 0) keep = false;
  // A read-only open of a directory would succeed and serve nothing.
  if (keep && S_ISDIR(st.st_mode)) return fail(naming_file(path, Error::from_errno(EISDIR)));
  if (!keep && read_only) return {};
  int flags = keep ? (read_only ? O_RDONLY : O_RDWR) : (O_RDWR | O_CREAT | O_TRUNC);
  auto file = open_file(path, flags);
  if (!file) return fail(naming_file(path, std::move(file.error())));
  db.use_disk_payloads(DiskPayloads(file->fd, file->size, read_only));
  return {};
}

// Replays wal.log when there is one, then cuts a writable log back to its last good frame
// and to before a transaction left open, so that frames appended from now on are read at
// the next open instead of hiding behind damage.
Status replay_log(Database& db, const std::string& path, bool writable, bool& nodes_replayed) {
  nodes_replayed = false;
  if (!exists(path)) return {};
  db.set_replaying(true);
  auto reader = WalReader::open(path);
  if (!reader) {
    db.set_replaying(false);
    return fail(std::move(reader.error()));
  }
  ReplayOutcome out = replay_wal(db, *reader);
  nodes_replayed = out.nodes_replayed;
  if (out.txn_open) {
    write_stderr_line("quendal: WAL at `" + path + "` had an incomplete transaction \xE2\x80\x94 discarded uncommitted entries.");
  }
  db.set_replaying(false);
  if (out.damaged) {
    write_stderr_line("quendal: WAL at `" + path +
         "` had a corrupted frame \xE2\x80\x94 replayed up to last good entry. Run compact() to clean up.");
  }
  if (!writable) return {};
  uint64_t keep = out.txn_open ? out.txn_start : out.good_end;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  // Also a log of 1 to 7 bytes (a torn header) goes: the writer then starts it afresh.
  if (uint64_t(st.st_size) > keep && ::truncate(path.c_str(), off_t(keep)) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path, const OpenDirOptions& options) {
  if (!options.read_only) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value()));
  } else {
    // A read-only open creates nothing, a missing directory included.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR));
  }
  int lock_fd = -1;
  if (!options.read_only) {
    QD_ASSIGN_OR_RETURN(lock_fd, lock_directory(path));
  }
  auto db = std::make_unique<Database>();
  db->set_dir(path);
  if (lock_fd >= 0) db->adopt_lock_file(lock_fd);

  if (!options.read_only) {
    // A checkpoint that a crash cut short is finished or dropped before anything is read.
    QD_TRY(recover_file_commit(path, is_checkpoint_file));
  } else if (exists(path_in(path, kCommitRecordName))) {
    return fail(Error::io("quendal: a checkpoint of `" + path + "` is unfinished; open it for writing first"));
  }
  // A snapshot that does not read fails the open: treating it as absent would let the next
  // checkpoint overwrite the data it holds.
  std::string snapshot_path = path_in(path, "snapshot.json");
  struct stat snapshot_stat;
  bool rewrite_snapshot = !options.read_only && ::stat(snapshot_path.c_str(), &snapshot_stat) == 0 &&
                          uint64_t(snapshot_stat.st_size) > options.rewrite_snapshot_above;
  auto read = read_snapshot_file(snapshot_path);
  // The newer-format refusal keeps its own text.
  if (!read && read.error().kind != ErrorKind::InvalidData) return fail(naming_file(snapshot_path, std::move(read.error())));
  QD_ASSIGN_OR_RETURN(std::optional<Snapshot> snapshot, std::move(read));
  TextIndexOpen text_open;
  text_open.read_only = options.read_only || options.paged;
  if (snapshot) {
    // The text index files are taken only beside the snapshot they were written with.
    if (auto image = ByteImage::map_file(snapshot_path)) text_open.snapshot_stamp = snapshot_stamp(image->bytes());
    text_open.topology_in_files = snapshot->topology_in_files;
  }
  QD_TRY(open_payload_file(*db, path, snapshot && snapshot->is_disk_backed, options.read_only));
  // Three copies, replaced one after another: the first that reads whole and checks out.
  for (std::string_view name : kFieldTableFiles) {
    auto image = ByteImage::map_file(path_in(path, name));
    if (!image) continue;
    if (std::optional<FieldTable> table = decode_field_table(image->bytes())) {
      db->set_field_table(std::move(*table));
      break;
    }
  }
  if (snapshot) {
    bool topology_in_files = snapshot->topology_in_files;
    std::unique_ptr<TopologyView> view;
    if (topology_in_files) {
      QD_ASSIGN_OR_RETURN(view, TopologyView::open_dir(path));
      // Without spatial.bin each node's box comes from its payload.
      db->derive_topology_spatial(*view);
    }
    // Paged: the view answers for the files' nodes and edges; it goes in first so that the
    // index builds below see them. Without collections.bin the nodes are loaded instead.
    bool paged = options.paged && view && view->has_collection_lists();
    if (paged) {
      view->drop_resident_pages();
      db->install_topology_view(std::move(view));
    }
    DeclaredIndexBuilds builds = load_snapshot(*db, std::move(*snapshot), /*take_nodes=*/!topology_in_files);
    if (view) QD_TRY(db->load_topology(*view));
    // Read-only opens answer from the index files too (a map the snapshot holds comes first).
    if (paged || options.read_only) QD_TRY(load_field_index_files(*db, path));
    // Once every node is in place: without a view the files' nodes arrive with load_topology.
    build_declared_indexes(*db, builds);
  }

  DbSettings& settings = db->mutable_settings();
  settings.auto_checkpoint = options.auto_checkpoint;
  settings.no_fsync = options.no_fsync;
  settings.wal_size_limit = options.wal_size_limit;
  settings.node_count_limit = options.node_count_limit;
  settings.checkpoint_on_close = options.checkpoint_on_close;

  std::string wal_path = path_in(path, "wal.log");
  if (Status st = replay_log(*db, wal_path, !options.read_only, text_open.writes_replayed); !st) {
    return fail(naming_file(wal_path, std::move(st.error())));
  }
  db->rebuild_spatial_grid();
  open_text_indexes(*db, path, text_open);
  if (options.read_only) {
    db->install_log(std::make_unique<RefusingLog>(kReadOnlyRefusal));
  } else {
    auto opened = WalWriter::open(wal_path, options.wal_binary);
    if (!opened) return fail(naming_file(wal_path, std::move(opened.error())));
    std::unique_ptr<WalWriter> writer = std::move(*opened);
    settings.wal_format = writer->binary() ? 1 : 0;
    writer->set_sync_mode(settings.wal_sync_mode);
    db->install_log(std::move(writer));
    db->set_checkpointer([path](Database& d) { return checkpoint_directory(d, path); });
    // The rewrite is a checkpoint of the opened state; a failure leaves the old files, which
    // still open, so it does not fail the open.
    if (rewrite_snapshot) (void)db->checkpoint();
  }
  return db;
}

}  // namespace qd
