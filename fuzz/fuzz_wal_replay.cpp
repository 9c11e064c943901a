// Replays arbitrary bytes as wal.log: into a fresh database through the reader (once read
// through for damage before intact frames, as the opens do), then through a writable open of
// the directory, which cuts the log back to what it replayed or refuses the log (damaged
// before intact frames, or tied to another checkpoint), leaving it as it was. Neither may crash or leak, and the replay's offsets
// must lie inside the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/database.h"
#include "storage/open_dir.h"
#include "storage/replay.h"
#include "storage/wal_file.h"

namespace {

// One directory per process; on tmpfs when there is one, so the log's syncs cost nothing.
struct FuzzDir {
  std::string path;
  FuzzDir() {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string templ = base + "/qd_fuzz_wal_XXXXXX";
    if (!::mkdtemp(templ.data())) abort();
    path = templ;
  }
  ~FuzzDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_whole(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += size_t(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  std::string log = dir.path + "/wal.log";
  write_whole(log, data, size);
  {
    auto reader = qd::WalReader::open(log);
    if (!reader) abort();
    uint64_t start = reader->position();
    if (std::optional<qd::WalReader::MiddleDamage> damage = reader->find_middle_damage();
        damage && (damage->at < start || damage->intact_after <= damage->at || damage->intact_after >= size)) {
      abort();
    }
    qd::Database db;
    db.set_replaying(true);
    qd::ReplayOutcome out = qd::replay_wal(db, *reader);
    db.set_replaying(false);
    // A torn header of 4 to 7 bytes still puts the first frame at offset 8.
    if (out.good_end < start || out.good_end > std::max<uint64_t>(size, start)) abort();
    if (out.txn_open && (out.txn_start < start || out.txn_start >= out.good_end)) abort();
  }
  auto db = qd::open_database_dir(dir.path, qd::writable_open_options());
  // A refusal (damage before intact frames, a log tied to another checkpoint) changes nothing.
  if (!db) {
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    std::string after(size + 1, '\0');
    ssize_t n = ::pread(fd, after.data(), after.size(), 0);
    ::close(fd);
    if (n != ssize_t(size) || std::memcmp(after.data(), data, size) != 0) abort();
  }
  return 0;
}
