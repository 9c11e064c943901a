// Whole-file replacement and sets of files replaced as one step, with the states a crash
// can leave between the steps.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "temp_dir.h"
#include "test_support.h"

namespace qd {
namespace {

using test::exists;

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir d;
  ASSERT_TRUE(write_file_atomically(d.path(), "nodes.bin", std::string("old content, longer")));
  ASSERT_TRUE(write_file_atomically(d.path(), "nodes.bin", std::string("new\0x", 5)));
  EXPECT_EQ(read_file(d.file("nodes.bin")), std::string("new\0x", 5));
  EXPECT_FALSE(exists(d.file("nodes.bin.tmp")));
  // A field index file's temporary name replaces its extension.
  ASSERT_TRUE(write_file_atomically(d.path(), "fieldidx_1_61.bin", "abc", "fieldidx_1_61.bin.tmp"));
  EXPECT_EQ(read_file(d.file("fieldidx_1_61.bin")), "abc");
  EXPECT_TRUE(sync_directory(d.path()));
}

TEST(AtomicFile, FailureLeavesTheTargetUnchanged) {
  TempDir d;
  ASSERT_TRUE(write_file_atomically(d.path(), "snapshot.json", "v1"));
  // A directory standing at the temporary name makes the write fail before the rename.
  std::filesystem::create_directory(d.file("snapshot.json.tmp"));
  auto st = write_file_atomically(d.path(), "snapshot.json", "v2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(d.file("snapshot.json")), "v1");
  EXPECT_FALSE(sync_directory(d.file("missing")));
}

const std::vector<std::string> kSet = {"snapshot.json", "nodes.bin", "wal.log"};

// A directory holding the old files, and a set that replaces them staged but not committed.
void stage_new(const TempDir& d, FileCommit& c) {
  for (const std::string& n : kSet) write_file(d.file(n), "old " + n);
  for (const std::string& n : kSet) ASSERT_TRUE(c.stage(n, "new " + n));
}

void expect_all(const TempDir& d, const std::string& which) {
  for (const std::string& n : kSet) {
    EXPECT_EQ(read_file(d.file(n)), which + " " + n);
    EXPECT_FALSE(exists(d.file(n + ".tmp"))) << n;
  }
  EXPECT_FALSE(exists(d.file("checkpoint.commit")));
  EXPECT_FALSE(exists(d.file("checkpoint.commit.tmp")));
}

TEST(FileCommit, CommitReplacesTheWholeSet) {
  TempDir d;
  FileCommit c(d.path());
  stage_new(d, c);
  ASSERT_TRUE(c.commit());
  expect_all(d, "new");
  ASSERT_TRUE(recover_file_commit(d.path(), kSet));  // nothing left to do
  expect_all(d, "new");
}

TEST(FileCommit, RecoveryAtEachCrashPoint) {
  struct Case {
    const char* name;
    // What a crash left: the record written or not, and how many staged files were
    // already renamed into place.
    bool record;
    size_t renamed;
    const char* want;
  };
  const Case cases[] = {
      {"staged, no record", false, 0, "old"},
      {"record, nothing renamed", true, 0, "new"},
      {"record, one renamed", true, 1, "new"},
      {"record, all renamed", true, 3, "new"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    FileCommit c(d.path());
    stage_new(d, c);
    if (k.record) {
      std::string record = "QDCOMMIT1\n";
      for (const std::string& n : kSet) record += n + "\n";
      write_file(d.file("checkpoint.commit"), record);
    }
    for (size_t i = 0; i < k.renamed; ++i) {
      std::filesystem::rename(d.file(kSet[i] + ".tmp"), d.file(kSet[i]));
    }
    write_file(d.file("checkpoint.commit.tmp"), "torn");  // a record never renamed into place
    ASSERT_TRUE(recover_file_commit(d.path(), kSet));
    expect_all(d, k.want);
  }
}

TEST(FileCommit, UnreadableRecordIsAnErrorNamingIt) {
  // A NUL inside a name would cut the path the system sees short, to "nodes.bin" or "..".
  for (std::string bad : {std::string("QDCOMMIT1\n../x\n"), std::string("junk"), std::string("QDCOMMIT1\nnodes.bin"),
                          std::string("QDCOMMIT1\nnodes.bin\0x\n", 22), std::string("QDCOMMIT1\n-..\0\n", 15)}) {
    TempDir d;
    write_file(d.file("checkpoint.commit"), bad);
    auto st = recover_file_commit(d.path(), kSet);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(st.error().message.find("checkpoint.commit"), std::string::npos);
  }
}

TEST(FileCommit, FailedStageLeavesTheOldFiles) {
  TempDir d;
  for (const std::string& n : kSet) write_file(d.file(n), "old " + n);
  std::filesystem::create_directory(d.file("nodes.bin.tmp"));
  FileCommit c(d.path());
  ASSERT_TRUE(c.stage("snapshot.json", "new"));
  ASSERT_FALSE(c.stage("nodes.bin", "new"));
  c.discard();
  std::filesystem::remove(d.file("nodes.bin.tmp"));
  expect_all(d, "old");
}

}  // namespace
}  // namespace qd
