// The field index files of a directory: the loader's choice of names and files, the
// checkpoint's staging and retiring through a committed set, and the declared range
// indexes a snapshot load leaves to build.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/file_setup.h"
#include "core/field_index_file.h"
#include "core/field_indexes.h"
#include "storage/checkpoint.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/index_files.h"
#include "temp_dir.h"
#include "test_support.h"
#include "util/posix_file.h"

namespace qd {
namespace {

using test::exists;

Status load_field_index_files(Database& db, const std::string& dir) {
  return load_field_index_files(db, DirIndexFiles(dir, false));
}

// The field index files as a checkpoint of `dir` stages them.
Status stage_field_index_files(const Database& db, const std::string& dir, FileCommit& set) {
  auto names = list_directory(dir, set.file_system());
  if (!names) return fail(std::move(names.error()));
  IndexSave how;
  how.dir_names = *names;
  return stage_index_files(index_files_of(db, IndexFileGroup::Recorded, how), set);
}

// Number 1.0 -> [7, 9], Str "a" -> [5].
BtreeIndex sample_index() {
  BtreeIndex index;
  index[FieldKey::number(1.0)] = {7, 9};
  index[FieldKey::string("a")] = {5};
  return index;
}

TEST(LoadFieldIndexFiles, TakesTheNamesThatDecodeAndPassesOthersOver) {
  struct Case {
    const char* name;
    std::optional<FieldIndexKey> key;
  };
  const Case cases[] = {
      {"fieldidx_12_6e616d65.bin", FieldIndexKey{12, "name"}},
      {"fieldidx_+12_6E616D65.bin", FieldIndexKey{12, "name"}},
      {"fieldidx_12_.bin", FieldIndexKey{12, ""}},
      {"fieldidx_18446744073709551615_61.bin", FieldIndexKey{18446744073709551615u, "a"}},
      {"fieldidx_12_6e616d6.bin", std::nullopt},
      {"fieldidx_-12_6e.bin", std::nullopt},
      {"fieldidx_x_6e.bin", std::nullopt},
      {"fieldidx_12.bin", std::nullopt},
      {"fieldidx_12_zz.bin", std::nullopt},
      {"fieldidx_12_ff.bin", std::nullopt},  // not UTF-8
      {"fieldidx_18446744073709551616_61.bin", std::nullopt},
      {"fieldidx_12_61.bin.tmp", std::nullopt},
  };
  const std::string file = encode_field_index(sample_index());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d.file(c.name), file);
    Database db;
    ASSERT_TRUE(load_field_index_files(db, d.path()));
    ASSERT_EQ(field_indexes(db).files().size(), c.key ? 1u : 0u);
    if (!c.key) continue;
    auto it = field_indexes(db).files().find(*c.key);
    ASSERT_NE(it, field_indexes(db).files().end());
    EXPECT_EQ(it->second.get(FieldKey::number(1.0)), (std::vector<NodeId>{7, 9}));
  }
}

TEST(LoadFieldIndexFiles, SkipsWhatIsNoFieldIndexAndRefusesADamagedOne) {
  const std::string good = encode_field_index(sample_index());
  TempDir d;
  write_file(d.file("fieldidx_1_61.bin"), good);
  write_file(d.file("fieldidx_1_62.bin"), good.substr(0, 10));             // too short
  write_file(d.file("fieldidx_1_63.bin"), "QDFIDY" + good.substr(6));       // another magic
  write_file(d.file("fieldidx_1_64.bin"), std::string("QDFIDX\0\0", 8) + std::string(8, '\0'));  // empty index
  Database db;
  field_indexes(db).install(1, "a", sample_index());
  ASSERT_TRUE(load_field_index_files(db, d.path()));
  std::vector<std::string> loaded;
  for (const auto& [key, index] : field_indexes(db).files()) loaded.push_back(key.field);
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"a", "d"}));
  // The in-memory index keeps answering: later writes go there.
  ASSERT_NE(field_indexes(db).btree_index(1, "a"), nullptr);
  EXPECT_EQ(*field_indexes(db).btree_index(1, "a"), sample_index());

  // A count that claims more entries than the file holds: damaged, not absent.
  std::string damaged = good;
  damaged[8] = 9;
  write_file(d.file("fieldidx_1_65.bin"), damaged);
  Database db2;
  auto st = load_field_index_files(db2, d.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(st.error().message.find("fieldidx_1_65.bin"), std::string::npos);
  std::filesystem::remove(d.file("fieldidx_1_65.bin"));

  // A name of ours that cannot be read is an I/O error; a directory that cannot be listed
  // loads nothing.
  std::filesystem::create_directory(d.file("fieldidx_1_66.bin"));
  Database db3;
  st = load_field_index_files(db3, d.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  Database db4;
  EXPECT_TRUE(load_field_index_files(db4, d.file("missing")));
  EXPECT_TRUE(field_indexes(db4).files().empty());
}

TEST(StageFieldIndexFiles, WritesBuiltIndexesAndRetiresTheRestWithTheCommit) {
  TempDir d;
  const std::string live = field_index_file_name(1, "a");
  const std::vector<std::string> stale = {field_index_file_name(1, "gone"), "fieldidx_+1_61.bin"};
  for (const std::string& n : stale) write_file(d.file(n), "old");
  write_file(d.file("fieldidx_1_zz.bin"), "not a name of ours");
  write_file(d.file("payloads.bin"), "");
  Database db;
  auto file = open_file(d.file("payloads.bin"), O_RDWR);
  ASSERT_TRUE(file);
  FileSetup::use_disk_payloads(db, DiskPayloads(file->fd, file->size));
  field_indexes(db).install(1, "a", sample_index());

  FileCommit set(d.path());
  ASSERT_TRUE(stage_field_index_files(db, d.path(), set));
  // Staged, not yet in place; the old state's files stay until the commit point.
  EXPECT_FALSE(exists(d.file(live)));
  for (const std::string& n : stale) EXPECT_TRUE(exists(d.file(n))) << n;
  ASSERT_TRUE(set.commit());
  EXPECT_EQ(read_file(d.file(live)), encode_field_index(sample_index()));
  for (const std::string& n : stale) EXPECT_FALSE(exists(d.file(n))) << n;
  EXPECT_TRUE(exists(d.file("fieldidx_1_zz.bin")));

  // A set that is not committed retires nothing.
  write_file(d.file(stale[0]), "old");
  FileCommit dropped(d.path());
  ASSERT_TRUE(stage_field_index_files(db, d.path(), dropped));
  dropped.discard();
  EXPECT_TRUE(exists(d.file(stale[0])));
  EXPECT_FALSE(exists(d.file(live + ".tmp")));
}

TEST(StageFieldIndexFiles, MemoryPayloadsWriteNoneAndRetireAll) {
  TempDir d;
  write_file(d.file(field_index_file_name(1, "a")), "old");
  Database db;  // a memory payload store: the snapshot holds no btree entries to match
  field_indexes(db).install(1, "a", sample_index());
  FileCommit set(d.path());
  ASSERT_TRUE(stage_field_index_files(db, d.path(), set));
  ASSERT_TRUE(set.commit());
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));
}

TEST(FileCommitRecovery, FinishesRetirementsAndClearsStrayTemporariesOfTheFamily) {
  {
    // Committed, renamed, then cut short before the retired file went.
    TempDir d;
    write_file(d.file("snapshot.json"), "new");
    write_file(d.file("fieldidx_1_62.bin"), "stale");
    write_file(d.file("checkpoint.commit"), "QDCOMMIT1\nsnapshot.json\n-fieldidx_1_62.bin\n");
    ASSERT_TRUE(recover_file_commit(d.path(), is_checkpoint_file));
    EXPECT_FALSE(exists(d.file("fieldidx_1_62.bin")));
    EXPECT_FALSE(exists(d.file("checkpoint.commit")));
    EXPECT_EQ(read_file(d.file("snapshot.json")), "new");
  }
  {
    // Not committed: the set's temporaries go, everything else stays.
    TempDir d;
    for (const char* n : {"fieldidx_1_61.bin.tmp", "nodes.bin.tmp", "fieldidx_1_62.bin", "fieldidx_x_61.bin.tmp",
                          "notes.tmp"}) {
      write_file(d.file(n), "x");
    }
    ASSERT_TRUE(recover_file_commit(d.path(), is_checkpoint_file));
    EXPECT_FALSE(exists(d.file("fieldidx_1_61.bin.tmp")));
    EXPECT_FALSE(exists(d.file("nodes.bin.tmp")));
    for (const char* n : {"fieldidx_1_62.bin", "fieldidx_x_61.bin.tmp", "notes.tmp"}) EXPECT_TRUE(exists(d.file(n))) << n;
  }
}

TEST(LoadSnapshot, DeclaredRangeIndexesNotProvidedAreLeftToBuild) {
  struct Case {
    const char* what;
    std::optional<uint32_t> mark;  // build_versions["btree:age"]
    bool btree_member;
    bool built;
    bool saved = false;  // the btree member holds entries for the pair
  };
  const Case cases[] = {
      {"unmarked", std::nullopt, true, true},
      {"marked, entries held", 1, true, false},
      {"marked, no btree member", 1, false, true},
      {"marked with another version", 2, true, true},
      {"unmarked, entries saved for the pair", std::nullopt, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot snap;
    TableSchema s;
    s.collection = "students";
    s.indexes.range = {"age"};
    s.indexes.hash = {"name"};  // not a range declaration
    if (c.mark) s.indexes.build_versions["btree:age"] = *c.mark;
    snap.schemas.emplace().push_back(s);
    if (c.btree_member) snap.btree_indexes.emplace();  // an empty list counts
    if (c.saved) {
      SnapBtree b;
      b.collection_hash = collection_hash_of("students");
      b.field = "age";
      snap.btree_indexes->push_back(std::move(b));
    }
    Database db;
    Result<DeclaredIndexBuilds> loaded = load_snapshot(db, std::move(snap), false, "snapshot.json");
    ASSERT_TRUE(loaded.has_value());
    DeclaredIndexBuilds builds = std::move(*loaded);
    std::vector<FieldIndexKey> want;
    if (c.built) want.push_back(FieldIndexKey{collection_hash_of("students"), "age"});
    EXPECT_EQ(builds.range, want);
  }
}

}  // namespace
}  // namespace qd
