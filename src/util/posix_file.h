// Opening a file by descriptor together with its length, the first step of every reader and
// writer of the database's files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "util/result.h"

namespace qd {

// Which file a name stood for: device and inode. While a descriptor or a mapping of the file
// is held its inode cannot be reused, so an equal identity later means the same file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct OpenedFile {
  int fd = -1;        // owned by the caller
  uint64_t size = 0;  // the file's length when it was opened
  FileIdentity identity;
};

// `e` with its text naming the file at `path` ("<path>: <text>"), unless it names it already.
Error naming_file(const std::string& path, Error e);

// open(2) with O_CLOEXEC and O_NONBLOCK added to `flags` (retried when a signal interrupts
// it), then fstat; the descriptor is closed again when fstat fails or the file is no regular
// file. Errors: the OS error (Error::from_errno, so os_code tells ENOENT apart); "quendal:
// `<path>` is a FIFO, not a regular file: ..." (a directory, a socket, a device likewise),
// since every file the database opens by name is a regular one, and a FIFO would block.
Result<OpenedFile> open_file(const std::string& path, int flags, mode_t mode = 0644);

// Whether to look at what a link names (stat) or at the link itself (lstat).
enum class Links { Follow, Stay };

// stat(2), or lstat(2) with Links::Stay, retried when a signal interrupts it: 0, or -1 with
// errno set.
int stat_retried(const std::string& path, struct stat& st, Links links = Links::Follow);
// fstat(2), retried likewise.
int fstat_retried(int fd, struct stat& st);

// Whether anything is at `path`: false only for "no such file" (ENOENT). Errors: any other
// failure of the look, naming the path; an entry that cannot be looked at is no missing
// one. The one test of presence for every open and every checkpoint step.
Result<bool> file_exists(const std::string& path, Links links = Links::Follow);

// Whether the directory entry at `path` is a regular file itself (lstat(2), not following a
// link): success also when nothing is there. Errors: "quendal: `<path>` is a symbolic link,
// not a regular file: ..." (a directory, a FIFO ... likewise, in open_file's words); any
// failure of lstat but "no such file", naming the path.
Status check_regular_entry(const std::string& path);

// The identity of the file `path` names now; none when it cannot be read (a missing file).
std::optional<FileIdentity> identity_at(const std::string& path);
// The identity of the file open at `fd`; none when fstat fails.
std::optional<FileIdentity> identity_of(int fd);

// CRC-32C of the bytes [from, to) of the file open at `fd`, continuing `seed`, read with
// positioned reads (not mapped, so the bytes add nothing to resident memory). Errors: the
// OS error; a file that ends before `to` is an Error::invalid_data error.
Result<uint32_t> crc32c_of_file(int fd, uint64_t from, uint64_t to, uint32_t seed = 0);

// The bytes of the file read into memory (not mapped: a file cut short under a mapping
// faults), stopping once more than `limit` bytes are in. Errors: those of open_file, the
// OS error of a read.
Result<std::string> read_file_bytes(const std::string& path, size_t limit = SIZE_MAX);

// fdatasync(2), retried when a signal interrupts it. Errors: the OS error.
Status force_data(int fd);

// Whether some process holds a flock on the file at `path`, looked up in /proc/locks so
// that asking takes no lock (a writer opening meanwhile is never refused). False when the
// file is not there; true when the table cannot be read (nothing then says no one does).
bool flock_held(const std::string& path);

// `line` and a line break to standard error in one whole write (retried when interrupted);
// a failing write is dropped.
void write_stderr_line(std::string_view line);

}  // namespace qd
