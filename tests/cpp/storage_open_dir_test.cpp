// Opening a database directory: what an open does with files other versions left.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/database.h"
#include "storage/checkpoint.h"
#include "storage/open_dir.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace qd {
namespace {

// A snapshot that holds every payload itself, as an in-memory database's checkpoint does.
std::string payload_snapshot(int nodes) {
  Database mem;
  for (int i = 0; i < nodes; ++i) {
    std::string slug = "users/u" + std::to_string(i);
    EXPECT_TRUE(mem.put(slug, R"({"_collection":"users","n":)" + std::to_string(i) + "}"));
  }
  EXPECT_TRUE(mem.link("users/u1", "users/u2", "knows"));
  Snapshot snap = build_snapshot(mem);
  EXPECT_FALSE(snap.is_disk_backed);
  return snap.to_file_bytes();
}

TEST(OpenDir, SnapshotPastTheLimitIsRewrittenIntoTheFileLayout) {
  for (bool past : {false, true}) {
    TempDir dir;
    std::string bytes = payload_snapshot(20);
    write_file(dir.file("snapshot.json"), bytes);
    OpenDirOptions options = writable_open_options();
    // Exactly at the limit is not past it.
    options.rewrite_snapshot_above = past ? bytes.size() - 1 : bytes.size();
    {
      auto db = open_database_dir(dir.path(), options);
      ASSERT_TRUE(db) << db.error().message;
      EXPECT_EQ((*db)->node_count(), 20u);
      EXPECT_EQ((*db)->edge_count(), 1u);
    }
    EXPECT_EQ(std::filesystem::exists(dir.file("nodes.bin")), past);
    auto reread = read_snapshot_file(dir.file("snapshot.json"));
    ASSERT_TRUE(reread && *reread);
    EXPECT_EQ((*reread)->is_disk_backed, past);
    auto again = open_database_dir(dir.path(), writable_open_options());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)->node_count(), 20u);
    EXPECT_EQ((*again)->edge_count(), 1u);
    EXPECT_EQ((*again)->get_value("users/u7")->find("n")->number(), 7.0);
  }
}

TEST(OpenDir, ReadOnlyOpenNeverRewritesASnapshot) {
  TempDir dir;
  std::string bytes = payload_snapshot(5);
  write_file(dir.file("snapshot.json"), bytes);
  OpenDirOptions options = read_only_open_options();
  options.rewrite_snapshot_above = 0;
  auto db = open_database_dir(dir.path(), options);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ((*db)->node_count(), 5u);
  EXPECT_EQ(read_file(dir.file("snapshot.json")), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nodes.bin")));
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

TEST(OpenDir, FieldTableComesFromTheFirstCopyThatChecksOutAndACheckpointWritesAllThree) {
  TempDir dir;
  FieldTable names;
  names.add("title");
  names.add("tags");
  std::string blob = encode_field_table(names);
  write_file(dir.file("field_table.bin"), blob.substr(0, blob.size() - 1));  // torn
  write_file(dir.file("field_table.bin.1"), blob);
  write_file(dir.file("wal.log"), "");  // a database of a log that holds no record yet
  {
    auto db = open_database_dir(dir.path(), writable_open_options());
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ((*db)->payloads().key_dictionary().names, names.names);
    ASSERT_TRUE((*db)->checkpoint());
  }
  for (std::string_view name : kFieldTableFiles) EXPECT_EQ(read_file(dir.file(name)), blob) << name;
}

TEST(OpenDir, CheckpointWritesNoFieldTableWithoutNames) {
  TempDir dir;
  auto db = open_database_dir(dir.path(), writable_open_options());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->put("a/1", "{}"));
  ASSERT_TRUE((*db)->checkpoint());
  for (std::string_view name : kFieldTableFiles) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// A writer that checkpoints while a read-only open is between the checkpoint's files and
// the log: the open must not pair the old snapshot with the new log.
TEST(OpenDir, ReadOnlyOpenBesideACheckpointingWriterSeesOneCheckpointWithItsLog) {
  TempDir dir;
  auto writer = open_database_dir(dir.path(), writable_open_options());
  ASSERT_TRUE(writer) << writer.error().message;
  Database& w = **writer;
  ASSERT_TRUE(w.put("a/1", R"({"_collection":"a"})"));
  ASSERT_TRUE(w.checkpoint());
  ASSERT_TRUE(w.put("a/2", R"({"_collection":"a"})"));  // in the log only

  OpenDirOptions options = read_only_open_options();
  int reads = 0;
  options.before_log = [&] {
    if (reads++ > 0) return;
    ASSERT_TRUE(w.checkpoint());  // a/2 moves into the new files; the log starts empty
    ASSERT_TRUE(w.put("a/3", R"({"_collection":"a"})"));
  };
  auto reader = open_database_dir(dir.path(), options);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reads, 2);  // the first read is dropped, the second is whole
  for (const char* slug : {"a/1", "a/2", "a/3"}) EXPECT_TRUE((*reader)->contains(slug)) << slug;
  EXPECT_EQ((*reader)->node_count(), 3u);
}

TEST(OpenDir, ReadOnlyOpenGivesUpOnADirectoryCheckpointedAtEveryRead) {
  TempDir dir;
  auto writer = open_database_dir(dir.path(), writable_open_options());
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE((*writer)->put("a/1", R"({"_collection":"a"})"));
  ASSERT_TRUE((*writer)->checkpoint());
  OpenDirOptions options = read_only_open_options();
  int reads = 0;
  options.before_log = [&] {
    ++reads;
    // A checkpoint with nothing appended since the last writes nothing: a write first makes
    // each one replace the files.
    ASSERT_TRUE((*writer)->put("a/" + std::to_string(reads + 1), R"({"_collection":"a"})"));
    ASSERT_TRUE((*writer)->checkpoint());
  };
  auto reader = open_database_dir(dir.path(), options);
  ASSERT_FALSE(reader);
  EXPECT_NE(reader.error().message.find("was checkpointed again each time it was read"), std::string::npos)
      << reader.error().message;
  EXPECT_EQ(reads, 20);
}

}  // namespace
}  // namespace qd
