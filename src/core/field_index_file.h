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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/field_index.h"
#include "format/ids.h"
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

// One field index file held in memory whole. When it is taken in, every entry's key and ids
// are checked to lie within the file, each after the previous entry's, so the searches
// below never read outside it; keys are decoded only while searching. The searches trust
// the file's key order.
class FieldIndex {
 public:
  // Reads the file at `path`. None when it does not exist, is shorter than 16 bytes or does
  // not start with the magic (no field index: the loader passes it over); an invalid-data
  // error naming the file when its entries fail the checks above (a damaged index must not
  // pass for a missing one); an I/O error when it exists but cannot be read.
  static Result<std::optional<FieldIndex>> load(const std::string& path);
  // The same checks over bytes already in memory, none for any file that fails them; the
  // index owns the bytes.
  static std::optional<FieldIndex> from_bytes(std::string bytes);

  uint64_t size() const { return n_; }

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

 private:
  FieldIndex(std::string bytes, uint64_t n) : bytes_(std::move(bytes)), n_(n) {}
  std::string_view stored_key(uint64_t i) const;
  std::vector<NodeId> ids(uint64_t i) const;

  std::string bytes_;
  uint64_t n_ = 0;
};

// The field index files a paged open loaded, by (collection, field).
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
