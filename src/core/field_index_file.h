// Field index files: one btree field index written whole by the checkpoint and read back
// by a paged open, then searched in place without decoding it.
//
//   fieldidx_<collection hash in decimal>_<field name's bytes in lowercase hex>.bin
//
//   offset 0           "QDFIDX\0\0"
//   offset 8           u64 n, the number of entries (distinct keys)
//   offset 16          n entries of 24 bytes, in ascending key order:
//                      u64 key offset, u32 key length, u64 ids offset, u32 id count
//   then               the encoded keys back to back, zero padding to a multiple of 8,
//                      then every entry's node ids as u64, back to back.
//   All integers little-endian; offsets are absolute positions in the file.
//
// A key is a tag byte and its data, with no length of its own (the entry holds it):
// 0 Null; 1 Bool, one byte 0 or 1; 2 Number, f64 LE; 3 Str, the UTF-8 bytes. Keys follow
// FieldKeyLess: Null < Bool < Number < Str, numbers by IEEE total order.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/field_index.h"
#include "format/ids.h"
#include "util/byte_image.h"
#include "util/read_failure.h"
#include "util/result.h"

namespace qd {

// "fieldidx_<hash>_<hex>.bin" for the index of `field` in the collection `collection`.
std::string field_index_file_name(CollectionHash collection, std::string_view field);
// The (collection, field) a file name stands for: the prefix "fieldidx_", a decimal hash
// (an optional leading '+', no overflow), "_", an even number of hex digits in either case
// whose bytes are valid UTF-8, ".bin". None for any other name.
std::optional<FieldIndexKey> parse_field_index_file_name(std::string_view name);

// The stored form of one key, and back. Decoding cannot fail: an empty key or an unknown
// tag is Null, a Number with fewer than 8 data bytes is Null, a Bool is true when its second
// byte exists and is not 0, invalid UTF-8 in a Str becomes U+FFFD.
std::string encode_field_key(const FieldKey& key);
FieldKey decode_field_key(std::string_view stored);

// The whole file of one index, entries in the map's (ascending) order and each key's ids
// in list order. Cannot fail.
std::string encode_field_index(const BtreeIndex& index);

// The 8-byte little-endian values at base + 8 a up to base + 8 (b - 1) of `buffer`, bit for
// bit; empty when b <= a. The caller keeps the range within the buffer.
std::vector<uint64_t> fieldstore_read_f64_range(std::string_view buffer, uint64_t base, uint64_t a, uint64_t b);

// One bound of FieldIndex::range; the kinds carry their stored codes.
struct FieldIndexBound {
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  FieldKey key;

  static FieldIndexBound included(FieldKey k) { return {Kind::Included, std::move(k)}; }
  static FieldIndexBound excluded(FieldKey k) { return {Kind::Excluded, std::move(k)}; }
  static FieldIndexBound unbounded() { return {}; }
};

// One field index file, searched in place. Every entry read is checked to lie within the
// file and after the entry before it (as the writer lays them out back to back), so no
// search reads outside the file and no walk gives more than the file holds; keys are
// decoded only while searching. The searches trust the file's key order.
//
// A file taken in whole (from_bytes) has every entry checked then. A mapped one (load) has
// its header and last entry checked at once and each other entry when a search first reads
// it, so that opening it costs neither its size in time nor in memory: an entry that fails
// reads as an empty one (a Null key, no ids) and the damage waits in take_damage().
class FieldIndex {
 public:
  // Maps the file at `path`. None when it does not exist, is shorter than 16 bytes or does
  // not start with the magic (no field index: the loader passes it over); an invalid-data
  // error naming the file when its count of entries or its last entry does not fit it (a
  // damaged index must not pass for a missing one); an I/O error when it exists but cannot
  // be read.
  //
  // With `recorded` (the size and CRC-32C the checkpoint recorded of the file), the whole
  // file is summed against it the first time the index is used; when it differs, every use
  // reads as empty and notes the damage, naming the file.
  struct RecordedSum {
    uint64_t size = 0;
    uint32_t crc32c = 0;
  };
  static Result<std::optional<FieldIndex>> load(const std::string& path, std::optional<RecordedSum> recorded = std::nullopt);
  // Every entry checked over bytes already in memory, none for any file that fails; the
  // index owns the bytes.
  static std::optional<FieldIndex> from_bytes(std::string bytes);
  // As from_bytes, over a mapped or fetched image.
  static std::optional<FieldIndex> from_image(ByteImage image);

  // The damage a search found in a mapped file since the last call, naming the file.
  std::optional<std::string> take_damage() const { return damage_->take(); }
  // Every entry as an in-memory index (ids of one key kept in stored order).
  BtreeIndex to_btree() const;

  uint64_t size() const;

  struct Position {
    bool found = false;
    uint64_t pos = 0;  // the entry with the key, or the first entry above it (size() when none)
    bool operator==(const Position&) const = default;
  };
  Position search(const FieldKey& key) const;
  // The ids of the entry with `key`, in stored order; none when no entry has it.
  std::optional<std::vector<NodeId>> get(const FieldKey& key) const;
  // The ids of every entry within the bounds, entry after entry in ascending key order.
  std::vector<NodeId> range(const FieldIndexBound& lower, const FieldIndexBound& upper) const;
  // Every entry as (key, ids), in ascending key order, or descending when `descending`.
  std::vector<std::pair<FieldKey, std::vector<NodeId>>> scan_ordered(bool descending) const;
  // The entries [first, second) that range() takes for the bounds, and one entry's parts.
  std::pair<uint64_t, uint64_t> span(const FieldIndexBound& lower, const FieldIndexBound& upper) const;
  FieldKey key_at(uint64_t i) const { return decode_field_key(stored_key(i)); }
  std::vector<NodeId> ids_at(uint64_t i) const { return ids(i); }
  // How many ids entry i lists, without reading them.
  uint64_t id_count_at(uint64_t i) const { return entry(i).id_count; }

 private:
  FieldIndex(ByteImage image, uint64_t n, std::string path, bool checked);
  // Entry i's offsets once they are known to fit the file; an empty entry when they do not
  // (the damage is noted).
  struct Entry {
    uint64_t key_at = 0, key_len = 0, ids_at = 0, id_count = 0;
  };
  Entry entry(uint64_t i) const;
  std::string_view stored_key(uint64_t i) const;
  std::vector<NodeId> ids(uint64_t i) const;
  // Whether the file sums as recorded (true without a record); notes the damage when not.
  bool sums_as_recorded() const;
  struct WholeCheck {
    explicit WholeCheck(RecordedSum w) : want(w) {}
    RecordedSum want;
    std::once_flag once;
    bool good = false;
  };

  std::unique_ptr<ByteImage> image_;  // on the heap: a mapping's view must survive moves
  std::string_view bytes_;
  uint64_t n_ = 0;
  std::string path_;
  bool checked_ = false;  // every entry was checked when it was taken in
  std::shared_ptr<ReadFailure> damage_ = std::make_shared<ReadFailure>();
  std::shared_ptr<WholeCheck> whole_;  // none: nothing recorded to sum it against
};

// The field index files a read-only or paged open loaded, by (collection, field).
using FileFieldIndexes = absl::flat_hash_map<FieldIndexKey, FieldIndex>;

// The index of one (collection, field) as a query finds it: the in-memory map, the loaded
// file, or none. The kinds carry the codes 0, 1 and 2.
struct FieldIndexHandle {
  enum class Kind : uint8_t { Memory = 0, File = 1, None = 2 };
  Kind kind = Kind::None;
  const BtreeIndex* map = nullptr;
  const FieldIndex* file = nullptr;
  explicit operator bool() const { return kind != Kind::None; }
};

}  // namespace qd
