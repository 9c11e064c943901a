/*
 * Writes and checks the 16-byte header that opens every topology file, keeps the checkpoint tie in
 * bytes 12 to 15 of nodes.bin, and encodes and decodes the delta-packed index lists.
 * write_index_list lays down count, control bytes and values in one pass. encode_index_list grows
 * a string by the worst-case bound and trims it to what was written. Decoding checks each count
 * and width against the range before it reads.
 */
#include "format/topology_format.h"

#include "util/leb128.h"

namespace qd {

using namespace std::string_view_literals;

const TopologyFileInfo kTopologyFiles[kTopologyFileCount] = {
    {TopologyFile::Nodes, "nodes.bin", "QDNODE\0\0"sv},
    {TopologyFile::AdjFwd, "adj_fwd.bin", "QDADJF\0\0"sv},
    {TopologyFile::AdjRev, "adj_rev.bin", "QDADJR\0\0"sv},
    {TopologyFile::Idx, "idx.bin", "QDIDX\0\0\0"sv},
    {TopologyFile::Slugs, "slugs.bin", "QDSLUG\0\0"sv},
    {TopologyFile::Dict, "dict.bin", "QDDICT\0\0"sv},
    {TopologyFile::Spatial, "spatial.bin", "QDSPAT\0\0"sv},
    {TopologyFile::EdgeMeta, "edgemeta.bin", "QDEMET\0\0"sv},
    {TopologyFile::Collections, "collections.bin", "QDCOLL\0\0"sv},
};

// The last u32 starts as 0; only nodes.bin later gets a tie there, through set_topology_tie.
void write_topology_header(std::string& out, std::string_view magic) {
  out.append(magic);
  put_u32(out, kTopologyVersion);
  put_u32(out, 0);
}

// Only a newer version is refused, so a version 0 or 1 file passes and its reader must use the
// 24-byte record size.
Status check_topology_header(std::string_view bytes, std::string_view magic) {
  if (bytes.size() < kTopologyHeaderSize || bytes.substr(0, 8) != magic)
    return fail(Error::invalid_data("topology: bad or missing magic"));
  uint32_t version = load_u32(bytes, 8);
  if (version > kTopologyVersion)
    return fail(Error::invalid_data("topology: version " + std::to_string(version) + " newer than supported " +
                                    std::to_string(kTopologyVersion)));
  return {};
}

// The header's last field: what readers skip.
constexpr size_t kTieOffset = 12;

// Writes little-endian, byte by byte, into a header that is already there; nothing here grows
// `nodes`.
void set_topology_tie(std::string& nodes, uint32_t tie) {
  for (size_t i = 0; i < 4; ++i) nodes[kTieOffset + i] = char(tie >> (8 * i));
}

std::optional<uint32_t> topology_tie(std::string_view bytes) {
  if (bytes.size() < kTopologyHeaderSize) return std::nullopt;
  uint32_t tie = load_u32(bytes, kTieOffset);
  // A stored 0 means no tie, so a tie of 0 would read back as none.
  if (tie == 0) return std::nullopt;
  return tie;
}

namespace {

// The smallest width for a delta: 255 gives code 0 (1 byte), 256 gives 1 (2 bytes), 70000 gives 2
// (4 bytes).
uint8_t width_code(uint64_t v) {
  if (v < 0x100) return 0;
  if (v < 0x10000) return 1;
  if (v <= 0xFFFFFFFFu) return 2;
  return 3;
}

constexpr size_t kCodeWidth[4] = {1, 2, 4, 8};
constexpr uint64_t kCodeMask[4] = {0xFF, 0xFFFF, 0xFFFFFFFF, ~uint64_t(0)};

}  // namespace

void encode_index_list(std::string& out, std::span<const uint64_t> indices) {
  size_t at = out.size();
  // The lambda returns the length measured from the string's start, so the slack of the bound is
  // cut off.
  out.resize_and_overwrite(at + index_list_bound(indices.size()),
                           [&](char* p, size_t) { return size_t(write_index_list(p + at, indices) - p); });
}

char* write_index_list(char* p, std::span<const uint64_t> indices) {
  size_t n = indices.size();
  p = leb128_write(p, n);
  auto* control = reinterpret_cast<uint8_t*>(p);
  // Zeroed first because each value only ORs its 2-bit code in.
  std::memset(control, 0, (n + 3) / 4);
  p += (n + 3) / 4;
  uint64_t prev = 0;
  for (size_t k = 0; k < n; ++k) {
    // Example: indices {3, 300, 301} give deltas 3, 297, 1 and codes 0, 1, 0, so the control byte
    // is 0x04 and the list is 1 + 1 + 4 = 6 bytes. An index below the one before wraps to a large
    // delta in 8 bytes, and the decoder's wrapping sum restores it.
    uint64_t delta = indices[k] - prev;
    prev = indices[k];
    uint8_t code = width_code(delta);
    control[k / 4] |= uint8_t(code << (2 * (k % 4)));
    switch (code) {
      case 0: *p = char(delta); break;
      // Copying the first bytes of `delta` stores its low bytes only on a little-endian host.
      case 1: std::memcpy(p, &delta, 2); break;
      case 2: std::memcpy(p, &delta, 4); break;
      default: std::memcpy(p, &delta, 8); break;
    }
    p += kCodeWidth[code];
  }
  return p;
}

std::optional<IndexList> decode_index_list(std::string_view bytes, size_t begin, size_t end) {
  IndexList list;
  if (!decode_index_list_into(bytes, begin, end, list)) return std::nullopt;
  return list;
}

bool decode_index_list_into(std::string_view bytes, size_t begin, size_t end, IndexList& out) {
  if (begin > end || end > bytes.size()) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t pos = begin;
  auto n = leb128_get(data, end, &pos);
  if (!n) return false;
  // Each value takes at least one data byte: a larger count cannot fit the range.
  if (*n > end - pos) return false;
  // The check above keeps the count at most end - pos, so it fits a size_t.
  size_t count = size_t(*n);
  size_t control = pos;
  size_t at = control + (count + 3) / 4;
  if (at > end) return false;
  out.indices.resize(count);
  uint64_t* values = out.indices.data();
  uint64_t sum = 0;
  for (size_t k = 0; k < count; ++k) {
    uint8_t code = (data[control + k / 4] >> (2 * (k % 4))) & 3;
    size_t width = kCodeWidth[code];
    uint64_t v = 0;
    // The 8-byte load can read past the value's own width, but only inside [begin, end), and the
    // mask drops those bytes. Near the end of the range each value is copied at exactly its width,
    // after a bounds check.
    if (end - at >= 8) {
      // One 8-byte load masked to the width, while the range has 8 bytes left.
      std::memcpy(&v, data + at, 8);
      v &= kCodeMask[code];
    } else {
      if (width > end - at) return false;
      std::memcpy(&v, data + at, width);
    }
    at += width;
    sum += v;
    values[k] = sum;
  }
  // Lets a caller find what follows the list, such as the edge type indices in an adjacency list.
  out.end = at;
  return true;
}

std::optional<std::vector<uint64_t>> topology_read_id_column(std::string_view bytes, uint64_t base, uint64_t first,
                                                             uint64_t count, uint64_t step) {
  // Work in 128 bits so that no product or sum of file-supplied numbers wraps.
  using u128 = unsigned __int128;
  // Example: base 16, first 2, step 1 gives stride 32 and start 48, so three values sit at 48, 80
  // and 112, and the last needs bytes up to 120.
  u128 stride = u128(16) * (u128(step) + 1);
  u128 start = u128(base) + u128(16) * first;
  // When count is 0, nothing is checked and an empty vector is returned.
  if (count > 0 && start + stride * (count - 1) + 8 > bytes.size()) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(load_u64(bytes, size_t(start + stride * i)));
  return out;
}

}  // namespace qd
