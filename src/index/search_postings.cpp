/*
 * Reads and writes the search index's postings maps: a key map from key to an offset in a byte
 * buffer, where each record is a 4-byte little-endian length followed by a portable Roaring
 * bitmap. Decoding walks the layout with its own bounds and order checks, requires it to fill the
 * given bytes exactly, and only then calls the library's safe deserializer. PostingsMap reopens
 * the key map on every lookup. The writer appends records in key order, each key pointing at the
 * buffer size before its record.
 */
#include "index/search_postings.h"

#include <bit>
#include <cstring>

namespace qd {
namespace {

// Byte order is fixed as little-endian, independent of the host.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Walks the portable layout and checks everything the library's reader takes on trust:
// container keys ascending, array values ascending, runs in order and inside 16 bits, and
// bitset cardinalities. Returns the byte length the layout occupies, or none.
std::optional<size_t> portable_layout_size(const uint8_t* b, size_t n) {
  constexpr uint32_t kNoRuns = 12346, kRuns = 12347;
  size_t at = 0;
  // Written as a subtraction from the bytes left, so a huge length cannot wrap; `at` never passes
  // n.
  auto has = [&](uint64_t len) { return len <= n - at; };
  if (!has(4)) return std::nullopt;
  const uint32_t cookie = le32(b);
  at = 4;
  uint32_t size;
  const uint8_t* run_flags = nullptr;
  const bool runs = (cookie & 0xFFFF) == kRuns;
  if (runs) {
    // A high half of 2 means three containers, whose run flags take (3 + 7) / 8 = 1 byte.
    size = (cookie >> 16) + 1;
    const size_t nb = (size + 7) / 8;
    if (!has(nb)) return std::nullopt;
    run_flags = b + at;
    at += nb;
  } else if (cookie == kNoRuns) {
    if (!has(4)) return std::nullopt;
    size = le32(b + at);
    at += 4;
    // There are at most 65536 distinct 16-bit container keys.
    if (size > 65536) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!has(uint64_t(size) * 4)) return std::nullopt;
  const uint8_t* header = b + at;
  at += size_t(size) * 4;
  if (!runs || size >= 4) {  // offsets, not needed for reading in order
    if (!has(uint64_t(size) * 4)) return std::nullopt;
    at += size_t(size) * 4;
  }
  int64_t prev_key = -1;
  for (uint32_t c = 0; c < size; ++c) {
    const uint16_t key = le16(header + 4 * c);
    // Cardinality is stored minus one.
    const uint32_t card = uint32_t(le16(header + 4 * c + 2)) + 1;
    if (int64_t(key) <= prev_key) return std::nullopt;
    prev_key = key;
    if (runs && (run_flags[c / 8] >> (c % 8)) & 1) {
      if (!has(2)) return std::nullopt;
      const uint16_t count = le16(b + at);
      at += 2;
      // Each run is a start and a length ending at start plus length; a start must exceed the
      // previous end plus one, so after (0, 2) a run at 3 is refused and one at 4 accepted.
      if (count == 0 || !has(uint64_t(count) * 4)) return std::nullopt;
      int64_t end = -2;
      for (uint16_t i = 0; i < count; ++i) {
        const uint32_t start = le16(b + at + 4 * i), len = le16(b + at + 4 * i + 2);
        if (int64_t(start) <= end + 1 || start + len > 0xFFFF) return std::nullopt;
        end = int64_t(start + len);
      }
      at += size_t(count) * 4;
    } else if (card > 4096) {
      if (!has(8192)) return std::nullopt;
      uint64_t bits = 0;
      for (size_t w = 0; w < 1024; ++w) {
        uint64_t word;
        std::memcpy(&word, b + at + 8 * w, 8);
        bits += uint64_t(std::popcount(word));
      }
      if (bits != card) return std::nullopt;
      at += 8192;
    } else {
      if (!has(uint64_t(card) * 2)) return std::nullopt;
      int64_t prev = -1;
      for (uint32_t i = 0; i < card; ++i) {
        const uint16_t v = le16(b + at + 2 * i);
        if (int64_t(v) <= prev) return std::nullopt;
        prev = v;
      }
      at += size_t(card) * 2;
    }
  }
  return at;
}

}  // namespace

// Roaring takes ownership of the deserialized pointer.
std::optional<Roaring> decode_portable_bitmap_checked(std::string_view bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  auto size = portable_layout_size(b, bytes.size());
  if (!size || *size != bytes.size()) return std::nullopt;
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  if (!r) return std::nullopt;
  return Roaring(r);
}

std::optional<TermMap> PostingsMap::map() const {
  auto m = TermMap::open(keys);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The first test keeps the subtraction from wrapping: with 10 bytes of postings, offset 8 leaves
// 2, fewer than the 4 the count needs.
std::optional<std::string_view> PostingsMap::record_bytes(uint64_t offset) const {
  if (offset > postings.size() || postings.size() - offset < 4) return std::nullopt;
  const uint32_t count = le32(postings.data() + offset);
  if (postings.size() - offset - 4 < count) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(postings.data() + offset + 4), count);
}

std::optional<Roaring> PostingsMap::record(uint64_t offset) const {
  auto bytes = record_bytes(offset);
  if (!bytes) return std::nullopt;
  return decode_portable_bitmap_checked(*bytes);
}

// A missing key, an unopenable map and a bad record all give none.
std::optional<Roaring> PostingsMap::get(std::string_view key) const {
  auto m = map();
  if (!m) return std::nullopt;
  auto offset = m->get(key);
  if (!offset) return std::nullopt;
  return record(*offset);
}

void PostingsMap::prefix_entries(std::string_view prefix,
                                 const std::function<void(std::string_view, const Roaring&)>& visit) const {
  auto m = map();
  if (!m) return;
  m->prefix_entries(prefix, [&](std::string_view key, uint64_t offset) {
    if (auto docs = record(offset)) visit(key, *docs);
    return true;
  });
}

void PostingsMapWriter::add(std::string_view key, const Roaring& docs) {
  scratch_.resize(docs.getSizeInBytes(true));
  docs.write(scratch_.data(), true);
  add_raw(key, scratch_);
}

void PostingsMapWriter::add_raw(std::string_view key, std::string_view bitmap_bytes) {
  // Keys come sorted and unique from the index, so the builder cannot refuse them.
  builder_.insert(key, postings_.size());
  // The count is written little-endian to match le32 on reading.
  const uint32_t n = uint32_t(bitmap_bytes.size());
  for (int i = 0; i < 4; ++i) postings_.push_back(uint8_t(n >> (8 * i)));
  postings_.insert(postings_.end(), bitmap_bytes.begin(), bitmap_bytes.end());
}

// postings_ is moved out, so the writer is spent after this.
PostingsMap PostingsMapWriter::finish() {
  PostingsMap out;
  out.keys = builder_.finish();
  out.postings = std::move(postings_);
  return out;
}

}  // namespace qd
