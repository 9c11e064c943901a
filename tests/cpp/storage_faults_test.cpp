// A directory database on a file system that fails where the test asks: each step of a
// checkpoint, the log's force and its writes. The error names the file, and a reopen on
// the plain file system finds every acknowledged write and nothing that was refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "fault_file_system.h"
#include "index/index_decl.h"
#include "storage/open_dir.h"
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
void expect_state(const TempDir& dir, const Acked& acked) {
  auto db = open_db(dir);
  ASSERT_TRUE(db);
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
  EXPECT_TRUE(has(FsCall::Open, "wal.log"));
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
// checkpoint in the same process succeeds. After it, writes and checkpoints are refused
// until a reopen finishes the set. Either way a reopen on the plain file system finds every
// acknowledged write, and its checkpoint succeeds.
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
        EXPECT_FALSE(db->checkpoint());
      } else {
        EXPECT_EQ(refusal, "");
      }
      if (retry_in_process && !past_commit) {
        EXPECT_TRUE(db->checkpoint());
        EXPECT_EQ(put(*db, acked, "a/later"), "");
      }
      db.reset();
      expect_state(dir, acked);
      auto again = open_db(dir);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->checkpoint());
      EXPECT_EQ(put(*again, acked, "a/last"), "");
      again.reset();
      expect_state(dir, acked);
    }
  }
}

// The log's force fails: the write reports it with the log's text and is not acknowledged,
// every later force fails too, and the writes acknowledged before survive a reopen.
TEST(StorageFaults, FailedLogForceKeepsWhatWasAcknowledged) {
  TempDir dir;
  FaultFileSystem fs;
  Acked acked;
  auto db = with_nodes(dir, fs, acked, 5);
  ASSERT_TRUE(db);
  fs.add(Fault{FsCall::Sync, "wal.log", 1, EIO, /*sticky=*/true});
  const std::string want = "quendal: WAL fsync failed \xE2\x80\x94 disk error: Input/output error (os error 5)";
  EXPECT_EQ(put(*db, acked, "a/5"), want);
  EXPECT_EQ(put(*db, acked, "a/6"), want);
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
    EXPECT_EQ(refusal, c.then_full ? "quendal: WAL write failed \xE2\x80\x94 disk error: No space left on device (os error 28)" : "");
    EXPECT_EQ(fs.fired(), c.then_full ? 2 : 1);
    // The files as a crash would leave them: the writer has not cut its log on closing.
    TempDir crashed;
    std::filesystem::copy(dir.path(), crashed.path(), std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    testing::internal::CaptureStderr();
    expect_state(crashed, acked);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace qd
