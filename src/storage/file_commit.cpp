#include "storage/file_commit.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/atomic_file.h"
#include "storage/file_checks.h"
#include "util/beside.h"
#include "util/crc.h"
#include "util/posix_file.h"

namespace qd {

namespace {

// The record of a build before the checks: names only.
constexpr std::string_view kMagicLine = "QDCOMMIT1\n";
constexpr std::string_view kCheckedMagicLine = "QDCOMMIT2\n";
// The checked record's last line, before the CRC of everything above it.
constexpr std::string_view kEndMark = "end ";
// A record line naming a file the set retires, rather than one it renames into place.
constexpr char kRemovalMark = '-';

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// A length of the record in full, else none.
std::optional<uint64_t> parse_size(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A CRC as hex8 writes it, else none: only its form reads, so that no flipped bit (the case
// of a letter) reads as the same value.
std::optional<uint32_t> parse_crc(std::string_view text) {
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return v;
}

// A NUL would end the path the system sees early: "..\0x" would pass for a file name.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && name != "." &&
         name != "..";
}

// Where a set's file is staged before its commit.
std::string staged_path(const std::string& dir, std::string_view name) {
  return path_in(dir, name) + std::string(kTempSuffix);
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
    // Only a staged file that is not there was renamed: one that cannot be looked at fails
    // the step, which keeps the record for the next try.
    QD_ASSIGN_OR_RETURN(bool staged, file_exists(temp, Links::Stay));
    if (!staged) continue;
    if (Status st = fs.rename(temp, target); !st) return fail(naming_file(temp, std::move(st.error())));
  }
  for (const std::string& name : set.removals) QD_TRY(remove_if_there(fs, path_in(dir, name)));
  QD_TRY(sync_directory(dir, fs));
  QD_TRY(remove_if_there(fs, path_in(dir, kCommitRecordName)));
  return sync_directory(dir, fs);
}

Result<CommitRecord> read_record(const std::string& path) {
  // No set names more than a megabyte.
  auto text = read_file_bytes(path, size_t(1) << 20);
  if (!text) return fail(naming_file(path, std::move(text.error())));
  return decode_commit_record(path, *text);
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Said of every refusal of a set, which leaves the directory as it is.
constexpr std::string_view kUnchanged = " (nothing in the directory was changed)";

// A file of a set, open at `fd` as `path`, against the length and CRC it was staged with.
Status check_staged_file(const std::string& path, int fd, const StagedCheck& want) {
  struct stat st;
  if (fstat_retried(fd, st) != 0) return fail(naming_file(path, Error::from_errno(errno)));
  if (uint64_t(st.st_size) != want.size) {
    return fail(damaged_file(path, held_where_written(uint64_t(st.st_size), want.size) + std::string(kUnchanged)));
  }
  auto crc = crc32c_of_file(fd, 0, want.size);
  if (!crc) return fail(naming_file(path, std::move(crc.error())));
  if (*crc != want.crc32c) {
    return fail(damaged_file(path, std::string(kChecksumDiffers) + std::string(kUnchanged)));
  }
  return {};
}

Error missing_from_set(const std::string& path) {
  return Error::invalid_data("quendal: `" + path + "` is missing, while " + std::string(kCommitRecordName) +
                             " names it" + std::string(kUnchanged));
}

// Every file the record names, staged or already renamed, as the record holds it.
Status check_staged_set(const std::string& dir, const CommitRecord& set) {
  if (!set.checks) return {};
  for (size_t i = 0; i < set.names.size(); ++i) {
    std::string path = staged_path(dir, set.names[i]);
    QD_ASSIGN_OR_RETURN(bool staged, file_exists(path, Links::Stay));
    if (!staged) path = path_in(dir, set.names[i]);
    // Not through a link: finishing renames the link itself.
    auto file = open_file(path, O_RDONLY | O_NOFOLLOW);
    if (!file && file.error().os_code == ENOENT) return fail(missing_from_set(path));
    if (!file) return fail(naming_file(path, std::move(file.error())));
    Status st = check_staged_file(path, file->fd, (*set.checks)[i]);
    ::close(file->fd);
    QD_TRY(std::move(st));
  }
  return {};
}

}  // namespace

std::string encode_commit_record(const CommitRecord& set) {
  const std::vector<StagedCheck>* checks = set.checks ? &*set.checks : nullptr;
  std::string record(checks ? kCheckedMagicLine : kMagicLine);
  for (size_t i = 0; i < set.names.size(); ++i) {
    if (checks) {
      const StagedCheck& c = (*checks)[i];  // one per name
      record.append(std::to_string(c.size)).append(1, ' ').append(hex8(c.crc32c)).append(1, ' ');
    }
    record.append(set.names[i]).push_back('\n');
  }
  for (const std::string& name : set.removals) record.append(1, kRemovalMark).append(name).push_back('\n');
  if (checks) {
    const uint32_t crc = crc32c(record.data(), record.size());
    record.append(kEndMark).append(hex8(crc)).push_back('\n');
  }
  return record;
}

Result<CommitRecord> decode_commit_record(const std::string& path, std::string_view text) {
  const bool checked = text.starts_with(kCheckedMagicLine);
  if (!checked && !text.starts_with(kMagicLine)) return fail(damaged_file(path, "it does not begin as a commit record"));
  if (text.back() != '\n') return fail(damaged_file(path, "its last line is cut short"));
  CommitRecord set;
  if (checked) {
    // The last line vouches for every byte above it, so one flipped bit anywhere refuses
    // the record rather than finishing a set it does not name.
    size_t last = text.rfind('\n', text.size() - 2) + 1;
    std::string_view end_line = text.substr(last, text.size() - 1 - last);
    auto crc = end_line.starts_with(kEndMark) ? parse_crc(end_line.substr(kEndMark.size())) : std::nullopt;
    if (!crc || *crc != crc32c(text.data(), last)) {
      return fail(damaged_file(path, "its checksum differs from the one on its last line"));
    }
    text = text.substr(0, last);
    set.checks.emplace();
  }
  size_t at = checked ? kCheckedMagicLine.size() : kMagicLine.size();
  for (size_t line = 2; at < text.size(); ++line) {
    size_t end = text.find('\n', at);
    std::string_view entry = text.substr(at, end - at);
    at = end + 1;
    auto bad = [&] { return fail(damaged_file(path, "line " + std::to_string(line) + " names no file of a set")); };
    bool removal = !entry.empty() && entry[0] == kRemovalMark;
    if (removal) {
      entry.remove_prefix(1);
    } else if (checked) {
      size_t gap = entry.find(' ');
      auto size = parse_size(entry.substr(0, gap));
      auto crc = gap == std::string_view::npos || entry.size() < gap + 10 || entry[gap + 9] != ' '
                     ? std::nullopt
                     : parse_crc(entry.substr(gap + 1, 8));
      if (!size || !crc) return bad();
      set.checks->push_back(StagedCheck{*size, *crc});
      entry.remove_prefix(gap + 10);
    }
    if (!plain_file_name(entry)) return bad();
    (removal ? set.removals : set.names).emplace_back(entry);
  }
  return set;
}

Status FileCommit::stage(std::string_view name, std::string_view bytes, std::optional<StagedCheck> known) {
  names_.emplace_back(name);  // discard() removes what a failure leaves
  checks_.push_back(known ? *known : StagedCheck{bytes.size(), crc32c(bytes.data(), bytes.size())});
  return write_file_forced(staged_path(dir_, name), bytes, *fs_);
}

Status FileCommit::stage_all(std::span<const std::pair<std::string, std::string_view>> files,
                             std::span<const StagedCheck> known) {
  for (const auto& [name, bytes] : files) names_.push_back(name);
  const size_t first = checks_.size();
  checks_.resize(first + files.size());
  // Each file's forced write mostly waits on the disk: the waits overlap, with the checksums too.
  std::vector<Status> results(files.size());
  {
    std::vector<std::jthread> writers;
    writers.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      writers.push_back(run_beside([&, i] {
        std::string_view bytes = files[i].second;
        checks_[first + i] = i < known.size() ? known[i] : StagedCheck{bytes.size(), crc32c(bytes.data(), bytes.size())};
        results[i] = write_file_forced(staged_path(dir_, files[i].first), bytes, *fs_);
      }));
    }
  }
  for (Status& st : results) QD_TRY(std::move(st));
  return {};
}

Status FileCommit::commit() {
  CommitRecord set{names_, removals_, checks_};
  // The record appears whole or not at all (written aside, forced, renamed), and the
  // directory is forced so that the record and every staged file are on the disk.
  committed_ = false;
  QD_TRY(write_file_atomically(dir_, kCommitRecordName, encode_commit_record(set), {}, *fs_));
  if (Status synced = sync_directory(dir_, *fs_); !synced) {
    // Not committed, so the record goes before discard() takes the staged files: an open
    // would find them missing. A record that stays makes the set the state after all.
    committed_ = !remove_if_there(*fs_, path_in(dir_, kCommitRecordName));
    return synced;
  }
  committed_ = true;
  QD_TRY(finish(*fs_, dir_, set));
  names_.clear();
  checks_.clear();
  removals_.clear();
  return {};
}

void FileCommit::discard() {
  for (const std::string& name : names_) (void)remove_if_there(*fs_, staged_path(dir_, name));
  names_.clear();
  checks_.clear();
  removals_.clear();
}

Status finish_file_commit(const std::string& dir, FileSystem& fs) {
  std::string record = path_in(dir, kCommitRecordName);
  QD_ASSIGN_OR_RETURN(bool there, file_exists(record, Links::Stay));
  if (!there) return {};
  // Finishing renames over the old files and removes the record: what it would finish
  // must be the set as written, or a damaged record or file would take the good copies
  // with it.
  QD_ASSIGN_OR_RETURN(CommitRecord committed, read_record(record));
  QD_TRY(check_staged_set(dir, committed));
  (void)remove_if_there(fs, record + std::string(kTempSuffix));
  return finish(fs, dir, committed);
}

Result<std::vector<std::string>> stray_temporaries(const std::string& dir,
                                                   const std::function<bool(std::string_view)>& replaceable,
                                                   FileSystem& fs) {
  QD_ASSIGN_OR_RETURN(std::vector<std::string> entries, list_directory(dir, fs));
  std::vector<std::string> strays;
  for (std::string_view entry : entries) {
    if (!entry.ends_with(kTempSuffix)) continue;
    std::string_view name = entry.substr(0, entry.size() - kTempSuffix.size());
    if (name == kCommitRecordName || replaceable(name)) strays.push_back(path_in(dir, entry));
  }
  return strays;
}

void remove_files(const std::vector<std::string>& paths, FileSystem& fs) {
  for (const std::string& path : paths) (void)remove_if_there(fs, path);
}

Status remove_stray_temporaries(const std::string& dir, const std::function<bool(std::string_view)>& replaceable,
                                FileSystem& fs) {
  // Stray temporaries are only tidied: a file that will not go stays, and the next write of
  // it fails instead of this open. (The open refused anything but a regular file there.)
  QD_ASSIGN_OR_RETURN(std::vector<std::string> strays, stray_temporaries(dir, replaceable, fs));
  remove_files(strays, fs);
  return {};
}

Status recover_file_commit(const std::string& dir, const std::function<bool(std::string_view)>& replaceable,
                           FileSystem& fs) {
  QD_ASSIGN_OR_RETURN(bool committed, file_exists(path_in(dir, kCommitRecordName), Links::Stay));
  if (committed) return finish_file_commit(dir, fs);
  return remove_stray_temporaries(dir, replaceable, fs);
}

Status recover_file_commit(const std::string& dir, const std::vector<std::string>& names, FileSystem& fs) {
  return recover_file_commit(
      dir, [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }, fs);
}

// ---------------- CommittedFiles ----------------

Result<CommittedFiles> CommittedFiles::read(std::string dir) { return read(std::move(dir), false); }

Result<CommittedFiles> CommittedFiles::read_for_writer(std::string dir) { return read(std::move(dir), true); }

Result<CommittedFiles> CommittedFiles::read(std::string dir, bool by_name) {
  CommittedFiles files(std::move(dir));
  files.by_name_ = by_name;
  std::string record_path = path_in(files.dir_, kCommitRecordName);
  auto record = open_file(record_path, O_RDONLY);
  if (!record) {
    if (record.error().os_code == ENOENT) return files;
    return fail(naming_file(record_path, std::move(record.error())));
  }
  files.record_fd_ = record->fd;
  files.record_ = record->identity;
  if (!by_name && ::access(fd_link(record->fd).c_str(), R_OK) != 0) {
    return fail(Error::io("quendal: a checkpoint of `" + files.dir_ +
                          "` is unfinished and cannot be read in place here (no /proc/self/fd); open it for "
                          "writing first (DB(path)), which finishes it"));
  }
  // Read through the descriptor: the name may stand for the next set's record by now.
  auto text = read_file_bytes(by_name ? record_path : fd_link(record->fd), size_t(1) << 20);
  if (!text) return fail(naming_file(record_path, std::move(text.error())));
  QD_ASSIGN_OR_RETURN(CommitRecord set, decode_commit_record(record_path, *text));
  for (size_t i = 0; i < set.names.size(); ++i) {
    Held held{std::move(set.names[i]), {}, -1, {}};
    if (set.checks) held.check = (*set.checks)[i];
    // The staged file first: once it is gone it was renamed into place, and the file in
    // place is the set's.
    for (std::string path : {staged_path(files.dir_, held.name), path_in(files.dir_, held.name)}) {
      // A writer's finish renames a link itself, not what it names.
      auto opened = open_file(path, by_name ? O_RDONLY | O_NOFOLLOW : O_RDONLY);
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
      by_name_(other.by_name_),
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

Status CommittedFiles::check() const {
  for (const Held& h : held_) {
    if (!h.check) continue;
    if (h.fd < 0) return fail(missing_from_set(path_in(dir_, h.name)));
    QD_TRY(check_staged_file(h.real_path, h.fd, *h.check));
  }
  return {};
}

std::string CommittedFiles::path(std::string_view name) const {
  for (const Held& h : held_) {
    if (h.name != name || h.fd < 0) continue;
    return by_name_ ? h.real_path : fd_link(h.fd);
  }
  return path_in(dir_, name);
}

Status CommittedFiles::finish(FileSystem& fs) {
  if (!record_) return {};
  CommitRecord set;
  for (const Held& h : held_) set.names.push_back(h.name);
  set.removals = retired_;
  (void)remove_if_there(fs, path_in(dir_, kCommitRecordName) + std::string(kTempSuffix));
  QD_TRY(qd::finish(fs, dir_, set));
  // The set is the directory's files now: each at its own name, none retired.
  for (Held& h : held_) h.real_path = path_in(dir_, h.name);
  retired_.clear();
  if (record_fd_ >= 0) ::close(std::exchange(record_fd_, -1));
  record_.reset();
  return {};
}

bool CommittedFiles::retired(std::string_view name) const {
  return std::find(retired_.begin(), retired_.end(), name) != retired_.end();
}

bool CommittedFiles::passes_over(std::string_view name) const {
  if (retired(name)) return true;
  for (const Held& h : held_) {
    if (h.name == name) return h.real_path != path_in(dir_, name);
  }
  return false;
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
