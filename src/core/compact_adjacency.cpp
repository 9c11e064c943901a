#include "core/compact_adjacency.h"

#include "core/database.h"
#include "core/node_table.h"

namespace qd {

std::optional<CompactAdjacency> CompactAdjacency::build(const NodeTable& nodes, const EdgeStore& edges) {
  CompactAdjacency c;
  c.node_version_ = nodes.version();
  c.edge_version_ = edges.version();
  c.ids_.reserve(nodes.size());
  c.slugs_.reserve(nodes.size());
  c.dense_.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    c.dense_.emplace(id, Dense(c.ids_.size()));
    c.ids_.push_back(id);
    c.slugs_.emplace_back(node.slug());
  }
  const size_t n = c.ids_.size();
  auto fill = [&](const AdjMap& map, Side& s) -> bool {
    s.offsets.assign(n + 1, 0);
    uint64_t total = 0;
    // Lists of ids that are no stored node are never read from here: walks start and
    // continue on stored nodes only.
    for (size_t d = 0; d < n; ++d) {
      s.offsets[d] = total;
      if (auto it = map.find(c.ids_[d]); it != map.end()) total += it->second.size();
    }
    s.offsets[n] = total;
    s.neighbours.resize(total);
    s.types.resize(total);
    for (size_t d = 0; d < n; ++d) {
      auto it = map.find(c.ids_[d]);
      if (it == map.end()) continue;
      uint64_t at = s.offsets[d];
      for (const AdjEntry& e : it->second) {
        auto [t, fresh] = c.type_numbers_.try_emplace(e.type, uint16_t(c.type_hashes_.size()));
        if (fresh) {
          if (c.type_hashes_.size() >= kNoType) return false;
          c.type_hashes_.push_back(e.type);
        }
        auto nb = c.dense_.find(e.neighbour);
        s.neighbours[at] = nb == c.dense_.end() ? kMissing : nb->second;
        s.types[at] = t->second;
        ++at;
      }
    }
    return true;
  };
  if (!fill(edges.out_edges, c.out_) || !fill(edges.in_edges, c.in_)) return std::nullopt;
  return c;
}

std::span<const uint32_t> CompactAdjacency::degrees(bool incoming, std::optional<uint16_t> type) const {
  const uint16_t number = type.value_or(kNoType);
  const uint32_t key = (uint32_t(incoming) << 16) | number;
  std::lock_guard<std::mutex> lock(degrees_->mutex);
  auto& slot = degrees_->arrays[key];
  if (!slot) {
    const Side& s = side(incoming);
    auto counts = std::make_unique<std::vector<uint32_t>>(ids_.size(), 0);
    for (size_t d = 0; d < ids_.size(); ++d) {
      uint32_t n = 0;
      for (uint64_t k = s.offsets[d]; k < s.offsets[d + 1]; ++k) {
        n += s.neighbours[k] != kMissing && (!type || s.types[k] == number);
      }
      (*counts)[d] = n;
    }
    slot = std::move(counts);
  }
  return *slot;
}

uint64_t CompactAdjacency::memory_bytes() const {
  uint64_t b = ids_.capacity() * sizeof(NodeId) + slugs_.capacity() * sizeof(CompactString);
  for (const CompactString& s : slugs_) b += s.heap_bytes();
  b += dense_.capacity() * (sizeof(std::pair<NodeId, Dense>) + 1);
  b += type_hashes_.capacity() * sizeof(EdgeTypeHash) + type_numbers_.capacity() * (sizeof(std::pair<EdgeTypeHash, uint16_t>) + 1);
  for (const Side* s : {&out_, &in_}) {
    b += s->offsets.capacity() * sizeof(uint64_t) + s->neighbours.capacity() * sizeof(Dense) +
         s->types.capacity() * sizeof(uint16_t);
  }
  std::lock_guard<std::mutex> lock(degrees_->mutex);
  for (const auto& [key, counts] : degrees_->arrays) b += counts->capacity() * sizeof(uint32_t);
  return b;
}

std::shared_ptr<const CompactAdjacency> Database::compact_adjacency(bool build) const {
  if (has_topology_view()) return nullptr;
  std::lock_guard<std::mutex> lock(compact_mutex_);
  if (compact_ && compact_->node_version() == nodes_.version() && compact_->edge_version() == edges_.version())
    return compact_;
  compact_.reset();  // stale: its memory goes now, not at the next build
  if (!build) return nullptr;
  std::optional<CompactAdjacency> built = CompactAdjacency::build(nodes_, edges_);
  if (!built) return nullptr;
  compact_ = std::make_shared<const CompactAdjacency>(std::move(*built));
  return compact_;
}

std::shared_ptr<const CompactAdjacency> Database::compact_adjacency_after(uint64_t entries) const {
  if (has_topology_view()) return nullptr;
  {
    std::lock_guard<std::mutex> lock(compact_mutex_);
    const std::pair<uint64_t, uint64_t> now{nodes_.version(), edges_.version()};
    if (compact_ && compact_->node_version() == now.first && compact_->edge_version() == now.second) return compact_;
    if (compact_reads_versions_ != now) {
      compact_reads_versions_ = now;
      compact_reads_ = 0;
      compact_build_reads_.reset();
    }
    compact_reads_ = entries > UINT64_MAX - compact_reads_ ? UINT64_MAX : compact_reads_ + entries;
    // A build reads every node and both lists of every edge; the entries are counted (a
    // pass over the lists) only once the reads outgrow the lists themselves.
    if (compact_reads_ < nodes_.size() + edges_.out_edges.size() + edges_.in_edges.size()) return nullptr;
    if (!compact_build_reads_) compact_build_reads_ = nodes_.size() + 2 * edges_.edge_count();
    if (compact_reads_ < *compact_build_reads_) return nullptr;
  }
  return compact_adjacency(/*build=*/true);
}

}  // namespace qd

namespace qd {

std::optional<EdgeTypeHash> Database::sole_edge_type() const {
  if (has_topology_view()) return std::nullopt;
  std::lock_guard<std::mutex> lock(compact_mutex_);
  const uint64_t version = edges_.version();
  if (sole_edge_type_ && sole_edge_type_->first == version) return sole_edge_type_->second;
  const bool counted = compact_reads_versions_.second == version;
  if (!counted || compact_reads_ < edges_.out_edges.size()) return std::nullopt;
  // Every edge has an outgoing entry of its type: the outgoing lists name every type.
  std::optional<EdgeTypeHash> sole;
  bool several = false;
  for (const auto& [from, list] : edges_.out_edges) {
    for (const AdjEntry& e : list) {
      if (!sole) sole = e.type;
      else if (*sole != e.type) several = true;
    }
    if (several) break;
  }
  if (several) sole.reset();
  sole_edge_type_.emplace(version, sole);
  return sole;
}

}  // namespace qd
