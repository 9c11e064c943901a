// DiskPayloads: the payload bytes of a directory database in payloads.bin. Appends collect
// in a write-behind buffer and reach the file in large writes; reads come from a read-only
// mapping of the written part or from the buffer. The log, not this file, makes writes
// durable: what lies past the part a checkpoint recorded is rebuilt from the log at every
// open, in its place.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qd {

class DiskPayloads {
 public:
  // Takes over `fd` (open for reading and writing); appends go at `end`. With `read_only`
  // the fd may be open for reading only: appended bytes stay in memory (a read-only open
  // keeps what it replays there) and nothing is ever written.
  DiskPayloads(int fd, uint64_t end, bool read_only = false);
  DiskPayloads(const DiskPayloads&) = delete;
  DiskPayloads& operator=(const DiskPayloads&) = delete;
  DiskPayloads(DiskPayloads&& o) noexcept;
  DiskPayloads& operator=(DiskPayloads&& o) noexcept;
  ~DiskPayloads();

  uint64_t size() const { return written_ + committed_; }
  // Room for `n` bytes at the end, valid until commit(); an uncommitted prepare is dropped
  // by the next one.
  char* prepare(size_t n);
  // Stores `n` bytes of the prepared room; returns their offset. A failed write of the
  // buffer throws Fatal ("quendal: payload disk write failed: `payloads.bin`: ...") and keeps the bytes.
  uint64_t commit(size_t n);
  uint64_t append(std::string_view bytes);
  // The bytes at [offset, offset + length): a view into the mapping or the buffer, or a
  // copy in `scratch` when the range spans both; none outside the stored bytes.
  std::optional<std::string_view> read(uint64_t offset, uint32_t length, std::string& scratch) const;
  // Whether `bytes` point into this store's buffer or mapping.
  bool holds(std::string_view bytes) const;
  // Writes the buffer to the file (nothing while held).
  void flush();
  // Holds every stored byte in the buffer until end_hold(), the file `file_size` bytes long
  // meanwhile: an open that may still be refused writes nothing there.
  void hold(uint64_t file_size) {
    held_ = true;
    file_size_ = file_size;
  }
  // Ends the hold: the buffer is written at the end offset, then a file longer than the
  // stored bytes (a tail past the end offset given, which the log rebuilt) is cut to them.
  // Errors: the OS error of the write (the bytes stay buffered for the next flush) or the cut.
  Status end_hold();
  // Takes back every byte stored after the first `end` (a size() from before), from the
  // buffer and from the file: an open that is refused leaves the file as it found it.
  // Errors: the OS error of the cut.
  Status take_back(uint64_t end);
  // flush(), then forces the file to disk (the checkpoint's data files point into it).
  Status sync();
  // flush(), then the descriptor whose forcing makes the stored bytes durable, so that
  // another thread can force it while this one goes on reading; -1 when read-only.
  int flush_for_force() {
    flush();
    return force_descriptor();
  }
  // The descriptor whose forcing makes the bytes already in the file durable, the buffer
  // left as it is; -1 when read-only.
  int force_descriptor() const { return read_only_ ? -1 : fd_; }
  uint64_t buffer_capacity() const { return pending_.capacity(); }
  // The CRC-32C of the bytes in the file, [0, size()) after a flush(): kept up to date by
  // the appends once known. set_file_crc() gives it for the bytes in the file now (an open
  // that read them); file_crc() reads the file for it when it is not known. Errors: the OS
  // error of the read.
  void set_file_crc(uint32_t crc) { crc_ = crc; }
  Result<uint32_t> file_crc();
  // The file's descriptor, for reads of the bytes in the file on another thread (positioned
  // reads; appends never change bytes already in the file).
  int descriptor() const { return fd_; }

 private:
  void map_written();
  void release();

  int fd_ = -1;
  bool read_only_ = false;
  bool held_ = false;
  uint64_t file_size_ = 0;  // the file's length while held
  uint64_t written_ = 0;   // bytes in the file
  std::string pending_;    // bytes after written_, not yet in the file
  size_t committed_ = 0;   // committed bytes of pending_ (the rest is a prepare)
  const char* map_ = nullptr;
  uint64_t map_len_ = 0;   // reserved length of the mapping; only [0, written_) is read
  std::optional<uint32_t> crc_;  // of [0, written_), once known
};

}  // namespace qd
