// Reading one hop's entries over the compact adjacency, shared by the walk counts and the
// reach of ranged hops.
#pragma once
#include <cstdint>
#include <span>

#include "core/compact_adjacency.h"
#include "sql/parsed_query.h"

namespace qd {

// A hop's type number over the compact adjacency: kAnyType for a hop of any type, kNoType
// for a type no edge has.
inline constexpr uint16_t kAnyType = CompactAdjacency::kNoType - 1;
inline uint16_t compact_type(const CompactAdjacency& adj, const MatchHop& h) {
  if (h.type_hash == 0) return kAnyType;
  const uint16_t t = adj.type_number(h.type_hash);
  // The only type there is needs no test per entry.
  return t != CompactAdjacency::kNoType && adj.type_count() == 1 ? kAnyType : t;
}

// Calls f(neighbour) for every entry of dense node d's list whose type matches and whose
// neighbour is a stored node.
template <class F>
void each_compact_entry(const CompactAdjacency& adj, bool incoming, CompactAdjacency::Dense d, uint16_t type, F&& f) {
  const std::span<const CompactAdjacency::Dense> nbs = adj.neighbours(incoming, d);
  if (type == kAnyType) {
    for (CompactAdjacency::Dense nb : nbs) {
      if (nb != CompactAdjacency::kMissing) f(nb);
    }
    return;
  }
  const std::span<const uint16_t> types = adj.types(incoming, d);
  for (size_t k = 0; k < nbs.size(); ++k) {
    if (types[k] == type && nbs[k] != CompactAdjacency::kMissing) f(nbs[k]);
  }
}

}  // namespace qd
