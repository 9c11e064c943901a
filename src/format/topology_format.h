// The byte formats of the nine topology files, shared by their writer (core/topology_files.h)
// and their reader (core/topology_view.h).
//
// Every file starts with a 16-byte header: an 8-byte magic (capital letters padded with
// zero bytes), u32 version (written as 2, accepted up to 2) and u32 0, which readers skip;
// in nodes.bin that last field holds the tie of the log its checkpoint started (0 from
// builds before it). Integers are little-endian. Nodes are named by node index (their record's position in nodes.bin,
// ascending NodeId); names by their position in the lists of dict.bin; 0xFFFFFFFF is none.
//
//   nodes.bin        u64 N, then N records. Version 2, 32 bytes: u64 NodeId, u64 payload
//                    offset, u32 payload length, u32 collection index, u32 spatial index,
//                    u16 flags, u16 0. Versions 0 and 1, 24 bytes without the NodeId (it is
//                    the SeaHash of the slug) and without flags.
//   idx.bin          u64 N, then N (u64 NodeId, u64 node index) pairs sorted by NodeId.
//   slugs.bin        u64 N, N + 1 u64 offsets, then the slugs back to back.
//   dict.bin         u32 C and C names, then u32 T and T names; each u16 length + bytes.
//   adj_fwd.bin /    u64 N, u64 start of the list area (never read), N + 1 u64 offsets,
//   adj_rev.bin      then per node: an index list of neighbour node indices, n u32 edge
//                    type indices, n u32 edgemeta indices (outgoing / incoming edges).
//   edgemeta.bin     u64 M, M + 1 u64 offsets, then M compact JSON objects.
//   spatial.bin      u64 S, then S records of six f64 (centroid lat, lon, bbox min lat,
//                    min lon, max lat, max lon).
//   collections.bin  u64 C, C + 1 u64 offsets, then per collection an index list of its
//                    member node indices.
// Offsets are absolute positions in their own file; each table's last entry ends the last
// item. An index list is a LEB128 count n, (n + 3) / 4 control bytes holding a 2-bit width
// code per value (1, 2, 4 or 8 bytes, first value in the low bits), then the values, which
// are deltas: the first index, then the difference to the one before.
//
// Edge ends. Edges never require their ends to be stored nodes, and the edge store knows
// such an end only by its NodeId. So that an edge to (or from) a node that is not stored
// reads back the same after a rewrite, the writer gives that end a nodes.bin record of its
// own with flag kEdgeEndOnly: no slug (an empty one), no payload, collection or spatial
// record. Readers must not take such a record for a stored node.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_order.h"
#include "util/result.h"

namespace qd {

enum class TopologyFile : uint8_t { Nodes, AdjFwd, AdjRev, Idx, Slugs, Dict, Spatial, EdgeMeta, Collections };
inline constexpr size_t kTopologyFileCount = 9;

struct TopologyFileInfo {
  TopologyFile file;
  std::string_view name;   // "nodes.bin"
  std::string_view magic;  // all 8 bytes, padding included
};
// In the order the files are written.
extern const TopologyFileInfo kTopologyFiles[kTopologyFileCount];
inline const TopologyFileInfo& topology_file_info(TopologyFile f) { return kTopologyFiles[size_t(f)]; }

inline constexpr uint32_t kTopologyVersion = 2;
inline constexpr size_t kTopologyHeaderSize = 16;
inline constexpr uint32_t kTopologyNone = 0xFFFFFFFFu;
inline constexpr size_t kNodeRecordSize = 32;        // version 2
inline constexpr size_t kLegacyNodeRecordSize = 24;  // versions 0 and 1
inline constexpr size_t kIdxEntrySize = 16;
inline constexpr size_t kSpatialRecordSize = 48;
inline constexpr uint16_t kEdgeEndOnly = 1;  // nodes.bin flags: see "Edge ends" above
// An edgemeta entry j is referred to in memory as the edge reference j with bit 31 set;
// j = 0x7FFFFFFF would read as -1 (no metadata).
inline constexpr uint64_t kMaxEdgeMetaEntries = 0x7FFFFFFF;
// idx.bin keys sampled for the search's first narrowing step: every 256th.
inline constexpr uint64_t kSparseKeyStride = 256;

// Appends the header of a file: its magic, version 2, 0.
void write_topology_header(std::string& out, std::string_view magic);
// Success, or an invalid-data error "topology: bad or missing magic" (shorter than 16
// bytes or another magic) or "topology: version {v} newer than supported 2".
Status check_topology_header(std::string_view bytes, std::string_view magic);

// Writes the tie of the log a checkpoint starts into the header of its nodes.bin (`nodes`,
// at least a header long): an open that finds no snapshot.json beside it knows that one belongs there.
void set_topology_tie(std::string& nodes, uint32_t tie);
// The tie in the header `bytes` of a nodes.bin; none when it holds 0 (an older build's
// file) or is shorter than a header.
std::optional<uint32_t> topology_tie(std::string_view bytes);

// Appends the index list of `indices` (ascending) to `out`.
void encode_index_list(std::string& out, std::span<const uint64_t> indices);
// The most bytes the index list of n values takes.
inline size_t index_list_bound(size_t n) { return 10 + (n + 3) / 4 + 8 * n; }
// Writes the index list of `indices` at p, which has room for index_list_bound bytes;
// returns the end of the list.
char* write_index_list(char* p, std::span<const uint64_t> indices);

// A decoded index list: the node indices (deltas summed, wrapping) and the position just
// after the last data byte.
struct IndexList {
  std::vector<uint64_t> indices;
  size_t end = 0;
};
// Decodes the index list at [begin, end) of `bytes`; none when the count, the control
// bytes or a value would pass `end` (end <= bytes.size() is the caller's to check).
// Memory is bounded by the bytes of the range, whatever count the list claims.
std::optional<IndexList> decode_index_list(std::string_view bytes, size_t begin, size_t end);
// The same into `out`, reusing its memory; false (out unspecified) where the above gives none.
bool decode_index_list_into(std::string_view bytes, size_t begin, size_t end, IndexList& out);

// `count` u64 values of a column of fixed-width records: value i at
// base + 16 * first + i * 16 * (step + 1). None when any of them lies outside `bytes`.
std::optional<std::vector<uint64_t>> topology_read_id_column(std::string_view bytes, uint64_t base, uint64_t first,
                                                             uint64_t count, uint64_t step);

}  // namespace qd
