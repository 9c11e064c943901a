#include "storage/atomic_file.h"

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "util/posix_file.h"

namespace qd {

std::string path_in(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EIO));
    done += size_t(n);
  }
  return {};
}

Status write_file_forced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno));
  Status st = write_all(fd, bytes);
  if (st) st = force_data(fd);
  if (::close(fd) != 0 && st) st = fail(Error::from_errno(errno));
  return st;
}

Status write_file_atomically(const std::string& dir, std::string_view name, std::string_view bytes,
                             std::string_view temp_name) {
  std::string target = path_in(dir, name);
  std::string temp = temp_name.empty() ? target + ".tmp" : path_in(dir, temp_name);
  QD_TRY(write_file_forced(temp, bytes));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::from_errno(err));
  return {};
}

Result<std::vector<std::string>> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::from_errno(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::from_errno(err));
  return names;
}

}  // namespace qd
