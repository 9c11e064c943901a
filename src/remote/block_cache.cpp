#include "remote/block_cache.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/atomic_file.h"
#include "storage/file_checks.h"
#include "util/crc.h"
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
                       uint64_t disk_budget, std::optional<uint32_t> crc32, std::optional<uint32_t> crc32c)
    : store_(std::move(store)), key_(object_path(prefix, "payloads.bin")), total_len_(total_len),
      disk_budget_(disk_budget), crc32_(crc32), crc32c_(crc32c),
      block_count_(total_len / kBlockSize + (total_len % kBlockSize != 0)) {}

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
  if (unlike_manifest_) {
    if (failure) *failure = *unlike_manifest_;
    return std::nullopt;
  }
  std::optional<std::string> out = read_blocks(offset, length, failure);
  if (!out) return out;
  // The read that completes a whole-file read is held to the file's checksums before it
  // is served.
  if (std::optional<std::string> err = check_if_covered()) {
    if (failure) *failure = std::move(*err);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> BlockCache::read_blocks(uint64_t offset, uint64_t length, std::string* failure) {
  uint64_t want = std::min(length, total_len_ - offset);
  std::string out;
  out.reserve(size_t(want));
  // The blocks after the first that this read needs count as used (and held) before any
  // comes in: blocks it takes in must not push the ones it reads next out of the disk tier,
  // or each block of a long read would cost a request of its own.
  if (want > 0) {
    for (uint64_t b = (offset >> 16) + 1, last = (offset + want - 1) >> 16; b <= last; ++b) {
      last_used_[b] = ++clock_;
      if (holds_ > 0) held_.insert(b);
    }
  }
  while (want > 0) {
    uint64_t n = offset >> 16, at = offset & 0xFFFF;
    uint64_t piece = std::min(want, kBlockSize - at);
    last_used_[n] = ++clock_;
    if (holds_ > 0) held_.insert(n);
    cover(n);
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
    if (!found && !store_) {
      if (failure) *failure = "fetching payloads.bin: no object store to fetch block " + std::to_string(n) + " from";
      return std::nullopt;
    }
    if (!found) {
      // The blocks after this one that the read needs and the cache lacks come in the same
      // request: a batched read of many payloads costs one request, not one per block.
      // Unheld, the run fits the RAM budget, so that none of it is pushed out before it is
      // read; held, nothing is pushed out.
      uint64_t last = n, needed_last = (offset + want - 1) >> 16;
      uint64_t room = holds_ > 0 ? UINT64_MAX : ram_budget_ / kBlockSize;
      while (last < needed_last && last - n + 1 < room && !cached(last + 1)) ++last;
      std::string body;
      if (std::optional<std::string> err = fetch_run(n, last, body)) {
        if (failure) *failure = std::move(*err);
        return std::nullopt;
      }
      for (uint64_t b = last; b > n; --b) {
        last_used_[b] = ++clock_;
        insert_block(b, body.substr(size_t((b - n) * kBlockSize), size_t(kBlockSize)));
      }
      body.resize(size_t(std::min<uint64_t>(body.size(), kBlockSize)));
      bytes = std::move(body);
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

std::optional<std::string> BlockCache::fetch_run(uint64_t first, uint64_t last, std::string& body) {
  uint64_t start = first * kBlockSize, end = std::min((last + 1) * kBlockSize, total_len_);
  // A request for the whole file is held to the manifest's CRC-32, as whole files are.
  bool whole_file = start == 0 && end == total_len_;
  // Once an answer named its object, that one alone; before, the one there when the open began.
  S3Client::Outcome got = store_->get_range(key_, start, end, whole_file ? crc32_ : std::nullopt,
                                            {.size = total_len_,
                                             .if_match = etag_,
                                             .if_unmodified_since = etag_.empty() ? since_ : std::string_view()});
  if (!got.body) {
    std::string why = "fetching payloads.bin: " + got.error.text;
    if (got.error.damaged) distrust(why);
    return why;
  }
  if (etag_.empty()) etag_ = std::move(got.etag);
  body = std::move(*got.body);
  whole_checked_ = false;
  if (!whole_file) return std::nullopt;
  return held_to_record(crc32c(body.data(), body.size()));
}

std::optional<std::string> BlockCache::held_to_record(uint32_t file_crc32c) {
  // Bytes that match the manifest were published so: only the checkpoint's record tells a
  // file damaged before publishing, as a local open's check does.
  if (crc32c_ && file_crc32c != *crc32c_) {
    distrust(damaged_file(key_, std::string(kChecksumDiffers)).message);
    return unlike_manifest_;
  }
  whole_checked_ = true;
  return std::nullopt;
}

void BlockCache::cover(uint64_t block) {
  if (block < block_count_) covered_.insert(block);
}

std::optional<std::string> BlockCache::check_if_covered() {
  if (block_count_ == 0 || covered_.size() < block_count_) return std::nullopt;
  covered_.clear();
  return check_whole();
}

std::optional<std::string> BlockCache::check_whole() {
  if (unlike_manifest_) return unlike_manifest_;
  if (whole_checked_ || (!crc32_ && !crc32c_)) return std::nullopt;
  uint64_t blocks = block_count_;
  uint32_t c32 = 0, c32c = 0;
  uint64_t b = 0;
  for (; b < blocks; ++b) {
    const std::string* bytes = nullptr;
    Result<std::string> file = std::string();
    if (auto it = ram_blocks_.find(b); it != ram_blocks_.end()) {
      bytes = &it->second;
    } else if (block_dir_ && disk_blocks_.contains(b)) {
      file = read_file_bytes(block_path(b), kBlockSize + 1);
      if (file) bytes = &*file;
    }
    if (!bytes || bytes->size() != block_length(b)) break;
    c32 = crc32(bytes->data(), bytes->size(), c32);
    c32c = crc32c(bytes->data(), bytes->size(), c32c);
  }
  if (b == blocks && (!crc32_ || c32 == *crc32_)) return held_to_record(c32c);
  // The blocks came over several requests, or some are no longer kept: a block damaged in
  // transit, or the object, is told apart by fetching the file whole, as a file fetched
  // whole is judged.
  if (!store_) return "fetching payloads.bin: no object store to fetch it whole from";
  std::string body;
  if (std::optional<std::string> err = fetch_run(0, blocks - 1, body)) return err;
  for (uint64_t k = 0; k < blocks; ++k)
    insert_block(k, body.substr(size_t(k * kBlockSize), size_t(kBlockSize)));
  return std::nullopt;
}

void BlockCache::distrust(const std::string& why) {
  // None of the file is to be trusted any more: every read fails as this one did.
  unlike_manifest_ = why;
  for (auto& [b, bytes] : ram_blocks_) ram_used_ -= bytes.size();
  ram_blocks_.clear();
  for (auto& [b, len] : disk_blocks_) (void)::unlink(block_path(b).c_str());
  disk_blocks_.clear();
  disk_used_ = 0;
  ++inserted_;
}

void BlockCache::hold(bool on) {
  if (on) {
    // A call's reads make a whole-file read between them, whatever they found kept.
    if (holds_++ == 0) covered_.clear();
    return;
  }
  if (holds_ == 0 || --holds_ > 0) return;
  held_.clear();
  make_room(0);
}

std::optional<std::string> BlockCache::read_ahead(std::span<const PayloadRange> ranges) {
  if (unlike_manifest_) return unlike_manifest_;
  if (holds_ == 0 || !store_) return std::nullopt;
  // The blocks the ranges touch that the cache lacks, ascending and each once.
  std::vector<uint64_t> missing;
  for (const PayloadRange& r : ranges) {
    if (r.length == 0 || r.offset >= total_len_) continue;
    uint64_t first = r.offset >> 16, last = (std::min(r.offset + r.length, total_len_) - 1) >> 16;
    if (!missing.empty() && missing.back() >= first) first = missing.back() + 1;
    for (uint64_t b = first; b <= last; ++b) {
      held_.insert(b);
      cover(b);
      last_used_[b] = ++clock_;
      if (!cached(b)) missing.push_back(b);
    }
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  for (size_t i = 0; i < missing.size();) {
    size_t j = i;
    while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
    std::string body;
    if (std::optional<std::string> err = fetch_run(missing[i], missing[j], body)) return err;
    for (size_t k = i; k <= j; ++k)
      insert_block(missing[k], body.substr(size_t((missing[k] - missing[i]) * kBlockSize), size_t(kBlockSize)));
    i = j + 1;
  }
  return check_if_covered();
}

uint64_t BlockCache::age(uint64_t block) const {
  auto it = last_used_.find(block);
  return it == last_used_.end() ? uint64_t(0) : it->second;
}

void BlockCache::insert_block(uint64_t block, std::string bytes) {
  ++inserted_;
  if (holds_ > 0) held_.insert(block);
  make_room(bytes.size());
  if (auto it = ram_blocks_.find(block); it != ram_blocks_.end()) ram_used_ -= it->second.size();
  ram_used_ += bytes.size();
  ram_blocks_[block] = std::move(bytes);
}

void BlockCache::make_room(uint64_t incoming) {
  while (ram_used_ + incoming > ram_budget_) {
    auto victim = ram_blocks_.end();
    for (auto it = ram_blocks_.begin(); it != ram_blocks_.end(); ++it) {
      if (held_.contains(it->first)) continue;
      if (victim == ram_blocks_.end() || age(it->first) < age(victim->first)) victim = it;
    }
    if (victim == ram_blocks_.end()) return;
    uint64_t vblock = victim->first;
    std::string vbytes = std::move(victim->second);
    ram_blocks_.erase(victim);
    ram_used_ -= vbytes.size();
    if (block_dir_) spill(vblock, vbytes);
  }
}

void BlockCache::spill(uint64_t block, const std::string& bytes) {
  while (disk_used_ + bytes.size() > disk_budget_ && !disk_blocks_.empty()) {
    std::optional<uint64_t> oldest;
    for (const auto& [b, len] : disk_blocks_) {
      if (ram_blocks_.contains(b) || b == block || held_.contains(b)) continue;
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
