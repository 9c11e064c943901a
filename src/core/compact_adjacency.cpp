#include "core/compact_adjacency.h"

#include <atomic>
#include <new>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "core/database.h"
#include "core/node_table.h"

namespace qd {

namespace {

// Lists per piece of the parallel fill: small enough that a few dozen pieces share the
// threads evenly, large enough that a piece's own type table costs nothing.
constexpr size_t kListsPerPiece = 4096;

// One stored node's list of one direction, with the node's dense number.
struct ListRef {
  CompactAdjacency::Dense d;
  const AdjList* list;
};

// One piece of the fill: its lists, the side they go to, and the types it met in the
// order it met them (its entries hold numbers into that order until merged).
struct Piece {
  bool incoming;
  size_t first, end;  // into that side's ListRef vector
  std::vector<EdgeTypeHash> types;
};

}  // namespace

std::optional<CompactAdjacency> CompactAdjacency::build(const NodeTable& nodes, const EdgeStore& edges,
                                                        bool parallel) {
  CompactAdjacency c;
  c.node_version_ = nodes.version();
  c.edge_version_ = edges.version();
  c.ids_.reserve(nodes.size());
  c.slugs_.reserve(nodes.size());
  c.dense_.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    c.dense_.insert(id, Dense(c.ids_.size()));
    c.ids_.push_back(id);
    c.slugs_.emplace_back(node.slug());
  }
  const size_t n = c.ids_.size();
  // The maps are walked in their own order (a probe per node in table order would miss
  // the cache on each); lists of ids that are no stored node are left out, since walks
  // start and continue on stored nodes only.
  std::vector<ListRef> refs[2];
  auto lay_out = [&](const AdjMap& map, Side& s, std::vector<ListRef>& r) {
    s.offsets.assign(n + 1, 0);
    r.reserve(std::min(map.size(), n));
    for (const auto& [id, list] : map) {
      const Dense d = c.dense_.find(id);
      if (d == kMissing || list.empty()) continue;
      r.push_back({d, &list});
      s.offsets[d] = list.size();
    }
    uint64_t total = 0;
    for (size_t d = 0; d <= n; ++d) total += std::exchange(s.offsets[d], total);
    s.neighbours.resize(total);
    s.types.resize(total);
  };
  std::vector<Piece> pieces;
  auto run = [&](auto&& f0, auto&& f1) {
    if (parallel) {
      tbb::parallel_invoke(f0, f1);
    } else {
      f0();
      f1();
    }
  };
  run([&] { lay_out(edges.out_edges, c.out_, refs[0]); }, [&] { lay_out(edges.in_edges, c.in_, refs[1]); });
  for (bool incoming : {false, true}) {
    const size_t lists = refs[incoming].size();
    for (size_t first = 0; first < lists; first += kListsPerPiece) {
      pieces.push_back({incoming, first, std::min(lists, first + kListsPerPiece), {}});
    }
  }
  // Each piece numbers the types it meets itself; a last-type check spares the table
  // probe on runs of one type, the usual case.
  auto fill = [&](Piece& p) -> bool {
    Side& s = p.incoming ? c.in_ : c.out_;
    absl::flat_hash_map<EdgeTypeHash, uint16_t> numbers;
    EdgeTypeHash last_type = 0;
    uint16_t last_number = kNoType;
    for (size_t i = p.first; i < p.end; ++i) {
      const ListRef& r = refs[p.incoming][i];
      // The id lookups are what the fill waits on: a list's probes all start loading
      // before the first is read, and the next list's entries load meanwhile.
      if (i + 2 < p.end) prefetch_line(refs[p.incoming][i + 2].list->data());
      for (const AdjEntry& e : *r.list) c.dense_.prefetch(e.neighbour);
      uint64_t at = s.offsets[r.d];
      for (const AdjEntry& e : *r.list) {
        if (e.type != last_type || last_number == kNoType) {
          auto [t, fresh] = numbers.try_emplace(e.type, uint16_t(p.types.size()));
          if (fresh) {
            if (p.types.size() >= kNoType) return false;
            p.types.push_back(e.type);
          }
          last_type = e.type;
          last_number = t->second;
        }
        s.neighbours[at] = c.dense_.find(e.neighbour);
        s.types[at] = last_number;
        ++at;
      }
    }
    return true;
  };
  std::atomic<bool> failed{false};
  if (parallel && pieces.size() > 1) {
    tbb::parallel_for(size_t(0), pieces.size(), [&](size_t i) {
      if (!fill(pieces[i])) failed = true;
    });
  } else {
    for (Piece& p : pieces) failed = failed || !fill(p);
  }
  if (failed) return std::nullopt;
  // The pieces' numbers merged in piece order: the same numbering a single pass over every
  // list in that order gives, so the result does not depend on the threads.
  std::vector<uint16_t> global;
  for (const Piece& p : pieces) {
    global.clear();
    bool same = true;
    for (EdgeTypeHash type : p.types) {
      auto [t, fresh] = c.type_numbers_.try_emplace(type, uint16_t(c.type_hashes_.size()));
      if (fresh) {
        if (c.type_hashes_.size() >= kNoType) return std::nullopt;
        c.type_hashes_.push_back(type);
      }
      same = same && t->second == global.size();
      global.push_back(t->second);
    }
    if (same) continue;
    Side& s = p.incoming ? c.in_ : c.out_;
    for (size_t i = p.first; i < p.end; ++i) {
      const ListRef& r = refs[p.incoming][i];
      for (uint64_t k = s.offsets[r.d]; k < s.offsets[r.d + 1]; ++k) s.types[k] = global[s.types[k]];
    }
  }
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
  b += dense_.memory_bytes();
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
  settle_edges();
  // Out of memory the walk goes on over the lists; the next caller may try again.
  try {
    std::optional<CompactAdjacency> built = CompactAdjacency::build(nodes_, edges_);
    if (!built) return nullptr;
    compact_ = std::make_shared<const CompactAdjacency>(std::move(*built));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return compact_;
}

std::shared_ptr<const CompactAdjacency> Database::compact_adjacency_after(uint64_t reads) const {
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
    compact_reads_ = reads > UINT64_MAX - compact_reads_ ? UINT64_MAX : compact_reads_ + reads;
    // A build reads every node and both entries of every edge. Measured on 100,000 nodes
    // and 1,000,000 edges (bench/compact_micro, bench/compact_breakeven.py), it costs
    // 12 ns per such read on the machine's threads, 32 ns on one, while each read the
    // callers report (a list entry or a lookup) costs 35 ns more on the lists than on the
    // compact form: a build is repaid by a third (on one thread, about all) of what it
    // reads. Building after half that many reads keeps repeated walks within about one
    // build's cost of the better choice either way. The entries are counted (a pass over
    // the lists) only once the reads outgrow half the lists themselves.
    if (compact_reads_ < (nodes_.size() + edges_.out_edges.size() + edges_.in_edges.size()) / 2) return nullptr;
    if (!compact_build_reads_) compact_build_reads_ = nodes_.size() + 2 * edges_.edge_count();
    if (compact_reads_ < *compact_build_reads_ / 2) return nullptr;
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
  // Every entry's type is named: with one name and any edge, no pass is needed (a pass
  // inside the first query to ask would stall it for a whole-list read).
  if (edges_.type_names.size() == 1) {
    std::optional<EdgeTypeHash> sole;
    if (edges_.edge_count() > 0) sole = edges_.type_names.begin()->first;
    sole_edge_type_.emplace(version, sole);
    return sole;
  }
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
