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
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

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
  BlockCache(std::shared_ptr<S3Client> store, std::string_view prefix, uint64_t total_len, uint64_t disk_budget);

  void set_ram_budget(uint64_t budget) { ram_budget_ = budget; }
  // Creates `dir` (and its parents) and registers the block files in it. Error: the
  // creation's OS error text.
  std::optional<std::string> use_block_dir(const std::string& dir);
  // Registers one file found in the block directory: only a block of this file, at its
  // exact length. Returns whether it was taken.
  bool register_block_file(std::string_view name, uint64_t length);

  std::optional<std::string> read(uint64_t offset, uint64_t length, std::string* failure = nullptr) override;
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

  std::shared_ptr<S3Client> store_;
  std::string key_;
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
};

}  // namespace qd
