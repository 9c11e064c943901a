// A directory database on a file system that fails where the test asks: each step of a
// checkpoint, the log's force and its writes. The error names the file, and a reopen on
// the plain file system finds every acknowledged write and nothing that was refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "fault_file_system.h"
#include "index/index_decl.h"
#include "storage/open_dir.h"
#include "storage/wal_file.h"
#include "temp_dir.h"

namespace qd {
namespace {

using test::Fault;
using test::FaultFileSystem;
using test::FsCall;
using test::FsStep;

constexpr const char* kLogFailure = "quendal: the log is unavailable after a checkpoint failed";

// What the database acknowledged: each node's value, and the edges.
struct Acked {
  std::map<std::string, std::string> nodes;
  uint64_t edges = 0;
};

std::unique_ptr<Database> open_db(const TempDir& dir, FileSystem& fs = posix_file_system()) {
  OpenDirOptions options = writable_open_options();
  options.fs = &fs;
  auto db = open_database_dir(dir.path(), options);
  EXPECT_TRUE(db) << db.error().message;
  return db ? std::move(*db) : nullptr;
}

// Puts a node, noting it when the database takes it. Returns the refusal's text, empty when
// it was taken.
std::string put(Database& db, Acked& acked, const std::string& slug) {
  std::string json = R"({"_collection":"a","n":)" + std::to_string(acked.nodes.size()) + R"(,"t":"word )" + slug + "\"}";
  try {
    if (Status st = db.put(slug, json); !st) return st.error().message;
  } catch (const Fatal& f) {
    return f.message;
  }
  acked.nodes[slug] = db.get_value(slug)->to_json();
  return {};
}

void link(Database& db, Acked& acked, const std::string& from, const std::string& to) {
  ASSERT_TRUE(db.link(from, to, "next"));
  ++acked.edges;
}

// A fresh database on `fs` holding `n` acknowledged nodes.
std::unique_ptr<Database> with_nodes(const TempDir& dir, FileSystem& fs, Acked& acked, int n) {
  auto db = open_db(dir, fs);
  for (int i = 0; db && i < n; ++i) EXPECT_EQ(put(*db, acked, "a/" + std::to_string(i)), "");
  return db;
}

// Opens the directory on the plain file system and compares it with what was acknowledged.
void expect_state(const std::string& dir, const Acked& acked, OpenDirOptions options = writable_open_options()) {
  auto opened = open_database_dir(dir, options);
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<Database> db = std::move(*opened);
  std::vector<std::string> slugs = db->all_slugs();
  std::map<std::string, std::string> found;
  for (const std::string& slug : slugs) found[slug] = db->get_value(slug)->to_json();
  EXPECT_EQ(found, acked.nodes);
  EXPECT_EQ(db->edge_count(), acked.edges);
}

// A database with a btree and a GIN index, checkpointed once, then written to again: its
// next checkpoint stages every kind of file and retires an old one.
std::unique_ptr<Database> filled(const TempDir& dir, FileSystem& fs, Acked& acked) {
  auto db = open_db(dir, fs);
  if (!db) return db;
  const std::vector<std::string> n = {"n"}, t = {"t"};
  create_index(*db, "a", IndexMethod::Btree, n);
  create_index(*db, "a", IndexMethod::Gin, t);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(put(*db, acked, "a/" + std::to_string(i)), "");
    if (i > 0) link(*db, acked, "a/" + std::to_string(i - 1), "a/" + std::to_string(i));
    if (i == 7) EXPECT_TRUE(db->checkpoint());
  }
  return db;
}

// The calls a checkpoint of filled() makes, each with its number among equal calls: the
// steps to fail one at a time.
std::vector<std::pair<FsStep, int>> checkpoint_steps() {
  TempDir dir;
  FaultFileSystem fs;
  Acked acked;
  auto db = filled(dir, fs, acked);
  fs.clear();
  EXPECT_TRUE(db->checkpoint());
  std::vector<std::pair<FsStep, int>> steps;
  std::map<std::pair<FsCall, std::string>, int> seen;
  for (FsStep s : fs.trace()) {
    // Closing is no step, nor cutting the old log's zero tail: both come once the
    // checkpoint is done, and fail quietly.
    if (s.call == FsCall::Close || s.call == FsCall::Truncate) continue;
    // A directory's calls go by number alone: each test has a directory of its own.
    if (s.call == FsCall::SyncDir || s.call == FsCall::ListDir) s.name.clear();
    int nth = ++seen[{s.call, s.name}];
    steps.emplace_back(s, nth);
  }
  return steps;
}

TEST(StorageFaults, CheckpointStepsAllGoThroughTheFileSystem) {
  std::vector<std::pair<FsStep, int>> steps = checkpoint_steps();
  auto has = [&](FsCall call, const std::string& name, int nth = 1) {
    return std::find(steps.begin(), steps.end(), std::pair<FsStep, int>{FsStep{call, name}, nth}) != steps.end();
  };
  for (std::string staged : {"nodes.bin.tmp", "adj_fwd.bin.tmp", "snapshot.json.tmp", "wal.log.tmp", "gin.bin.tmp",
                             "checkpoint.commit.tmp"}) {
    EXPECT_TRUE(has(FsCall::Sync, staged)) << staged;
    EXPECT_TRUE(has(FsCall::Rename, staged)) << staged;
  }
  EXPECT_TRUE(has(FsCall::Sync, "payloads.bin"));
  EXPECT_TRUE(has(FsCall::Remove, "checkpoint.commit"));
  // The fresh log goes on through the descriptor it was created on, never opened again by
  // its name after the rename.
  EXPECT_TRUE(has(FsCall::Open, "wal.log.tmp"));
  EXPECT_FALSE(has(FsCall::Open, "wal.log"));
  auto field_index = [](const std::pair<FsStep, int>& s) {
    return s.first.call == FsCall::Sync && s.first.name.starts_with("fieldidx_");
  };
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), field_index));
  // Before the commit record counts, after the renames, after the record's removal.
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& s) { return s.first.call == FsCall::SyncDir; }), 3);
  EXPECT_TRUE(has(FsCall::ListDir, ""));
}

// Each step of a checkpoint fails once: the checkpoint reports it naming the file (the
// directory for a directory's calls). Before the commit point (the first force of the
// directory) the database carries on with its log: a write after it is taken, and a
// checkpoint in the same process succeeds. After it, writes are refused
// until the next checkpoint (or a reopen) finishes the set, after which writes go on. Either
// way a reopen on the plain file system finds every acknowledged write, and its checkpoint
// succeeds.
TEST(StorageFaults, EachFailedCheckpointStepLosesNothing) {
  std::vector<std::pair<FsStep, int>> steps = checkpoint_steps();
  ASSERT_GT(steps.size(), 30u);
  size_t commit_point = size_t(std::find_if(steps.begin(), steps.end(), [](const auto& s) {
                                 return s.first.call == FsCall::SyncDir;
                               }) - steps.begin());
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& [step, nth] = steps[i];
    for (bool retry_in_process : {true, false}) {
      // After the commit point the two ways on are one.
      if (i > commit_point && !retry_in_process) continue;
      SCOPED_TRACE(std::string(test::fs_call_name(step.call)) + " " + step.name + " #" + std::to_string(nth) +
                   (retry_in_process ? ", checkpoint again" : ", reopen"));
      TempDir dir;
      FaultFileSystem fs;
      Acked acked;
      auto db = filled(dir, fs, acked);
      ASSERT_TRUE(db);
      fs.add(Fault{step.call, step.name, nth});
      Status st = db->checkpoint();
      ASSERT_FALSE(st);
      EXPECT_EQ(fs.fired(), 1);
      std::string named = step.name.empty() ? dir.path() : dir.file(step.name);
      EXPECT_NE(st.error().message.find(named + ": "), std::string::npos) << st.error().message;
      fs.clear();
      std::string refusal = put(*db, acked, "a/after");
      bool past_commit = i > commit_point;
      if (past_commit) {
        EXPECT_TRUE(refusal.starts_with(kLogFailure)) << refusal;
        EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
      } else {
        EXPECT_EQ(refusal, "");
      }
      if (retry_in_process) {
        EXPECT_TRUE(db->checkpoint());
        EXPECT_EQ(put(*db, acked, "a/later"), "");
      }
      db.reset();
      expect_state(dir.path(), acked);
      auto again = open_db(dir);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->checkpoint());
      EXPECT_EQ(put(*again, acked, "a/last"), "");
      again.reset();
      expect_state(dir.path(), acked);
    }
  }
}

// filled(), then a checkpoint whose rename of `staged` finds the disk full, past the commit
// point; its error in `st`. The disk is well again afterwards.
std::unique_ptr<Database> stopped_past_commit(const TempDir& dir, FaultFileSystem& fs, Acked& acked,
                                              const std::string& staged, Status& st) {
  auto db = filled(dir, fs, acked);
  if (!db) return db;
  fs.add(Fault{FsCall::Rename, staged, 1, ENOSPC});
  st = db->checkpoint();
  fs.clear();
  EXPECT_TRUE(std::filesystem::exists(dir.file("checkpoint.commit")));
  return db;
}

// A checkpoint whose rename finds the disk full after its commit point: writes are refused,
// naming the file, until a checkpoint on the healthy disk finishes the set; then they go on.
TEST(StorageFaults, CheckpointStoppedPastItsCommitPointIsFinishedByTheNext) {
  TempDir dir;
  FaultFileSystem fs;
  Acked acked;
  Status st;
  auto db = stopped_past_commit(dir, fs, acked, "nodes.bin.tmp", st);
  ASSERT_TRUE(db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, dir.file("nodes.bin.tmp") + ": No space left on device (os error 28)");
  EXPECT_EQ(put(*db, acked, "a/refused"),
            std::string(kLogFailure) + " (" + st.error().message +
                "); writes are refused until compact() finishes that checkpoint or the database is reopened");
  EXPECT_TRUE(db->checkpoint());
  EXPECT_FALSE(std::filesystem::exists(dir.file("checkpoint.commit")));
  EXPECT_EQ(put(*db, acked, "a/after"), "");
  link(*db, acked, "a/after", "a/0");
  db.reset();
  expect_state(dir.path(), acked);
}

// The log's force fails: the write reports it with the log's text and is not acknowledged,
// every later write is refused too, also once the disk is well again, saying why and what to
// do; the writes acknowledged before survive a reopen. A checkpoint then writes exactly the
// acknowledged writes, and the log takes writes again.
TEST(StorageFaults, FailedLogForceKeepsWhatWasAcknowledged) {
  for (bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "checkpoint" : "reopen");
    TempDir dir;
    FaultFileSystem fs;
    Acked acked;
    auto db = with_nodes(dir, fs, acked, 5);
    ASSERT_TRUE(db);
    fs.add(Fault{FsCall::Sync, "wal.log", 1, EIO});
    const std::string want = "quendal: WAL fsync failed \xE2\x80\x94 disk error: Input/output error (os error 5); `" +
                             dir.file("wal.log") +
                             "` refuses every write from now on, since frames the failed flush covered may be lost: "
                             "reopen the database or call compact()";
    EXPECT_EQ(put(*db, acked, "a/5"), want);
    EXPECT_EQ(fs.fired(), 1);
    EXPECT_EQ(put(*db, acked, "a/6"), want);
    if (checkpoint) {
      ASSERT_TRUE(db->checkpoint());
      EXPECT_EQ(put(*db, acked, "a/7"), "");
      db.reset();
      expect_state(dir.path(), acked);
      continue;
    }
    EXPECT_FALSE(db->get_value("a/5"));
    db.reset();
    // The frames were handed to the system before the force failed, so the refused writes may
    // come back; the acknowledged ones must.
    auto reopened = open_db(dir);
    ASSERT_TRUE(reopened);
    for (const auto& [slug, value] : acked.nodes) EXPECT_EQ(reopened->get_value(slug)->to_json(), value) << slug;
    for (const std::string& slug : reopened->all_slugs()) {
      EXPECT_TRUE(slug == "a/5" || slug == "a/6" || acked.nodes.contains(slug)) << slug;
    }
  }
}

// The flush that makes the log's zero-filled room ahead durable is a force of the log like
// any other: when it fails, the write that grew the room is refused, and so is every later
// one until a checkpoint, rather than the room taken as missing and the write acknowledged.
TEST(StorageFaults, FailedFlushOfTheLogsRoomRefusesTheWrite) {
  TempDir dir;
  FaultFileSystem fs;
  Acked acked;
  auto db = open_db(dir, fs);
  ASSERT_TRUE(db);
  fs.add(Fault{FsCall::Sync, "wal.log", 1, EIO});  // the first put's: the new log has no room yet
  const std::string refused = put(*db, acked, "a/0");
  EXPECT_TRUE(refused.starts_with("quendal: WAL fsync failed \xE2\x80\x94 disk error: Input/output error (os error 5); `" +
                                  dir.file("wal.log") + "` refuses every write from now on"))
      << refused;
  EXPECT_EQ(fs.fired(), 1);
  EXPECT_FALSE(db->get_value("a/0"));
  EXPECT_EQ(put(*db, acked, "a/1"), refused);
  ASSERT_TRUE(db->checkpoint());
  EXPECT_EQ(put(*db, acked, "a/2"), "");
  db.reset();
  expect_state(dir.path(), acked);
}

// Under group commit a write's frames are in the file before its shared force runs. When
// the next write's room flush fails first, that force may not vouch for them: it fails too.
TEST(StorageFaults, FailedRoomFlushFailsTheForcesStillWaiting) {
  TempDir dir;
  FaultFileSystem fs;
  auto log = WalWriter::open(dir.file("wal.log"), true, kWalUntied, fs);
  ASSERT_TRUE(log) << log.error().message;
  WalWriter& w = **log;
  // Frames of 900 KB: the fifth runs past the first 4 MiB of room.
  auto append = [&w](int i) {
    WalEntry e = wal::Put{"a/" + std::to_string(i), std::string(900 << 10, 'x'), true};
    return w.append({&e, 1}, false, kRecordLogTexts);
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(append(i));
    w.force(kRecordLogTexts);
  }
  ASSERT_TRUE(append(3));
  std::function<void()> waiting = w.deferred_force(kRecordLogTexts);
  fs.add(Fault{FsCall::Sync, "wal.log", 1, EIO});
  EXPECT_THROW((void)append(4), Fatal);
  EXPECT_EQ(fs.fired(), 1);
  EXPECT_THROW(waiting(), Fatal);
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out[entry.path().filename()] = read_file(entry.path());
  }
  return out;
}

// A checkpoint stopped past its commit point, some files renamed into place and the snapshot
// and log not: beside the writer (alive, its log refusing writes) and in a copy of the
// directory (the writer died there), a read-only open reads the committed set and changes
// nothing. A writer that finishes the set while the reader reads makes it read again.
TEST(StorageFaults, ReadOnlyOpenReadsACommittedSetItMayNotFinish) {
  TempDir dir;
  FaultFileSystem fs;
  Acked acked;
  Status st;
  auto db = stopped_past_commit(dir, fs, acked, "snapshot.json.tmp", st);
  ASSERT_TRUE(db);
  ASSERT_FALSE(st);
  ASSERT_TRUE(std::filesystem::exists(dir.file("snapshot.json.tmp")));
  TempDir crashed;
  std::filesystem::copy(dir.path(), crashed.path(),
                        std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
  for (const TempDir* at : {&dir, &crashed}) {
    std::map<std::string, std::string> before = contents(at->path());
    expect_state(at->path(), acked, read_only_open_options());
    EXPECT_EQ(contents(at->path()), before);
  }

  OpenDirOptions options = read_only_open_options();
  int reads = 0;
  options.before_log = [&] {
    if (reads++ > 0) return;
    ASSERT_TRUE(db->checkpoint());  // finishes the set
    EXPECT_EQ(put(*db, acked, "a/late"), "");
  };
  expect_state(dir.path(), acked, options);
  EXPECT_EQ(reads, 2);
}

struct ShortWrite {
  const char* name;
  bool then_full;  // the rest of the write finds the disk full
};

// A write of the log that the system cuts short: the rest is written after it; when that
// fails, the write reports it and takes its torn bytes back, so that an open after a crash
// finds no damage.
TEST(StorageFaults, ShortLogWrite) {
  for (ShortWrite c : {ShortWrite{"then the disk is full", true}, ShortWrite{"then the rest goes", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    Acked acked;
    auto db = with_nodes(dir, fs, acked, 3);
    ASSERT_TRUE(db);
    fs.add(Fault{FsCall::Write, "wal.log", 1, EIO, false, /*short_write=*/true});
    if (c.then_full) fs.add(Fault{FsCall::Write, "wal.log", 2, ENOSPC});
    std::string refusal = put(*db, acked, "a/torn");
    EXPECT_EQ(refusal, c.then_full ? "quendal: WAL write failed \xE2\x80\x94 disk error: `" + dir.file("wal.log") +
                                         "`: No space left on device (os error 28)"
                                   : "");
    EXPECT_EQ(fs.fired(), c.then_full ? 2 : 1);
    // The files as a crash would leave them: the writer has not cut its log on closing.
    TempDir crashed;
    std::filesystem::copy(dir.path(), crashed.path(), std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    testing::internal::CaptureStderr();
    expect_state(crashed.path(), acked);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace qd
