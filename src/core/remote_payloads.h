// RemotePayloads: the payload bytes of a database opened from an object store. The bytes
// come through a reader that the remote layer supplies (its block cache); the store only
// serialises reads and refuses every append, since nothing is ever written to the bucket.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

class RemoteBlockReader {
 public:
  virtual ~RemoteBlockReader() = default;
  // The bytes [offset, offset + length) of the remote payload file, cut at its end; none
  // when the range starts past the end or a needed block cannot be had.
  virtual std::optional<std::string> read(uint64_t offset, uint64_t length) = 0;
};

class RemotePayloads {
 public:
  RemotePayloads(std::unique_ptr<RemoteBlockReader> reader, uint64_t total_len);
  RemotePayloads(RemotePayloads&&) noexcept = default;
  RemotePayloads& operator=(RemotePayloads&&) noexcept = default;

  uint64_t size() const { return total_len_; }
  // Every append throws Fatal ("cannot write to remote payload store"). A prepare only hands out scratch
  // room: writers build the payload there and log it before they commit, and the log of a
  // remote database refuses, so the refusal comes before anything has changed.
  uint64_t append(std::string_view bytes);
  char* prepare(size_t n);
  uint64_t commit(size_t n);
  // Exactly `length` bytes or none: a range the remote file does not hold whole reads as
  // absent, as on a local payload file. A reader that throws poisons the store, and every
  // later read is none.
  std::optional<std::string_view> read(uint64_t offset, uint32_t length, std::string& scratch) const;
  bool poisoned() const;

 private:
  struct Guarded {
    std::mutex mu;
    bool poisoned = false;
    std::unique_ptr<RemoteBlockReader> reader;
    std::string scratch;  // prepare's room
  };
  std::unique_ptr<Guarded> g_;
  uint64_t total_len_ = 0;
};

}  // namespace qd
