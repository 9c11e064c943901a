// The ids listed under one value (a field index key, a spatial grid cell), in the order they
// joined.
//
// Many rows may share one value: a removal or a membership test that searched the list cost
// each write the rows sharing its value, so a statement over them was quadratic. A list that
// is asked such a question at kPlacedFrom ids or more keeps each id's position from then on,
// and a removal leaves a hole there instead of shifting the rest; the holes are closed in one
// pass once they outnumber the ids. Shorter lists stay a plain vector. Either way the ids keep
// the order they joined in, which readers and the index files see.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/ids.h"

namespace qd {

class PostingList {
  struct Placed;

 public:
  PostingList() = default;
  PostingList(std::initializer_list<NodeId> ids) : ids_(ids) {}
  PostingList(std::vector<NodeId> ids) : ids_(std::move(ids)) {}
  // A copy holds the ids without holes; it keeps positions again when asked.
  PostingList(const PostingList& o) : ids_(o.to_vector()) {}
  PostingList& operator=(const PostingList& o) {
    if (this != &o) *this = PostingList(o);
    return *this;
  }
  PostingList(PostingList&&) noexcept = default;
  PostingList& operator=(PostingList&&) noexcept = default;

  size_t size() const { return ids_.size() - holes(); }
  bool empty() const { return size() == 0; }

  // Appends `id` without asking whether it is listed (a build's members, each once). A list
  // that keeps positions lists an id once whatever it is given.
  void push_back(NodeId id) {
    if (placed_ && !placed_->at.try_emplace(id, ids_.size()).second) return;
    ids_.push_back(id);
  }
  // Appends `id` unless it is listed; whether it was appended.
  bool insert(NodeId id) {
    place_if_long();
    if (!placed_) {
      for (NodeId held : ids_)
        if (held == id) return false;
      ids_.push_back(id);
      return true;
    }
    if (!placed_->at.try_emplace(id, ids_.size()).second) return false;
    ids_.push_back(id);
    return true;
  }
  // Removes every listing of `id`; whether there was one.
  bool erase(NodeId id) {
    place_if_long();
    if (!placed_) return std::erase(ids_, id) != 0;
    auto it = placed_->at.find(id);
    if (it == placed_->at.end()) return false;
    const size_t pos = it->second;
    placed_->at.erase(it);
    if (pos + 1 == ids_.size()) {
      ids_.pop_back();
      trim_trailing_holes();
      return true;
    }
    placed_->set_hole(pos);
    if (placed_->holes > size()) compact();
    return true;
  }
  // Keeps the ids that `keep(id)` accepts, in their order.
  template <class Keep>
  void keep_if(Keep&& keep) {
    if (!placed_) {
      std::erase_if(ids_, [&](NodeId id) { return !keep(id); });
      return;
    }
    std::vector<NodeId> kept;
    for (NodeId id : *this)
      if (keep(id)) kept.push_back(id);
    *this = PostingList(std::move(kept));
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeId;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodeId*;
    using reference = const NodeId&;

    const_iterator() = default;
    reference operator*() const { return list_->ids_[i_]; }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class PostingList;
    const_iterator(const PostingList* list, size_t i)
        : list_(list), holed_(list->holes() ? list->placed_.get() : nullptr), i_(i) {
      skip();
    }
    void skip() {
      if (!holed_) return;
      while (i_ < list_->ids_.size() && holed_->is_hole(i_)) ++i_;
    }
    const PostingList* list_ = nullptr;
    const Placed* holed_ = nullptr;  // null while the list has no holes
    size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, ids_.size()); }

  // The ids as one vector: the list itself while it has no holes, else null.
  const std::vector<NodeId>* dense() const { return holes() ? nullptr : &ids_; }
  std::vector<NodeId> to_vector() const { return holes() ? std::vector<NodeId>(begin(), end()) : ids_; }

  bool operator==(const PostingList& o) const {
    return size() == o.size() && std::equal(begin(), end(), o.begin());
  }

  void shrink_to_fit() {
    if (placed_ && placed_->holes) compact();
    ids_.shrink_to_fit();
  }

 private:
  // Lists below this length are searched: a short search costs less than a table of positions.
  static constexpr size_t kPlacedFrom = 32;

  struct Placed {
    absl::flat_hash_map<NodeId, size_t> at;  // each listed id's position in ids_
    std::vector<uint64_t> hole_bits;         // one bit per position, set for a hole
    size_t holes = 0;

    bool is_hole(size_t i) const { return (i >> 6) < hole_bits.size() && ((hole_bits[i >> 6] >> (i & 63)) & 1); }
    void set_hole(size_t i) {
      if ((i >> 6) >= hole_bits.size()) hole_bits.resize((i >> 6) + 1, 0);
      hole_bits[i >> 6] |= uint64_t(1) << (i & 63);
      ++holes;
    }
    void clear_hole(size_t i) {
      hole_bits[i >> 6] &= ~(uint64_t(1) << (i & 63));
      if (--holes == 0) hole_bits.clear();
    }
  };

  size_t holes() const { return placed_ ? placed_->holes : 0; }

  // Starts keeping positions once the list is long; an id listed twice keeps its first place.
  void place_if_long() {
    if (placed_ || ids_.size() < kPlacedFrom) return;
    placed_ = std::make_unique<Placed>();
    placed_->at.reserve(ids_.size());
    for (size_t i = 0; i < ids_.size(); ++i)
      if (!placed_->at.try_emplace(ids_[i], i).second) placed_->set_hole(i);
    if (placed_->holes) compact();
  }

  void trim_trailing_holes() {
    while (!ids_.empty() && placed_->is_hole(ids_.size() - 1)) {
      placed_->clear_hole(ids_.size() - 1);
      ids_.pop_back();
    }
  }

  void compact() {
    size_t w = 0;
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (placed_->is_hole(i)) continue;
      if (w != i) {
        ids_[w] = ids_[i];
        placed_->at[ids_[w]] = w;
      }
      ++w;
    }
    ids_.resize(w);
    placed_->hole_bits.clear();
    placed_->holes = 0;
  }

  std::vector<NodeId> ids_;
  std::unique_ptr<Placed> placed_;  // null while the list is searched instead
};

}  // namespace qd
