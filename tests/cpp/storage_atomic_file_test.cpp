#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"

namespace qd {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qd_atomic_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(AtomicFileTest, ReplacesWholeFileAndLeavesNoTemporary) {
  ASSERT_TRUE(write_file_atomically(dir, "nodes.bin", std::string("old content, longer")));
  ASSERT_TRUE(write_file_atomically(dir, "nodes.bin", std::string("new\0x", 5)));
  EXPECT_EQ(read("nodes.bin"), std::string("new\0x", 5));
  EXPECT_FALSE(std::filesystem::exists(dir + "/nodes.bin.tmp"));
  // A field index file's temporary name replaces its extension.
  ASSERT_TRUE(write_file_atomically(dir, "fieldidx_1_61.bin", "abc", "fieldidx_1_61.bin.tmp"));
  EXPECT_EQ(read("fieldidx_1_61.bin"), "abc");
  EXPECT_TRUE(sync_directory(dir));
}

TEST_F(AtomicFileTest, FailureLeavesTheTargetUnchanged) {
  ASSERT_TRUE(write_file_atomically(dir, "snapshot.json", "v1"));
  // A directory standing at the temporary name makes the write fail before the rename.
  std::filesystem::create_directory(dir + "/snapshot.json.tmp");
  auto st = write_file_atomically(dir, "snapshot.json", "v2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_EQ(read("snapshot.json"), "v1");
  EXPECT_FALSE(sync_directory(dir + "/missing"));
}

}  // namespace
}  // namespace qd
