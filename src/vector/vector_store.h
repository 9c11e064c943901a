// The stored vectors of one vector field, laid out for exact scans: every non-empty vector
// has a slot in one contiguous array, with its node id and the root of its squared norm
// beside it, so a scan runs the kernels over neighbouring memory without a lookup or a
// pointer chase per vector. Empty vectors hold no slot and are listed apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/ids.h"
#include "vector/float_arena.h"

namespace qd {

class VectorStore {
 public:
  using Span = std::span<const float>;

  VectorStore() = default;
  // Stored in the list's order; a vector of another length than the first non-empty one is
  // left out.
  VectorStore(std::initializer_list<std::pair<NodeId, std::vector<float>>> init);

  // Vectors stored, empty ones included.
  size_t size() const { return slot_.size(); }
  bool empty() const { return slot_.empty(); }
  bool contains(NodeId id) const { return slot_.contains(id); }
  // The node's vector (empty for an empty one), or nothing. Valid until the next write.
  std::optional<Span> find(NodeId id) const;
  // The node's vector; the node must have one.
  Span at(NodeId id) const { return *find(id); }

  // Stores or replaces the node's vector. False (nothing changed) for a non-empty vector of
  // another length than the field's dimension, fixed by the first non-empty vector and
  // dropped with the last one: the node's own vector, which the write replaces, does not fix it.
  bool set(NodeId id, Span v);
  // Removes the node's vector; false when it had none. The last slot moves into the hole.
  bool erase(NodeId id);
  // Gives memory back: every block once nothing is stored, the spare room of arrays mostly
  // unused.
  void trim();

  // ---- the slots, for scans: slot s holds ids()[s] with row(s) and roots()[s].
  size_t dim() const { return dim_; }
  // The length the vectors of every node but `id` hold (0: none holds one).
  size_t dim_beside(NodeId id) const { return ids_.size() == 1 && ids_[0] == id ? 0 : dim_; }
  size_t slots() const { return ids_.size(); }
  std::span<const NodeId> ids() const { return ids_; }
  const float* flat() const { return flat_.data(); }
  Span row(uint32_t s) const { return {flat_.data() + size_t(s) * dim_, dim_}; }
  // sqrt(dot_f32(v, v)) of each slot's vector.
  std::span<const float> roots() const { return roots_; }
  // The slot of the node's vector, or nothing for a node without one or with an empty one.
  std::optional<uint32_t> slot_of(NodeId id) const;
  // The nodes whose stored vector is empty.
  std::span<const NodeId> empty_ids() const { return empties_; }

  // Bytes held: the arrays' capacities and the id index's slots.
  uint64_t memory_bytes() const;

  // (id, vector) pairs: the slots in order, then the empty vectors.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<NodeId, Span>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    const_iterator() = default;
    value_type operator*() const {
      if (i_ < store_->ids_.size()) return {store_->ids_[i_], store_->row(uint32_t(i_))};
      return {store_->empties_[i_ - store_->ids_.size()], Span()};
    }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class VectorStore;
    const_iterator(const VectorStore* store, size_t i) : store_(store), i_(i) {}
    const VectorStore* store_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ids_.size() + empties_.size()}; }

 private:
  // An index entry with this bit set is a position in empties_, else a slot.
  static constexpr uint64_t kEmpty = uint64_t(1) << 63;

  void remove_at(uint64_t entry);

  size_t dim_ = 0;
  absl::flat_hash_map<NodeId, uint64_t> slot_;
  std::vector<NodeId> ids_;
  FloatArena flat_;
  std::vector<float> roots_;
  std::vector<NodeId> empties_;
};

}  // namespace qd
