#include "storage/open_dir.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/topology_view.h"
#include "format/index_stamp.h"
#include "storage/atomic_file.h"
#include "storage/checkpoint.h"
#include "storage/file_commit.h"
#include "storage/index_files.h"
#include "storage/refusing_log.h"
#include "storage/replay.h"
#include "storage/snapshot.h"
#include "storage/wal_file.h"
#include "util/byte_image.h"
#include "util/crc.h"
#include "util/posix_file.h"

namespace qd {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Takes db.lock for the life of the returned descriptor. flock belongs to the open file
// description, so a second open of the same directory in this process is refused too.
Result<int> lock_directory(FileSystem& fs, const std::string& dir) {
  std::string path = path_in(dir, "db.lock");
  auto file = fs.open(path, O_RDWR | O_CREAT);
  if (!file) return fail(naming_file(path, std::move(file.error())));
  if (Status locked = fs.lock(file->fd); !locked) {
    (void)fs.close(file->fd);
    if (locked.error().os_code == EWOULDBLOCK) return fail(Error::locked("database is locked by another process"));
    // Opening unlocked would let a second writer in: fail instead.
    return fail(naming_file(path, std::move(locked.error())));
  }
  return file->fd;
}

// payloads.bin: kept as it is when a snapshot's nodes point into it, else started empty
// (the log rebuilds it); a kept one that is missing starts empty too. A read-only open only
// reads a kept file that is there and otherwise keeps what it replays in memory.
Status open_payload_file(FileSystem& fs, Database& db, const std::string& dir, bool keep, bool read_only) {
  std::string path = path_in(dir, "payloads.bin");
  struct stat st;
  if (keep && ::stat(path.c_str(), &st) != 0) keep = false;
  // A read-only open of a directory would succeed and serve nothing.
  if (keep && S_ISDIR(st.st_mode)) return fail(naming_file(path, Error::from_errno(EISDIR)));
  if (!keep && read_only) return {};
  int flags = keep ? (read_only ? O_RDONLY : O_RDWR) : (O_RDWR | O_CREAT | O_TRUNC);
  auto file = fs.open(path, flags);
  if (!file) return fail(naming_file(path, std::move(file.error())));
  DiskPayloads disk(file->fd, file->size, read_only);
  if (!keep) disk.set_file_crc(0);  // an empty file
  db.use_disk_payloads(std::move(disk));
  return {};
}

Error damaged(const std::string& path, const std::string& why) {
  return Error::invalid_data("quendal: `" + path + "` is damaged: " + why);
}

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

Error shorter_than_written(const std::string& path, uint64_t held, uint64_t written) {
  return damaged(path, "it holds " + bytes_text(held) + " where the checkpoint wrote " + bytes_text(written));
}

// A file's bytes against the checkpoint's record of them.
Status check_file_bytes(const std::string& path, std::string_view bytes, const SnapFile& want) {
  if (bytes.size() != want.size) {
    return fail(shorter_than_written(path, bytes.size(), want.size));
  }
  if (crc32c(bytes.data(), bytes.size()) != want.crc32c) {
    return fail(damaged(path, "its checksum differs from the one the checkpoint recorded"));
  }
  return {};
}

const SnapFile* recorded(const std::vector<SnapFile>& files, std::string_view name) {
  for (const SnapFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

// payloads.bin (open at `fd`, `size` bytes long) against its record: at least the length
// recorded, and those bytes as the checkpoint left them. Gives the CRC of the whole file.
Result<uint32_t> check_payload_file(const std::string& path, int fd, uint64_t size, const SnapFile& want) {
  if (size < want.size) {
    return fail(shorter_than_written(path, size, want.size));
  }
  auto crc = crc32c_of_file(fd, 0, want.size);
  if (!crc) return fail(naming_file(path, std::move(crc.error())));
  if (*crc != want.crc32c) return fail(damaged(path, "its checksum differs from the one the checkpoint recorded"));
  auto whole = crc32c_of_file(fd, want.size, size, *crc);
  if (!whole) return fail(naming_file(path, std::move(whole.error())));
  return *whole;
}

// The topology files the view holds against their records; a file that is not there (an
// optional one the view stands in for) is left to the open's own rules.
Status check_topology_files(const TopologyView& view, const std::vector<SnapFile>& files, const std::string& dir) {
  for (const TopologyFileInfo& info : kTopologyFiles) {
    const SnapFile* want = recorded(files, info.name);
    std::string path = path_in(dir, info.name);
    if (!want || !exists(path)) continue;
    QD_TRY(check_file_bytes(path, view.bytes(info.file), *want));
  }
  return {};
}

// The recorded files of the index kinds (`index_files`) that are there, each read whole.
Status check_index_files(const std::vector<SnapFile>& index_files, const std::string& dir) {
  for (const SnapFile& want : index_files) {
    std::string path = path_in(dir, want.name);
    if (!exists(path)) continue;
    auto image = ByteImage::map_file(path);
    if (!image) return fail(Error::io(path + ": " + image.error().message, image.error().os_code));
    QD_TRY(check_file_bytes(path, image->bytes(), want));
  }
  return {};
}

enum class Settled { Yes, Committing, Changed };

// What one read-only open attempt saw, for the decision to try again.
struct Attempt {
  Settled settled = Settled::Yes;
  std::optional<FileIdentity> snapshot;  // the snapshot it read, once it read one
  bool read_snapshot = false;
};

// Whether the files a read-only open read still belong together, checked after it read
// them: a writer beside it may have checkpointed meanwhile, replacing the snapshot, the data
// files and the log. A checkpoint renames its files into place while its commit record is
// there, the snapshot before the log; the open holds the snapshot it read (so its identity
// cannot pass to another file), and the log's identity was taken while it was open.
Settled settled(const std::string& dir, const std::optional<FileIdentity>& snapshot,
                const std::optional<FileIdentity>& log) {
  if (exists(path_in(dir, kCommitRecordName))) return Settled::Committing;
  if (identity_at(path_in(dir, "snapshot.json")) != snapshot) return Settled::Changed;
  if (identity_at(path_in(dir, "wal.log")) != log) return Settled::Changed;
  return Settled::Yes;
}

// Replays wal.log when there is one, then cuts a writable log back to its last good frame
// and to before a transaction left open, so that frames appended from now on are read at
// the next open instead of hiding behind damage.
Status replay_log(FileSystem& fs, Database& db, const std::string& path, bool writable, bool& nodes_replayed,
                  std::optional<FileIdentity>& identity) {
  nodes_replayed = false;
  identity.reset();
  if (!exists(path)) return {};
  db.set_replaying(true);
  auto reader = WalReader::open(path);
  if (!reader) {
    db.set_replaying(false);
    return fail(std::move(reader.error()));
  }
  identity = reader->identity();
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
  QD_ASSIGN_OR_RETURN(OpenedFile log, fs.open(path, O_WRONLY));
  // Also a log of 1 to 7 bytes (a torn header) goes: the writer then starts it afresh.
  Status cut = log.size > keep ? fs.truncate(log.fd, keep) : Status();
  (void)fs.close(log.fd);
  return cut;
}

// One open of a directory that exists. A read-only open (`attempt` given) that finds the
// directory unsettled (a checkpoint running or done while it read) says so in `attempt`
// and returns no database.
Result<std::unique_ptr<Database>> open_once(const std::string& path, const OpenDirOptions& options,
                                            Attempt* attempt) {
  FileSystem& fs = *options.fs;
  int lock_fd = -1;
  if (!options.read_only) {
    QD_ASSIGN_OR_RETURN(lock_fd, lock_directory(fs, path));
  }
  auto db = std::make_unique<Database>();
  keep_index_files(*db);
  db->set_dir(path);
  if (lock_fd >= 0) db->adopt_lock_file(lock_fd);

  if (!options.read_only) {
    // A checkpoint that a crash cut short is finished or dropped before anything is read.
    QD_TRY(recover_file_commit(path, is_checkpoint_file, fs));
  } else if (exists(path_in(path, kCommitRecordName))) {
    attempt->settled = Settled::Committing;
    return std::unique_ptr<Database>();
  }
  // A snapshot that does not read fails the open: treating it as absent would let the next
  // checkpoint overwrite the data it holds.
  std::string snapshot_path = path_in(path, "snapshot.json");
  struct stat snapshot_stat;
  bool rewrite_snapshot = !options.read_only && ::stat(snapshot_path.c_str(), &snapshot_stat) == 0 &&
                          uint64_t(snapshot_stat.st_size) > options.rewrite_snapshot_above;
  auto read = read_snapshot_file_kept(snapshot_path);
  // The newer-format refusal keeps its own text.
  if (!read && read.error().kind != ErrorKind::InvalidData) return fail(naming_file(snapshot_path, std::move(read.error())));
  QD_ASSIGN_OR_RETURN(std::optional<SnapshotFile> snapshot_file, std::move(read));
  std::optional<Snapshot> snapshot;
  std::optional<FileIdentity> snapshot_identity;
  if (snapshot_file) snapshot_identity = snapshot_file->identity;
  if (attempt) {
    attempt->snapshot = snapshot_identity;
    attempt->read_snapshot = true;
  }
  // Read-only and paged opens write nothing into the directory.
  const DirIndexFiles index_files(path, !options.read_only && !options.paged, fs);
  IndexOpen index_open;
  if (snapshot_file) {
    snapshot = std::move(snapshot_file->snapshot);
    // The stamped index files are taken only beside the snapshot they were written with.
    index_open.snapshot_stamp = snapshot_stamp(snapshot_file->image.bytes());
  }
  QD_TRY(open_payload_file(fs, *db, path, snapshot && snapshot->is_disk_backed, options.read_only));
  // What the checkpoint recorded of its data files, checked where this open reads them
  // whole (every open but a paged one): the first damage found fails the open.
  std::optional<std::vector<SnapFile>> record;
  if (snapshot) record = std::move(snapshot->data_files);
  const std::vector<SnapFile>* checks = record && !options.paged ? &*record : nullptr;
  const SnapFile* payload_record = record ? recorded(*record, "payloads.bin") : nullptr;
  Status damage;
  auto note = [&damage](Status st) {
    if (damage && !st) damage = std::move(st);
  };
  // The payload file (through the store's descriptor) and the index files that a read-only
  // open loads are read beside the load below.
  Status file_damage;
  std::optional<uint32_t> payload_crc;
  std::jthread file_check;
  if (checks) {
    DiskPayloads* disk = db->disk_payloads();
    const SnapFile* want = disk ? recorded(*checks, "payloads.bin") : nullptr;
    int fd = disk ? disk->descriptor() : -1;
    uint64_t size = disk ? disk->size() : 0;
    std::vector<SnapFile> index_records;
    if (options.read_only) {
      for (const SnapFile& f : *checks)
        if (db->indexes().owns_file(f.name)) index_records.push_back(f);
    }
    file_check = std::jthread([&, want, fd, size, index_records = std::move(index_records)] {
      if (want) {
        auto crc = check_payload_file(path_in(path, "payloads.bin"), fd, size, *want);
        if (!crc) {
          file_damage = fail(std::move(crc.error()));
          return;
        }
        payload_crc = *crc;
      }
      if (options.read_only) file_damage = check_index_files(index_records, path);
    });
  }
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
      // Nodes that point past the end of the payload file would read as absent. The part
      // the checkpoint recorded holds every payload its nodes point at; without a record
      // the nodes tell.
      uint64_t held = db->payloads().end_offset();
      if (payload_record && held < payload_record->size) {
        note(fail(shorter_than_written(path_in(path, "payloads.bin"), held, payload_record->size)));
      } else if (uint64_t extent = payload_record ? 0 : view->payload_extent(); extent > held) {
        note(fail(damaged(path_in(path, "payloads.bin"), "it holds " + bytes_text(held) +
                                                             " where the nodes' payloads reach byte " +
                                                             std::to_string(extent))));
      }
      // Without spatial.bin each node's box comes from its payload.
      db->derive_topology_spatial(*view);
    }
    // Paged: the view answers for the files' nodes and edges; it goes in first so that the
    // index builds below see them. Without collections.bin the nodes are loaded instead.
    bool paged = options.paged && view && view->has_collection_lists();
    // The files' bytes are checked beside the load, which reads the same mapped pages.
    Status topology_damage;
    std::jthread topology_check;
    if (view && checks && !paged) {
      topology_check = std::jthread([&] { topology_damage = check_topology_files(*view, *checks, path); });
    }
    if (paged) {
      // The paged open reads dict.bin whole and the other files in place where a lookup
      // needs them: the lookups and payload reads check what they read.
      if (const SnapFile* want = record ? recorded(*record, "dict.bin") : nullptr)
        note(check_file_bytes(path_in(path, "dict.bin"), view->bytes(TopologyFile::Dict), *want));
      view->drop_resident_pages();
      db->install_topology_view(std::move(view));
      db->check_payload_reads();
    }
    DeclaredIndexBuilds builds = load_snapshot(*db, std::move(*snapshot), /*take_nodes=*/!topology_in_files);
    if (view) QD_TRY(db->load_topology(*view));
    if (topology_check.joinable()) topology_check.join();
    note(std::move(topology_damage));
    // Read-only and paged opens answer from the index files too (a map the snapshot holds
    // comes first).
    index_open.from_files = paged || options.read_only;
    QD_TRY(db->indexes().load(*db, index_files, index_open));
    // Once every node is in place: without a view the files' nodes arrive with load_topology.
    build_declared_indexes(*db, builds);
  }

  DbSettings& settings = db->mutable_settings();
  settings.auto_checkpoint = options.auto_checkpoint;
  settings.no_fsync = options.no_fsync;
  settings.wal_size_limit = options.wal_size_limit;
  settings.node_count_limit = options.node_count_limit;
  settings.checkpoint_on_close = options.checkpoint_on_close;

  if (file_check.joinable()) file_check.join();
  note(std::move(file_damage));
  if (payload_crc) {
    if (DiskPayloads* disk = db->disk_payloads()) disk->set_file_crc(*payload_crc);
  }
  // A writable open stops before the log is touched; a read-only one first sees whether
  // what it read belongs together (damage read from files of two checkpoints is no damage).
  if (!options.read_only) QD_TRY(std::move(damage));
  if (options.before_log) options.before_log();

  std::string wal_path = path_in(path, "wal.log");
  std::optional<FileIdentity> log_identity;
  if (Status st = replay_log(fs, *db, wal_path, !options.read_only, index_open.writes_replayed, log_identity); !st) {
    return fail(naming_file(wal_path, std::move(st.error())));
  }
  if (attempt) {
    attempt->settled = settled(path, snapshot_identity, log_identity);
    if (attempt->settled != Settled::Yes) return std::unique_ptr<Database>();
    QD_TRY(std::move(damage));
  }
  db->indexes().after_replay(*db, index_files, index_open);
  // A paged open's builds read through the checks too: what they found damaged would be
  // missing from what they built.
  if (std::optional<Error> failed = db->take_read_failure()) return fail(std::move(*failed));
  if (options.read_only) {
    db->install_log(std::make_unique<RefusingLog>(kReadOnlyRefusal));
  } else {
    auto opened = WalWriter::open(wal_path, options.wal_binary, fs);
    if (!opened) return fail(naming_file(wal_path, std::move(opened.error())));
    std::unique_ptr<WalWriter> writer = std::move(*opened);
    settings.wal_format = writer->binary() ? 1 : 0;
    writer->set_sync_mode(settings.wal_sync_mode);
    db->install_log(std::move(writer));
    db->set_checkpointer([path, &fs](Database& d) { return checkpoint_directory(d, path, fs); });
    // The rewrite is a checkpoint of the opened state; a failure leaves the old files, which
    // still open, so it does not fail the open.
    if (rewrite_snapshot) (void)db->checkpoint();
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path, const OpenDirOptions& options) {
  if (!options.read_only) {
    QD_TRY(options.fs->create_dirs(path));
    return open_once(path, options, nullptr);
  }
  // A read-only open creates nothing, a missing directory included.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR));
  // Beside a writer that checkpoints, an open that read files of two checkpoints starts
  // again; a writer that checkpoints all the time still lets one through in a few tries.
  constexpr int kAttempts = 20;
  for (int tries = 1;; ++tries) {
    Attempt attempt;
    auto db = open_once(path, options, &attempt);
    // A failure is tried again too when a checkpoint replaced the files as it read them.
    if (!db && attempt.read_snapshot && attempt.settled == Settled::Yes) {
      if (exists(path_in(path, kCommitRecordName))) {
        attempt.settled = Settled::Committing;
      } else if (identity_at(path_in(path, "snapshot.json")) != attempt.snapshot) {
        attempt.settled = Settled::Changed;
      }
    }
    if (attempt.settled == Settled::Yes) return db;
    if (tries == kAttempts) {
      if (attempt.settled == Settled::Committing) {
        return fail(Error::io("quendal: a checkpoint of `" + path + "` is unfinished; open it for writing first"));
      }
      return fail(Error::io("quendal: `" + path + "` was checkpointed again each time it was read (" +
                            std::to_string(kAttempts) + " tries); open it again later"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * tries));
  }
}

}  // namespace qd
