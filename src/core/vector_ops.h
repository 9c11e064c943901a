// The stored vectors of one field laid out for exact scans: one contiguous array in which
// every vector of the field's dimension has a position, with its id and (for Cosine) the
// root of its squared norm, so a scan runs the kernels over neighbouring memory without a
// hash lookup or pointer chase per vector.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/ids.h"
#include "vector/huge_page_alloc.h"

namespace qd {

struct PackedVectors {
  size_t dim = 0;
  std::vector<NodeId> ids;    // by position
  std::vector<float, HugePageAlloc<float>> flat;  // ids.size() * dim components
  std::vector<float> roots;   // sqrt of each vector's squared norm (dot_f32 of itself)
  // Nodes whose stored vector is not of the dimension (empty): measured from the store.
  std::vector<NodeId> odd_ids;
  absl::flat_hash_map<NodeId, uint32_t> position;  // id -> position in the array

  std::span<const float> at(uint32_t p) const { return {flat.data() + size_t(p) * dim, dim}; }
  size_t size() const { return ids.size(); }
};

}  // namespace qd
