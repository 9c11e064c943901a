// The stored vectors of one vector field: one f32 vector per node.
#pragma once
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace qd {

using NodeId = uint64_t;
using VectorStore = absl::flat_hash_map<NodeId, std::vector<float>>;

}  // namespace qd
