/*
 * An append-only payload file whose offsets are usable as soon as append returns them. Appended
 * bytes wait in pending_, just past the written_ bytes of the file, and reach it by pwrite once 4
 * MiB collect, or on flush, sync, end_hold or release. Reads use a read-only shared mapping of the
 * written part, fall back to pread, and take buffered bytes from pending_. While held_ nothing is
 * written; take_back drops tail bytes, and a CRC32C of the file, once computed, is carried forward
 * by each flush.
 */
#include "core/disk_payloads.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "util/crc.h"
#include "util/file_system.h"
#include "util/posix_file.h"

#include "util/result.h"

namespace qd {

namespace {
// Appends reach the file once the buffer holds this much.
constexpr size_t kWriteBehind = size_t(4) << 20;
// The mapping reserves room ahead of the file so that it is remapped rarely.
constexpr uint64_t kMinMap = uint64_t(64) << 20;
}  // namespace

// `end` is the byte count already in the file; it is mapped at once so reads can start.
DiskPayloads::DiskPayloads(int fd, uint64_t end, bool read_only) : fd_(fd), read_only_(read_only), written_(end) {
  map_written();
}

DiskPayloads::DiskPayloads(DiskPayloads&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      read_only_(o.read_only_),
      held_(o.held_),
      file_size_(o.file_size_),
      written_(o.written_),
      pending_(std::move(o.pending_)),
      committed_(std::exchange(o.committed_, 0)),
      map_(std::exchange(o.map_, nullptr)),
      map_len_(std::exchange(o.map_len_, 0)),
      crc_(std::exchange(o.crc_, std::nullopt)) {}

DiskPayloads& DiskPayloads::operator=(DiskPayloads&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    read_only_ = o.read_only_;
    held_ = o.held_;
    file_size_ = o.file_size_;
    written_ = o.written_;
    pending_ = std::move(o.pending_);
    committed_ = std::exchange(o.committed_, 0);
    map_ = std::exchange(o.map_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
    crc_ = std::exchange(o.crc_, std::nullopt);
  }
  return *this;
}

DiskPayloads::~DiskPayloads() { release(); }

void DiskPayloads::release() {
  if (fd_ >= 0 && !held_) {
    try {
      flush();
    } catch (const Fatal&) {
      // The log holds every payload; the file is rebuilt at the next open.
    }
  }
  if (map_) munmap(const_cast<char*>(map_), map_len_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
}

// Remaps only once written_ outgrows the mapping: length doubles from 64 MiB until it reaches
// 1.5×written_, e.g. 100 MiB written gives 64→128→256 MiB.
void DiskPayloads::map_written() {
  if (written_ <= map_len_ && map_) return;
  uint64_t len = kMinMap;
  while (len < written_ + written_ / 2) len *= 2;
  void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return;  // reads fall back to positioned reads
  if (map_) munmap(const_cast<char*>(map_), map_len_);
  map_ = static_cast<const char*>(p);
  map_len_ = len;
}

// Grows pending_ by n past the committed bytes and returns where the caller writes them; commit(n)
// then makes them part of the file.
char* DiskPayloads::prepare(size_t n) {
  pending_.resize(committed_ + n);
  return pending_.data() + committed_;
}

// The offset returned is where these bytes land once flushed: written_ plus the bytes buffered
// before them.
uint64_t DiskPayloads::commit(size_t n) {
  uint64_t off = written_ + committed_;
  committed_ += n;
  pending_.resize(committed_);
  if (committed_ >= kWriteBehind && !read_only_ && !held_) flush();
  return off;
}

uint64_t DiskPayloads::append(std::string_view bytes) {
  // Bytes inside pending_ or the mapping could move on resize or remap during the append, so they
  // are copied first.
  if (holds(bytes)) {
    std::string copy(bytes);
    return append(copy);
  }
  char* dst = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  return commit(bytes.size());
}

void DiskPayloads::flush() {
  if (read_only_ || held_) return;
  size_t done = 0;
  while (done < committed_) {
    // A zero-byte write is treated as EIO below, so the loop cannot spin.
    ssize_t n = ::pwrite(fd_, pending_.data() + done, committed_ - done, off_t(written_ + done));
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : EIO;
    // The part written stays; the rest waits in the buffer for the next try.
    if (crc_) crc_ = crc32c(pending_.data(), done, *crc_);
    pending_.erase(0, done);
    committed_ -= done;
    written_ += done;
    throw Fatal{"quendal: payload disk write failed: `payloads.bin`: " + Error::from_errno(err).message};
  }
  if (crc_) crc_ = crc32c(pending_.data(), committed_, *crc_);
  written_ += committed_;
  pending_.clear();
  committed_ = 0;
  // A buffer grown past 8 MiB is freed rather than kept.
  if (pending_.capacity() > 2 * kWriteBehind) std::string().swap(pending_);
  map_written();
}

Status DiskPayloads::end_hold() {
  held_ = false;
  try {
    flush();
  } catch (const Fatal& f) {
    return fail(Error::io(f.message));
  }
  // Bytes left in the file past written_ (file_size_ > written_) are cut off.
  if (read_only_ || file_size_ <= written_) return {};
  QD_TRY(posix_file_system().truncate(fd_, written_));
  file_size_ = written_;
  return {};
}

// With written_=100 and 20 buffered, end=110 keeps 10 buffered bytes; end=90 clears the buffer and
// truncates the file to 90.
Status DiskPayloads::take_back(uint64_t end) {
  if (end >= size()) return {};
  if (end >= written_) {
    committed_ = size_t(end - written_);
    pending_.resize(committed_);
    return {};
  }
  pending_.clear();
  committed_ = 0;
  if (read_only_) return {};
  QD_TRY(posix_file_system().truncate(fd_, end));
  written_ = end;
  // The CRC covered bytes now gone, so file_crc recomputes it.
  crc_.reset();
  return {};
}

Status DiskPayloads::sync() {
  if (read_only_) return {};
  flush();
  return force_data(fd_);
}

std::optional<std::string_view> DiskPayloads::read(uint64_t offset, uint32_t length, std::string& scratch) const {
  if (length == 0) return std::string_view{};
  uint64_t end = offset + length;
  // `end < offset` catches offset+length wrapping around.
  if (end < offset || end > size()) return std::nullopt;
  // The whole range is still buffered.
  if (offset >= written_) return std::string_view(pending_.data() + (offset - written_), length);
  if (end <= written_ && map_ && end <= map_len_) return std::string_view(map_ + offset, length);
  // Across the end of the file, or no mapping: copy.
  scratch.resize(length);
  uint64_t from_file = std::min<uint64_t>(end, written_) - offset;
  size_t done = 0;
  while (done < from_file) {
    ssize_t n = ::pread(fd_, scratch.data() + done, from_file - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += size_t(n);
  }
  // The tail past written_ comes from the start of pending_.
  if (end > written_) std::memcpy(scratch.data() + from_file, pending_.data(), end - written_);
  return std::string_view(scratch);
}

Result<uint32_t> DiskPayloads::file_crc() {
  if (!crc_) {
    QD_ASSIGN_OR_RETURN(uint32_t crc, crc32c_of_file(fd_, 0, written_));
    crc_ = crc;
  }
  return *crc_;
}

bool DiskPayloads::holds(std::string_view bytes) const {
  if (bytes.empty()) return false;
  auto p = reinterpret_cast<uintptr_t>(bytes.data());
  auto in = [p](const char* base, uint64_t len) {
    auto b = reinterpret_cast<uintptr_t>(base);
    return base && p >= b && p < b + len;
  };
  // Capacity, not size, because pointers into pending_ stay in its allocation until it grows.
  return in(pending_.data(), pending_.capacity()) || in(map_, map_len_);
}

}  // namespace qd
