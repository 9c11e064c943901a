/*
 * Implements FileSystem over POSIX calls: each operation is one system call, retried on EINTR
 * except close, and a failure becomes an Error built from errno. posix_file_system hands out one
 * function-local instance shared by the whole process. write_all_at drives the interface's
 * write_at in a loop until every byte is written, so it works with any implementation.
 */
#include "util/file_system.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd {

namespace {

Status status_of(int rc) {
  // errno is read at once, before another call can change it; any nonzero rc counts as a failure.
  if (rc != 0) return fail(Error::from_errno(errno));
  return {};
}

// Runs `call` again while a signal interrupts it.
template <class Call>
int retried(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<OpenedFile> open(const std::string& path, int flags, mode_t mode) override {
    return open_file(path, flags, mode);
  }

  // Not retried: Linux releases the descriptor also when close reports EINTR, and a second
  // close could take one another thread has opened since. Nothing is lost with it, since the
  // engine forces what it needs on disk before it closes.
  Status close(int fd) override {
    if (::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
    return {};
  }

  Result<size_t> write_at(int fd, std::string_view bytes, uint64_t offset) override {
    while (true) {
      ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
      // A short count is returned as it is; write_all_at continues from it.
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return fail(Error::from_errno(errno));
    }
  }

  Status sync(int fd) override { return force_data(fd); }

  Status truncate(int fd, uint64_t size) override {
    return status_of(retried([&] { return ::ftruncate(fd, off_t(size)); }));
  }

  Status rename(const std::string& from, const std::string& to) override {
    return status_of(retried([&] { return ::rename(from.c_str(), to.c_str()); }));
  }

  Status remove(const std::string& path) override {
    return status_of(retried([&] { return ::unlink(path.c_str()); }));
  }

  Status sync_dir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::from_errno(errno));
    int rc = retried([&] { return ::fsync(fd); });
    // errno is saved before close, which may overwrite it, so the error reported is the fsync's.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(Error::from_errno(err));
    return {};
  }

  Result<std::vector<std::string>> list_dir(const std::string& dir) override {
    DIR* d;
    do {
      d = ::opendir(dir.c_str());
    } while (!d && errno == EINTR);
    if (!d) return fail(Error::from_errno(errno));
    std::vector<std::string> names;
    int err = 0;
    while (true) {
      // readdir returns null both at the end and on an error, so errno is cleared first and only a
      // nonzero errno afterwards marks an error.
      errno = 0;
      const dirent* e = ::readdir(d);
      // An interrupted read of the entries leaves the stream where it was: read on.
      if (!e && errno == EINTR) continue;
      if (!e) {
        err = errno;
        break;
      }
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    if (err != 0) return fail(Error::from_errno(err));
    return names;
  }

  Status lock(int fd) override { return status_of(retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); })); }

  Status create_dirs(const std::string& path) override {
    struct stat st;
    if (stat_retried(path, st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(naming_file(path, Error::from_errno(ENOTDIR)));
    }
    if (errno != ENOENT) return fail(naming_file(path, Error::from_errno(errno)));
    // Recursion climbs to the first ancestor that exists. For a one-level relative path such as
    // "db" the parent is empty and it stops there; parent != path stops at "/", whose parent is
    // itself.
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path) QD_TRY(create_dirs(parent));
    // Another process may make it meanwhile.
    if (retried([&] { return ::mkdir(path.c_str(), 0777); }) != 0 && errno != EEXIST)
      return fail(naming_file(path, Error::from_errno(errno)));
    return {};
  }

  Status remove_dir(const std::string& path) override {
    return status_of(retried([&] { return ::rmdir(path.c_str()); }));
  }
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem fs;
  return fs;
}

Status write_all_at(FileSystem& fs, int fd, std::string_view bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    // offset + done keeps each retry at the right place in the file after a short write; the
    // descriptor's own offset is never used.
    QD_ASSIGN_OR_RETURN(size_t n, fs.write_at(fd, bytes.substr(done), offset + done));
    // A write of zero bytes for a nonempty remainder would otherwise loop forever.
    if (n == 0) return fail(Error::from_errno(EIO));
    done += n;
  }
  return {};
}

}  // namespace qd
