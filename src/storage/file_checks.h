// The data files of a checkpoint against what its snapshot records of them (`data_files`:
// name, size, CRC-32C), and the errors that name the file found wrong. Shared by the
// directory opens and the remote open.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/snapshot.h"
#include "util/file_system.h"
#include "util/result.h"

namespace qd {

// A paged open reads the topology files in place: a file up to this long is checked against
// its recorded CRC as well as its size, a longer one (other than dict.bin, read whole) only
// against its size, since reading it whole would cost about what a full open does.
inline constexpr uint64_t kPagedCrcCheckBytes = uint64_t(1) << 20;

// Every entry of the directory at one of the database's file names (the checkpoint's files,
// wal.log, wal.old, checkpoint.commit, db.lock, and each one's staging name) is a regular
// file, not a link to one: a link would be read as the file, or taken for a missing one
// when it dangles, and a directory there fails the
// checkpoint only once it has committed (the rename over it), locking every writer out. The
// first other entry fails the open naming it, before the open reads or changes anything.
// A read-only open reading a committed set (`set`) passes over the entries it does not read.
class CommittedFiles;
Status check_data_file_entries(const std::string& dir, FileSystem& fs, const CommittedFiles* set = nullptr);

// Before every checkpoint stages anything, one that finds nothing to write too (the open after
// it reads the directory alike): of the names check_data_file_entries holds to regular
// files, the scratch ones (each with .tmp after it, and wal.old, which its commit removes)
// are its own, whether it writes there this time or not. Anything but a regular file there
// goes (a link, a FIFO, a socket: the entry, not what it names), an empty directory too; a
// directory holding entries is someone's, and fails the checkpoint naming it, as the open
// would, before any change.
Status clear_scratch_names(const std::string& dir, FileSystem& fs);

// "quendal: `<path>` is damaged: <why>" (invalid data).
Error damaged_file(const std::string& path, const std::string& why);
// "N bytes" / "1 byte".
std::string bytes_text(uint64_t n);
// "quendal: `<path>` is missing: the checkpoint wrote N bytes there" (invalid data).
Error missing_file(const std::string& path, uint64_t written);
std::string held_where_written(uint64_t held, uint64_t written);
// Why a staged copy that holds what the record has stands beside a file that does not.
inline constexpr std::string_view kStoppedInRenames =
    "a checkpoint stopped while it renamed its files, and its commit record is gone";
inline constexpr std::string_view kChecksumDiffers = "its checksum differs from the one the checkpoint recorded";
const SnapFile* recorded(const std::vector<SnapFile>& files, std::string_view name);

// A recorded file found to differ from its record: its name in the directory, its path and
// how it differs.
struct FileMismatch {
  std::string name;
  std::string path;
  std::string why;
  // A copy staged beside it that holds what the record has, left by a checkpoint killed as
  // it renamed its files once its commit record is gone; empty when there is none.
  std::string staged = {};
  Error error() const { return damaged_file(path, why); }
};

// `bytes` of `want.name` (at `path`) against the record; `size_only` leaves the CRC out.
// Adds what differs to `found`.
void check_file_bytes(const std::string& path, std::string_view bytes, const SnapFile& want, bool size_only,
                      std::vector<FileMismatch>& found);

// The failure for the files found to differ from the snapshot's record, where those files
// fit together (the topology set opened over them): one names its file; two or more mean
// the snapshot and the files come from different checkpoints, and the error names the
// snapshot at `snapshot_path` with them. Where each has a staged copy that holds what the
// record has, the error says to rename those into place. Success when none differ.
Status blame_mismatches(const std::vector<FileMismatch>& found, const std::string& snapshot_path);

}  // namespace qd
