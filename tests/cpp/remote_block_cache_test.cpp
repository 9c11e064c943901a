// The block cache's tiers and the names of its files, without a network: blocks planted as
// files are served from the disk tier, and a miss on a cache without a store is none.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "remote/block_cache.h"
#include "remote/remote_open.h"
#include "remote/s3_client.h"
#include "util/crc.h"

namespace qd {
namespace {

std::string block_bytes(uint64_t block, uint64_t len) {
  std::string b(len, '\0');
  for (uint64_t i = 0; i < len; ++i) b[i] = char((block * 131 + i) % 251);
  return b;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("qd_blocks_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void plant(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
};

constexpr uint64_t kTotal = 3 * kBlockSize + 1000;

TEST(BlockCache, ServesPlantedBlocksAcrossBoundariesAndCutsAtTheEnd) {
  TempDir dir;
  for (uint64_t b = 0; b < 4; ++b) dir.plant(std::to_string(b) + ".blk", block_bytes(b, b == 3 ? 1000 : kBlockSize));
  BlockCache cache(nullptr, "p", kTotal, 1 << 30);
  ASSERT_FALSE(cache.use_block_dir(dir.path.string()));
  EXPECT_EQ(cache.disk_used(), kTotal);
  auto r = cache.read(kBlockSize - 36, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, block_bytes(0, kBlockSize).substr(kBlockSize - 36) + block_bytes(1, kBlockSize).substr(0, 64));
  auto tail = cache.read(kTotal - 50, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, block_bytes(3, 1000).substr(950));
  EXPECT_FALSE(cache.read(kTotal, 1));
}

TEST(BlockCache, RegistersOnlyBlocksOfThisFileAtTheirExactLength) {
  TempDir dir;
  dir.plant("0.blk", block_bytes(0, 100));              // cut short: another file's, or torn
  dir.plant("1.blk", block_bytes(1, kBlockSize));       // taken
  dir.plant("3.blk", block_bytes(3, kBlockSize));       // the last block is 1000 bytes
  dir.plant("9.blk", block_bytes(9, kBlockSize));       // past the end
  dir.plant("01.blk", block_bytes(1, kBlockSize));      // not a name this cache writes
  dir.plant("+2.blk", block_bytes(2, kBlockSize));
  dir.plant("2.blk.tmp.77", block_bytes(2, kBlockSize));
  BlockCache cache(nullptr, "p", kTotal, 1 << 30);
  ASSERT_FALSE(cache.use_block_dir(dir.path.string()));
  EXPECT_EQ(cache.disk_used(), kBlockSize);
  // Block 0 was refused: without a store a miss reads as none, never as the short file.
  EXPECT_FALSE(cache.read(10, 10));
  EXPECT_TRUE(cache.read(kBlockSize + 10, 10));
}

TEST(BlockCache, RamEvictionSpillsToDiskAndTheDiskBudgetDropsTheOldest) {
  TempDir dir;
  for (uint64_t b = 0; b < 3; ++b) dir.plant(std::to_string(b) + ".blk", block_bytes(b, kBlockSize));
  BlockCache cache(nullptr, "p", kTotal, 2 * kBlockSize);
  ASSERT_FALSE(cache.use_block_dir(dir.path.string()));
  EXPECT_EQ(cache.disk_used(), 3 * kBlockSize);  // registered files count at once
  cache.set_ram_budget(0);
  ASSERT_TRUE(cache.read(0, 8));
  // Block 1 pushes block 0 out of RAM; spilling it makes room on disk by dropping the
  // least recently used files that RAM does not hold: 2 (registered), then 1.
  ASSERT_TRUE(cache.read(kBlockSize, 8));
  EXPECT_EQ(cache.ram_used(), kBlockSize);
  EXPECT_EQ(cache.disk_used(), kBlockSize);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "0.blk"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "1.blk"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "2.blk"));
  EXPECT_FALSE(cache.read(2 * kBlockSize, 8));  // gone from both tiers, and no store here
  // Block 0 comes back from its file; block 1, pushed out of RAM, is written again.
  auto again = cache.read(0, 8);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, block_bytes(0, kBlockSize).substr(0, 8));
  EXPECT_EQ(cache.disk_used(), 2 * kBlockSize);
  std::ifstream f(dir.path / "1.blk", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, block_bytes(1, kBlockSize));
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
}

// Reads that between them touch every block are a whole-file read, held to the manifest's
// CRC-32 and the checkpoint's CRC-32C wherever the blocks came from (here the disk tier,
// with RAM at 0, read after read): the read that completes it fails when the file does not
// match, and every later read with it.
TEST(BlockCache, HoldsAWholeFileReadAssembledFromItsTiersToTheChecksums) {
  std::string file;
  for (uint64_t b = 0; b < 4; ++b) file += block_bytes(b, b == 3 ? 1000 : kBlockSize);
  uint32_t c32 = crc32(file.data(), file.size()), c32c = crc32c(file.data(), file.size());
  struct Case {
    uint32_t crc32, crc32c;
    const char* error;  // of the read that completes the file; none when it matches
  };
  const Case cases[] = {
      {c32, c32c, nullptr},
      {c32, c32c ^ 1, "quendal: `p/payloads.bin` is damaged: its checksum differs from the one the checkpoint recorded"},
      // Blocks that fail the CRC-32 together are judged by fetching the file whole.
      {c32 ^ 1, c32c, "fetching payloads.bin: no object store to fetch it whole from"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (uint64_t b = 0; b < 4; ++b) dir.plant(std::to_string(b) + ".blk", block_bytes(b, b == 3 ? 1000 : kBlockSize));
    BlockCache cache(nullptr, "p", kTotal, 1 << 30, c.crc32, c.crc32c);
    ASSERT_FALSE(cache.use_block_dir(dir.path.string()));
    cache.set_ram_budget(0);
    // Blocks read alone are served: nothing tells them from the file's checksums yet.
    for (uint64_t b = 0; b < 3; ++b) EXPECT_TRUE(cache.read(b * kBlockSize + 5, 10)) << b;
    std::string failure;
    auto last = cache.read(3 * kBlockSize, 10, &failure);
    EXPECT_EQ(bool(last), c.error == nullptr);
    EXPECT_EQ(failure, c.error ? c.error : "");
    // A file found unlike its record serves no block again; one that could not be fetched
    // whole stays undecided.
    failure.clear();
    bool distrusted = c.error && c.crc32 == c32;
    EXPECT_EQ(bool(cache.read(0, 10, &failure)), !distrusted);
    EXPECT_EQ(failure, distrusted ? c.error : "");
  }
}

TEST(RemoteNames, ObjectPathsUrlsAndErrorCodes) {
  EXPECT_EQ(object_path("", "snapshot.json"), "snapshot.json");
  EXPECT_EQ(object_path("a/b", "snapshot.json"), "a/b/snapshot.json");
  EXPECT_EQ(object_path("a/b/", "snapshot.json"), "a/b/snapshot.json");
  EXPECT_EQ(object_path("/a//b/", "x"), "a/b/x");
  auto u = parse_s3_url("s3://bucket/a/b/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bucket, "bucket");
  EXPECT_EQ(u->prefix, "a/b/");
  u = parse_s3_url("s3://bucket");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->prefix, "");
  EXPECT_FALSE(parse_s3_url("bucket/data"));
  EXPECT_FALSE(parse_s3_url("s3:/"));
  EXPECT_EQ(s3_error_code("<Error><Code>NoSuchKey</Code></Error>"), "NoSuchKey");
  EXPECT_EQ(s3_error_code("<Error><Code>a<b</Code></Error>"), "");
  EXPECT_EQ(s3_error_code("<Code>unterminated"), "");
  EXPECT_EQ(parse_block_file_name("12.blk"), 12u);
  EXPECT_FALSE(parse_block_file_name("99999999999999999999999.blk"));
  EXPECT_FALSE(parse_block_file_name(".blk"));
}

TEST(S3Client, PlainHttpNeedsPermission) {
  std::string err;
  S3Config c{"b", "r", "k", "s", std::string("http://127.0.0.1:9"), false};
  EXPECT_FALSE(S3Client::make(c, err));
  EXPECT_NE(err.find("allow_http"), std::string::npos);
  c.allow_http = true;
  EXPECT_TRUE(S3Client::make(c, err));
  c.endpoint = "ftp://x";
  EXPECT_FALSE(S3Client::make(c, err));
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// The GET Object example of the published Signature Version 4 documentation for S3.
TEST(SigV4, SignsTheDocumentedExample) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string auth = sigv4_authorization(
      "GET", "/test.txt",
      {{"host", "examplebucket.s3.amazonaws.com"}, {"range", "bytes=0-9"}, {"x-amz-content-sha256", empty},
       {"x-amz-date", "20130524T000000Z"}},
      empty, "20130524T000000Z", "us-east-1", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

}  // namespace
}  // namespace qd
