#include "vector/vector_store.h"

#include <algorithm>
#include <cmath>

#include "vector/kernels.h"

namespace qd {

namespace {

template <class T>
void grow_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.capacity() * 2));
}

}  // namespace

VectorStore::VectorStore(std::initializer_list<std::pair<NodeId, std::vector<float>>> init) {
  for (const auto& [id, v] : init) set(id, v);
}

std::optional<VectorStore::Span> VectorStore::find(NodeId id) const {
  auto it = slot_.find(id);
  if (it == slot_.end()) return std::nullopt;
  if (it->second & kEmpty) return Span();
  return row(uint32_t(it->second));
}

std::optional<uint32_t> VectorStore::slot_of(NodeId id) const {
  auto it = slot_.find(id);
  if (it == slot_.end() || (it->second & kEmpty)) return std::nullopt;
  return uint32_t(it->second);
}

bool VectorStore::set(NodeId id, Span v) {
  if (!v.empty() && v.data() >= flat_.data() && v.data() < flat_.data() + flat_.size()) {
    // A row of this store would move under its own copy.
    std::vector<float> copy(v.begin(), v.end());
    return set(id, copy);
  }
  if (!v.empty() && dim_beside(id) != 0 && v.size() != dim_) return false;
  if (auto it = slot_.find(id); it != slot_.end()) {
    // A vector replaced by one of the same length keeps its place.
    if (!v.empty() && !(it->second & kEmpty) && v.size() == dim_) {
      const size_t s = it->second;
      std::copy(v.begin(), v.end(), flat_.data() + s * dim_);
      roots_[s] = std::sqrt(dot_f32(v, v));
      return true;
    }
    if (v.empty() && (it->second & kEmpty)) return true;
  }
  // Every array has room before anything changes: a failed allocation leaves the store as it was.
  if (v.empty()) {
    grow_for_one(empties_);
  } else {
    grow_for_one(ids_);
    grow_for_one(roots_);
    flat_.reserve(flat_.size() + v.size());
  }
  auto [it, fresh] = slot_.try_emplace(id, 0);
  // Moves another node's entry at most, by assignment: `it` stays valid.
  if (!fresh) remove_at(it->second);
  if (v.empty()) {
    it->second = kEmpty | empties_.size();
    empties_.push_back(id);
    return true;
  }
  if (dim_ == 0) dim_ = v.size();
  it->second = ids_.size();
  ids_.push_back(id);
  flat_.append(v);
  roots_.push_back(std::sqrt(dot_f32(v, v)));
  return true;
}

void VectorStore::remove_at(uint64_t entry) {
  if (entry & kEmpty) {
    const size_t p = entry & ~kEmpty;
    if (p + 1 != empties_.size()) {
      empties_[p] = empties_.back();
      slot_[empties_[p]] = kEmpty | p;
    }
    empties_.pop_back();
    return;
  }
  const size_t s = entry;
  const size_t last = ids_.size() - 1;
  if (s != last) {
    const float* from = flat_.data() + last * dim_;
    std::copy(from, from + dim_, flat_.data() + s * dim_);
    ids_[s] = ids_[last];
    roots_[s] = roots_[last];
    slot_[ids_[s]] = s;
  }
  ids_.pop_back();
  roots_.pop_back();
  flat_.truncate(last * dim_);
  // The length belongs to the vectors held: with the last one gone, the field has none, as a
  // store rebuilt from a checkpoint (which holds no vector of it) has none.
  if (ids_.empty()) dim_ = 0;
}

bool VectorStore::erase(NodeId id) {
  auto it = slot_.find(id);
  if (it == slot_.end()) return false;
  const uint64_t entry = it->second;
  slot_.erase(it);
  remove_at(entry);
  if (slot_.empty()) trim();
  return true;
}

void VectorStore::trim() {
  if (slot_.empty()) {
    // Swapped with fresh ones: assigning {} would keep the capacity.
    decltype(slot_)().swap(slot_);
    decltype(ids_)().swap(ids_);
    flat_ = FloatArena();
    decltype(roots_)().swap(roots_);
    decltype(empties_)().swap(empties_);
    return;
  }
  // Every checkpoint trims: an array that merely has room to grow keeps it, or each load
  // between checkpoints would copy the whole arena again.
  if (ids_.size() * 4 >= ids_.capacity()) return;
  slot_.rehash(0);
  ids_.shrink_to_fit();
  flat_.shrink_to_fit();
  roots_.shrink_to_fit();
  empties_.shrink_to_fit();
}

uint64_t VectorStore::memory_bytes() const {
  return slot_.capacity() * sizeof(std::pair<NodeId, uint64_t>) + ids_.capacity() * sizeof(NodeId) +
         flat_.capacity() * sizeof(float) + roots_.capacity() * sizeof(float) + empties_.capacity() * sizeof(NodeId);
}

}  // namespace qd
