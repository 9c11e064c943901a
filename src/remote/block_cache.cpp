#include "remote/block_cache.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/atomic_file.h"
#include "util/posix_file.h"

namespace qd {

std::optional<uint64_t> parse_block_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".blk";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  // Only the names this cache writes: no sign, no leading zero.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || digits[0] < '0' || digits[0] > '9')
    return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

BlockCache::BlockCache(std::shared_ptr<S3Client> store, std::string_view prefix, uint64_t total_len,
                       uint64_t disk_budget)
    : store_(std::move(store)), key_(object_path(prefix, "payloads.bin")), total_len_(total_len),
      disk_budget_(disk_budget) {}

uint64_t BlockCache::block_length(uint64_t block) const {
  uint64_t start = block * kBlockSize;
  if (block > total_len_ / kBlockSize || start >= total_len_) return 0;
  return std::min(kBlockSize, total_len_ - start);
}

std::string BlockCache::block_path(uint64_t block) const {
  return path_in(*block_dir_, std::to_string(block) + ".blk");
}

std::optional<std::string> BlockCache::use_block_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  block_dir_ = dir;
  if (auto names = list_directory(dir)) {
    for (const std::string& name : *names) {
      struct stat st;
      if (::stat(path_in(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      (void)register_block_file(name, uint64_t(st.st_size));
    }
  }
  return std::nullopt;
}

bool BlockCache::register_block_file(std::string_view name, uint64_t length) {
  std::optional<uint64_t> block = parse_block_file_name(name);
  // A file cut short, or one of another length, would be served as that block's bytes.
  if (!block || length == 0 || length != block_length(*block)) return false;
  if (auto it = disk_blocks_.find(*block); it != disk_blocks_.end()) disk_used_ -= it->second;
  disk_blocks_[*block] = uint32_t(length);
  disk_used_ += length;
  last_used_[*block] = ++clock_;
  return true;
}

std::optional<std::string> BlockCache::read(uint64_t offset, uint64_t length, std::string* failure) {
  if (offset >= total_len_) return std::nullopt;
  uint64_t want = std::min(length, total_len_ - offset);
  std::string out;
  out.reserve(size_t(want));
  while (want > 0) {
    uint64_t n = offset >> 16, at = offset & 0xFFFF;
    uint64_t piece = std::min(want, kBlockSize - at);
    last_used_[n] = ++clock_;
    std::string bytes;
    bool found = false;
    if (auto it = ram_blocks_.find(n); it != ram_blocks_.end()) {
      // Only the piece is copied: the block stays where it is.
      const std::string& b = it->second;
      if (at >= b.size()) return out;
      uint64_t take = std::min<uint64_t>(b.size(), at + piece) - at;
      out.append(b, size_t(at), size_t(take));
      offset += take;
      want -= take;
      continue;
    }
    if (block_dir_ && disk_blocks_.contains(n)) {
      Result<std::string> file = read_file_bytes(block_path(n), kBlockSize + 1);
      if (file && file->size() == block_length(n)) {
        bytes = std::move(*file);
        found = true;
      }
    }
    if (!found && store_) {
      // The blocks after this one that the read needs and the cache lacks come in the same
      // request: a batched read of many payloads costs one request, not one per block. The
      // run fits the RAM budget, so that none of it is pushed out before it is read.
      uint64_t last = n, needed_last = (offset + want - 1) >> 16, room = ram_budget_ / kBlockSize;
      while (last < needed_last && last - n + 1 < room && !ram_blocks_.contains(last + 1) &&
             !(block_dir_ && disk_blocks_.contains(last + 1)))
        ++last;
      if (last > n) {
        uint64_t start = n * kBlockSize, end = std::min((last + 1) * kBlockSize, total_len_);
        S3Client::Outcome got = store_->get_range(key_, start, end);
        if (!got.body) {
          if (failure) *failure = "fetching payloads.bin: " + got.error.text;
          return std::nullopt;
        }
        // A body of another length is not split into blocks: the block alone is asked again.
        if (got.body->size() == end - start) {
          for (uint64_t b = last; b > n; --b) {
            last_used_[b] = ++clock_;
            insert_block(b, got.body->substr(size_t((b - n) * kBlockSize), size_t(kBlockSize)));
          }
          bytes = got.body->substr(0, size_t(kBlockSize));
          found = true;
        }
      }
    }
    if (!found) {
      if (!store_) {
        if (failure) *failure = "fetching payloads.bin: no object store to fetch block " + std::to_string(n) + " from";
        return std::nullopt;
      }
      uint64_t start = n * kBlockSize;
      uint64_t end = std::min(start + kBlockSize, total_len_);
      S3Client::Outcome got = store_->get_range(key_, start, end);
      if (!got.body) {
        if (failure) *failure = "fetching payloads.bin: " + got.error.text;
        return std::nullopt;
      }
      bytes = std::move(*got.body);
    }
    if (at >= bytes.size()) return out;
    uint64_t take = std::min<uint64_t>(bytes.size(), at + piece) - at;
    out.append(bytes, size_t(at), size_t(take));
    offset += take;
    want -= take;
    insert_block(n, std::move(bytes));
  }
  return out;
}

uint64_t BlockCache::age(uint64_t block) const {
  auto it = last_used_.find(block);
  return it == last_used_.end() ? uint64_t(0) : it->second;
}

void BlockCache::insert_block(uint64_t block, std::string bytes) {
  ++inserted_;
  uint64_t len = bytes.size();
  while (!ram_blocks_.empty() && ram_used_ + len > ram_budget_) {
    auto victim = ram_blocks_.begin();
    for (auto it = ram_blocks_.begin(); it != ram_blocks_.end(); ++it)
      if (age(it->first) < age(victim->first)) victim = it;
    uint64_t vblock = victim->first;
    std::string vbytes = std::move(victim->second);
    ram_blocks_.erase(victim);
    ram_used_ -= vbytes.size();
    if (block_dir_) spill(vblock, vbytes);
  }
  ram_used_ += len;
  ram_blocks_[block] = std::move(bytes);
}

void BlockCache::spill(uint64_t block, const std::string& bytes) {
  while (disk_used_ + bytes.size() > disk_budget_ && !disk_blocks_.empty()) {
    std::optional<uint64_t> oldest;
    for (const auto& [b, len] : disk_blocks_) {
      if (ram_blocks_.contains(b) || b == block) continue;
      if (!oldest || age(b) < age(*oldest)) oldest = b;
    }
    if (!oldest) break;
    (void)::unlink(block_path(*oldest).c_str());
    disk_used_ -= disk_blocks_[*oldest];
    disk_blocks_.erase(*oldest);
    last_used_.erase(*oldest);
  }
  std::string name = std::to_string(block) + ".blk";
  // Written whole under another name first: a crash or a full disk never leaves a file
  // at a block's name with other bytes in it.
  std::string temp = name + ".tmp." + std::to_string(::getpid());
  if (!write_file_atomically(*block_dir_, name, bytes, temp)) {
    (void)::unlink(path_in(*block_dir_, temp).c_str());
    return;
  }
  if (auto it = disk_blocks_.find(block); it != disk_blocks_.end()) disk_used_ -= it->second;
  disk_blocks_[block] = uint32_t(bytes.size());
  disk_used_ += bytes.size();
}

}  // namespace qd
