// RemotePayloads: the payload bytes of a database opened from an object store. The bytes
// come through a reader that the remote layer supplies (its block cache); the store only
// serialises reads and refuses every append, since nothing is ever written to the bucket.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"

namespace qd {

// A stored payload's bytes in the remote file.
struct PayloadRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class RemoteBlockReader {
 public:
  virtual ~RemoteBlockReader() = default;
  // The bytes [offset, offset + length) of the remote payload file, cut at its end; none
  // when the range starts past the end or a needed block cannot be had, and then, when
  // `failure` is given, the reason a block could not be had (naming the object) in it.
  virtual std::optional<std::string> read(uint64_t offset, uint64_t length, std::string* failure) = 0;
  // How many blocks have entered the reader's memory so far, where it tells: bytes read
  // while the count stays put come from the same blocks. None: every read may differ.
  virtual std::optional<uint64_t> blocks_taken_in() const { return std::nullopt; }
  // While held (holds nest), every block read stays in memory, whatever the budget: a call
  // that reads a block again finds it. The budget applies again when the last hold ends.
  virtual void hold(bool on) { (void)on; }
  // While held, takes in the blocks of `ranges` (ascending offsets) that it lacks, one
  // request per run of neighbouring blocks; the reason of a request that failed, if one did.
  virtual std::optional<std::string> read_ahead(std::span<const PayloadRange> ranges) {
    (void)ranges;
    return std::nullopt;
  }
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
  // absent, as on a local payload file. A read that fails (a block that cannot be had) is
  // none too, and its reason is kept for take_read_failure; until it is taken (the end of
  // the call), every read and read-ahead answers none without a request. A reader that
  // throws poisons the store, and every later read fails.
  std::optional<std::string_view> read(uint64_t offset, uint32_t length, std::string& scratch) const;
  bool poisoned() const;
  // The reader's hold and read-ahead (RemoteBlockReader); a read-ahead that fails keeps its
  // reason as a read does.
  void hold(bool on) const;
  void read_ahead(std::span<const PayloadRange> ranges) const;
  // Whether the payload at [offset, offset + length) was found to decode since the
  // reader last took a block in (arrived bytes are checked once, not on every read), and
  // the note that it did.
  bool known_to_decode(uint64_t offset, uint32_t length) const;
  void note_decodes(uint64_t offset, uint32_t length) const;
  // The reason of the first read that failed since the last call, if one did: the caller
  // of a read that gave none tells a payload that cannot be had from one that is absent.
  std::optional<std::string> take_read_failure() const;
  bool has_read_failure() const;

 private:
  struct Guarded {
    std::mutex mu;
    bool poisoned = false;
    std::optional<std::string> failure;  // of a read since the last take_read_failure
    std::unique_ptr<RemoteBlockReader> reader;
    std::string scratch;  // prepare's room
    // Payloads that decoded, by offset and length, while the reader held the blocks it
    // holds since `decoded_at`.
    absl::flat_hash_set<std::pair<uint64_t, uint32_t>> decoded;
    uint64_t decoded_at = 0;
    // The set as of now: emptied once the reader took a block in; false where it cannot tell.
    bool decoded_current();
  };
  std::unique_ptr<Guarded> g_;
  uint64_t total_len_ = 0;
};

}  // namespace qd
