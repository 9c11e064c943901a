// FileCommit: replaces a set of files of a database directory as one step. Each new file is
// written whole under its temporary name (name + ".tmp") and forced to the disk; then one
// small commit record naming the set is written and forced, and the directory is forced:
// that record is the commit point. Only then are the temporary files renamed into place,
// the files the set retires removed, the directory forced again and the record removed.
//
// A crash before the record leaves the old files (an open whose checks pass discards the
// stray temporaries); a crash after it leaves a set the open finishes. So the set is never seen half replaced:
// a checkpoint that replaces the snapshot, the topology files and wal.log (by an empty log)
// in one set never pairs new data files with the old log.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_system.h"
#include "util/posix_file.h"
#include "util/result.h"

namespace qd {

// The commit record's file name in the database directory.
inline constexpr std::string_view kCommitRecordName = "checkpoint.commit";
// What a set's file is staged under until it is renamed into place: its name and this.
inline constexpr std::string_view kTempSuffix = ".tmp";

// The length and CRC-32C a set's file was staged with.
struct StagedCheck {
  uint64_t size = 0;
  uint32_t crc32c = 0;
  bool operator==(const StagedCheck&) const = default;
};

// What a commit record holds: the names of a set's files renamed into place, and those it
// retires; `checks` holds each named file's length and CRC, in the order of `names` (none in
// a record of a build before them).
struct CommitRecord {
  std::vector<std::string> names;
  std::vector<std::string> removals;
  std::optional<std::vector<StagedCheck>> checks;
  bool operator==(const CommitRecord&) const = default;
};

// The record's bytes. With checks: "QDCOMMIT2\n", a line "<size> <crc, 8 hex digits> <name>"
// per name, a line "-<name>" per retired one, then "end <crc>" with the CRC-32C of every byte
// before it. Without (the older form): "QDCOMMIT1\n", then one line per name, a retired one
// marked by a leading '-'.
std::string encode_commit_record(const CommitRecord& set);
// Reads a record's bytes, either form. Errors (invalid data naming `path` as damaged): a
// checksum that differs, anything but a plain file name on a line (empty, '/', NUL, "." or
// ".."), a malformed check, or a missing magic or final newline.
Result<CommitRecord> decode_commit_record(const std::string& path, std::string_view bytes);

class FileCommit {
 public:
  // Every file operation of the set goes through `fs`, which must outlive the FileCommit.
  explicit FileCommit(std::string dir, FileSystem& fs = posix_file_system()) : dir_(std::move(dir)), fs_(&fs) {}

  // Writes `bytes` to `name`.tmp and forces it. Errors: the OS error naming the file (the set is not
  // committed; stage() and commit() may be retried after discard()). `known` is the bytes'
  // length and CRC where the caller has them already.
  Status stage(std::string_view name, std::string_view bytes, std::optional<StagedCheck> known = std::nullopt);
  // stage() of several files at once, written and forced side by side. `known` gives the
  // checks of the first files where the caller has them already.
  Status stage_all(std::span<const std::pair<std::string, std::string_view>> files,
                   std::span<const StagedCheck> known = {});
  // Adds a file the caller wrote and forced itself under `name`.tmp, `check` its length and CRC.
  void stage_written(std::string_view name, StagedCheck check) {
    names_.emplace_back(name);
    checks_.push_back(check);
  }
  // Names a file the set retires: it is removed after the renames, by commit() or, after a
  // crash past the commit point, by the next open. Files the old state still needs can be
  // retired this way without a window in which the new state sees them.
  void remove_on_commit(std::string_view name) { removals_.emplace_back(name); }
  // The commit point, then the renames. An error before the record is forced leaves the
  // old files in place (and the staged temporaries, which discard() or the next open
  // removes); an error after it is finished by the next open.
  Status commit();
  // Removes the staged temporaries of a set that will not be committed.
  void discard();

  const std::vector<std::string>& names() const { return names_; }
  // Whether the last commit() reached its commit point (the set is then the state, even
  // when a rename after it failed), or left a record it could not take back after the
  // directory's force failed.
  bool committed() const { return committed_; }
  FileSystem& file_system() const { return *fs_; }

 private:
  std::string dir_;
  FileSystem* fs_;
  std::vector<std::string> names_;
  std::vector<StagedCheck> checks_;  // one per name
  std::vector<std::string> removals_;
  bool committed_ = false;
};

// The files of a directory as its last committed set has them, for a reader that may not
// finish an unfinished set (a read-only open): each file the set names is its staged
// temporary while that is there, else the file in place; the files it retires are gone. Each
// such file is held open from the moment it is found and read through its /proc/self/fd
// link, so that renames by a writer finishing the set meanwhile change nothing for the
// reader. Without a commit record every file is the one in place.
//
// The set read stays the committed state only while the same record stands: a writer that
// finished it may have begun staging the next set. The reader checks record_identity()
// against the directory once it has read everything.
class CommittedFiles {
 public:
  // The files of `dir` in place.
  explicit CommittedFiles(std::string dir) : dir_(std::move(dir)) {}
  // Reads the commit record of `dir` if there is one. Errors: an unreadable record
  // (invalid data naming it); a system without /proc/self/fd, which cannot read a set in
  // place (the message says to open the directory for writing, which finishes the set).
  static Result<CommittedFiles> read(std::string dir);
  // The same for the writer that holds the directory's lock, which finishes the set once its
  // open can no longer be refused: nothing renames the files meanwhile, so each is read at
  // its own name (the staged one, or the one in place), which a writer may open for writing.
  static Result<CommittedFiles> read_for_writer(std::string dir);
  CommittedFiles(CommittedFiles&& other) noexcept;
  CommittedFiles& operator=(CommittedFiles&&) = delete;
  ~CommittedFiles();

  // Where the reader finds `name` (a path that may name no file).
  std::string path(std::string_view name) const;
  // Whether the set retires `name`: the reader takes it for absent.
  bool retired(std::string_view name) const;
  // Whether the reader finds `name` elsewhere than at its entry in the directory (its staged
  // copy), or takes it for absent: what stands at the entry is not read.
  bool passes_over(std::string_view name) const;
  // The entries of the directory as the set has them (staged names under their own names,
  // retired ones left out); none when the directory cannot be listed.
  std::vector<std::string> names() const;
  // The record read, held open; none without one.
  const std::optional<FileIdentity>& record_identity() const { return record_; }
  // Each file of the set against the length and CRC the record holds for it (a record
  // without them: nothing to check). Errors: invalid data naming the file that differs or
  // is missing; the OS error of a read.
  Status check() const;
  // `message` with each /proc/self/fd link replaced by the file's name in the directory.
  std::string in_directory_terms(std::string message) const;
  // A writer's finish of the set read (check() passed): renames what is still staged,
  // removes what it retires and the record, as finish_file_commit() does, and from then on
  // every file is found at its own name. Errors: the OS error of a rename or removal, naming
  // it; the record stays, so that the next open finishes the set.
  Status finish(FileSystem& fs);

 private:
  struct Held {
    std::string name;
    std::string real_path;  // the staged temporary or the file in place
    int fd = -1;            // -1: neither is there
    std::optional<StagedCheck> check;
  };
  static Result<CommittedFiles> read(std::string dir, bool by_name);

  std::string dir_;
  bool by_name_ = false;  // a writer's read: paths are the files' names, not links
  std::optional<FileIdentity> record_;
  int record_fd_ = -1;
  std::vector<Held> held_;
  std::vector<std::string> retired_;
};

// Finishes a committed set left by a crash, if the directory holds a commit record: renames
// what is still staged, removes what it retires and the record. A set is finished only once
// the record and every file of it (staged or renamed by then) match what the record holds;
// otherwise nothing is changed. Errors: the OS error of a rename or removal, naming it; a
// commit record that does not read, or a file of the set that differs from it, is an
// invalid-data error naming the file.
Status finish_file_commit(const std::string& dir, FileSystem& fs = posix_file_system());
// The stray temporaries of the files a set may replace (those `replaceable` accepts) and of
// the commit record, as paths. Errors: the OS error of listing the directory.
Result<std::vector<std::string>> stray_temporaries(const std::string& dir,
                                                   const std::function<bool(std::string_view)>& replaceable,
                                                   FileSystem& fs = posix_file_system());
// Removes them, as far as they go: whatever will not go stays.
void remove_files(const std::vector<std::string>& paths, FileSystem& fs = posix_file_system());
// Both. An open lists them before it changes anything, and removes them only once the
// directory's files passed their checks: the temporaries may be the staged half of a set
// whose record is to be put back. Errors: the OS error of listing the directory.
Status remove_stray_temporaries(const std::string& dir, const std::function<bool(std::string_view)>& replaceable,
                                FileSystem& fs = posix_file_system());
// Both: finishes a committed set, and without one removes stray temporaries (those
// `replaceable` accepts, or those in `names`).
Status recover_file_commit(const std::string& dir, const std::function<bool(std::string_view)>& replaceable,
                           FileSystem& fs = posix_file_system());
Status recover_file_commit(const std::string& dir, const std::vector<std::string>& names,
                           FileSystem& fs = posix_file_system());

}  // namespace qd
