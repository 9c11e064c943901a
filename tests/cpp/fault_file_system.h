// FaultFileSystem: the POSIX file system with failures injected where a test asks for them,
// and a trace of every call, so that a test can fail each step of a write path in turn.
#pragma once
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/file_system.h"

namespace qd::test {

enum class FsCall { Open, Close, Write, Sync, Truncate, Rename, Remove, SyncDir, ListDir, Lock, CreateDirs, RemoveDir };

inline const char* fs_call_name(FsCall c) {
  static constexpr const char* kNames[] = {"open",   "close",  "write",    "sync",    "truncate",   "rename",
                                           "remove", "sync_dir", "list_dir", "lock", "create_dirs", "remove_dir"};
  return kNames[int(c)];
}

// One call of the trace: its kind and the base name of the file it concerns (for a
// descriptor, the file it was opened on; for a rename, the source; for a directory's
// calls, the directory).
struct FsStep {
  FsCall call;
  std::string name;
  bool operator==(const FsStep&) const = default;
};

// A failure to inject: the `nth` call (counted from when the fault is added) of kind `call`
// on a file whose base name is `name` (any file when empty) fails with `error`; with
// `sticky`, every matching call from the nth on. A short write instead writes half of the
// bytes asked (at least one) and reports that count, once.
struct Fault {
  FsCall call;
  std::string name;
  int nth = 1;
  int error = EIO;
  bool sticky = false;
  bool short_write = false;
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base = posix_file_system()) : base_(base) {}

  void add(Fault f) {
    std::lock_guard lock(mu_);
    faults_.push_back(Armed{std::move(f), 0});
  }
  // Drops every fault not yet fired and the trace.
  void clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
    trace_.clear();
  }
  // How many calls failed (or were cut short) by a fault.
  int fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  std::vector<FsStep> trace() const {
    std::lock_guard lock(mu_);
    return trace_;
  }

  Result<OpenedFile> open(const std::string& path, int flags, mode_t mode) override {
    if (auto e = hit(FsCall::Open, base_name(path))) return fail(*e);
    auto file = base_.open(path, flags, mode);
    if (file) {
      std::lock_guard lock(mu_);
      names_[file->fd] = std::string(base_name(path));
    }
    return file;
  }
  Status close(int fd) override {
    auto e = hit(FsCall::Close, name_of(fd));
    Status st = base_.close(fd);  // the descriptor goes either way, as with close(2)
    if (e) return fail(*e);
    return st;
  }
  Result<size_t> write_at(int fd, std::string_view bytes, uint64_t offset) override {
    bool cut = false;
    if (auto e = hit(FsCall::Write, name_of(fd), &cut)) return fail(*e);
    if (cut && bytes.size() > 1) bytes = bytes.substr(0, bytes.size() / 2);
    return base_.write_at(fd, bytes, offset);
  }
  Status sync(int fd) override {
    if (auto e = hit(FsCall::Sync, name_of(fd))) return fail(*e);
    return base_.sync(fd);
  }
  Status truncate(int fd, uint64_t size) override {
    if (auto e = hit(FsCall::Truncate, name_of(fd))) return fail(*e);
    return base_.truncate(fd, size);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (auto e = hit(FsCall::Rename, base_name(from))) return fail(*e);
    QD_TRY(base_.rename(from, to));
    // A descriptor open on the file goes by its new name from now on.
    std::lock_guard lock(mu_);
    for (auto& [fd, name] : names_)
      if (name == base_name(from)) name = std::string(base_name(to));
    return {};
  }
  Status remove(const std::string& path) override {
    if (auto e = hit(FsCall::Remove, base_name(path))) return fail(*e);
    return base_.remove(path);
  }
  Status sync_dir(const std::string& dir) override {
    if (auto e = hit(FsCall::SyncDir, base_name(dir))) return fail(*e);
    return base_.sync_dir(dir);
  }
  Result<std::vector<std::string>> list_dir(const std::string& dir) override {
    if (auto e = hit(FsCall::ListDir, base_name(dir))) return fail(*e);
    return base_.list_dir(dir);
  }
  Status lock(int fd) override {
    if (auto e = hit(FsCall::Lock, name_of(fd))) return fail(*e);
    return base_.lock(fd);
  }
  Status create_dirs(const std::string& path) override {
    if (auto e = hit(FsCall::CreateDirs, base_name(path))) return fail(*e);
    return base_.create_dirs(path);
  }
  Status remove_dir(const std::string& path) override {
    if (auto e = hit(FsCall::RemoveDir, base_name(path))) return fail(*e);
    return base_.remove_dir(path);
  }

 private:
  struct Armed {
    Fault fault;
    int seen;  // matching calls so far
  };

  static std::string_view base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  std::string name_of(int fd) {
    std::lock_guard lock(mu_);
    auto it = names_.find(fd);
    return it == names_.end() ? std::string() : it->second;
  }

  // Records the call; the error of the fault it trips, if any. A short write sets `cut`.
  std::optional<Error> hit(FsCall call, std::string_view name, bool* cut = nullptr) {
    std::lock_guard lock(mu_);
    trace_.push_back(FsStep{call, std::string(name)});
    // Every matching fault counts the call, also when an earlier one fires on it.
    const Fault* firing = nullptr;
    for (Armed& a : faults_) {
      const Fault& f = a.fault;
      if (f.call != call || (!f.name.empty() && f.name != name)) continue;
      ++a.seen;
      if (!firing && (a.seen == f.nth || (f.sticky && a.seen > f.nth))) firing = &f;
    }
    if (!firing) return std::nullopt;
    ++fired_;
    if (firing->short_write && cut) {
      *cut = true;
      return std::nullopt;
    }
    return Error::from_errno(firing->error);
  }

  FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Armed> faults_;
  std::vector<FsStep> trace_;
  std::unordered_map<int, std::string> names_;  // the file each descriptor was last opened on
  int fired_ = 0;
};

}  // namespace qd::test
