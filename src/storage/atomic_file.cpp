/*
 * Replaces files whole and wraps other directory calls so that each error names its path.
 * write_file_atomically joins the names with path_in, has write_file_forced create the temporary
 * file anew (create_fresh_file), write it and force it, then renames it over the target.
 * open_or_create retries until it either opens an existing file or exclusively creates one.
 */
#include "storage/atomic_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>

#include "util/posix_file.h"

namespace qd {

std::string path_in(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Adds a '/' only when one is missing: "db" and "db/" both give "db/x"; an empty dir gives just
  // the name.
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

Result<OpenedFile> create_fresh_file(const std::string& path, FileSystem& fs) {
  // Whatever lies at the name goes first; O_EXCL with O_NOFOLLOW then refuses to write
  // through a link planted there meanwhile, which would replace a file elsewhere.
  if (Status st = fs.remove(path); !st && st.error().os_code != ENOENT) {
    return fail(naming_file(path, std::move(st.error())));
  }
  auto file = fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!file) return fail(naming_file(path, std::move(file.error())));
  return file;
}

Result<OpenedFile> open_or_create(const std::string& path, bool& created, FileSystem& fs) {
  for (;;) {
    created = false;
    auto file = fs.open(path, O_RDWR | O_NOFOLLOW);
    // An existing file, or any failure other than a missing one, is returned as it is.
    if (file || file.error().os_code != ENOENT) return file;
    file = fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!file && file.error().os_code == EEXIST) continue;  // another open made it meanwhile
    if (!file) (void)fs.remove(path);
    created = bool(file);
    return file;
  }
}

Status write_file_forced(const std::string& path, std::string_view bytes, FileSystem& fs) {
  QD_ASSIGN_OR_RETURN(OpenedFile file, create_fresh_file(path, fs));
  Status st = write_all_at(fs, file.fd, bytes, 0);
  if (st) st = fs.sync(file.fd);
  // A close failure is kept only when every earlier step succeeded, so the first failure is the
  // one reported.
  if (Status closed = fs.close(file.fd); !closed && st) st = std::move(closed);
  if (!st) return fail(naming_file(path, std::move(st.error())));
  return {};
}

Status write_file_atomically(const std::string& dir, std::string_view name, std::string_view bytes,
                             std::string_view temp_name, FileSystem& fs) {
  std::string target = path_in(dir, name);
  // With no temp_name, "db" and "wal" give "db/wal.tmp".
  std::string temp = temp_name.empty() ? target + ".tmp" : path_in(dir, temp_name);
  QD_TRY(write_file_forced(temp, bytes, fs));
  if (Status st = fs.rename(temp, target); !st) return fail(naming_file(temp, std::move(st.error())));
  return {};
}

Status sync_directory(const std::string& dir, FileSystem& fs) {
  if (Status st = fs.sync_dir(dir); !st) return fail(naming_file(dir, std::move(st.error())));
  return {};
}

Result<std::vector<std::string>> list_directory(const std::string& dir, FileSystem& fs) {
  auto names = fs.list_dir(dir);
  if (!names) return fail(naming_file(dir, std::move(names.error())));
  return names;
}

}  // namespace qd
