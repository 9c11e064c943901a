/*
 * Thin POSIX wrappers for the database's file handling. Each system call that a signal can
 * interrupt is retried on EINTR, and failures become Error values built from errno. open_file
 * refuses anything that is not a regular file, both before and after opening. read_file_bytes
 * builds on open_file, and the other callers share stat_retried and fstat_retried. Descriptors
 * opened here are closed on every failure path, and on success they are handed to the caller.
 */
#include "util/posix_file.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crc.h"

namespace qd {

Error naming_file(const std::string& path, Error e) {
  // This is a plain substring test, so a message that already contains the path anywhere is left
  // as it is. Otherwise "No such file" for path "db/x" becomes "db/x: No such file".
  if (e.message.find(path) == std::string::npos) e.message = path + ": " + e.message;
  return e;
}

namespace {

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something else";
}

Error not_a_regular_file(const std::string& path, mode_t mode) {
  return Error::io("quendal: `" + path + "` is " + kind_of_file(mode) +
                   ", not a regular file: move it aside (the database keeps only regular files there)");
}

}  // namespace

Result<OpenedFile> open_file(const std::string& path, int flags, mode_t mode) {
  struct stat st;
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer (regular files ignore
  // the flag).
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // errno is saved first because the stat call below overwrites it.
    int err = errno;
    // A directory opened for writing, a FIFO for writing without a reader.
    if ((err == EISDIR || err == ENXIO) && stat_retried(path, st) == 0 && !S_ISREG(st.st_mode))
      return fail(not_a_regular_file(path, st.st_mode));
    return fail(Error::from_errno(err));
  }
  if (fstat_retried(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  // A FIFO or device opened for reading succeeds because of O_NONBLOCK, so this check is needed to
  // catch it after the open.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(not_a_regular_file(path, st.st_mode));
  }
  // size is fstat's length at open time, so later growth or truncation is not reflected.
  return OpenedFile{fd, uint64_t(st.st_size), FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)}};
}

int stat_retried(const std::string& path, struct stat& st, Links links) {
  int rc;
  do {
    rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int fstat_retried(int fd, struct stat& st) {
  int rc;
  do {
    rc = ::fstat(fd, &st);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Result<bool> file_exists(const std::string& path, Links links) {
  struct stat st;
  if (stat_retried(path, st, links) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(naming_file(path, Error::from_errno(errno)));
}

Status check_regular_entry(const std::string& path) {
  struct stat st;
  int rc;
  do {
    rc = ::lstat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT) return {};  // gone since it was listed
    return fail(naming_file(path, Error::from_errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(path, st.st_mode));
  return {};
}

std::optional<FileIdentity> identity_at(const std::string& path) {
  struct stat st;
  if (stat_retried(path, st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat st;
  if (fstat_retried(fd, st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// When from >= to the loop does not run and the seed is returned unchanged. The range 0 to 3 MiB
// takes three full-block reads.
Result<uint32_t> crc32c_of_file(int fd, uint64_t from, uint64_t to, uint32_t seed) {
  constexpr size_t kBlock = size_t(1) << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  uint32_t crc = seed;
  uint64_t at = from;
  while (at < to) {
    // pread leaves the descriptor's file offset untouched, so callers sharing fd are not
    // disturbed.
    ssize_t n = ::pread(fd, buf.get(), size_t(std::min<uint64_t>(kBlock, to - at)), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    // A zero-byte read before `to` means the file is shorter than the range asked for.
    if (n == 0) return fail(Error::invalid_data("the file ends before byte " + std::to_string(to)));
    crc = crc32c(buf.get(), size_t(n), crc);
    at += uint64_t(n);
  }
  return crc;
}

Result<std::string> read_file_bytes(const std::string& path, size_t limit) {
  QD_ASSIGN_OR_RETURN(OpenedFile file, open_file(path, O_RDONLY));
  int fd = file.fd;
  std::string out;
  char buf[65536];
  // The check comes before each read, so the result may exceed limit by up to one buffer. For
  // example, limit 0 still reads up to 65536 bytes, and the caller compares the size against
  // limit.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status force_data(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::from_errno(errno));
  return {};
}

void write_stderr_line(std::string_view line) {
  // The newline is appended to a copy so text and line break go out in one write call.
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or a non-EINTR error ends the attempt silently.
    if (n <= 0) return;
    done += size_t(n);
  }
}

bool flock_held(const std::string& path) {
  struct stat st;
  if (stat_retried(path, st) != 0) return false;
  auto table = read_file_bytes("/proc/locks");
  // An unreadable lock table counts as held.
  if (!table) return true;
  // Lines as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:2190237 0 EOF"; a waiter's has "->" after
  // its number. The file is named by major:minor (hex) and inode.
  char want[64];
  // The spaces on both sides anchor the match, so inode 123 does not match a line naming inode
  // 1234.
  std::snprintf(want, sizeof want, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string_view text(*table);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Only flock entries count, and a line with "->" belongs to a waiter rather than a holder.
    if (line.find("FLOCK") != std::string_view::npos && line.find("->") == std::string_view::npos &&
        line.find(want) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace qd
