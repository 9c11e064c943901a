#include "core/node_table.h"

namespace qd {

NodeTable::NodeTable() : index_(0, Hash{this}, Eq{this}) {}
NodeTable::~NodeTable() = default;

uint64_t NodeTable::reserved_bytes() const {
  return uint64_t(chunks_.size()) * kChunk * sizeof(Slot) + uint64_t(index_.capacity()) * (sizeof(uint32_t) + 1) +
         live_.capacity() * sizeof(uint64_t) + free_.capacity() * sizeof(uint32_t);
}

const NodeData* NodeTable::find(NodeId id) const {
  auto it = index_.find(IdKey{id});
  return it == index_.end() ? nullptr : &slot(*it).data;
}

void NodeTable::find_many(std::span<const NodeId> ids, const NodeData** out) const {
  // Ids often come in the order their entries were made (a collection's member list), so
  // the entry after the previous hit is tried before the id index; where that guess fails,
  // the index probe of a later id is started early.
  constexpr size_t kAhead = 8;
  const size_t n = ids.size();
  if (n <= 2 * kAhead) {
    // A short list (the rows of a top-k answer) is not worth guessing at: every probe, then
    // every entry it leads to, is started before the first find, so the misses overlap.
    for (NodeId id : ids) prefetch(id);
    for (NodeId id : ids) prefetch_entry(id);
  } else {
    for (size_t i = 0; i < kAhead; ++i) prefetch(ids[i]);
  }
  uint32_t next = used_;  // the entry after the previous hit
  for (size_t i = 0; i < n; ++i) {
    const NodeId id = ids[i];
    if (next < used_ && live(next) && slot(next).id == id) {
      out[i] = &slot(next).data;
      ++next;
      continue;
    }
    if (i + kAhead < n) index_.prefetch(IdKey{ids[i + kAhead]});
    auto it = index_.find(IdKey{id});
    if (it == index_.end()) {
      out[i] = nullptr;
      continue;
    }
    out[i] = &slot(*it).data;
    next = *it + 1;
  }
}

NodeData* NodeTable::find(NodeId id) {
  auto it = index_.find(IdKey{id});
  return it == index_.end() ? nullptr : &slot(*it).data;
}

uint32_t NodeTable::allocate() {
  if (!free_.empty()) {
    uint32_t i = free_.back();
    free_.pop_back();
    return i;
  }
  if (used_ == UINT32_MAX) fatal("quendal: node table is full");
  uint32_t i = used_++;
  if ((i >> kChunkBits) >= chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(kChunk));
  if ((i >> 6) >= live_.size()) live_.push_back(0);
  return i;
}

NodeData& NodeTable::insert_new(NodeId id, NodeData data) {
  version_ = fresh_version_stamp();
  uint32_t i = allocate();
  Slot& s = slot(i);
  s.id = id;
  s.data = std::move(data);
  set_live(i, true);
  index_.insert(i);
  return s.data;
}

NodeData& NodeTable::insert_or_assign(NodeId id, NodeData data) {
  if (NodeData* existing = find(id)) {
    version_ = fresh_version_stamp();
    *existing = std::move(data);
    return *existing;
  }
  return insert_new(id, std::move(data));
}

std::optional<NodeData> NodeTable::extract(NodeId id) {
  auto it = index_.find(IdKey{id});
  if (it == index_.end()) return std::nullopt;
  version_ = fresh_version_stamp();
  uint32_t i = *it;
  index_.erase(it);
  Slot& s = slot(i);
  std::optional<NodeData> out(std::move(s.data));
  s.data = NodeData();
  set_live(i, false);
  free_.push_back(i);
  if (index_.empty()) clear();
  return out;
}

void NodeTable::clear() {
  version_ = fresh_version_stamp();
  index_.clear();
  chunks_.clear();
  live_.clear();
  free_.clear();
  used_ = 0;
}

void NodeTable::shrink_to_fit() {
  if (index_.empty()) {
    clear();
    index_.rehash(0);
    chunks_.shrink_to_fit();
    live_.shrink_to_fit();
    free_.shrink_to_fit();
    return;
  }
  // rehash(0) rebuilds the index even when it would come out the same size, reading every
  // entry's id to do so: only rebuild when the entries fit a table of half the slots (at
  // the 7/8 most a table is filled to).
  size_t half = index_.capacity() / 2;
  if (index_.size() <= half - half / 8) index_.rehash(0);
}

}  // namespace qd
