#include "storage/open_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_setup.h"
#include "core/topology_view.h"
#include "format/index_stamp.h"
#include "format/topology_format.h"
#include "format/wal_frame.h"
#include "storage/atomic_file.h"
#include "storage/checkpoint.h"
#include "storage/file_checks.h"
#include "storage/file_commit.h"
#include "storage/index_files.h"
#include "storage/refusing_log.h"
#include "storage/replay.h"
#include "storage/snapshot.h"
#include "storage/wal_file.h"
#include "util/beside.h"
#include "util/byte_image.h"
#include "util/crc.h"
#include "util/posix_file.h"

namespace qd {

namespace {

// db.lock, held by a writable open until it hands the descriptor to its database. A lock
// file the open created is removed again if the open is refused, while it is still locked:
// removed after the unlock, it could take away the file another open has just locked.
class DirectoryLock {
 public:
  // Takes db.lock. flock belongs to the open file description, so a second open of the same
  // directory in this process is refused too.
  static Result<DirectoryLock> take(FileSystem& fs, const std::string& dir);
  DirectoryLock(DirectoryLock&& o) noexcept
      : fs_(o.fs_), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), created_(o.created_) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock() {
    if (fd_ < 0) return;
    if (created_) (void)fs_->remove(path_);
    (void)fs_->close(fd_);
  }
  // The descriptor, for the database the open built: the lock file stays.
  int release() { return std::exchange(fd_, -1); }

 private:
  DirectoryLock(FileSystem& fs, std::string path, int fd, bool created)
      : fs_(&fs), path_(std::move(path)), fd_(fd), created_(created) {}
  FileSystem* fs_;
  std::string path_;
  int fd_;
  bool created_;
};

Result<DirectoryLock> DirectoryLock::take(FileSystem& fs, const std::string& dir) {
  std::string path = path_in(dir, "db.lock");
  for (;;) {
    bool created = false;
    auto file = open_or_create(path, created, fs);
    if (!file) return fail(naming_file(path, std::move(file.error())));
    // A refusal removes the file this open created, while it is still open here.
    auto refuse = [&](Error error) -> Result<DirectoryLock> {
      if (created) (void)fs.remove(path);
      (void)fs.close(file->fd);
      return fail(std::move(error));
    };
    if (Status locked = fs.lock(file->fd); !locked) {
      // A file this open created and another has locked since is that one's now.
      if (locked.error().os_code == EWOULDBLOCK) {
        (void)fs.close(file->fd);
        return fail(Error::locked("database is locked by another process"));
      }
      // Opening unlocked would let a second writer in: fail instead.
      return refuse(naming_file(path, std::move(locked.error())));
    }
    // A refused open removes the file it created: the one locked here may be gone from the
    // directory, and a lock on it guards nothing.
    struct stat held, named;
    if (fstat_retried(file->fd, held) != 0) return refuse(naming_file(path, Error::from_errno(errno)));
    int rc = stat_retried(path, named, Links::Stay);
    int looked = errno;
    if (rc == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return DirectoryLock(fs, std::move(path), file->fd, created);
    if (rc != 0 && looked != ENOENT) return refuse(naming_file(path, Error::from_errno(looked)));
    (void)fs.close(file->fd);
  }
}

// payloads.bin: kept as it is when a snapshot's nodes point into it, else started empty
// (the log rebuilds it); a kept one that is missing starts empty too, unless the checkpoint
// recorded bytes in it (`record`): that refusal comes before the file is made. A file that
// starts empty is left alone until the open can no longer fail: the replay keeps what it
// stores in memory, and a writable open writes it out last (FreshPayloadFile).
Status open_payload_file(FileSystem& fs, Database& db, const std::string& path, bool keep, bool read_only,
                         const SnapFile* record, bool topology_in_files) {
  if (keep) {
    // Only a file that is not there starts empty: one that cannot be looked at is not lost.
    QD_ASSIGN_OR_RETURN(keep, file_exists(path));
    if (!keep && record && record->size > 0) return fail(missing_file(path, record->size));
    // Without a record of its length, the nodes of the topology files still point into it:
    // refused before an empty one is created in its place.
    if (!keep && !record && topology_in_files)
      return fail(Error::invalid_data("quendal: `" + path +
                                      "` is missing: the nodes of the checkpoint's topology files keep their payloads "
                                      "there. Put it back to open the database."));
  }
  if (!keep) return {};
  // A writer never writes through a link there: its payloads would land in whatever it
  // names. (A read-only open reads a committed set through /proc/self/fd links.)
  auto file = fs.open(path, read_only ? O_RDONLY : O_RDWR | O_NOFOLLOW);
  if (!file) return fail(naming_file(path, std::move(file.error())));
  // Past the part the checkpoint recorded lie only payloads of logged writes, which the
  // replay stores again: it stores them in their place, so no open grows the file. (A
  // shorter file is damage, which the checks name.) The writer holds them until the open
  // can no longer be refused.
  uint64_t end = record && record->size <= file->size ? record->size : file->size;
  DiskPayloads disk(file->fd, end, read_only);
  if (!read_only) disk.hold(file->size);
  FileSetup::use_disk_payloads(db, std::move(disk));
  return {};
}

// payloads.bin of a writable open that started it empty: written afresh with the payloads
// the replay kept in memory, at the offsets they hold there. The new file is written beside
// the one there before the log is cut, and renamed over it only once the cut is done, the
// last step that may refuse the open: a refused open leaves that one as it was (a log-only
// database's file is what the next open rebuilds from the log). A crash leaves a staged
// copy, which the next open removes as a stray; one that is never placed goes with this.
class FreshPayloadFile {
 public:
  FreshPayloadFile(FileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)), staged_(path_ + std::string(kTempSuffix)) {}
  FreshPayloadFile(const FreshPayloadFile&) = delete;
  FreshPayloadFile& operator=(const FreshPayloadFile&) = delete;
  ~FreshPayloadFile() {
    if (fd_ < 0) return;
    (void)fs_.close(fd_);
    (void)fs_.remove(staged_);
  }

  Status write(std::string_view bytes) {
    auto file = create_fresh_file(staged_, fs_);
    if (!file) {
      (void)fs_.remove(staged_);  // made, but its fstat failed
      return fail(std::move(file.error()));
    }
    fd_ = file->fd;
    size_ = bytes.size();
    crc_ = crc32c(bytes.data(), bytes.size());
    if (Status written = write_all_at(fs_, fd_, bytes, 0); !written) return fail(naming_file(path_, std::move(written.error())));
    return {};
  }

  // Renames the staged file over payloads.bin and makes it the store's file.
  Status place(Database& db) {
    if (Status renamed = fs_.rename(staged_, path_); !renamed) return fail(naming_file(path_, std::move(renamed.error())));
    DiskPayloads disk(std::exchange(fd_, -1), size_);
    disk.set_file_crc(crc_);
    FileSetup::move_payloads_to_disk(db, std::move(disk));
    return {};
  }

 private:
  FileSystem& fs_;
  std::string path_;
  std::string staged_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint32_t crc_ = 0;
};

// payloads.bin (open at `fd`, `size` bytes stored) against its record: at least the length
// recorded, and those bytes as the checkpoint left them. Gives the CRC of the stored bytes,
// or none when it differs (added to `found`).
Result<std::optional<uint32_t>> check_payload_file(const std::string& path, int fd, uint64_t size, const SnapFile& want,
                                                   std::vector<FileMismatch>& found) {
  if (size < want.size) {
    found.push_back({want.name, path, held_where_written(size, want.size)});
    return std::nullopt;
  }
  auto crc = crc32c_of_file(fd, 0, want.size);
  if (!crc) return fail(naming_file(path, std::move(crc.error())));
  if (*crc != want.crc32c) {
    found.push_back({want.name, path, std::string(kChecksumDiffers)});
    return std::nullopt;
  }
  auto whole = crc32c_of_file(fd, want.size, size, *crc);
  if (!whole) return fail(naming_file(path, std::move(whole.error())));
  return *whole;
}

// Whether an open checks a recorded file of `size` bytes only by its size: a paged open
// does so for the large files it leaves in place.
bool size_only(bool paged, std::string_view name, uint64_t size) {
  return paged && size > kPagedCrcCheckBytes && name != "dict.bin";
}

// The topology files against their records, read through `view` where it holds them (else
// mapped); a file that is not there (an optional one the view stands in for) is left to
// the open's own rules. What differs is added to `found`.
Status check_topology_files(const TopologyView* view, const std::vector<SnapFile>& files, const CommittedFiles& dir,
                            bool paged, std::vector<FileMismatch>& found) {
  for (const TopologyFileInfo& info : kTopologyFiles) {
    const SnapFile* want = recorded(files, info.name);
    std::string path = dir.path(info.name);
    if (!want) continue;
    QD_ASSIGN_OR_RETURN(bool there, file_exists(path));
    if (!there) continue;
    std::string_view bytes = view ? view->bytes(info.file) : std::string_view();
    Result<ByteImage> image;
    if (bytes.empty()) {
      image = ByteImage::map_file(path);
      if (!image) return fail(naming_file(path, std::move(image.error())));
      bytes = image->bytes();
    }
    check_file_bytes(path, bytes, *want, size_only(paged, info.name, bytes.size()), found);
  }
  return {};
}

// For a topology set that failed to open with `error`: the damage of the first recorded
// topology file that differs from its record, unless `error` already names that file (a
// refused header says more); else `error` as it was.
Error recorded_topology_damage(const std::vector<SnapFile>& files, const CommittedFiles& dir, Error error) {
  std::vector<FileMismatch> found;
  if (Status st = check_topology_files(nullptr, files, dir, false, found); !st) return std::move(st.error());
  if (found.empty() || error.message.starts_with(found.front().name + ":")) return error;
  return found.front().error();
}

// The copy staged beside `path` when it holds what `want` records: where a checkpoint killed
// as it renamed its files, its commit record then lost, left the file the record names.
// Empty when there is none.
std::string staged_copy(const std::string& path, const SnapFile& want) {
  std::string staged = path + std::string(kTempSuffix);
  auto image = ByteImage::map_file(staged);
  if (!image) return {};
  std::vector<FileMismatch> found;
  check_file_bytes(staged, image->bytes(), want, false, found);
  return found.empty() ? staged : std::string();
}

// The recorded files of the index kinds (`index_files`) that are there, each read whole
// (on a paged open only those it may check by their CRC).
Status check_index_files(const std::vector<SnapFile>& index_files, const CommittedFiles& dir, bool paged,
                         std::vector<FileMismatch>& found) {
  for (const SnapFile& want : index_files) {
    std::string path = dir.path(want.name);
    struct stat st;
    if (stat_retried(path, st) != 0) {
      if (errno == ENOENT) continue;
      return fail(naming_file(path, Error::from_errno(errno)));
    }
    size_t before = found.size();
    if (size_only(paged, want.name, uint64_t(st.st_size))) {
      if (uint64_t(st.st_size) != want.size)
        found.push_back({want.name, path, held_where_written(st.st_size, want.size)});
    } else {
      auto image = ByteImage::map_file(path);
      if (!image) return fail(Error::io(path + ": " + image.error().message, image.error().os_code));
      check_file_bytes(path, image->bytes(), want, false, found);
    }
    if (found.size() > before) found.back().staged = staged_copy(path, want);
  }
  return {};
}

// Every loaded node's payload decodes as its form says. payloads.bin's checksum vouches only
// for what its writer summed: a payload damaged before that would read as absent, or as text
// that is not JSON. The opens that load every node check each once here, as a paged open
// checks each payload it reads.
Status check_loaded_payloads(const Database& db) {
  std::string scratch;
  for (const auto& [id, node] : db.nodes()) {
    const PayloadStore& store = db.payloads();
    if (std::optional<std::string> why = PayloadStore::payload_damage(
            node.payload_offset, node.payload_len, store.read_view(node.payload_offset, node.payload_len, scratch)))
      return fail(Error::io(std::move(*why)));
  }
  return {};
}

// A snapshot that names neither nodes nor the topology files beside it, whose nodes.bin
// holds nodes: opening it would give an empty database that the next checkpoint makes
// final. A nodes.bin that holds none is left alone.
Status refuse_snapshot_without_topology(const std::string& snapshot_path, const CommittedFiles& dir) {
  auto view = TopologyView::open_files([&dir](std::string_view name) { return dir.path(name); });
  if (view && (*view)->node_count() == 0) return {};
  std::string held = view ? "holds " + std::to_string((*view)->node_count()) + " nodes" : "is there";
  return fail(damaged_file(snapshot_path, "it names no nodes and not the topology files, while `" +
                                         dir.path("nodes.bin") + "` " + held));
}

// Every file of the checkpoint's record that this open reads is there: a missing one would
// lose what it held without a word (edge attributes, scan order, an index). The topology
// files are read by every open, the index kinds' files by those that load them;
// payloads.bin is held against its recorded length instead, and spatial.bin, whose boxes
// come whole from the payloads without it, may go. An open that builds its indexes without
// their files still refuses one whose staged copy holds what the record has: going on
// would remove that copy, and the opens that read the file would refuse until the next
// checkpoint.
Status check_recorded_files_present(const std::vector<SnapFile>& files, const CommittedFiles& dir, const IndexSet& indexes,
                                    bool index_files) {
  for (const SnapFile& f : files) {
    bool topology = std::ranges::any_of(kTopologyFiles, [&](const TopologyFileInfo& t) { return t.name == f.name; });
    if (f.name == topology_file_info(TopologyFile::Spatial).name) continue;
    if (!topology && !indexes.owns_file(f.name)) continue;
    std::string path = dir.path(f.name);
    QD_ASSIGN_OR_RETURN(bool there, file_exists(path));
    if (there) continue;
    std::string staged = staged_copy(path, f);
    if (!topology && !index_files && staged.empty()) continue;
    Error missing = missing_file(path, f.size);
    if (!staged.empty()) {
      missing.message += "; `" + staged + "` beside it holds them (" + std::string(kStoppedInRenames) +
                         "): rename it to `" + f.name + "` to open the directory";
    }
    return fail(std::move(missing));
  }
  return {};
}

// Whether the snapshot at `snapshot` records data files and each, found where `path_of`
// says, holds what it records (payloads.bin: its first bytes, as writes since append).
bool files_hold_record(const std::string& snapshot, const std::function<std::string(std::string_view)>& path_of) {
  auto read = read_snapshot_file_kept(snapshot);
  if (!read || !*read || !(*read)->snapshot.data_files) return false;
  for (const SnapFile& want : *(*read)->snapshot.data_files) {
    std::string path = path_of(want.name);
    auto image = ByteImage::map_file(path);
    if (!image) return false;
    std::string_view bytes = image->bytes();
    if (want.name == "payloads.bin") bytes = bytes.substr(0, want.size);
    std::vector<FileMismatch> found;
    check_file_bytes(path, bytes, want, false, found);
    if (!found.empty()) return false;
  }
  return true;
}

// A commit record put back beside the files of a later checkpoint names a set unlike them.
// Where no file of its set is staged and the files in place agree with snapshot.json's
// record of them (and so with each other), the record is the stranger rather than the file
// found to differ from it: gives the error naming the record then, else `refusal`.
Error stranger_commit_record(const std::string& dir, Error refusal) {
  if (refusal.kind != ErrorKind::InvalidData) return refusal;
  std::string record_path = path_in(dir, kCommitRecordName);
  auto text = read_file_bytes(record_path, size_t(1) << 20);
  if (!text) return refusal;
  auto set = decode_commit_record(record_path, *text);
  if (!set || !set->checks) return refusal;
  for (const std::string& name : set->names) {
    auto staged = file_exists(path_in(dir, name) + ".tmp");
    if (!staged || *staged) return refusal;
  }
  if (!files_hold_record(path_in(dir, "snapshot.json"), [&](std::string_view name) { return path_in(dir, name); }))
    return refusal;
  return Error::invalid_data("quendal: `" + record_path +
                             "` belongs to another checkpoint than the files beside it: snapshot.json and the data "
                             "files it records agree with each other and not with this record (one put back from "
                             "another moment?). Move it aside to open the directory as its files are (nothing in the "
                             "directory was changed)");
}

// A refusal beside staged files of a checkpoint while no commit record stands: where the
// staged files, with the files in place where none is staged, hold what the staged (else the
// placed) snapshot.json records, a checkpoint was killed as it renamed its set and its record
// is gone since. The files in place then mix two checkpoints, and none of them is damaged:
// gives the error naming the missing record and the staged files, else `refusal`.
Error lost_commit_record(const std::string& dir, const CommittedFiles& files, Error refusal) {
  if (refusal.kind != ErrorKind::InvalidData || files.record_identity() ||
      refusal.message.find(kStoppedInRenames) != std::string::npos) {
    return refusal;
  }
  auto temporaries = stray_temporaries(dir, is_checkpoint_file);
  if (!temporaries) return refusal;
  std::vector<std::string> staged;  // names in the directory
  for (const std::string& temp : *temporaries) {
    std::string name = temp.substr(temp.rfind('/') + 1);
    if (name != std::string(kCommitRecordName) + std::string(kTempSuffix)) staged.push_back(std::move(name));
  }
  if (staged.empty()) return refusal;
  std::ranges::sort(staged);
  auto is_staged = [&](std::string_view name) {
    return std::ranges::find(staged, std::string(name) + std::string(kTempSuffix)) != staged.end();
  };
  auto where = [&](std::string_view name) {
    return path_in(dir, name) + (is_staged(name) ? std::string(kTempSuffix) : "");
  };
  if (!files_hold_record(where("snapshot.json"), where)) return refusal;
  std::string names;
  for (size_t i = 0; i < staged.size(); ++i) {
    if (i > 0) names += i + 1 == staged.size() ? " and " : ", ";
    names += "`" + staged[i] + "`";
  }
  return Error::invalid_data(
      "quendal: `" + path_in(dir, kCommitRecordName) + "` is missing while " + names +
      " of an unfinished checkpoint are still staged beside the files (" + std::string(kStoppedInRenames) +
      "): the files in place are partly that checkpoint's and partly the one's before, and the staged files with "
      "them hold what its snapshot records. Rename each staged file to its name without .tmp to open the directory "
      "(nothing in the directory was changed)");
}

enum class Settled { Yes, Committing, Changed };

// What one read-only open attempt saw, for the decision to try again.
struct Attempt {
  Settled settled = Settled::Yes;
  std::optional<FileIdentity> snapshot;  // the snapshot it read, once it read one
  bool read_snapshot = false;
  std::optional<FileIdentity> record;    // the commit record whose set it read, if any
};

// Whether the files a read-only open read still belong together, checked after it read
// them: a writer beside it may have checkpointed meanwhile, replacing the snapshot, the data
// files and the log. A checkpoint renames its files into place while its commit record is
// there, the snapshot before the log; the open holds the snapshot it read (so its identity
// cannot pass to another file), and the log's identity was taken while it was open. An open
// that read a committed set through its record (held open, so its identity cannot pass to
// the next set's record) read that set whole as long as the same record still stands: the
// writer stages nothing new before it removes it. `log` is none when the open did not get
// as far as the log.
Settled settled(const std::string& dir, const Attempt& attempt, const std::optional<FileIdentity>* log) {
  std::optional<FileIdentity> record = identity_at(path_in(dir, kCommitRecordName));
  if (attempt.record) return record == attempt.record ? Settled::Yes : Settled::Changed;
  if (record) return Settled::Committing;
  if (identity_at(path_in(dir, "snapshot.json")) != attempt.snapshot) return Settled::Changed;
  if (log && identity_at(path_in(dir, "wal.log")) != *log) return Settled::Changed;
  return Settled::Yes;
}

// A log is replayed only over the checkpoint it follows: one put back from another moment
// (a restore, a copy by hand) would bring back what was removed since, old values, and lose
// the writes of the log that belongs there. `tie` is what the file at `holder` recorded
// (none from an older build's snapshot: any log is taken; kWalUntied where no checkpoint of
// this build came before: no log tied to one, which would serve only its own period's
// writes). A file under 8 bytes holds no frame: no log yet where no checkpoint of this build
// came before (a crash as a new database created it), and damage beside one, since a
// checkpoint renames in its log whole with the tied header and an open starts a missing one
// the same way: the writes logged since are cut off.
Status check_log_tie(const WalReader& reader, const std::string& path, const std::string& holder,
                     std::optional<uint32_t> tie) {
  if (!tie) return {};
  if (reader.size() < kWalHeaderSize) {
    if (*tie == kWalUntied) return {};
    return fail(damaged_file(
        path, "it holds " + bytes_text(reader.size()) + ", fewer than the " + std::to_string(kWalHeaderSize) +
                  "-byte header that every log following the checkpoint in `" + holder +
                  "` begins with, so the writes logged since that checkpoint are cut off. Put back an undamaged copy "
                  "of wal.log, or move this one aside to open the last checkpoint without the writes logged since. "
                  "The log was neither replayed nor changed."));
  }
  if (reader.tie() == tie) return {};
  if (*tie == kWalUntied && !reader.tie()) return {};  // a build's before the header
  if (*tie == kWalUntied) {
    return fail(Error::invalid_data(
        "quendal: `" + path + "` follows a checkpoint whose files are not here: snapshot.json is missing and no "
        "nodes.bin of that checkpoint is beside it, so replaying the log would give only the writes made since. Put "
        "back that checkpoint's files, or move this log aside to open the directory without it. The log was neither "
        "replayed nor changed."));
  }
  return fail(Error::invalid_data(
      "quendal: `" + path + "` does not belong to the checkpoint in `" + holder +
      "`: it was written in another checkpoint period (a log put back from another moment?), and replaying it would "
      "mix the two states. Put back the wal.log written since this checkpoint, or move this one aside to open the "
      "checkpoint as it was written. The log was neither replayed nor changed."));
}

// The refusal of a log damaged at byte `at` while the frame at `intact_after` passes its checks.
Error middle_damage(const std::string& path, uint64_t at, uint64_t intact_after) {
  return damaged_file(path, "the frame at byte " + std::to_string(at) + " fails its check while the frame at byte " +
                                std::to_string(intact_after) +
                                " after it passes its own, so no crash tore it off the end; replaying up to the damage would "
                                "drop every write logged after it. Put back an undamaged copy of wal.log, or move "
                                "this one aside to open the last checkpoint without the writes logged since. The log "
                                "was neither replayed nor changed.");
}

// The refusal of a log whose frame at byte `at` passes its check and does not decode: only
// bytes that fail their check can be a write a crash tore off, so this one is damage
// wherever it sits, the last frame included.
Error undecodable_frame(const std::string& path, uint64_t at, std::optional<uint64_t> intact_after) {
  std::string where = intact_after ? " while the frame at byte " + std::to_string(*intact_after) + " after it passes its own"
                                   : ", at the end of the log";
  return damaged_file(path, "the frame at byte " + std::to_string(at) + " passes its check but does not decode" + where +
                                ", so no crash tore it off; replaying up to it could drop a write that was "
                                "acknowledged. Put back an undamaged copy of wal.log, or move this one aside to open "
                                "the last checkpoint without the writes logged since. The log was neither replayed "
                                "nor changed.");
}

// The tie a log beside a directory without snapshot.json must carry: kWalUntied beside no
// nodes.bin or an older build's (0 in its header's tie field); none (nothing to hold the log
// to) when that header does not read, which the load of the file then reports. A nodes.bin
// that holds a tie was written in one set with a snapshot.json, which alone holds the
// declarations, vectors and index entries: opening without it would drop them, and the next
// checkpoint would make that final. Refused, before anything is changed.
Result<std::optional<uint32_t>> tie_without_snapshot(const std::string& snapshot_path,
                                                     const std::optional<std::string>& nodes_path) {
  if (!nodes_path) return std::optional<uint32_t>(kWalUntied);
  auto file = open_file(*nodes_path, O_RDONLY);
  if (!file) return std::optional<uint32_t>();
  char head[kTopologyHeaderSize];
  ssize_t n = ::pread(file->fd, head, sizeof head, 0);
  ::close(file->fd);
  std::string_view header(head, n == ssize_t(sizeof head) ? sizeof head : 0);
  if (!check_topology_header(header, topology_file_info(TopologyFile::Nodes).magic)) return std::optional<uint32_t>();
  if (!topology_tie(header)) return std::optional<uint32_t>(kWalUntied);
  return fail(Error::invalid_data(
      "quendal: `" + snapshot_path + "` is missing: the checkpoint that wrote `" + *nodes_path +
      "` wrote it beside it, holding the tables, indexes and vectors that the topology files do not. Put it back to "
      "open the database (nothing in the directory was changed)"));
}

// wal.log, when there is one. A writer refuses a link there before it reads what the link
// names.
Status open_log(const std::string& path, bool writable, std::optional<WalReader>& log) {
  QD_ASSIGN_OR_RETURN(bool there, file_exists(path, Links::Stay));
  if (!there) return {};
  QD_ASSIGN_OR_RETURN(WalReader reader, WalReader::open(path, /*follow_link=*/!writable));
  log.emplace(std::move(reader));
  if (!writable) log->beside_writer();  // no lock keeps a writer from appending meanwhile
  return {};
}

// A read of the log that failed: only bytes that were read and failed their check can be a
// torn tail, so the open fails rather than take the rest for one.
Status refuse_read_failure(const WalReader& reader, const std::string& path) {
  if (std::optional<Error> failed = reader.read_failure()) return fail(naming_file(path, std::move(*failed)));
  return {};
}

// Beside no checkpoint and no payloads.bin, a wal.log without a log header and without a
// first frame that passes its check is no quendal log but someone's file: a writer would cut
// it to a header of its own and a reader open it as an empty database. A log with no record
// (an empty file, or the start of a header: a crash while the log was created) opens as a
// new empty database, wherever it lies.
Status refuse_foreign_log(const std::string& path, const std::string& payloads_path) {
  QD_ASSIGN_OR_RETURN(bool there, file_exists(path, Links::Stay));
  if (!there) return {};
  QD_ASSIGN_OR_RETURN(bool payloads_there, file_exists(payloads_path, Links::Stay));
  if (payloads_there) return {};
  QD_TRY(check_regular_entry(path));
  Result<WalReader> opened = WalReader::open(path, /*follow_link=*/false);
  if (!opened) return fail(naming_file(path, std::move(opened.error())));
  WalReader& reader = *opened;
  if (reader.position() != 0 || reader.size() == 0) return {};
  if (reader.size() < kWalHeaderSize) {
    // The start of a header a crash tore: the writer starts the log afresh.
    Result<std::string> head = read_file_bytes(path, kWalHeaderSize);
    if (!head) return fail(naming_file(path, std::move(head.error())));
    if (wal_torn_header(*head)) return {};
  }
  std::string_view payload;
  WalReader::Next next = reader.next(payload);
  QD_TRY(refuse_read_failure(reader, path));
  if (next == WalReader::Next::Frame) return {};
  return fail(Error::invalid_data("quendal: `" + path +
                                  "` is no quendal log: it has no log header and no frame that passes its check, and "
                                  "no checkpoint lies beside it. Move it aside to open or create a database here. The "
                                  "file was not changed."));
}

// A log damaged before frames that still pass their checks is refused, whole: replaying up
// to the damage and cutting there would drop acknowledged writes without a word. The first
// call reads the frames through; the replay then reads them without checking them again.
Status refuse_middle_damage(WalReader& reader, const std::string& path) {
  std::optional<WalReader::MiddleDamage> damage = reader.find_middle_damage();
  QD_TRY(refuse_read_failure(reader, path));
  if (!damage) return {};
  return fail(middle_damage(path, damage->at, damage->intact_after));
}

// Replays wal.log when there is one (`log`, opened here unless the open did so before), if
// it belongs to the checkpoint read (`tie`) and holds no damage before intact frames. A
// writable log is cut back later, by the writer's open (`cut_to`): to its last good frame
// and to before a transaction left open, so that frames appended from now on are read at
// the next open instead of hiding behind a torn last write. `dir` is the database's
// directory, whose db.lock tells a read-only open whether a writer is appending.
Status replay_log(Database& db, const std::string& dir, const std::string& path, std::optional<WalReader>& log,
                  const std::string& tie_holder, std::optional<uint32_t> tie, bool writable, bool& nodes_replayed,
                  std::optional<FileIdentity>& identity, std::optional<uint64_t>& cut_to) {
  nodes_replayed = false;
  identity.reset();
  cut_to.reset();
  if (!log) QD_TRY(open_log(path, writable, log));
  if (!log) return {};
  WalReader& reader = *log;
  identity = reader.identity();
  QD_TRY(check_log_tie(reader, path, tie_holder, tie));
  QD_TRY(refuse_middle_damage(reader, path));
  db.set_replaying(true);
  ReplayOutcome out = replay_wal(db, reader);
  db.set_replaying(false);
  QD_TRY(refuse_read_failure(reader, path));
  if (out.refused) {
    return fail(damaged_file(path, "the record at byte " + std::to_string(out.refused_at) + " cannot be applied (" +
                                       out.refused->message +
                                       "), and replaying past it would drop a write that was acknowledged. Open it "
                                       "with the quendal that wrote it, or move this log aside to open the last "
                                       "checkpoint without the writes logged since. The log was not changed."));
  }
  // A frame that passes its check and does not decode is damage too. (One that fails its
  // check here was still being appended when the log was read through.)
  if (out.undecodable) {
    std::optional<uint64_t> after = reader.intact_frame_after(reader.frame_start());
    QD_TRY(refuse_read_failure(reader, path));
    return fail(undecodable_frame(path, reader.frame_start(), after));
  }
  nodes_replayed = out.nodes_replayed;
  // Beside a writer that holds db.lock the log was read while it grows: a unit it is
  // appending frame by frame (its TxnBegin written, its TxnEnd not yet) and a last frame that
  // fails its check are the end of the log as it stood, nothing lost and no damage. Only a
  // log no writer holds was left so (by a crash), which the reader says.
  std::optional<bool> appending;
  auto writer_appending = [&] {
    if (!appending) appending = !writable && flock_held(path_in(dir, "db.lock"));
    return *appending;
  };
  if (out.txn_open && !writer_appending()) {
    write_stderr_line("quendal: WAL at `" + path + "` had an incomplete transaction \xE2\x80\x94 discarded uncommitted entries.");
  }
  bool torn = out.damaged;
  if (!writable && reader.torn_tail()) torn = !writer_appending();
  if (torn) {
    write_stderr_line("quendal: WAL at `" + path +
         "` had a corrupted frame \xE2\x80\x94 replayed up to last good entry. Run compact() to clean up.");
  }
  if (writable) cut_to = out.txn_open ? out.txn_start : out.good_end;
  return {};
}

// The open of the directory's files into `db`, each read where `files` finds it.
Result<std::unique_ptr<Database>> load_files(const std::string& path, const OpenDirOptions& options,
                                             Attempt* attempt, CommittedFiles& files,
                                             std::unique_ptr<Database> db) {
  FileSystem& fs = *options.fs;
  // A snapshot that does not read fails the open: treating it as absent would let the next
  // checkpoint overwrite the data it holds.
  std::string snapshot_path = files.path("snapshot.json");
  struct stat snapshot_stat;
  bool rewrite_snapshot = !options.read_only && stat_retried(snapshot_path, snapshot_stat) == 0 &&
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
  DirIndexFiles index_files(path, !options.read_only && !options.paged, fs, &files);
  // What the index kinds write back goes to disk once the open can no longer fail.
  index_files.hold_writes();
  IndexOpen index_open;
  QD_ASSIGN_OR_RETURN(const bool nodes_file, file_exists(files.path("nodes.bin")));
  std::string wal_path = files.path("wal.log");
  std::optional<uint32_t> log_tie;
  std::optional<WalReader> log;
  if (snapshot_file) {
    snapshot = std::move(snapshot_file->snapshot);
    log_tie = snapshot->wal_tie;
    // The stamped index files are taken only beside the snapshot they were written with.
    index_open.snapshot_stamp = snapshot_stamp(snapshot_file->image.bytes());
  } else {
    QD_ASSIGN_OR_RETURN(log_tie, tie_without_snapshot(snapshot_path, nodes_file ? std::optional(files.path("nodes.bin"))
                                                                                : std::nullopt));
    // No snapshot to name first: a log that does not belong is refused before the payload
    // file is opened (a writer would start an absent or unkept one empty).
    if (log_tie) {
      if (Status st = open_log(wal_path, !options.read_only, log); !st)
        return fail(naming_file(wal_path, std::move(st.error())));
      if (log) {
        if (Status st = check_log_tie(*log, wal_path, snapshot_path, *log_tie); !st)
          return fail(naming_file(wal_path, std::move(st.error())));
      }
    }
  }
  if (!snapshot_file && !nodes_file) QD_TRY(refuse_foreign_log(wal_path, files.path("payloads.bin")));
  // A writer reads the log's frames through before it changes anything: payloads.bin is
  // started afresh or appended to, and the log cut, only when no damage hides intact frames.
  // A log that does not belong is left to the replay's refusal, after the data files.
  if (!options.read_only) {
    if (Status st = log ? Status() : open_log(wal_path, true, log); !st)
      return fail(naming_file(wal_path, std::move(st.error())));
    if (log && check_log_tie(*log, wal_path, snapshot_path, log_tie))
      if (Status st = refuse_middle_damage(*log, wal_path); !st) return fail(std::move(st.error()));
  }
  if (!snapshot && nodes_file) {
    // An older build's topology files without snapshot.json still hold the last checkpoint's
    // nodes and edges, and payloads.bin their payloads: they open as that checkpoint, without
    // the declarations and vectors the snapshot held.
    snapshot.emplace();
    snapshot->is_disk_backed = snapshot->topology_in_files = true;
  } else if (snapshot && !snapshot->topology_in_files && snapshot->nodes.empty() && nodes_file) {
    // This build never writes such a snapshot beside topology files: its flag was lost.
    QD_TRY(refuse_snapshot_without_topology(snapshot_path, files));
  }
  // Payloads that topology files point into are never dropped.
  const SnapFile* recorded_payloads =
      snapshot && snapshot->data_files ? recorded(*snapshot->data_files, "payloads.bin") : nullptr;
  QD_TRY(open_payload_file(fs, *db, files.path("payloads.bin"), snapshot && (snapshot->is_disk_backed || snapshot->topology_in_files || nodes_file),
                           options.read_only, recorded_payloads, snapshot && snapshot->topology_in_files));
  // Until the open succeeds, what the replay stores in a kept payloads.bin is held in memory
  // and taken back on the way out: a refused open leaves the file as it found it.
  struct PayloadsTakenBack {
    Database* db;
    uint64_t end;
    ~PayloadsTakenBack() {
      if (DiskPayloads* disk = db ? FileSetup::disk_payloads(*db) : nullptr) (void)disk->take_back(end);
    }
  } taken_back{options.read_only || !FileSetup::disk_payloads(*db) ? nullptr : db.get(),
               FileSetup::disk_payloads(*db) ? FileSetup::disk_payloads(*db)->size() : 0};
  // What the checkpoint recorded of its data files, checked where this open reads them
  // whole (every open but a paged one): the first damage found fails the open.
  std::optional<std::vector<SnapFile>> record;
  if (snapshot) record = std::move(snapshot->data_files);
  if (record) {
    index_open.recorded_files.emplace();
    for (const SnapFile& f : *record) {
      index_open.recorded_files->push_back(f.name);
      index_open.recorded_sums.push_back({f.name, f.size, f.crc32c});
    }
    QD_TRY(check_recorded_files_present(*record, files, db->indexes(), options.read_only || options.paged));
  }
  const SnapFile* payload_record = record ? recorded(*record, "payloads.bin") : nullptr;
  Status damage;
  auto note = [&damage](Status st) {
    if (damage && !st) damage = std::move(st);
  };
  // What differs from the record, blamed once every check is done: files that fit together
  // and differ from the snapshot together come from another checkpoint than it.
  std::vector<FileMismatch> mismatches;
  // The payload file (through the store's descriptor) and the index files that read-only
  // and paged opens load are read beside the load below; a paged open checks a large one by
  // its size alone.
  Status file_damage;
  Status payload_damage;  // of the payloads the load took in
  std::vector<FileMismatch> file_mismatches;
  std::optional<uint32_t> payload_crc;
  std::jthread file_check;
  bool payload_check = false;
  if (record) {
    DiskPayloads* disk = FileSetup::disk_payloads(*db);
    const SnapFile* want = disk ? payload_record : nullptr;
    if (want && size_only(options.paged, want->name, want->size)) want = nullptr;  // its length is held below
    int fd = disk ? disk->descriptor() : -1;
    uint64_t size = disk ? disk->size() : 0;
    // Also DB(path), which builds its indexes from the nodes: a file that differs from the
    // record would be served by the other opens.
    std::vector<SnapFile> index_records;
    for (const SnapFile& f : *record)
      if (db->indexes().owns_file(f.name)) index_records.push_back(f);
    payload_check = want != nullptr;
    if (want || !index_records.empty()) {
      file_check = run_beside([&, want, fd, size, index_records = std::move(index_records)] {
        if (want) {
          auto crc = check_payload_file(path_in(path, "payloads.bin"), fd, size, *want, file_mismatches);
          if (!crc) {
            file_damage = fail(std::move(crc.error()));
            return;
          }
          if (!options.paged) payload_crc = *crc;
        }
        file_damage = check_index_files(index_records, files, options.paged, file_mismatches);
      });
    }
  }
  // Three copies, replaced one after another: the first that reads whole and checks out.
  for (std::string_view name : kFieldTableFiles) {
    auto image = ByteImage::map_file(files.path(name));
    if (!image && image.error().os_code != ENOENT) return fail(naming_file(files.path(name), std::move(image.error())));
    if (!image) continue;
    if (std::optional<FieldTable> table = decode_field_table(image->bytes())) {
      FileSetup::set_field_table(*db, std::move(*table));
      break;
    }
  }
  std::optional<bool> snapshot_nodes_held;  // once the snapshot is loaded
  if (snapshot) {
    bool topology_in_files = snapshot->topology_in_files;
    std::unique_ptr<TopologyView> view;
    if (topology_in_files) {
      auto opened = TopologyView::open_files([&files](std::string_view name) { return files.path(name); });
      // A file that does not fit the others may be the one a damaged or stale file left
      // intact: where the checkpoint recorded them, the one that differs is named.
      if (!opened) return fail(record ? recorded_topology_damage(*record, files, std::move(opened.error()))
                                      : std::move(opened.error()));
      view = std::move(*opened);
      // Nodes that point past the end of the payload file would read as absent. The part
      // the checkpoint recorded holds every payload its nodes point at; without a record
      // the nodes tell.
      uint64_t held = db->payloads().end_offset();
      if (payload_record && held < payload_record->size) {
        if (!payload_check)  // else that check finds it
          mismatches.push_back(
              {payload_record->name, path_in(path, "payloads.bin"), held_where_written(held, payload_record->size)});
      } else if (uint64_t extent = payload_record ? 0 : view->payload_extent(); extent > held) {
        note(fail(damaged_file(path_in(path, "payloads.bin"), "it holds " + bytes_text(held) +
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
    Status topology_status;
    std::vector<FileMismatch> topology_mismatches;
    std::jthread topology_check;
    if (view && record && !paged) {
      topology_check = run_beside(
          [&] { topology_status = check_topology_files(view.get(), *record, files, false, topology_mismatches); });
    }
    if (paged) {
      // The view reads edge attributes when asked and would serve damaged ones as none. In
      // a directory without the checkpoint's record nothing else vouches for them.
      if (!record) QD_TRY(view->check_edge_meta_json());
      // The paged open reads dict.bin whole and the other files in place where a lookup
      // needs them: it holds each file to its recorded size (and the small ones to their
      // CRC), and the lookups and payload reads check what they read.
      if (record) QD_TRY(check_topology_files(view.get(), *record, files, true, topology_mismatches));
      view->drop_resident_pages();
      db->install_topology_view(std::move(view));
      FileSetup::check_payload_reads(*db);
    }
    QD_ASSIGN_OR_RETURN(DeclaredIndexBuilds builds,
                        load_snapshot(*db, std::move(*snapshot), /*take_nodes=*/!topology_in_files, snapshot_path));
    Status loaded = view ? db->load_topology(*view) : Status();
    if (topology_check.joinable()) topology_check.join();
    QD_TRY(std::move(topology_status));
    // A list the load could not read is blamed on the file the record shows damaged.
    if (Status blamed = blame_mismatches(topology_mismatches, snapshot_path); !loaded && !blamed)
      return fail(std::move(blamed.error()));
    QD_TRY(std::move(loaded));
    if (!paged) payload_damage = check_loaded_payloads(*db);
    snapshot_nodes_held = !paged;
    std::ranges::move(topology_mismatches, std::back_inserter(mismatches));
    // Read-only and paged opens answer from the index files, read by the page (a map an
    // older snapshot holds comes first); DB(path) takes the recorded files' entries in.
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
  std::ranges::move(file_mismatches, std::back_inserter(mismatches));
  note(blame_mismatches(mismatches, snapshot_path));
  note(std::move(payload_damage));
  // Once the files are known to be the snapshot's own: a file damaged or from another
  // checkpoint is named as such, not as what the snapshot would then seem to hold.
  if (damage && snapshot_nodes_held) note(check_loaded_snapshot(*db, snapshot_path, *snapshot_nodes_held, *snapshot_nodes_held));
  if (payload_crc) {
    if (DiskPayloads* disk = FileSetup::disk_payloads(*db)) disk->set_file_crc(*payload_crc);
  }
  // A writable open stops before the log is touched; a read-only one first sees whether
  // what it read belongs together (damage read from files of two checkpoints is no damage).
  if (!options.read_only) QD_TRY(std::move(damage));
  if (options.before_log) options.before_log();

  std::optional<FileIdentity> log_identity;
  std::optional<uint64_t> log_cut;
  if (Status st = replay_log(*db, path, wal_path, log, snapshot_path, log_tie, !options.read_only, index_open.writes_replayed,
                             log_identity, log_cut);
      !st) {
    // Data files unlike the snapshot come first: beside a snapshot from another checkpoint
    // the log is foreign too, and the snapshot is the file to name.
    if (options.read_only) QD_TRY(std::move(damage));
    return fail(naming_file(wal_path, std::move(st.error())));
  }
  if (attempt) {
    attempt->settled = settled(path, *attempt, &log_identity);
    if (attempt->settled != Settled::Yes) return std::unique_ptr<Database>();
    QD_TRY(std::move(damage));
  }
  db->indexes().after_replay(*db, index_files, index_open);
  // A paged open's builds read through the checks too: what they found damaged would be
  // missing from what they built.
  if (std::optional<Error> failed = db->take_read_failure()) return fail(std::move(*failed));
  if (options.read_only) {
    FileSetup::install_log(*db, std::make_unique<RefusingLog>(kReadOnlyRefusal));
  } else {
    // The checks of the committed set passed: its renames change no state (the open read it as
    // it will be), so a refusal from here on leaves a directory every open reads alike.
    QD_TRY(files.finish(fs));
    wal_path = files.path("wal.log");
    // Listed now, removed only once the files passed their checks: a refused open keeps the
    // staged half of a set whose commit record may be put back.
    QD_ASSIGN_OR_RETURN(std::vector<std::string> strays, stray_temporaries(path, is_checkpoint_file, fs));
    // A log the open creates (none was there, or a torn header) follows the checkpoint read.
    // A payload file started afresh is written beside the old one once the log is open; the
    // log's cut is the last step that may fail, and the new file goes in place after it.
    std::optional<FreshPayloadFile> fresh;
    Status payloads_written;  // its error, named for payloads.bin, is the open's
    auto write_payloads = [&]() -> Status {
      if (FileSetup::disk_payloads(*db)) return {};
      fresh.emplace(fs, files.path("payloads.bin"));
      payloads_written = fresh->write(db->payloads().memory_bytes());
      return payloads_written ? Status() : fail(Error::io("payloads.bin not written"));
    };
    auto opened =
        WalWriter::open(wal_path, options.wal_binary, log_tie.value_or(kWalUntied), fs, log_cut, write_payloads);
    QD_TRY(std::move(payloads_written));
    if (!opened) return fail(naming_file(wal_path, std::move(opened.error())));
    if (fresh) {
      if (Status placed = fresh->place(*db); !placed) {
        if (!log) {
          // The log this open started goes again: a refused open leaves no file it made.
          opened->reset();
          (void)fs.remove(wal_path);
        }
        return fail(std::move(placed.error()));
      }
    }
    taken_back.db = nullptr;
    // The replayed payloads go into the file now; one that will not go stays buffered for
    // the next write, as any payload whose write failed (the log holds them all).
    if (DiskPayloads* disk = FileSetup::disk_payloads(*db)) (void)disk->end_hold();
    remove_files(strays, fs);
    index_files.write_held();
    std::unique_ptr<WalWriter> writer = std::move(*opened);
    settings.wal_format = writer->binary() ? 1 : 0;
    writer->set_sync_mode(settings.wal_sync_mode);
    FileSetup::install_log(*db, std::move(writer));
    FileSetup::set_checkpointer(*db, directory_checkpointer(path, fs));
    FileSetup::set_index_file_writer(
        *db, [files = DirIndexFiles(path, true, fs)](std::string_view name, const std::string& bytes) {
          if (!bytes.empty()) files.write_back(name, bytes);
        });
    // The rewrite is a checkpoint of the opened state; a failure leaves the old files, which
    // still open, so it does not fail the open.
    if (rewrite_snapshot) (void)db->checkpoint();
  }
  return db;
}

// Whether the directory holds a database to open: a checkpoint (snapshot.json, nodes.bin), a
// commit record or a quendal log. Without one, files of a database that are there (the rest
// of a checkpoint, payloads.bin, a log set aside) are someone's data: every open refuses,
// naming what is missing, rather than open empty and write its own files over them. An
// empty directory, or one of other files only, is refused by the opens that create nothing
// and left to DB(path) (`creates`) to start a database in.
Status check_database_there(const std::string& path, bool creates, FileSystem& fs) {
  constexpr std::string_view kSigns[] = {"snapshot.json", "nodes.bin", kCommitRecordName};
  for (std::string_view name : kSigns) {
    QD_ASSIGN_OR_RETURN(bool there, file_exists(path_in(path, name), Links::Stay));
    if (there) return {};
  }
  // A log alone is a database only when it is a quendal log.
  QD_ASSIGN_OR_RETURN(bool log_there, file_exists(path_in(path, "wal.log"), Links::Stay));
  if (log_there) return refuse_foreign_log(path_in(path, "wal.log"), path_in(path, "payloads.bin"));
  QD_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_directory(path, fs));
  std::vector<std::string> found;
  for (const std::string& name : entries)
    if (is_checkpoint_file(name) || name == kSetAsideLogName) found.push_back(name);
  if (!found.empty()) {
    std::ranges::sort(found);
    std::string names;
    for (const std::string& name : found) names += (names.empty() ? "" : ", ") + name;
    return fail(Error::invalid_data(
        "quendal: `" + path + "` holds files of a database (" + names +
        ") but none it opens from: snapshot.json, nodes.bin and wal.log are missing. Put them back to open it, or "
        "move the files aside to create a new database here (nothing in the directory was changed)"));
  }
  if (creates) return {};
  return fail(Error::io("quendal: `" + path +
                        "` holds no database (no snapshot.json, nodes.bin or wal.log): open_paged and open_read_only "
                        "open one that is there and create nothing; DB(path) creates one"));
}

// One open of a directory that exists. A read-only open (`attempt` given) that finds the
// directory unsettled (a checkpoint running or done while it read) says so in `attempt`
// and returns no database.
Result<std::unique_ptr<Database>> open_once(const std::string& path, const OpenDirOptions& options,
                                            Attempt* attempt) {
  FileSystem& fs = *options.fs;
  if (!options.read_only) QD_TRY(check_data_file_entries(path, fs));
  // The paged open creates nothing, db.lock included.
  if (options.paged) QD_TRY(check_database_there(path, /*creates=*/false, fs));
  std::optional<DirectoryLock> lock;
  if (!options.read_only) {
    QD_ASSIGN_OR_RETURN(DirectoryLock taken, DirectoryLock::take(fs, path));
    lock.emplace(std::move(taken));
    // Under the lock: a writer creating the database beside this open has finished.
    if (!options.paged) QD_TRY(check_database_there(path, /*creates=*/true, fs));
  }
  auto db = std::make_unique<Database>();
  keep_index_files(*db);
  FileSetup::set_dir(*db, path);
  // A checkpoint that a crash left past its commit point is read as its set has the files
  // (one stopped before it is dropped once the files pass their checks). A writable open
  // finishes it only once its checks passed, so that a refused open changes nothing; a
  // read-only one never does: it reads the set a writer left unfinished (dead, or finishing
  // it now) as the writer's next open would find it.
  QD_ASSIGN_OR_RETURN(CommittedFiles files,
                      options.read_only ? CommittedFiles::read(path) : CommittedFiles::read_for_writer(path));
  if (attempt) attempt->record = files.record_identity();
  if (options.read_only) QD_TRY(check_data_file_entries(path, fs, &files));
  if (Status checked = files.check(); !checked) {
    // A writer that finished the set meanwhile may be staging the next one under the names read.
    if (attempt && (attempt->settled = settled(path, *attempt, nullptr)) != Settled::Yes) {
      return std::unique_ptr<Database>();
    }
    return fail(stranger_commit_record(path, std::move(checked.error())));
  }
  auto opened = load_files(path, options, attempt, files, std::move(db));
  if (!opened) {
    opened.error().message = files.in_directory_terms(std::move(opened.error().message));
    return fail(lost_commit_record(path, files, std::move(opened.error())));
  }
  if (opened && *opened && lock) FileSetup::adopt_lock_file(**opened, lock->release());
  return opened;
}

// The refusal of a path that is no directory, for the opens that serve one already there.
Status check_directory_there(const std::string& path) {
  struct stat st;
  if (stat_retried(path, st) != 0) return fail(naming_file(path, Error::from_errno(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(naming_file(path, Error::from_errno(ENOTDIR)));
  return {};
}

}  // namespace

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path, const OpenDirOptions& options) {
  // The paged and read-only opens serve a database that is there: a mistyped path would
  // give a fresh one, or an empty one that nothing wrote.
  if (options.paged || options.read_only) QD_TRY(check_directory_there(path));
  if (options.read_only) QD_TRY(check_database_there(path, /*creates=*/false, *options.fs));
  if (!options.read_only) {
    // A refused open of a directory it created takes it away again (its parents stay): the
    // path is left as it was found.
    struct stat st;
    bool existed = stat_retried(path, st) == 0;
    if (!existed && errno != ENOENT) return fail(naming_file(path, Error::from_errno(errno)));
    QD_TRY(options.fs->create_dirs(path));
    auto db = open_once(path, options, nullptr);
    if (!db && !existed) (void)options.fs->remove_dir(path);
    return db;
  }
  // Beside a writer that checkpoints, an open that read files of two checkpoints starts
  // again; a writer that checkpoints all the time still lets one through in a few tries.
  constexpr int kAttempts = 20;
  for (int tries = 1;; ++tries) {
    Attempt attempt;
    auto db = open_once(path, options, &attempt);
    // A failure is tried again too when a checkpoint replaced the files as it read them.
    if (!db && attempt.read_snapshot && attempt.settled == Settled::Yes) attempt.settled = settled(path, attempt, nullptr);
    if (attempt.settled == Settled::Yes) return db;
    if (tries == kAttempts) {
      return fail(Error::io("quendal: `" + path + "` was checkpointed again each time it was read (" +
                            std::to_string(kAttempts) + " tries); open it again later"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * tries));
  }
}

}  // namespace qd
