// A set of 64-bit ids that are already hash values (node ids are SeaHash of their slugs):
// open addressing indexed by the id's own low bits, linear probing, one 8-byte slot per
// id and no per-lookup hashing. Built once and then only read; membership tests on hot
// loops touch one cache line.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace qd {

class IdSet {
 public:
  IdSet() = default;
  // Room for `n` ids at a load of at most a half, so probes stay short.
  explicit IdSet(size_t n) : slots_(std::bit_ceil(std::max<size_t>(16, n * 2)), 0) {
    mask_ = slots_.size() - 1;
  }

  void insert(uint64_t id) {
    if (id == 0) {
      has_zero_ = true;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (place(slots_, mask_, id)) ++size_;
  }
  bool contains(uint64_t id) const {
    if (id == 0) return has_zero_;
    if (slots_.empty()) return false;
    for (size_t i = id & mask_;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (s == id) return true;
      if (s == 0) return false;
    }
  }
  void prefetch(uint64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[id & mask_]);
  }
  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }

 private:
  // Slot 0 marks an empty place; the id 0 is kept apart.
  static bool place(std::vector<uint64_t>& slots, size_t mask, uint64_t id) {
    for (size_t i = id & mask;; i = (i + 1) & mask) {
      if (slots[i] == id) return false;
      if (slots[i] == 0) {
        slots[i] = id;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> bigger(std::max<size_t>(16, slots_.size() * 2), 0);
    const size_t mask = bigger.size() - 1;
    for (uint64_t id : slots_) {
      if (id != 0) place(bigger, mask, id);
    }
    slots_ = std::move(bigger);
    mask_ = mask;
  }

  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace qd
