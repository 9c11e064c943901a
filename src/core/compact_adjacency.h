// A read-only compact copy of the in-memory adjacency for whole-graph walks: every stored
// node gets a dense number (in node table order), and per direction each node's entries
// lie in one flat array, in the order of its in-memory list. Reading a list is then two
// array reads instead of a hash probe and a scattered vector.
#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "core/edge_store.h"
#include "core/node_table.h"
#include "format/ids.h"
#include "util/prefetch.h"

namespace qd {

class NodeTable;

// NodeId -> dense number, open addressing over one array. Unlike a hash map that grows,
// it allocates once, so running out of memory leaves nothing half made; and a probe is one
// cache line where the ids are hashed with the process-seeded hash.
class DenseIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Room for n ids at most half full.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, Slot{0, kNone});
    mask_ = cap - 1;
  }
  // Ids are distinct (node table keys).
  void insert(NodeId id, uint32_t d) {
    size_t at = home(id);
    while (slots_[at].d != kNone) at = (at + 1) & mask_;
    slots_[at] = {id, d};
  }
  uint32_t find(NodeId id) const {
    if (slots_.empty()) return kNone;
    for (size_t at = home(id);; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.d == kNone || s.id == id) return s.d;
    }
  }
  void prefetch(NodeId id) const {
    if (!slots_.empty()) prefetch_line(slots_.data() + home(id));
  }
  uint64_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    NodeId id;
    uint32_t d;
  };
  size_t home(NodeId id) const { return absl::Hash<NodeId>{}(id) & mask_; }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

class CompactAdjacency {
 public:
  using Dense = uint32_t;
  // The neighbour of an entry whose end is no stored node.
  static constexpr Dense kMissing = std::numeric_limits<Dense>::max();
  static_assert(kMissing == DenseIndex::kNone);
  // The type number of a type no entry has.
  static constexpr uint16_t kNoType = std::numeric_limits<uint16_t>::max();

  // None when the graph has more distinct edge types than type numbers. With `parallel`
  // the lists are filled on the machine's threads; the result is the same either way.
  // Throws std::bad_alloc when memory runs out.
  static std::optional<CompactAdjacency> build(const NodeTable& nodes, const EdgeStore& edges, bool parallel = true);

  uint32_t node_count() const { return uint32_t(ids_.size()); }
  uint64_t entry_count(bool incoming) const { return side(incoming).neighbours.size(); }
  NodeId id_of(Dense d) const { return ids_[d]; }
  std::span<const NodeId> ids() const { return ids_; }
  // The slug of dense node d, copied here so that a walk ending in many rows reads it
  // from one array, not through the id index and the node's entry.
  std::string_view slug(Dense d) const { return slugs_[d].view(); }
  // Starts loading slug(d); a cache hint only.
  void prefetch_slug(Dense d) const { prefetch_line(slugs_.data() + d); }
  // The dense number of a stored node; none for any other id.
  std::optional<Dense> dense_of(NodeId id) const {
    const Dense d = dense_.find(id);
    if (d == kMissing) return std::nullopt;
    return d;
  }
  // The type number of an edge type; kNoType when no entry has it.
  uint16_t type_number(EdgeTypeHash type) const {
    auto it = type_numbers_.find(type);
    return it == type_numbers_.end() ? kNoType : it->second;
  }
  EdgeTypeHash type_hash(uint16_t number) const { return type_hashes_[number]; }
  // Distinct edge types among the entries: with one, every entry has type number 0.
  size_t type_count() const { return type_hashes_.size(); }
  // Starts loading where node d's entries of one direction begin: issued a little before
  // prefetch(incoming, d), which then finds it loaded. A cache hint only.
  void prefetch_offset(bool incoming, Dense d) const { prefetch_line(side(incoming).offsets.data() + d); }
  // Starts loading node d's entries of one direction; a cache hint only.
  void prefetch(bool incoming, Dense d) const {
    const Side& s = side(incoming);
    const uint64_t at = s.offsets[d];
    prefetch_line(s.neighbours.data() + at);
    if (type_hashes_.size() > 1) prefetch_line(s.types.data() + at);
  }
  // Node d's entries of one direction: neighbours and type numbers side by side.
  std::span<const Dense> neighbours(bool incoming, Dense d) const {
    const Side& s = side(incoming);
    return {s.neighbours.data() + s.offsets[d], s.neighbours.data() + s.offsets[d + 1]};
  }
  std::span<const uint16_t> types(bool incoming, Dense d) const {
    const Side& s = side(incoming);
    return {s.types.data() + s.offsets[d], s.types.data() + s.offsets[d + 1]};
  }
  // Per dense number, how many entries of one direction have type number `type` (every
  // type when none) and a stored node at their other end: what a walk step from that node
  // meets, self-loops and parallel edges included. Computed on first use and kept; the
  // array lives as long as this object.
  std::span<const uint32_t> degrees(bool incoming, std::optional<uint16_t> type) const;
  // Bytes held by the arrays and the id map.
  uint64_t memory_bytes() const;

  // The table versions it was built from.
  uint64_t node_version() const { return node_version_; }
  uint64_t edge_version() const { return edge_version_; }

 private:
  struct Side {
    std::vector<uint64_t> offsets;  // node_count() + 1
    std::vector<Dense> neighbours;
    std::vector<uint16_t> types;
  };
  const Side& side(bool incoming) const { return incoming ? in_ : out_; }

  std::vector<NodeId> ids_;
  std::vector<CompactString> slugs_;  // by dense number, beside ids_
  DenseIndex dense_;
  absl::flat_hash_map<EdgeTypeHash, uint16_t> type_numbers_;
  std::vector<EdgeTypeHash> type_hashes_;
  Side out_, in_;
  struct DegreeCache {
    std::mutex mutex;
    // Key: direction and type number (kNoType for every type).
    absl::flat_hash_map<uint32_t, std::unique_ptr<const std::vector<uint32_t>>> arrays;
  };
  std::unique_ptr<DegreeCache> degrees_ = std::make_unique<DegreeCache>();
  uint64_t node_version_ = 0;
  uint64_t edge_version_ = 0;
};

}  // namespace qd
