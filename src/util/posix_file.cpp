#include "util/posix_file.h"

#include <cerrno>
#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crc.h"

namespace qd {

Error naming_file(const std::string& path, Error e) {
  if (e.message.find(path) == std::string::npos) e.message = path + ": " + e.message;
  return e;
}

Result<OpenedFile> open_file(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  return OpenedFile{fd, uint64_t(st.st_size), FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)}};
}

Result<bool> file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(naming_file(path, Error::from_errno(errno)));
}

std::optional<FileIdentity> identity_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

Result<uint32_t> crc32c_of_file(int fd, uint64_t from, uint64_t to, uint32_t seed) {
  constexpr size_t kBlock = size_t(1) << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  uint32_t crc = seed;
  uint64_t at = from;
  while (at < to) {
    ssize_t n = ::pread(fd, buf.get(), size_t(std::min<uint64_t>(kBlock, to - at)), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) return fail(Error::invalid_data("the file ends before byte " + std::to_string(to)));
    crc = crc32c(buf.get(), size_t(n), crc);
    at += uint64_t(n);
  }
  return crc;
}

Result<std::string> read_file_bytes(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buf[65536];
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
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace qd
