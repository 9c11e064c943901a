// CompactVectorIndex: one field's HNSW graph as position arrays with 8-bit codes in place
// of f32 vectors (layer 0 as compressed rows), its search, and the bytes of vecidx.bin.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "format/ids.h"
#include "util/result.h"
#include "vector/kernels.h"

namespace qd {

struct CompactVectorIndex {
  uint64_t dim = 0;
  float min = 0.0f;    // quantiser offset
  float scale = 1.0f;  // quantiser step
  uint32_t entry_point = 0;
  uint64_t top_level = 0;
  std::vector<uint8_t> codes;  // position i at [i*dim, (i+1)*dim)
  std::vector<NodeId> ids;     // the node at each position; N = ids.size()
  std::vector<uint32_t> offsets;     // N + 1 layer-0 row starts
  std::vector<uint32_t> neighbours;  // layer-0 rows
  // Per node of level >= 1: list k-1 holds its neighbours on layer k.
  absl::flat_hash_map<uint32_t, std::vector<std::vector<uint32_t>>> upper;

  size_t size() const { return ids.size(); }
};

using CompactIndexTable = absl::flat_hash_map<std::string, CompactVectorIndex>;

// The query's first `n` components as codes of the index's quantiser.
std::vector<uint8_t> quantize_query(const CompactVectorIndex& index, FloatSpan query, size_t n);

// The k nearest by the code walk, re-ranked by `exact` (none drops a node), nearest first.
// Code distances run over the common length of the query and the codes, so a query of
// another length never reads past them; positions outside the arrays are stepped over.
// Breadth max(ef0, k, 8k) with ef0 = ef_search or max(3k, 50).
std::vector<NodeId> compact_search(const CompactVectorIndex& index, FloatSpan query, uint64_t k,
                                   std::optional<uint64_t> ef_search,
                                   absl::FunctionRef<std::optional<float>(NodeId)> exact);

// The whole vecidx.bin for `table` (sections in the table's order); none when the table is
// empty, so no file is made. Refuses an index whose arrays disagree with its node count or
// whose field name does not fit the u16 length.
Result<std::optional<std::string>> encode_vecidx(const CompactIndexTable& table);

}  // namespace qd
