// HnswRecord: an HNSW graph in the shape its snapshot record carries, keyed by NodeId. The
// snapshot reader and writer speak it; HnswGraph converts to and from it.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/ids.h"

namespace qd {

struct HnswRecord {
  uint64_t m = 16;       // neighbour limit of the upper layers
  uint64_t m_max0 = 32;  // neighbour limit of layer 0
  double level_mult = 0; // a node's top layer is floor(-ln(draw) * level_mult)
  // Per node, its neighbour lists from layer 0 up (a node of top layer L has L + 1 lists).
  absl::flat_hash_map<NodeId, std::vector<std::vector<NodeId>>> nodes;
  // Where every search starts, with the graph's top layer; none for an empty graph.
  std::optional<std::pair<NodeId, uint64_t>> entry_point;

  bool operator==(const HnswRecord&) const = default;
};

}  // namespace qd
