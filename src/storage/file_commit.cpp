#include "storage/file_commit.h"

#include <cerrno>
#include <algorithm>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "storage/atomic_file.h"
#include "util/posix_file.h"

namespace qd {

namespace {

constexpr std::string_view kMagicLine = "QDCOMMIT1\n";
// A record line naming a file the set retires, rather than one it renames into place.
constexpr char kRemovalMark = '-';
constexpr std::string_view kTempSuffix = ".tmp";

// Where a set's file is staged before its commit.
std::string staged_path(const std::string& dir, std::string_view name) {
  return path_in(dir, name) + std::string(kTempSuffix);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status remove_if_there(FileSystem& fs, const std::string& path) {
  Status st = fs.remove(path);
  if (!st && st.error().os_code != ENOENT) return fail(naming_file(path, std::move(st.error())));
  return {};
}

struct CommitRecord {
  std::vector<std::string> names;     // renamed into place
  std::vector<std::string> removals;  // retired
};

// Renames every staged temporary of the set into place (a name whose temporary is gone was
// renamed before a crash), then removes the files the set retires.
Status finish(FileSystem& fs, const std::string& dir, const CommitRecord& set) {
  for (const std::string& name : set.names) {
    std::string target = path_in(dir, name);
    std::string temp = target + std::string(kTempSuffix);
    if (!exists(temp)) continue;
    if (Status st = fs.rename(temp, target); !st) return fail(naming_file(temp, std::move(st.error())));
  }
  for (const std::string& name : set.removals) QD_TRY(remove_if_there(fs, path_in(dir, name)));
  QD_TRY(sync_directory(dir, fs));
  QD_TRY(remove_if_there(fs, path_in(dir, kCommitRecordName)));
  return sync_directory(dir, fs);
}

Result<CommitRecord> read_record(const std::string& path) {
  // No set names more than a megabyte.
  QD_ASSIGN_OR_RETURN(std::string text, read_file_bytes(path, size_t(1) << 20));
  auto bad = [&] { return fail(Error::invalid_data("quendal: unreadable commit record `" + path + "`")); };
  if (text.compare(0, kMagicLine.size(), kMagicLine) != 0 || text.back() != '\n') return bad();
  CommitRecord set;
  size_t at = kMagicLine.size();
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string name = text.substr(at, end - at);
    bool removal = !name.empty() && name[0] == kRemovalMark;
    if (removal) name.erase(0, 1);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return bad();
    (removal ? set.removals : set.names).push_back(std::move(name));
    at = end + 1;
  }
  return set;
}

}  // namespace

Status FileCommit::stage(std::string_view name, std::string_view bytes) {
  names_.emplace_back(name);  // discard() removes what a failure leaves
  return write_file_forced(staged_path(dir_, name), bytes, *fs_);
}

Status FileCommit::stage_all(std::span<const std::pair<std::string, std::string_view>> files) {
  for (const auto& [name, bytes] : files) names_.push_back(name);
  // Each file's forced write mostly waits on the disk: the waits overlap.
  std::vector<Status> results(files.size());
  {
    std::vector<std::jthread> writers;
    writers.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      writers.emplace_back([&, i] {
        results[i] = write_file_forced(staged_path(dir_, files[i].first), files[i].second, *fs_);
      });
    }
  }
  for (Status& st : results) QD_TRY(std::move(st));
  return {};
}

Status FileCommit::commit() {
  std::string record(kMagicLine);
  for (const std::string& name : names_) record.append(name).push_back('\n');
  for (const std::string& name : removals_) record.append(1, kRemovalMark).append(name).push_back('\n');
  // The record appears whole or not at all (written aside, forced, renamed), and the
  // directory is forced so that the record and every staged file are on the disk.
  committed_ = false;
  QD_TRY(write_file_atomically(dir_, kCommitRecordName, record, {}, *fs_));
  QD_TRY(sync_directory(dir_, *fs_));
  committed_ = true;
  QD_TRY(finish(*fs_, dir_, CommitRecord{names_, removals_}));
  names_.clear();
  removals_.clear();
  return {};
}

void FileCommit::discard() {
  for (const std::string& name : names_) (void)remove_if_there(*fs_, staged_path(dir_, name));
  names_.clear();
  removals_.clear();
}

Status recover_file_commit(const std::string& dir, const std::function<bool(std::string_view)>& replaceable,
                           FileSystem& fs) {
  std::string record = path_in(dir, kCommitRecordName);
  // Stray temporaries are only tidied: whatever lies at such a name (a directory, a file
  // that will not go) stays, and the next write of it fails instead of this open.
  (void)remove_if_there(fs, record + std::string(kTempSuffix));
  if (exists(record)) {
    QD_ASSIGN_OR_RETURN(CommitRecord committed, read_record(record));
    return finish(fs, dir, committed);
  }
  QD_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_directory(dir, fs));
  for (std::string_view entry : entries) {
    if (!entry.ends_with(kTempSuffix)) continue;
    if (!replaceable(entry.substr(0, entry.size() - kTempSuffix.size()))) continue;
    (void)remove_if_there(fs, path_in(dir, entry));
  }
  return {};
}

Status recover_file_commit(const std::string& dir, const std::vector<std::string>& names, FileSystem& fs) {
  return recover_file_commit(
      dir, [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }, fs);
}

}  // namespace qd
