#include "storage/file_checks.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "storage/atomic_file.h"
#include "storage/checkpoint.h"
#include "storage/file_commit.h"
#include "util/crc.h"
#include "util/posix_file.h"

namespace qd {

namespace {

// The names the open holds to regular files: a file of the database, or one with .tmp after
// it (a checkpoint writes each file under its temporary name first: a directory there would
// fail every checkpoint, so it is refused too).
bool held_regular(std::string_view name) {
  if (name == "db.lock") return true;
  if (name.ends_with(kTempSuffix)) name.remove_suffix(kTempSuffix.size());
  return is_checkpoint_file(name) || name == kCommitRecordName || name == kSetAsideLogName;
}

// Of those, the ones no data lives under, which a checkpoint may clear: the .tmp names and
// wal.old (a log set aside, whose frames the checkpoint's state holds).
bool scratch_name(std::string_view name) { return name.ends_with(kTempSuffix) || name == kSetAsideLogName; }

}  // namespace

Status check_data_file_entries(const std::string& dir, FileSystem& fs, const CommittedFiles* set) {
  QD_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir, fs));
  for (const std::string& name : names) {
    if (set && set->passes_over(name)) continue;
    if (held_regular(name)) QD_TRY(check_regular_entry(path_in(dir, name)));
  }
  return {};
}

Status clear_scratch_names(const std::string& dir, FileSystem& fs) {
  QD_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir, fs));
  for (const std::string& name : names) {
    // Every entry the open would refuse goes, written by this checkpoint or not (a name it
    // writes nothing under this time would keep it and lock out the next open).
    if (!held_regular(name) || !scratch_name(name)) continue;
    std::string path = path_in(dir, name);
    struct stat st;
    if (stat_retried(path, st, Links::Stay) != 0) {
      if (errno == ENOENT) continue;
      return fail(naming_file(path, Error::from_errno(errno)));
    }
    if (S_ISREG(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      // A link (not what it names), a FIFO, a socket, a device node: the entry goes.
      if (Status removed = fs.remove(path); !removed && removed.error().os_code != ENOENT)
        return fail(naming_file(path, std::move(removed.error())));
      continue;
    }
    // Only an empty one goes: what a directory holds is not the checkpoint's to remove.
    if (Status removed = fs.remove_dir(path); !removed) {
      int code = removed.error().os_code;
      if (code == ENOTEMPTY || code == EEXIST) return check_regular_entry(path);
      return fail(naming_file(path, std::move(removed.error())));
    }
  }
  return {};
}

Error damaged_file(const std::string& path, const std::string& why) {
  return Error::invalid_data("quendal: `" + path + "` is damaged: " + why);
}

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

Error missing_file(const std::string& path, uint64_t written) {
  return Error::invalid_data("quendal: `" + path + "` is missing: the checkpoint wrote " + bytes_text(written) +
                             " there");
}

std::string held_where_written(uint64_t held, uint64_t written) {
  return "it holds " + bytes_text(held) + " where the checkpoint wrote " + bytes_text(written);
}

const SnapFile* recorded(const std::vector<SnapFile>& files, std::string_view name) {
  for (const SnapFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

void check_file_bytes(const std::string& path, std::string_view bytes, const SnapFile& want, bool size_only,
                      std::vector<FileMismatch>& found) {
  if (bytes.size() != want.size) {
    found.push_back({want.name, path, held_where_written(bytes.size(), want.size)});
  } else if (!size_only && crc32c(bytes.data(), bytes.size()) != want.crc32c) {
    found.push_back({want.name, path, std::string(kChecksumDiffers)});
  }
}

namespace {

// "`a`", "`a` and `b`", "`a`, `b` and `c`" of what `part` gives for each file.
template <class Part>
std::string listed(const std::vector<FileMismatch>& found, Part part) {
  std::string names;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) names += i + 1 == found.size() ? " and " : ", ";
    names += "`" + part(found[i]) + "`";
  }
  return names;
}

}  // namespace

Status blame_mismatches(const std::vector<FileMismatch>& found, const std::string& snapshot_path) {
  if (found.empty()) return {};
  const FileMismatch& first = found.front();
  if (std::ranges::all_of(found, [](const FileMismatch& f) { return !f.staged.empty(); })) {
    // The rest of the set is in place: the staged copies finish it. The open removed none.
    bool one = found.size() == 1;
    std::string staged = listed(found, [](const FileMismatch& f) { return f.staged; });
    return fail(damaged_file(
        first.path, first.why + "; " + staged + (one ? " beside it holds" : " beside the files hold") +
                        " what the checkpoint wrote there (" + std::string(kStoppedInRenames) + "): rename " + (one ? "it to `" + first.name + "`" : "each to its name without .tmp") +
                        " to open the directory"));
  }
  if (found.size() == 1) return fail(first.error());
  // One damaged file rarely comes with another; files that fit together and all differ from
  // the record are a set the snapshot was not written with. Restoring the file named first
  // would only break the set.
  std::string names = listed(found, [](const FileMismatch& f) { return f.name; });
  return fail(Error::invalid_data("quendal: `" + snapshot_path +
                                  "` and the data files beside it come from different checkpoints: " + names +
                                  " fit together but differ from what the snapshot records of them (`" + first.name +
                                  "`: " + first.why + ")"));
}

}  // namespace qd
