// The member ids of one collection, in scan order (the order they joined).
//
// A node that leaves (removal, or a re-put, which joins again at the end) leaves a hole
// at the position its node entry remembers, instead of a search and a shift of the whole
// list; upserts into a large collection stay O(1). Holes are closed in one pass once they
// outnumber the members, and every member that moves is reported so its node entry can
// follow.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "format/ids.h"

namespace qd {

using IdList = std::vector<NodeId>;

class MemberList {
 public:
  // Members, not counting holes.
  size_t size() const { return ids_.size() - holes_; }
  bool empty() const { return size() == 0; }

  // Appends `id` and returns its position. `moved(id, pos)` is called for members moved by
  // a compaction this needs first.
  template <class Moved>
  uint32_t join(NodeId id, Moved&& moved) {
    if (ids_.size() >= kMaxEntries) compact(moved);
    ids_.push_back(id);
    if (!hole_bits_.empty() && hole_bits_.size() * 64 < ids_.size()) hole_bits_.push_back(0);
    return uint32_t(ids_.size() - 1);
  }

  // Leaves a hole at `pos` (which must hold a member); may compact, reporting moves, unless
  // `may_compact` is false (a journaled COMMIT: its undo finds members by position).
  template <class Moved>
  void leave(uint32_t pos, Moved&& moved, bool may_compact = true) {
    if (pos >= ids_.size() || is_hole(pos)) return;
    if (pos + 1 == ids_.size()) {  // the newest member: no hole needed
      ids_.pop_back();
      trim_trailing_holes();
      return;
    }
    if (hole_bits_.empty()) hole_bits_.assign((ids_.size() + 63) / 64, 0);
    hole_bits_[pos >> 6] |= uint64_t(1) << (pos & 63);
    ++holes_;
    if (may_compact && holes_ >= kMinHolesToCompact && holes_ > size()) compact(moved);
  }

  // Undo of the newest join (the list is as that join left it): drops the last entry.
  void unjoin() { ids_.pop_back(); }

  // Undo of a leave(pos) of `id` that did not compact, the list being as that leave left
  // it: fills the hole again, or, after a leave of the newest member, puts back the
  // trimmed trailing holes and the member.
  void rejoin(uint32_t pos, NodeId id) {
    if (pos < ids_.size()) {
      ids_[pos] = id;
      hole_bits_[pos >> 6] &= ~(uint64_t(1) << (pos & 63));
      if (--holes_ == 0) hole_bits_.clear();
      return;
    }
    if (pos > ids_.size() || !hole_bits_.empty()) hole_bits_.resize((size_t(pos) + 64) / 64, 0);
    while (ids_.size() < pos) {
      size_t i = ids_.size();
      ids_.push_back(0);
      hole_bits_[i >> 6] |= uint64_t(1) << (i & 63);
      ++holes_;
    }
    ids_.push_back(id);
  }

  // Calls f(id) for every member in order.
  template <class F>
  void for_each(F&& f) const {
    if (holes_ == 0) {
      for (NodeId id : ids_) f(id);
      return;
    }
    for (size_t i = 0; i < ids_.size(); ++i)
      if (!is_hole(i)) f(ids_[i]);
  }

  // Positions in use, holes included: every member's position lies below it.
  size_t extent() const { return ids_.size(); }

  // The member at `pos`; none for a hole or past the end.
  std::optional<NodeId> at(uint32_t pos) const {
    if (pos >= ids_.size() || is_hole(pos)) return std::nullopt;
    return ids_[pos];
  }

  // The members in order, as one list: the list itself while it has no holes.
  const IdList* dense() const { return holes_ == 0 ? &ids_ : nullptr; }
  IdList ids() const {
    IdList out;
    out.reserve(size());
    for_each([&](NodeId id) { out.push_back(id); });
    return out;
  }

  // Whether leave() would have compacted the list by now, had it been allowed to.
  bool compaction_due() const { return holes_ >= kMinHolesToCompact && holes_ > size(); }

  // Closes every hole, reporting moved members.
  template <class Moved>
  void compact(Moved&& moved) {
    if (holes_ == 0) return;
    size_t w = 0;
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (is_hole(i)) continue;
      if (w != i) {
        ids_[w] = ids_[i];
        moved(ids_[w], uint32_t(w));
      }
      ++w;
    }
    ids_.resize(w);
    hole_bits_.clear();
    holes_ = 0;
  }

  void shrink_to_fit() {
    ids_.shrink_to_fit();
    hole_bits_.shrink_to_fit();
  }
  size_t heap_bytes() const { return ids_.capacity() * sizeof(NodeId) + hole_bits_.capacity() * sizeof(uint64_t); }

 private:
  // Positions are kept in 32 bits by the node entries.
  static constexpr size_t kMaxEntries = UINT32_MAX;
  // Small lists are not worth a compaction pass per few removals.
  static constexpr size_t kMinHolesToCompact = 64;

  bool is_hole(size_t i) const { return !hole_bits_.empty() && ((hole_bits_[i >> 6] >> (i & 63)) & 1); }

  void trim_trailing_holes() {
    while (!ids_.empty() && is_hole(ids_.size() - 1)) {
      size_t i = ids_.size() - 1;
      hole_bits_[i >> 6] &= ~(uint64_t(1) << (i & 63));
      ids_.pop_back();
      --holes_;
    }
    if (holes_ == 0) hole_bits_.clear();
  }

  IdList ids_;
  std::vector<uint64_t> hole_bits_;  // one bit per entry, set for a hole; empty while there is none
  size_t holes_ = 0;
};

}  // namespace qd
