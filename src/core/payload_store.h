// PayloadStore: where the payload bytes of every node live. A closed set of kinds: Memory
// (a growing buffer), Disk ("payloads.bin") and Remote (a read-only object store behind a
// block cache). Appends never move or free earlier payloads; the store counts the bytes
// its owner says no node points at any more, and the Memory kind gives them back when its
// owner compacts it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/disk_payloads.h"
#include "core/remote_payloads.h"
#include "format/field_table.h"
#include "util/json.h"
#include "util/read_failure.h"

namespace qd {

// A growing byte buffer: an anonymous memory mapping that grows geometrically by
// remapping, so stored bytes are never copied. Views into it stay valid until the next
// append.
class MemoryPayloads {
 public:
  MemoryPayloads() = default;
  MemoryPayloads(const MemoryPayloads&) = delete;
  MemoryPayloads& operator=(const MemoryPayloads&) = delete;
  MemoryPayloads(MemoryPayloads&& o) noexcept { swap(o); }
  MemoryPayloads& operator=(MemoryPayloads&& o) noexcept { MemoryPayloads t(std::move(o)); swap(t); return *this; }
  ~MemoryPayloads();

  uint64_t size() const { return size_; }
  uint64_t capacity() const { return cap_; }
  const char* data() const { return data_; }
  // Appends bytes; returns the offset where they begin. Throws Fatal on memory exhaustion.
  uint64_t append(std::string_view bytes);
  // Reserves room for `extra` more bytes, returns a pointer to the first of them; commit()
  // then makes `n` of them part of the buffer. Lets a writer build a payload in place.
  char* prepare(size_t extra);
  uint64_t commit(size_t n);
  // Whether `bytes` lie in this buffer's mapping.
  bool holds(std::string_view bytes) const;
  // Moves the payloads `each_live` visits to the front of the buffer, in the order they
  // are stored (locations that overlap move together), drops every other byte, and points
  // each visited offset at its new place; a location outside the stored bytes becomes
  // UINT64_MAX. Of the room past them, up to `room` bytes (kMaxRoom at most) stay mapped,
  // pages the next appends reuse unless the kernel needed them; the rest goes back.
  // `each_live` must visit the same locations in the same order on both of its calls.
  void repack(absl::FunctionRef<void(absl::FunctionRef<void(uint64_t& offset, uint32_t length)>)> each_live,
              uint64_t room = 0);
  // Gives back the room past the stored bytes.
  void shrink_to_fit();

 private:
  void swap(MemoryPayloads& o) noexcept { std::swap(data_, o.data_); std::swap(size_, o.size_); std::swap(cap_, o.cap_); }
  void grow(uint64_t need);
  void populate(uint64_t from, uint64_t n);
  static constexpr size_t kPopulateFrom = size_t(64) << 10;
  static constexpr uint64_t kMaxRoom = uint64_t(64) << 20;
  char* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t cap_ = 0;
};

struct PayloadLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
  bool operator==(const PayloadLocation&) const = default;
};

class PayloadStore {
 public:
  enum class Kind : uint8_t { Memory, Disk, Remote };

  PayloadStore() : kind_(MemoryPayloads{}) {}
  // A store over payloads.bin (see DiskPayloads); the key dictionary is kept.
  void use_disk(DiskPayloads disk) {
    kind_ = std::move(disk);
    dead_ = 0;  // of a file just opened or written, nothing is known to be dead
  }
  // The bytes of a Memory store; empty for the other kinds.
  std::string_view memory_bytes() const {
    const auto* mem = std::get_if<MemoryPayloads>(&kind_);
    return mem ? std::string_view(mem->data(), mem->size()) : std::string_view();
  }
  // A Memory store replaced by `disk`, which holds its bytes at the same offsets: what is
  // known dead stays so.
  void move_to_disk(DiskPayloads disk) {
    uint64_t dead = dead_;
    kind_ = std::move(disk);
    dead_ = dead;
  }
  // A read-only store over a remote payload file; every append is refused.
  void use_remote(RemotePayloads remote) {
    kind_ = std::move(remote);
    dead_ = 0;
  }

  Kind kind() const { return Kind(kind_.index()); }
  // The file of a Disk store; none for the other kinds.
  DiskPayloads* disk() { return std::get_if<DiskPayloads>(&kind_); }
  // A Disk store's buffer written and its file closed, the store left empty.
  void close_file() {
    if (disk()) kind_ = MemoryPayloads{};
  }
  // Bytes held (the Memory buffer length; the end offset for file kinds).
  uint64_t end_offset() const;

  // A file kind's buffered bytes written and forced to disk; nothing for memory.
  Status sync();
  // A file kind's buffered bytes written; the descriptor that forcing makes them durable,
  // -1 when there is nothing to force.
  int flush_for_force();
  // Appends one payload. Lengths of 4 GiB or more are refused by the caller before this.
  PayloadLocation append(std::string_view bytes);
  // Builds one payload in place: prepare_append gives room for `n` bytes (valid until the
  // commit; earlier views into the store may move), commit_append stores them. Throws
  // Fatal on memory exhaustion.
  char* prepare_append(size_t n);
  PayloadLocation commit_append(size_t n);
  // Whether `bytes` point into the store's own buffer, where a prepare may move them.
  bool holds(std::string_view bytes) const;
  // Appends several payloads, one location per item in input order.
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& items);

  // The stored bytes unchanged; none when the range lies outside the stored bytes.
  // Length 0 gives empty bytes without touching the store.
  std::optional<std::string> read_bytes(uint64_t offset, uint32_t length) const;
  // Zero-copy form: a view into the store when the kind allows it (valid until the next
  // append), else into `scratch`. Same none rule as read_bytes.
  std::optional<std::string_view> read_view(uint64_t offset, uint32_t length, std::string& scratch) const;
  // Starts loading the first lines of a payload kept in memory (up to four, and the line of
  // the last byte among them: an unaligned start spills over); a cache hint only. A member
  // scan reads a small payload to its end, not just its first line.
  void prefetch(uint64_t offset, uint32_t length) const {
    const auto* mem = std::get_if<MemoryPayloads>(&kind_);
    if (!mem || offset >= mem->size() || length == 0) return;
    const uint64_t len = std::min<uint64_t>({length, 4 * 64, mem->size() - offset});
    const char* p = mem->data() + offset;
    for (uint64_t at = 0; at < len; at += 64) __builtin_prefetch(p + at);
    __builtin_prefetch(p + len - 1);
  }
  // Remote kind: keeps every block read until the hold ends (holds nest), and takes in the
  // blocks of payloads about to be read in as few requests as they allow (RemotePayloads).
  // Nothing for the other kinds.
  void hold_blocks(bool on) const {
    if (const auto* remote = std::get_if<RemotePayloads>(&kind_)) remote->hold(on);
  }
  void read_ahead(std::span<const PayloadRange> ranges) const {
    if (const auto* remote = std::get_if<RemotePayloads>(&kind_)) remote->read_ahead(ranges);
  }
  // A whole stored payload, as read_view gives it. In a store that checks its reads, a
  // payload that lies outside the stored bytes or does not decode as its form says (a
  // binary record whose CRC differs, text that is not JSON, a no-payload mark longer than
  // its one byte) is a failed read: none, and its reason (naming payloads.bin) kept for
  // take_read_failure.
  std::optional<std::string_view> read_payload(uint64_t offset, uint32_t length, std::string& scratch) const;
  // The same check for the bytes of a whole payload read otherwise (a batch read): `stored`
  // as it is, or none when the check fails.
  std::optional<std::string_view> checked_payload(uint64_t offset, uint32_t length,
                                                  std::optional<std::string_view> stored) const;
  // The check a checked read makes, on the bytes read_view gave for [offset, offset + length):
  // why they fail it (naming payloads.bin), none when they pass.
  static std::optional<std::string> payload_damage(uint64_t offset, uint32_t length,
                                                   std::optional<std::string_view> stored);
  // For a payload file that was not read whole at open (a paged or remote open), whose
  // bytes no checksum covered: each whole payload read checks what it reads.
  void check_reads() { check_reads_ = true; }
  // The reason of a read that failed since the last call (Remote: a block that cannot be
  // fetched; a checked read: a payload that does not decode); none when none did.
  std::optional<std::string> take_read_failure() const {
    const auto* remote = std::get_if<RemotePayloads>(&kind_);
    std::optional<std::string> fetch = remote ? remote->take_read_failure() : std::nullopt;
    std::optional<std::string> decode = failure_->take();
    return fetch ? fetch : decode;
  }
  // Whether take_read_failure would give one now.
  bool has_read_failure() const {
    const auto* remote = std::get_if<RemotePayloads>(&kind_);
    return (remote && remote->has_read_failure()) || failure_->waiting();
  }
  // Parsed payload: none for out-of-range, form 1 (first byte 1), undecodable binary form
  // or text that does not parse (an empty payload reads as none).
  std::optional<JsonValue> read_value(uint64_t offset, uint32_t length) const;
  // The same for bytes read_view gave, without reading them again.
  std::optional<JsonValue> value_of(std::string_view stored) const;
  // JSON text: stored text as it is (not validated; empty stays empty), binary form
  // re-encoded as compact JSON; none for out-of-range, form 1, undecodable binary.
  std::optional<std::string> read_json_text(uint64_t offset, uint32_t length) const;
  // Zero-copy form of read_json_text; the view points into the store or into `scratch`.
  std::optional<std::string_view> read_json_text_view(uint64_t offset, uint32_t length, std::string& scratch) const;
  // The JSON text of bytes read_payload gave: text as it is, binary form re-encoded into
  // `scratch`; none for form 1 or undecodable binary.
  std::optional<std::string_view> json_text_of(std::string_view stored, std::string& scratch) const;

  FieldTable& key_dictionary() { return key_dict_; }
  const FieldTable& key_dictionary() const { return key_dict_; }

  // Memory accounting: bytes reserved by the store itself.
  uint64_t capacity_bytes() const;

  // Dead bytes: stored payloads no node points at any more (overwritten or removed). The
  // owner reports each one once; a compaction (Memory) or a checkpoint (file kinds)
  // reclaims them.
  void release(uint32_t length) {
    if (dead_ == 0) end_at_first_dead_ = end_offset();
    dead_ += length;
  }
  uint64_t dead_bytes() const { return dead_; }
  // A Memory store whose dead bytes outweigh its live ones, past a floor that spares small
  // stores the churn: compacting now costs O(1) per byte written since the last one.
  bool compaction_due() const;
  // Locations of every live payload, each visited with its offset by reference.
  using LiveLocations = absl::FunctionRef<void(absl::FunctionRef<void(uint64_t& offset, uint32_t length)>)>;
  // Memory kind: moves the live payloads together (MemoryPayloads::repack) when there are
  // dead bytes, and gives back the room past them, except, with `keep_room`, as many bytes
  // as were appended since the first of the dead ones was released; every earlier view
  // into the store ends. File kinds: nothing (their checkpoint rewrites the file).
  void compact(LiveLocations each_live, bool keep_room = false);
  // Where the store stood when a COMMIT began. A rolled-back COMMIT points every node back
  // at what it held then, so each byte written since is dead and the releases since undone.
  struct Mark {
    uint64_t end = 0, dead = 0;
  };
  Mark mark() const { return {end_offset(), dead_}; }
  void roll_back_to(Mark m) { dead_ = m.dead + (end_offset() - m.end); }

 private:
  static constexpr uint64_t kCompactionFloor = uint64_t(1) << 20;
  std::variant<MemoryPayloads, DiskPayloads, RemotePayloads> kind_;
  FieldTable key_dict_;
  uint64_t dead_ = 0;
  uint64_t end_at_first_dead_ = 0;  // end_offset() when dead_ last left 0
  bool check_reads_ = false;
  std::unique_ptr<ReadFailure> failure_ = std::make_unique<ReadFailure>();
};

}  // namespace qd
