#include "storage/file_commit.h"

#include <cerrno>
#include <algorithm>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  return decode_commit_record(path, text);
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::string encode_commit_record(const CommitRecord& set) {
  std::string record(kMagicLine);
  for (const std::string& name : set.names) record.append(name).push_back('\n');
  for (const std::string& name : set.removals) record.append(1, kRemovalMark).append(name).push_back('\n');
  return record;
}

Result<CommitRecord> decode_commit_record(const std::string& path, std::string_view text) {
  auto bad = [&] { return fail(Error::invalid_data("quendal: unreadable commit record `" + path + "`")); };
  if (!text.starts_with(kMagicLine) || text.back() != '\n') return bad();
  CommitRecord set;
  size_t at = kMagicLine.size();
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string name(text.substr(at, end - at));
    bool removal = !name.empty() && name[0] == kRemovalMark;
    if (removal) name.erase(0, 1);
    // A NUL would end the path the system sees early: "..\0x" would pass for a file name.
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos || name == "." ||
        name == "..")
      return bad();
    (removal ? set.removals : set.names).push_back(std::move(name));
    at = end + 1;
  }
  return set;
}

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
  CommitRecord set{names_, removals_};
  // The record appears whole or not at all (written aside, forced, renamed), and the
  // directory is forced so that the record and every staged file are on the disk.
  committed_ = false;
  QD_TRY(write_file_atomically(dir_, kCommitRecordName, encode_commit_record(set), {}, *fs_));
  QD_TRY(sync_directory(dir_, *fs_));
  committed_ = true;
  QD_TRY(finish(*fs_, dir_, set));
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

// ---------------- CommittedFiles ----------------

Result<CommittedFiles> CommittedFiles::read(std::string dir) {
  CommittedFiles files(std::move(dir));
  std::string record_path = path_in(files.dir_, kCommitRecordName);
  auto record = open_file(record_path, O_RDONLY);
  if (!record) {
    if (record.error().os_code == ENOENT) return files;
    return fail(naming_file(record_path, std::move(record.error())));
  }
  files.record_fd_ = record->fd;
  files.record_ = record->identity;
  if (::access(fd_link(record->fd).c_str(), R_OK) != 0) {
    return fail(Error::io("quendal: a checkpoint of `" + files.dir_ +
                          "` is unfinished and cannot be read in place here (no /proc/self/fd); open it for "
                          "writing first (DB(path)), which finishes it"));
  }
  // Read through the descriptor: the name may stand for the next set's record by now.
  auto text = read_file_bytes(fd_link(record->fd), size_t(1) << 20);
  if (!text) return fail(naming_file(record_path, std::move(text.error())));
  QD_ASSIGN_OR_RETURN(CommitRecord set, decode_commit_record(record_path, *text));
  for (std::string& name : set.names) {
    Held held{std::move(name), {}, -1};
    // The staged file first: once it is gone it was renamed into place, and the file in
    // place is the set's.
    for (std::string path : {staged_path(files.dir_, held.name), path_in(files.dir_, held.name)}) {
      auto opened = open_file(path, O_RDONLY);
      if (opened) {
        held.fd = opened->fd;
        held.real_path = std::move(path);
        break;
      }
      if (opened.error().os_code != ENOENT) return fail(naming_file(path, std::move(opened.error())));
    }
    files.held_.push_back(std::move(held));
  }
  files.retired_ = std::move(set.removals);
  return files;
}

CommittedFiles::CommittedFiles(CommittedFiles&& other) noexcept
    : dir_(std::move(other.dir_)),
      record_(std::exchange(other.record_, std::nullopt)),
      record_fd_(std::exchange(other.record_fd_, -1)),
      held_(std::move(other.held_)),
      retired_(std::move(other.retired_)) {
  other.held_.clear();
}

CommittedFiles::~CommittedFiles() {
  if (record_fd_ >= 0) ::close(record_fd_);
  for (const Held& h : held_)
    if (h.fd >= 0) ::close(h.fd);
}

std::string CommittedFiles::path(std::string_view name) const {
  for (const Held& h : held_) {
    if (h.name == name) return h.fd >= 0 ? fd_link(h.fd) : path_in(dir_, name);
  }
  return path_in(dir_, name);
}

bool CommittedFiles::retired(std::string_view name) const {
  return std::find(retired_.begin(), retired_.end(), name) != retired_.end();
}

std::vector<std::string> CommittedFiles::names() const {
  auto listed = list_directory(dir_);
  if (!listed) return {};
  std::vector<std::string> out;
  for (std::string& entry : *listed) {
    std::string_view name = entry;
    if (name.ends_with(kTempSuffix)) name.remove_suffix(kTempSuffix.size());
    bool in_set = std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.name == name; });
    // A temporary the set does not name is none of its files.
    if (name.size() != entry.size() && !in_set) continue;
    if (retired(name) || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.emplace_back(name);
  }
  return out;
}

std::string CommittedFiles::in_directory_terms(std::string message) const {
  for (const Held& h : held_) {
    if (h.fd < 0) continue;
    std::string link = fd_link(h.fd);
    size_t at = 0;
    while ((at = message.find(link, at)) != std::string::npos) {
      size_t end = at + link.size();
      // Not the link of a longer number ("/proc/self/fd/1" inside ".../fd/12").
      if (end < message.size() && message[end] >= '0' && message[end] <= '9') {
        at = end;
        continue;
      }
      message.replace(at, link.size(), h.real_path);
      at += h.real_path.size();
    }
  }
  return message;
}

}  // namespace qd
