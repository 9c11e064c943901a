// FileSystem: the file operations by which the log, the checkpoint, the file commit and the
// directory open change a database directory. The engine calls them through this interface
// so that a test can stand another implementation in (one that fails a chosen call); every
// open uses the process-wide POSIX one unless it is given another.
//
// Calls work on descriptors and paths as the system calls do; each is one system call
// (retried when a signal interrupts it), so the cost over a direct call is one virtual
// call. Reads of files (mapped images, the log's reader) are not part of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "util/posix_file.h"
#include "util/result.h"

namespace qd {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added, then fstat (as open_file). Errors: the OS error.
  virtual Result<OpenedFile> open(const std::string& path, int flags, mode_t mode = 0644) = 0;
  // Closes a descriptor opened by open(). Errors: the OS error (the descriptor is gone
  // all the same).
  virtual Status close(int fd) = 0;
  // One positioned write of `bytes` at `offset`: how many were written, which may be fewer
  // than asked (0 only for an empty write). Errors: the OS error.
  virtual Result<size_t> write_at(int fd, std::string_view bytes, uint64_t offset) = 0;
  // fdatasync(2). Errors: the OS error.
  virtual Status sync(int fd) = 0;
  // ftruncate(2) to `size` bytes. Errors: the OS error.
  virtual Status truncate(int fd, uint64_t size) = 0;
  // rename(2). Errors: the OS error.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // unlink(2). Errors: the OS error (ENOENT too, with its os_code).
  virtual Status remove(const std::string& path) = 0;
  // Forces the directory's entries (renames, creations, removals) to the disk.
  virtual Status sync_dir(const std::string& dir) = 0;
  // The names of the entries of `dir` ("." and ".." left out), in the system's order.
  virtual Result<std::vector<std::string>> list_dir(const std::string& dir) = 0;
  // flock(LOCK_EX | LOCK_NB) on the descriptor. Errors: the OS error (EWOULDBLOCK while
  // another open file description holds the lock).
  virtual Status lock(int fd) = 0;
  // Creates the directory `path` and any missing parents; one that exists is no error.
  virtual Status create_dirs(const std::string& path) = 0;
  // rmdir(2): an empty directory goes. Errors: the OS error.
  virtual Status remove_dir(const std::string& path) = 0;
};

// The process-wide POSIX implementation.
FileSystem& posix_file_system();

// Writes all of `bytes` at `offset` through `fs`, continuing after short writes. A write
// that makes no progress is EIO. Errors: the OS error.
Status write_all_at(FileSystem& fs, int fd, std::string_view bytes, uint64_t offset);

}  // namespace qd
