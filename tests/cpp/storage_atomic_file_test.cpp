// Whole-file replacement and sets of files replaced as one step, with the states a crash
// can leave between the steps.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "temp_dir.h"
#include "util/crc.h"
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

// The record of kSet staged by stage_new, with the checks or in the older form without.
std::string record_of_new_set(bool checked) {
  CommitRecord set{kSet, {}, std::nullopt};
  if (checked) {
    set.checks.emplace();
    for (const std::string& n : kSet) {
      std::string bytes = "new " + n;
      set.checks->push_back(StagedCheck{bytes.size(), crc32c(bytes.data(), bytes.size())});
    }
  }
  return encode_commit_record(set);
}

TEST(FileCommit, RecoveryAtEachCrashPoint) {
  struct Case {
    const char* name;
    // What a crash left: the record written (with checks, in the older form) or not, and how
    // many staged files were already renamed into place.
    bool record;
    bool checked;
    size_t renamed;
    const char* want;
  };
  const Case cases[] = {
      {"staged, no record", false, false, 0, "old"},
      {"older record, nothing renamed", true, false, 0, "new"},
      {"older record, one renamed", true, false, 1, "new"},
      {"older record, all renamed", true, false, 3, "new"},
      {"record, nothing renamed", true, true, 0, "new"},
      {"record, one renamed", true, true, 1, "new"},
      {"record, all renamed", true, true, 3, "new"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    FileCommit c(d.path());
    stage_new(d, c);
    if (k.record) write_file(d.file("checkpoint.commit"), record_of_new_set(k.checked));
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

TEST(FileCommit, CheckedRecordReadsBackAndRefusesEveryFlippedBit) {
  const CommitRecord set{{"nodes.bin", "wal.log"}, {"gin.bin"}, std::vector<StagedCheck>{{1176, 0x54a7bf33}, {8, 7}}};
  const std::string bytes = encode_commit_record(set);
  EXPECT_TRUE(bytes.starts_with("QDCOMMIT2\n1176 54a7bf33 nodes.bin\n8 00000007 wal.log\n-gin.bin\nend ")) << bytes;
  auto read = decode_commit_record("checkpoint.commit", bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, set);
  // Without the checks, the form of older builds, which reads back without them.
  const CommitRecord older{set.names, set.removals, std::nullopt};
  EXPECT_EQ(encode_commit_record(older), "QDCOMMIT1\nnodes.bin\nwal.log\n-gin.bin\n");
  EXPECT_EQ(*decode_commit_record("checkpoint.commit", encode_commit_record(older)), older);
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = bytes;
      flipped[at] = char(flipped[at] ^ (1 << bit));
      auto got = decode_commit_record("dir/checkpoint.commit", flipped);
      ASSERT_FALSE(got) << "byte " << at << " bit " << bit;
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      EXPECT_TRUE(got.error().message.starts_with("quendal: `dir/checkpoint.commit` is damaged: ")) << got.error().message;
    }
  }
}

TEST(FileCommit, RecoveryOfASetThatDiffersFromItsRecordChangesNothing) {
  struct Case {
    const char* name;
    std::string file;  // what differs, staged or renamed by then
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"staged file longer", "nodes.bin.tmp", "new nodes.bin!", "it holds 14 bytes where the checkpoint wrote 13 bytes"},
      {"staged file changed", "wal.log.tmp", "new wal.lug", "its checksum differs"},
      {"renamed file changed", "snapshot.json", "new snapshot.jsox", "its checksum differs"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    FileCommit c(d.path());
    stage_new(d, c);
    write_file(d.file("checkpoint.commit"), record_of_new_set(true));
    std::filesystem::rename(d.file("snapshot.json.tmp"), d.file("snapshot.json"));
    write_file(d.file(k.file), k.bytes);
    write_file(d.file("checkpoint.commit.tmp"), "torn");
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& entry : std::filesystem::directory_iterator(d.path()))
      before.emplace_back(entry.path().filename(), read_file(entry.path()));
    std::sort(before.begin(), before.end());
    auto st = recover_file_commit(d.path(), kSet);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
    EXPECT_TRUE(st.error().message.starts_with("quendal: `" + d.file(k.file) + "` is damaged: " + k.why))
        << st.error().message;
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& entry : std::filesystem::directory_iterator(d.path()))
      after.emplace_back(entry.path().filename(), read_file(entry.path()));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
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
