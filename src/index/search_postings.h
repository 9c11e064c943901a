// The sorted key maps of the search index: an FST from key to the offset of the key's
// postings record, and the records themselves (u32 byte count, then one bitmap of document
// numbers in the portable Roaring layout). Both buffers may come from a file, so every read
// checks its bounds and every bitmap is validated before the library sees it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "index/term_map.h"

namespace qd {

// The bitmap in `bytes` (exactly), or none when the bytes are not a well-formed portable
// Roaring bitmap. Never reads outside `bytes`.
std::optional<Roaring> decode_portable_bitmap_checked(std::string_view bytes);

struct PostingsMap {
  std::vector<uint8_t> keys;
  std::vector<uint8_t> postings;

  // The map over `keys`, or none when it cannot be opened.
  std::optional<TermMap> map() const;
  // The record at `offset`; none when it lies outside `postings` or does not decode.
  std::optional<Roaring> record(uint64_t offset) const;
  // The record's raw bytes (count excluded); none when out of range.
  std::optional<std::string_view> record_bytes(uint64_t offset) const;
  std::optional<Roaring> get(std::string_view key) const;
  // Every (key, bitmap) whose key begins with `prefix`, ascending; undecodable records are
  // passed over.
  void prefix_entries(std::string_view prefix,
                      const std::function<void(std::string_view, const Roaring&)>& visit) const;
  bool operator==(const PostingsMap&) const = default;
};

// Writes a PostingsMap from keys given in strictly ascending order.
class PostingsMapWriter {
 public:
  PostingsMapWriter() : builder_(10240) {}
  void add(std::string_view key, const Roaring& docs);
  // A record copied as it is (its bitmap bytes, count excluded).
  void add_raw(std::string_view key, std::string_view bitmap_bytes);
  PostingsMap finish();

 private:
  TermMapBuilder builder_;
  std::vector<uint8_t> postings_;
  std::string scratch_;
};

}  // namespace qd
