// BlockCache: the payload file of a remote database, read in 64 KiB blocks with ranged
// GETs and kept in a RAM tier bounded by a byte budget and, with a block directory, a disk
// tier of block files bounded by a second budget. Both tiers give up their least recently
// used block first; a block pushed out of RAM goes to the disk tier.
//
// The block directory belongs to one remote file: the open names it after the bucket, the
// prefix, the manifest's generation and the payload file's size and CRC-32, so a file of
// another database or publication is never found there. Block files are written under a
// temporary name and renamed, and a file is taken only at its block's exact length.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/remote_payloads.h"
#include "remote/s3_client.h"

namespace qd {

inline constexpr uint64_t kBlockSize = 65536;
inline constexpr uint64_t kDefaultRamBudget = uint64_t(256) << 20;

// The block number of a block file name "<n>.blk" (decimal, no sign, no leading zero),
// none for any other name.
std::optional<uint64_t> parse_block_file_name(std::string_view name);

class BlockCache final : public RemoteBlockReader {
 public:
  // With `crc32` (the manifest's of the payload file) and `crc32c` (the checkpoint's record of
  // it), every read of the whole file is held to both, however its blocks came: reads that
  // between them touch every block (since the outermost hold began) are, whether one request
  // brought the file or its blocks came from the tiers and several requests. Once the file
  // failed, every read fails with that reason and sends nothing.
  BlockCache(std::shared_ptr<S3Client> store, std::string_view prefix, uint64_t total_len, uint64_t disk_budget,
             std::optional<uint32_t> crc32 = std::nullopt, std::optional<uint32_t> crc32c = std::nullopt);

  void set_ram_budget(uint64_t budget) { ram_budget_ = budget; }
  // Creates `dir` (and its parents) and registers the block files in it. Error: the
  // creation's OS error text.
  std::optional<std::string> use_block_dir(const std::string& dir);
  // Registers one file found in the block directory: only a block of this file, at its
  // exact length. Returns whether it was taken.
  bool register_block_file(std::string_view name, uint64_t length);

  // Every request for the file asks for the object that was there at `http_date` (the
  // server's Date of the open's manifest answer), then for the one the first answer was
  // (its ETag): the next publication under the same prefix fails the read naming the object
  // instead of answering for this one.
  void pin_to(std::string http_date) { since_ = std::move(http_date); }

  std::optional<std::string> read(uint64_t offset, uint64_t length, std::string* failure = nullptr) override;
  void hold(bool on) override;
  std::optional<std::string> read_ahead(std::span<const PayloadRange> ranges) override;
  // Every block enters memory through insert_block, and only an insert pushes one out.
  std::optional<uint64_t> blocks_taken_in() const override { return inserted_; }
  void insert_block(uint64_t block, std::string bytes);

  uint64_t ram_used() const { return ram_used_; }
  uint64_t disk_used() const { return disk_used_; }
  uint64_t block_length(uint64_t block) const;

 private:
  std::string block_path(uint64_t block) const;
  void spill(uint64_t block, const std::string& bytes);
  uint64_t age(uint64_t block) const;  // last use; 0 for a block never read
  bool cached(uint64_t block) const { return ram_blocks_.contains(block) || (block_dir_ && disk_blocks_.contains(block)); }
  // Pushes blocks out, least recently used first, until `incoming` more bytes fit the RAM
  // budget; a block a hold keeps stays.
  void make_room(uint64_t incoming);
  std::optional<std::string> read_blocks(uint64_t offset, uint64_t length, std::string* failure);
  // Blocks [first, last] in one request; the reason ("fetching payloads.bin: ...") when it
  // failed. A request for the whole file is judged as whole reads are.
  std::optional<std::string> fetch_run(uint64_t first, uint64_t last, std::string& body);
  // Notes that a read touched `block`.
  void cover(uint64_t block);
  // Once the reads touched every block: the file as the cache has it held to the checksums.
  std::optional<std::string> check_if_covered();
  std::optional<std::string> check_whole();
  // The whole file's CRC-32C against the checkpoint's record: the file distrusted when it
  // differs, else known checked.
  std::optional<std::string> held_to_record(uint32_t file_crc32c);
  // The file found unlike its manifest: every block dropped, every later read failing `why`.
  void distrust(const std::string& why);

  std::shared_ptr<S3Client> store_;
  std::string key_;
  std::string since_;  // the open's time as the server put it; empty when it did not
  std::string etag_;   // of the object the first request read; empty until then, or when none came
  absl::flat_hash_map<uint64_t, std::string> ram_blocks_;
  std::optional<std::string> block_dir_;
  absl::flat_hash_map<uint64_t, uint32_t> disk_blocks_;
  absl::flat_hash_map<uint64_t, uint64_t> last_used_;
  uint64_t total_len_ = 0;
  uint64_t disk_budget_ = 0;
  uint64_t ram_budget_ = kDefaultRamBudget;
  uint64_t ram_used_ = 0;
  uint64_t disk_used_ = 0;
  uint64_t clock_ = 0;
  uint64_t inserted_ = 0;
  int holds_ = 0;
  absl::flat_hash_set<uint64_t> held_;  // blocks read while a hold is on
  std::optional<uint32_t> crc32_;
  std::optional<uint32_t> crc32c_;
  // Blocks touched by reads since the outermost hold or the last check. A set, not a table of
  // every block: the length is the manifest's word, and a claimed one must cost nothing before
  // a read finds it false.
  absl::flat_hash_set<uint64_t> covered_;
  uint64_t block_count_ = 0;
  bool whole_checked_ = false;  // the blocks kept passed a whole check, and none came in since
  std::optional<std::string> unlike_manifest_;
};

}  // namespace qd
