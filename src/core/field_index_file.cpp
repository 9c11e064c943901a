/*
 * Writes and reads a btree field index as one flat file: a 16-byte header of magic and entry
 * count, n fixed 24-byte entries, the tagged keys back to back, zero padding to a multiple of 8,
 * and then every id list as 8-byte values. encode_field_index lays this out from a BtreeIndex in
 * key order. FieldIndex reads it in place from a ByteImage and binary-searches entries by
 * comparing stored keys with FieldKeys without building keys. from_image checks every entry up
 * front; load checks the header and last entry only and leaves the rest to entry() as they are
 * read. With a recorded sum, load also defers a size and CRC-32C comparison to first use; after a
 * mismatch size() is zero and every entry reads empty. File names carry the collection hash in
 * decimal and the field name in hex.
 */
#include "core/field_index_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/byte_order.h"
#include "util/crc.h"
#include "util/posix_file.h"
#include "util/unicode.h"

namespace qd {

namespace {

// The first eight bytes of every file; has_header compares them.
constexpr char kMagic[8] = {'Q', 'D', 'F', 'I', 'D', 'X', 0, 0};
constexpr size_t kHeader = 16;
// An entry holds a u64 key offset, a u32 key length, a u64 ids offset and a u32 id count: 8 + 4 +
// 8 + 4 = 24 bytes, read in that order by raw_entry.
constexpr size_t kEntry = 24;
constexpr std::string_view kNamePrefix = "fieldidx_";
constexpr std::string_view kNameSuffix = ".bin";
// The first byte of a stored key; the tags follow the order of FieldKey::Kind.
enum KeyTag : uint8_t { kNullTag, kBoolTag, kNumberTag, kStrTag };

// Room for the header and the magic at its start: what makes a file a field index at all.
bool has_header(std::string_view bytes) {
  return bytes.size() >= kHeader && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
}

// Returns -1 for any character that is not a hex digit of either case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts one optional leading '+' and rejects an empty string, any non-digit, and values past
// UINT64_MAX; the test v > (UINT64_MAX - d) / 10 runs before v * 10 + d could wrap.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A stored key as its parts, its text viewed in place unless it needed mending: searches
// compare keys without copying them.
struct StoredKey {
  FieldKey::Kind kind = FieldKey::Kind::Null;
  bool b = false;
  double num = 0;
  std::string_view raw_text;
  std::optional<std::string> mended_text;  // raw_text with invalid UTF-8 replaced
  std::string_view text() const { return mended_text ? std::string_view(*mended_text) : raw_text; }
};

// An empty key, an unknown tag, or a number key shorter than 9 bytes (tag plus eight) reads as
// Null. A bool is true for any nonzero second byte and false when that byte is missing. Text with
// invalid UTF-8 is compared as its sanitized copy, so it orders as decode_field_key returns it.
StoredKey read_stored_key(std::string_view s) {
  StoredKey k;
  if (s.empty()) return k;
  switch (uint8_t(s[0])) {
    case kBoolTag:
      k.kind = FieldKey::Kind::Bool;
      k.b = s.size() > 1 && s[1] != 0;
      break;
    case kNumberTag:
      if (s.size() < 9) break;
      k.kind = FieldKey::Kind::Number;
      k.num = load_f64(s, 1);
      break;
    case kStrTag:
      k.kind = FieldKey::Kind::String;
      k.raw_text = s.substr(1);
      if (!utf8_valid(k.raw_text)) k.mended_text = utf8_sanitize(k.raw_text);
      break;
    default: break;
  }
  return k;
}

// Three-way comparison in key order.
int compare(const StoredKey& a, const FieldKey& b) {
  // Different kinds order by kind. Numbers compare by f64_total_order_key, so -0 sorts below +0;
  // strings compare bytewise.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case FieldKey::Kind::Null: return 0;
    case FieldKey::Kind::Bool: return int(a.b) - int(b.b);
    case FieldKey::Kind::Number: {
      int64_t x = f64_total_order_key(a.num), y = f64_total_order_key(b.num);
      return x < y ? -1 : x > y;
    }
    case FieldKey::Kind::String: {
      int c = a.text().compare(b.str);
      return c < 0 ? -1 : c > 0;
    }
  }
  return 0;
}

}  // namespace

// Each byte of the field becomes two lowercase hex digits, so a field holding '_' cannot split the
// name. E.g. collection 7 and field "ab" give fieldidx_7_6162.bin.
std::string field_index_file_name(CollectionHash collection, std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kNamePrefix);
  name += std::to_string(collection);
  name += '_';
  for (unsigned char c : field) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  name += kNameSuffix;
  return name;
}

// The inverse: the first '_' after the prefix separates the hash from the hex, since decimal
// digits hold none. Upper-case hex is accepted; an odd length, a non-hex character or a decoded
// name that is not valid UTF-8 is refused.
std::optional<FieldIndexKey> parse_field_index_file_name(std::string_view name) {
  if (name.size() < kNamePrefix.size() + kNameSuffix.size() || !name.starts_with(kNamePrefix) ||
      !name.ends_with(kNameSuffix))
    return std::nullopt;
  std::string_view middle = name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  size_t cut = middle.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  auto hash = parse_decimal(middle.substr(0, cut));
  std::string_view hex = middle.substr(cut + 1);
  if (!hash || hex.size() % 2 != 0) return std::nullopt;
  std::string field;
  field.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    field.push_back(char(hi << 4 | lo));
  }
  if (!utf8_valid(field)) return std::nullopt;
  return FieldIndexKey{*hash, std::move(field)};
}

// A tag byte, then one byte for a bool, the f64 via put_f64 for a number, or the raw bytes of a
// string; the key's length is kept in its entry, not in the key.
std::string encode_field_key(const FieldKey& key) {
  std::string out;
  switch (key.kind) {
    case FieldKey::Kind::Null: out.push_back(char(kNullTag)); break;
    case FieldKey::Kind::Bool:
      out.push_back(char(kBoolTag));
      out.push_back(char(key.b ? 1 : 0));
      break;
    case FieldKey::Kind::Number:
      out.push_back(char(kNumberTag));
      put_f64(out, key.num);
      break;
    case FieldKey::Kind::String:
      out.push_back(char(kStrTag));
      out += key.str;
      break;
  }
  return out;
}

// Invalid UTF-8 in a stored string comes back sanitized, and a malformed key comes back as Null.
FieldKey decode_field_key(std::string_view stored) {
  StoredKey k = read_stored_key(stored);
  switch (k.kind) {
    case FieldKey::Kind::Null: return FieldKey::null();
    case FieldKey::Kind::Bool: return FieldKey::boolean(k.b);
    case FieldKey::Kind::Number: return FieldKey::number(k.num);
    case FieldKey::Kind::String: return FieldKey::string(std::string(k.text()));
  }
  return FieldKey::null();
}

// The first pass collects each key's end within the key area so the entries can be written before
// the key bytes. Keys start right after the entries at 16 + 24n, ids at the next multiple of 8
// after the keys. E.g. two keys of 9 and 3 bytes: keys_start 64, keys end at 76, ids_start 80.
std::string encode_field_index(const BtreeIndex& index) {
  uint64_t n = index.size();
  uint64_t keys_start = kHeader + kEntry * n;
  std::string keys;
  std::vector<uint64_t> key_ends;
  key_ends.reserve(n);
  for (const auto& [key, ids] : index) {
    keys += encode_field_key(key);
    key_ends.push_back(keys.size());
  }
  uint64_t ids_start = keys_start + keys.size();
  ids_start += (8 - ids_start % 8) % 8;  // keys_start is a multiple of 8, so this pads the key area

  std::string out(kMagic, sizeof kMagic);
  put_u64(out, n);
  uint64_t key_at = 0, ids_at = ids_start;
  size_t i = 0;
  for (const auto& [key, ids] : index) {
    put_u64(out, keys_start + key_at);
    put_u32(out, uint32_t(key_ends[i] - key_at));
    put_u64(out, ids_at);
    put_u32(out, uint32_t(ids.size()));
    key_at = key_ends[i++];
    ids_at += 8 * ids.size();
  }
  out += keys;
  // resize zero-pads the key area up to ids_start; the ids then follow in entry order, matching
  // the ids_at offsets written above.
  out.resize(ids_start, '\0');
  for (const auto& [key, ids] : index)
    for (NodeId id : ids) put_u64(out, id);
  return out;
}

// Loads the 8-byte values with indices a to b - 1 of the array at base; empty when b is not above
// a. ids() passes an entry that entry() has checked or zeroed.
std::vector<uint64_t> fieldstore_read_f64_range(std::string_view buffer, uint64_t base, uint64_t a, uint64_t b) {
  std::vector<uint64_t> out;
  if (b <= a) return out;
  out.reserve(b - a);
  for (uint64_t i = a; i < b; ++i) out.push_back(load_u64(buffer, base + 8 * i));
  return out;
}

namespace {

// The offsets of entry i of a file of n entries, unchecked.
struct RawEntry {
  uint64_t key_at, key_len, ids_at, id_count;
};
// Reads the four fields of entry i at 16 + 24i without checking them.
RawEntry raw_entry(std::string_view bytes, uint64_t i) {
  uint64_t at = kHeader + kEntry * i;
  return {load_u64(bytes, at), load_u32(bytes, at + 8), load_u64(bytes, at + 12), load_u32(bytes, at + 20)};
}

// Whether the entry's key and ids lie within the file, and after those of `before` (the
// entry before it, if any): the writer lays them out back to back.
bool entry_fits(uint64_t size, const RawEntry& e, const RawEntry* before) {
  // Each test checks an offset against size before subtracting, so no sum can wrap; a key or id
  // list that starts before the previous entry's ends is refused.
  uint64_t keys_end = before ? before->key_at + before->key_len : 0;
  uint64_t ids_end = before ? before->ids_at + 8 * before->id_count : 0;
  if (e.key_at < keys_end || e.key_at > size || e.key_len > size - e.key_at) return false;
  if (e.ids_at < ids_end || e.ids_at > size || e.id_count > (size - e.ids_at) / 8) return false;
  return true;
}

// The count of entries when the header says a count the file has room for and that the
// layout agrees with: the keys start right after the n entries (a file of none ends there).
std::optional<uint64_t> entry_count(std::string_view bytes) {
  // n is compared with the room after the header by division, so 24n cannot overflow. A count of
  // zero requires the file to be exactly the header; otherwise the first key must start at 16 +
  // 24n.
  if (!has_header(bytes)) return std::nullopt;
  uint64_t n = load_u64(bytes, 8);
  if (n > (bytes.size() - kHeader) / kEntry) return std::nullopt;
  uint64_t keys_start = kHeader + kEntry * n;
  if (n == 0 ? bytes.size() != kHeader : raw_entry(bytes, 0).key_at != keys_start) return std::nullopt;
  return n;
}

}  // namespace

// The image lives behind a unique_ptr, so bytes_, a view into it, stays valid when the FieldIndex
// is moved.
FieldIndex::FieldIndex(ByteImage image, uint64_t n, std::string path, bool checked)
    : image_(std::make_unique<ByteImage>(std::move(image))),
      bytes_(image_->bytes()),
      n_(n),
      path_(std::move(path)),
      checked_(checked) {}

std::optional<FieldIndex> FieldIndex::from_image(ByteImage image) {
  std::string_view bytes = image.bytes();
  std::optional<uint64_t> n = entry_count(bytes);
  if (!n) return std::nullopt;
  // Each entry after the one before it: no search reads outside the file and no result
  // holds more than the file does.
  for (uint64_t i = 0; i < *n; ++i) {
    RawEntry e = raw_entry(bytes, i), before = i ? raw_entry(bytes, i - 1) : RawEntry{};
    if (!entry_fits(bytes.size(), e, i ? &before : nullptr)) return std::nullopt;
  }
  // checked_ true lets entry() skip its per-read check, as every entry has just passed.
  return FieldIndex(std::move(image), *n, std::string(), true);
}

std::optional<FieldIndex> FieldIndex::from_bytes(std::string bytes) { return from_image(ByteImage(std::move(bytes))); }

Result<std::optional<FieldIndex>> FieldIndex::load(const std::string& path, std::optional<RecordedSum> recorded) {
  auto image = ByteImage::map_file(path);
  if (!image) {
    // A missing file is no index rather than an error, as is one without the magic; other open
    // errors are returned.
    if (image.error().os_code == ENOENT) return std::optional<FieldIndex>();
    return fail(std::move(image.error()));
  }
  std::string_view bytes = image->bytes();
  if (!has_header(bytes)) return std::optional<FieldIndex>();
  // The header and the last entry, whose ids end the file: a file cut short or a count
  // that does not fit is refused now; the other entries are checked as searches read them.
  std::optional<uint64_t> n = entry_count(bytes);
  bool fits = n.has_value();
  if (fits && *n > 0) {
    RawEntry last = raw_entry(bytes, *n - 1), before = *n > 1 ? raw_entry(bytes, *n - 2) : RawEntry{};
    fits = entry_fits(bytes.size(), last, *n > 1 ? &before : nullptr);
  }
  if (!fits) return fail(Error::invalid_data("quendal: damaged field index file `" + path + "`"));
  FieldIndex index(std::move(*image), *n, path, false);
  // Only the expected sum is kept here; the file is summed on first use in sums_as_recorded.
  if (recorded) index.whole_ = std::make_shared<WholeCheck>(*recorded);
  return std::optional<FieldIndex>(std::move(index));
}

bool FieldIndex::sums_as_recorded() const {
  // With no recorded sum the file is used as is. call_once runs the sum once even with concurrent
  // readers, while the damage note is raised on every call that finds it bad.
  if (!whole_) return true;
  // Once per open, on first use: summing a large file at open would cost what a full open
  // does, and an entry damaged in place fits the file as well as the true one.
  std::call_once(whole_->once, [&] {
    whole_->good = bytes_.size() == whole_->want.size && crc32c(bytes_.data(), bytes_.size()) == whole_->want.crc32c;
  });
  if (!whole_->good)
    damage_->note("quendal: damaged field index file `" + path_ + "`: its checksum differs from the one the checkpoint recorded");
  return whole_->good;
}

uint64_t FieldIndex::size() const { return sums_as_recorded() ? n_ : 0; }

FieldIndex::Entry FieldIndex::entry(uint64_t i) const {
  if (!sums_as_recorded()) return {};
  RawEntry e = raw_entry(bytes_, i);
  // For a file from load, each entry is checked as it is read: one out of place is noted as damage
  // and read as empty (zero offsets and counts).
  if (!checked_) {
    RawEntry before = i ? raw_entry(bytes_, i - 1) : RawEntry{};
    if (!entry_fits(bytes_.size(), e, i ? &before : nullptr)) {
      damage_->note("quendal: damaged field index file `" + path_ + "`: entry " + std::to_string(i) +
                    " does not lie within the file after the one before it");
      return {};
    }
  }
  return {e.key_at, e.key_len, e.ids_at, e.id_count};
}

std::string_view FieldIndex::stored_key(uint64_t i) const {
  Entry e = entry(i);
  return bytes_.substr(e.key_at, e.key_len);
}

std::vector<NodeId> FieldIndex::ids(uint64_t i) const {
  Entry e = entry(i);
  return fieldstore_read_f64_range(bytes_, e.ids_at, 0, e.id_count);
}

// Entries that decode to the same key are merged: the first list is emplaced and the ids of later
// ones are appended in entry order.
BtreeIndex FieldIndex::to_btree() const {
  BtreeIndex out;
  for (uint64_t i = 0; i < n_; ++i) {
    std::vector<NodeId> list = ids(i);
    auto [at, fresh] = out.try_emplace(key_at(i), list);
    if (!fresh)
      for (NodeId id : list) at->second.push_back(id);
  }
  return out;
}

// Binary search over entries in key order. When the key is not found, lo ends at the first entry
// above it. E.g. keys 1, 3, 5 and key 4: mid 1 holds 3, so lo = 2; mid 2 holds 5, so hi = 2; the
// result is {false, 2}.
FieldIndex::Position FieldIndex::search(const FieldKey& key) const {
  uint64_t lo = 0, hi = n_;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    int c = compare(read_stored_key(stored_key(mid)), key);
    if (c == 0) return {true, mid};
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return {false, lo};
}

std::optional<std::vector<NodeId>> FieldIndex::get(const FieldKey& key) const {
  Position p = search(key);
  if (!p.found) return std::nullopt;
  return ids(p.pos);
}

std::vector<NodeId> FieldIndex::range(const FieldIndexBound& lower, const FieldIndexBound& upper) const {
  auto [start, end] = span(lower, upper);
  std::vector<NodeId> out;
  for (uint64_t i = start; i < end; ++i) {
    auto part = ids(i);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Start is the first entry not below lower, moved past an exact match when lower is excluded; end
// is the first entry not below upper, moved past an exact match when upper is included. The max
// keeps start not above end for crossed bounds. E.g. keys 1, 3, 5 with (1, 5]: start 1, end 3,
// giving the entries for 3 and 5.
std::pair<uint64_t, uint64_t> FieldIndex::span(const FieldIndexBound& lower, const FieldIndexBound& upper) const {
  using Kind = FieldIndexBound::Kind;
  uint64_t start = 0, end = n_;
  if (lower.kind != Kind::Unbounded) {
    Position p = search(lower.key);
    start = p.pos + (p.found && lower.kind == Kind::Excluded);
  }
  if (upper.kind != Kind::Unbounded) {
    Position p = search(upper.key);
    end = p.pos + (p.found && upper.kind == Kind::Included);
  }
  return {start, std::max(start, end)};
}

std::vector<std::pair<FieldKey, std::vector<NodeId>>> FieldIndex::scan_ordered(bool descending) const {
  std::vector<std::pair<FieldKey, std::vector<NodeId>>> out;
  out.reserve(n_);
  for (uint64_t k = 0; k < n_; ++k) {
    // Descending maps k to n - 1 - k, so the walk runs from the last entry down to the first.
    uint64_t i = descending ? n_ - 1 - k : k;
    out.emplace_back(decode_field_key(stored_key(i)), ids(i));
  }
  return out;
}

}  // namespace qd
