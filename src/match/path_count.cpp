#include "match/path_count.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/node_reads.h"
#include "match/compact_steps.h"
#include "match/end_key.h"
#include "match/hop_rule.h"
#include "match/walk.h"
#include "match/walk_filter.h"

namespace qd {

namespace {

// Levels at most this long are kept as they grow; longer ones are summed per node, so a
// level holds one entry per distinct node however many walks reach it.
constexpr size_t kMergeAbove = 256;
// Ranges of more depths than this count over the compact adjacency, built for them.
constexpr uint32_t kLongRange = 256;
// A position no comparison is made at.
constexpr size_t kNoTests = SIZE_MAX;

// Walk counts grow exponentially with depth on dense cyclic graphs: a sum past 2^64 - 1
// stays there instead of wrapping.
void add_to(uint64_t& sum, uint64_t c) {
  if (__builtin_add_overflow(sum, c, &sum)) sum = UINT64_MAX;
}

// A sum that has passed 2^64 - 1 stays there: deeper levels cannot change the answer (the
// count is refused), so a long range of depths stops at the overflow.
bool saturated(const uint64_t* sum) { return sum && *sum == UINT64_MAX; }

// Whether the depths of a hop go on: the total so far (`last`, when the count is summed) has not
// passed 2^64 - 1 and the walks stepped so far are within the query's budget. Every depth
// takes the walks it steps from the budget, as hop expansion takes each walk it grows, so a
// count is held to max_match_rows as the walks it counts would be, and a long range of depths
// stops at the depth that passes either bound instead of running to the range's end.
bool counting(const uint64_t* last, const MatchBudget* budget) {
  return !saturated(last) && !(budget && budget->exhausted());
}

// Closes a depth that stepped `stepped` walks, `ended` of which end there: those go to the
// total (when summed), and the walks stepped to the budget unless the total has passed
// 2^64 - 1, which is refused in its own words.
void close_depth(uint64_t* last, uint64_t ended, uint64_t stepped, MatchBudget* budget) {
  if (last) add_to(*last, ended);
  if (budget && !saturated(last)) budget->take(stepped);
}

// Walk counts summed per node, each node listed where it was first met: the order of a
// level, and so the order its nodes' groups are seen in, is the same on every call.
class NodeSums {
 public:
  explicit NodeSums(uint64_t expected) { at_.reserve(expected); }
  void add(NodeId id, uint64_t c) {
    auto [it, fresh] = at_.try_emplace(id, sums_.size());
    if (fresh) sums_.emplace_back(id, c);
    else add_to(sums_[it->second].second, c);
  }
  NodeCounts take() { return std::move(sums_); }

 private:
  absl::flat_hash_map<NodeId, size_t> at_;
  NodeCounts sums_;
};

// `nodes` bounds the distinct ids: a table sized for every entry of a long level would
// spread a few distinct nodes over far more memory than the caches hold.
void sum_equal_nodes(NodeCounts& level, uint64_t nodes) {
  NodeSums sums(std::min<uint64_t>(level.size(), nodes));
  for (const auto& [id, c] : level) sums.add(id, c);
  level = sums.take();
}

void merge_equal_nodes(NodeCounts& level, uint64_t nodes) {
  if (level.size() > kMergeAbove) sum_equal_nodes(level, nodes);
}

class Counter {
 public:
  Counter(const Database& db, NodeTests* tests, MatchBudget* budget)
      : db_(db), tests_(tests), budget_(budget), ends_(db), nodes_(db.node_count()) {}

  NodeCounts seed(std::span<const NodeId> starts) const {
    NodeCounts level;
    level.reserve(starts.size());
    if (tests_) {
      // Over a remote store the starts' payloads come in together, not one request each.
      tests_->read_ahead(0, starts);
      tests_->prepare(0, starts);
    }
    for (NodeId id : starts) {
      if (ends_well(0, id)) level.emplace_back(id, 1);
    }
    return level;
  }

  // Calls f(neighbour, count) for every walk step of `h` from the level's nodes; the
  // comparisons of position `pos` are answered for each list's nodes before f sees them.
  template <class F>
  void step(const MatchHop& h, size_t pos, const NodeCounts& level, F&& f) const {
    const bool tested = tests_ && tests_->tests(pos);
    for (size_t j = 0; j < level.size(); ++j) {
      if (j == 0) {
        for (size_t k = 0; k < std::min(2 * kPrefetchAhead, level.size()); ++k) prefetch_lists(h, level[k].first);
      } else if (j + 2 * kPrefetchAhead < level.size()) {
        prefetch_lists(h, level[j + 2 * kPrefetchAhead].first);
      }
      if (j + kPrefetchAhead < level.size()) prefetch_entries(h, level[j + kPrefetchAhead].first);
      const auto [node, c] = level[j];
      if (hop_reads_out(h)) each_entry(h, pos, tested, node, false, db_.out_neighbors(node), c, f);
      if (hop_reads_in(h)) each_entry(h, pos, tested, node, true, db_.in_neighbors(node), c, f);
    }
  }

  // Reads so far: list entries plus one per list looked up, the probe the compact form's
  // dense numbers spare.
  uint64_t reads() const { return reads_; }

  // The walks of one hop from `level`, per end node; `last` (when set) receives only the
  // sum of what each depth adds instead of its nodes, depth by depth. With `ends_refused`
  // (the caller refuses an end's count past 2^64 - 1), the depths stop once one passes it.
  NodeCounts hop(size_t i, const MatchHop& h, NodeCounts level, uint64_t* last, bool ends_refused = false) const {
    NodeCounts result;
    const uint32_t min = std::max<uint32_t>(h.min_hops, 1);
    const size_t pos = i + 1;
    const bool tested = tests_ && tests_->tests(pos);
    uint32_t depths = 0;  // depths that added to the result
    bool summed = false;  // the result was summed per node on the way
    bool end_saturated = false;
    for (uint32_t depth = 1; depth <= h.max_hops && !level.empty() && counting(last, budget_) && !end_saturated;
         ++depth) {
      if (last && depth == h.max_hops) {
        if (depth >= min) {
          uint64_t stepped = 0, ended = 0;
          if (!tested && whole_lists(h)) {
            add_list_lengths(h, level, stepped);
            ended = stepped;
          } else {
            step(h, pos, level, [&](NodeId id, uint64_t c) {
              add_to(stepped, c);
              if (!tested || tests_->passes(pos, id)) add_to(ended, c);
            });
          }
          close_depth(last, ended, stepped, budget_);
        }
        break;
      }
      NodeCounts next;
      const size_t at = min <= depth ? pos : kNoTests;
      if (level.size() > kMergeAbove) {
        // A long level is summed per node as it is read, not listed first.
        NodeSums sums(std::min<uint64_t>(level.size(), nodes_));
        step(h, at, level, [&](NodeId id, uint64_t c) { sums.add(id, c); });
        next = sums.take();
      } else {
        next.reserve(level.size());
        step(h, at, level, [&](NodeId id, uint64_t c) { next.emplace_back(id, c); });
        merge_equal_nodes(next, nodes_);
      }
      uint64_t stepped = 0, ended = 0;
      for (const auto& e : next) add_to(stepped, e.second);
      // A walk passes through a node that fails the comparisons but does not end on it.
      if (depth >= min) {
        ++depths;
        for (const auto& e : next) {
          if (tested && !tests_->passes(pos, e.first)) continue;
          if (last) add_to(ended, e.second);
          else result.push_back(e);
          end_saturated = end_saturated || (ends_refused && e.second == kSaturatedCount);
        }
        // Summed per node as it grows: a long range of depths adds a level per depth.
        if (result.size() > kMergeAbove + 2 * nodes_) {
          sum_equal_nodes(result, nodes_);
          summed = true;
        }
      }
      close_depth(last, ended, stepped, budget_);
      level = std::move(next);
    }
    if (last) return {};
    // One depth's level is merged already when it is long.
    if (depths > 1 && summed) sum_equal_nodes(result, nodes_);
    else if (depths > 1) merge_equal_nodes(result, nodes_);
    return result;
  }

 private:
  template <class F>
  void each_entry(const MatchHop& h, size_t pos, bool tested, NodeId node, bool incoming, const NeighborList& list,
                  uint64_t c, F& f) const {
    ++reads_;
    if (!list) return;
    reads_ += list.entries().size();
    if (tested && !tests_->answered(pos)) {
      ids_.clear();
      for (const AdjEntry& e : list.entries()) {
        if (h.type_hash == 0 || e.type == h.type_hash) ids_.push_back(e.neighbour);
      }
      tests_->prepare(pos, ids_);
    }
    const std::span<const AdjEntry> entries = list.entries();
    // Each tested or looked-up neighbour costs a node lookup at a random place (a label is
    // read from the node's entry): started a few entries ahead, a hub's misses overlap
    // instead of being waited for one edge at a time.
    const bool looked_up = tested || !ends_.all_nodes();
    for (size_t i = 0; i < entries.size(); ++i) {
      const AdjEntry& e = entries[i];
      if (looked_up)
        prefetch_nodes_ahead(db_, i, entries.size(), [&](size_t j) { return entries[j].neighbour; },
                             [&](NodeId id) {
                               if (tested) tests_->prefetch(pos, id);
                             });
      if (h.type_hash != 0 && e.type != h.type_hash) continue;
      if (!hop_steps_over(h, incoming, node, e.neighbour) || !ends_.is_node(e.neighbour)) continue;
      f(e.neighbour, c);
    }
  }

  void prefetch_lists(const MatchHop& h, NodeId node) const {
    if (hop_reads_out(h)) db_.prefetch_neighbors(node, false);
    if (hop_reads_in(h)) db_.prefetch_neighbors(node, true);
  }
  void prefetch_entries(const MatchHop& h, NodeId node) const {
    if (hop_reads_out(h)) db_.prefetch_neighbor_entries(node, false);
    if (hop_reads_in(h)) db_.prefetch_neighbor_entries(node, true);
  }

  bool ends_well(size_t pos, NodeId id) const {
    return tests_ && tests_->tests(pos) ? tests_->passes(pos, id) : db_.contains_id(id);
  }

  // True when every entry of the lists `h` reads is a step it takes: a list's length is
  // then its count, and its entries need not be read. An undirected hop's lists may both
  // hold one self-loop, a single step.
  bool whole_lists(const MatchHop& h) const {
    if (!ends_.all_nodes() || h.undirected) return false;
    if (h.type_hash == 0) return true;
    if (!sole_type_) sole_type_ = db_.sole_edge_type();
    return *sole_type_ == h.type_hash;
  }

  // What one more step of `h` from the level adds when whole_lists(h): its walks times the
  // lengths of each node's lists.
  void add_list_lengths(const MatchHop& h, const NodeCounts& level, uint64_t& total) const {
    for (size_t j = 0; j < level.size(); ++j) {
      if (j == 0) {
        for (size_t k = 0; k < std::min(2 * kPrefetchAhead, level.size()); ++k) prefetch_lists(h, level[k].first);
      } else if (j + 2 * kPrefetchAhead < level.size()) {
        prefetch_lists(h, level[j + 2 * kPrefetchAhead].first);
      }
      const auto [node, c] = level[j];
      uint64_t length = 0;
      if (hop_reads_out(h)) length += db_.out_neighbors(node).entries().size();
      if (hop_reads_in(h)) length += db_.in_neighbors(node).entries().size();
      ++reads_;
      uint64_t walks;
      if (__builtin_mul_overflow(c, length, &walks)) walks = UINT64_MAX;
      add_to(total, walks);
    }
  }

  const Database& db_;
  NodeTests* tests_;
  MatchBudget* budget_;  // null: no cap on the walks stepped
  NodeEnds ends_;
  uint64_t nodes_;
  mutable std::vector<NodeId> ids_;  // one list's nodes, to be tested together
  mutable std::optional<std::optional<EdgeTypeHash>> sole_type_;  // db_.sole_edge_type(), once asked
  mutable uint64_t reads_ = 0;
};

// Calls f(neighbour, c) for every neighbour of dense node d along hop h (both ways for an
// undirected hop): one step of a walk count carrying d's count c.
template <class F>
void offer_hop_neighbours(const CompactAdjacency& adj, const MatchHop& h, uint16_t type, CompactAdjacency::Dense d,
                          uint64_t c, F& f) {
  if (hop_reads_out(h)) each_compact_entry(adj, false, d, type, [&](CompactAdjacency::Dense nb) { f(nb, c); });
  if (hop_reads_in(h)) {
    each_compact_entry(adj, true, d, type, [&](CompactAdjacency::Dense nb) {
      if (hop_steps_over(h, true, d, nb)) f(nb, c);
    });
  }
}

// The same counting over the compact adjacency, for levels of a good part of the graph:
// a level is a flat array of counts by dense number, a list two array reads, a comparison
// one bit.
class DenseCounter {
 public:
  using Dense = CompactAdjacency::Dense;
  using Level = std::vector<uint64_t>;  // walks by dense number; 0 = none
  // With ranks, each counted node of a level also holds its place in the order Counter meets
  // them (0, 1, ...; kUnranked elsewhere): a level is read by dense number, as without them, and
  // the next level's places are the order its nodes are first met when the level's nodes are
  // walked by place, each list in its order.
  using Ranks = std::vector<uint64_t>;
  static constexpr uint64_t kUnranked = UINT64_MAX;

  DenseCounter(const CompactAdjacency& adj, std::vector<const uint64_t*> passing, MatchBudget* budget)
      : adj_(adj), n_(adj.node_count()), passing_(std::move(passing)), budget_(budget) {}

  Level seed(std::span<const NodeId> starts, Ranks* ranks = nullptr) const {
    Level level(n_, 0);
    if (ranks) ranks->assign(n_, kUnranked);
    for (size_t i = 0; i < starts.size(); ++i) {
      std::optional<Dense> d = adj_.dense_of(starts[i]);
      if (!d || !passes(0, *d)) continue;
      if (ranks && (*ranks)[*d] == kUnranked) (*ranks)[*d] = i;
      add_to(level[*d], 1);
    }
    if (ranks) rerank(level, *ranks);
    return level;
  }

  // See Counter::hop; `last` receives the sum of every depth's walks instead of a level. With
  // `ranks` (the level's places), they become the result's: its nodes by the first depth that
  // reaches them, then by their places at that depth, as Counter lists them, so both give one
  // order of groups.
  Level hop(size_t i, const MatchHop& h, Level level, uint64_t* last, Ranks* ranks = nullptr,
            bool ends_refused = false) const {
    Level result(last ? 0 : n_, 0);
    Ranks result_ranks;
    if (ranks && !last) result_ranks.assign(n_, kUnranked);
    const uint32_t min = std::max<uint32_t>(h.min_hops, 1);
    const size_t pos = i + 1;
    const uint16_t type = compact_type(adj_, h);
    // A depth reads the nodes that carry walks, not the whole array: once the walks keep to a
    // few nodes (a cycle the rest of the graph leads into), a long range costs those nodes
    // per depth. The arrays are zero (unranked) outside the listed nodes, and reused.
    std::vector<Dense> live;
    for (Dense d = 0; d < n_; ++d) {
      if (level[d] != 0) live.push_back(d);
    }
    Level next(n_, 0);
    Ranks next_ranks;
    if (ranks) next_ranks.assign(n_, kUnranked);
    std::vector<Dense> next_live;
    bool end_saturated = false;
    for (uint32_t depth = 1; depth <= h.max_hops && !live.empty() && counting(last, budget_) && !end_saturated;
         ++depth) {
      uint64_t stepped = 0, ended = 0;
      if (last && depth == h.max_hops) {
        if (depth >= min) {
          step(h, type, level, live, [&](Dense d, uint64_t c) {
            add_to(stepped, c);
            if (passes(pos, d)) add_to(ended, c);
          });
          close_depth(last, ended, stepped, budget_);
        }
        break;
      }
      next_live.clear();
      auto offer = [&](Dense e, uint64_t walks) {
        if (next[e] == 0) next_live.push_back(e);
        add_to(next[e], walks);
        add_to(stepped, walks);
      };
      if (ranks) {
        // The level's nodes in their places (0, 1, ... below its size), each list in its
        // order: a node's place is the count of nodes met before it.
        std::vector<Dense> by_place(live.size());
        for (Dense d : live) by_place[(*ranks)[d]] = d;
        uint64_t met = 0;
        auto ranked = [&](Dense e, uint64_t walks) {
          offer(e, walks);
          if (next_ranks[e] == kUnranked) next_ranks[e] = met++;
        };
        step(h, type, level, by_place, ranked);
      } else {
        step(h, type, level, live, offer);
      }
      for (Dense d : next_live) {
        const uint64_t c = next[d];
        // A walk passes through a node that fails the comparisons but does not end on it.
        if (depth < min || !passes(pos, d)) continue;
        add_to(last ? ended : result[d], c);
        end_saturated = end_saturated || (ends_refused && !last && result[d] == kSaturatedCount);
        if (ranks && !last) {
          // One depth needs no depth above the place, and keeps the keys small for rerank.
          const uint64_t key = h.max_hops == 1 ? next_ranks[d] : (uint64_t(depth) << kPlaceBits) | next_ranks[d];
          result_ranks[d] = std::min(result_ranks[d], key);
        }
      }
      close_depth(last, ended, stepped, budget_);
      for (Dense d : live) {
        level[d] = 0;
        if (ranks) (*ranks)[d] = kUnranked;
      }
      std::swap(level, next);
      if (ranks) std::swap(*ranks, next_ranks);
      std::swap(live, next_live);
    }
    if (ranks && !last) {
      rerank(result, result_ranks);
      *ranks = std::move(result_ranks);
    }
    return result;
  }

  static bool empty(const Level& level) {
    return std::all_of(level.begin(), level.end(), [](uint64_t c) { return c == 0; });
  }

  // The counted nodes at their places; with `places`, by dense number and their places there.
  NodeCounts node_counts(const Level& level, const Ranks& ranks, std::vector<uint64_t>* places) const {
    if (places) {
      NodeCounts out;
      for (Dense d = 0; d < n_; ++d) {
        if (level[d] == 0) continue;
        out.emplace_back(adj_.id_of(d), level[d]);
        places->push_back(ranks[d]);
      }
      return out;
    }
    size_t counted = 0;
    for (Dense d = 0; d < n_; ++d) counted += level[d] != 0;
    NodeCounts out(counted);
    for (Dense d = 0; d < n_; ++d) {
      if (level[d] != 0) out[ranks[d]] = {adj_.id_of(d), level[d]};
    }
    return out;
  }

 private:
  // A depth's bits above a place.
  static constexpr unsigned kPlaceBits = 40;

  // The counted nodes' keys replaced by their places in key order: 0, 1, ...
  void rerank(const Level& level, Ranks& keys) const {
    // Keys below the node count (the starts' indices, one depth's places) go by a bucket pass.
    bool small = true;
    for (Dense d = 0; d < n_ && small; ++d) small = level[d] == 0 || keys[d] < n_;
    if (small) {
      std::vector<Dense> at(n_, n_);
      for (Dense d = 0; d < n_; ++d) {
        if (level[d] != 0) at[keys[d]] = d;
      }
      uint64_t r = 0;
      for (Dense d : at) {
        if (d != n_) keys[d] = r++;
      }
      return;
    }
    std::vector<std::pair<uint64_t, Dense>> order;
    for (Dense d = 0; d < n_; ++d) {
      if (level[d] != 0) order.emplace_back(keys[d], d);
    }
    std::sort(order.begin(), order.end());
    for (size_t r = 0; r < order.size(); ++r) keys[order[r].second] = r;
  }

  bool passes(size_t pos, Dense d) const {
    const uint64_t* bits = pos < passing_.size() ? passing_[pos] : nullptr;
    return !bits || ((bits[d >> 6] >> (d & 63)) & 1);
  }

  // One step from each node of `nodes`, in that order, carrying its walks.
  template <class F>
  void step(const MatchHop& h, uint16_t type, const Level& level, std::span<const Dense> nodes, F&& f) const {
    if (type == CompactAdjacency::kNoType) return;
    for (Dense d : nodes) offer_hop_neighbours(adj_, h, type, d, level[d], f);
  }

  const CompactAdjacency& adj_;
  Dense n_;
  std::vector<const uint64_t*> passing_;  // per position; null = no comparisons there
  MatchBudget* budget_;
};

// Walk sums from a few starts over a compact adjacency that is already current: levels are
// short lists of dense numbers, merged in a scratch array instead of a hash map.
class SparseCounter {
 public:
  using Dense = CompactAdjacency::Dense;
  using Level = std::vector<std::pair<Dense, uint64_t>>;

  SparseCounter(const CompactAdjacency& adj, MatchBudget* budget) : adj_(adj), budget_(budget) {
    // The scratch is all zero between merges, so it is only ever grown.
    if (sums().size() < adj.node_count()) sums().resize(adj.node_count(), 0);
  }

  Level seed(std::span<const NodeId> starts) const {
    Level level;
    for (NodeId id : starts) {
      if (std::optional<Dense> d = adj_.dense_of(id)) level.emplace_back(*d, 1);
    }
    return merged(level);
  }

  // Counter::hop without comparisons, for the sum only. The final depth of the last hop
  // reads no list: each node adds its count times its degree for the hop. With `merge_end`
  // false the hop's last level may list a node twice, for a caller that only weighs it.
  Level hop(const MatchHop& h, Level level, uint64_t* last, bool merge_end = true) const {
    Level result;
    const uint32_t min = std::max<uint32_t>(h.min_hops, 1);
    const uint16_t type = compact_type(adj_, h);
    if (type == CompactAdjacency::kNoType) return result;
    uint32_t depths = 0;
    for (uint32_t depth = 1; depth <= h.max_hops && !level.empty() && counting(last, budget_); ++depth) {
      uint64_t stepped = 0;
      if (last && depth == h.max_hops) {
        if (depth < min) break;
        // An undirected hop's degrees count a self-loop twice, once per list.
        if (h.undirected) step(h, type, level, [&](Dense, uint64_t c) { add_to(stepped, c); });
        else add_degree_sums(h, type, level, stepped);
        close_depth(last, stepped, stepped, budget_);
        break;
      }
      Level next;
      step(h, type, level, [&](Dense d, uint64_t c) {
        next.emplace_back(d, c);
        add_to(stepped, c);
      });
      // A level only weighed by degrees adds the same unmerged.
      const bool weighed_only = last ? depth + 1 == h.max_hops : depth == h.max_hops && !merge_end;
      if (!weighed_only) next = merged(next);
      if (depth >= min) {
        ++depths;
        if (!last) {
          result.insert(result.end(), next.begin(), next.end());
          // Summed per node as it grows: a long range of depths adds a level per depth.
          if (result.size() > 2 * size_t(adj_.node_count()) + 64) result = merged(result);
        }
      }
      close_depth(last, depth >= min ? stepped : 0, stepped, budget_);
      level = std::move(next);
    }
    return depths > 1 ? merged(result) : result;
  }

 private:
  static std::vector<uint64_t>& sums() {
    thread_local std::vector<uint64_t> s;
    return s;
  }

  // One entry per dense number, in first-seen order.
  Level merged(const Level& level) const {
    std::vector<uint64_t>& s = sums();
    Level out;
    for (const auto& [d, c] : level) {
      if (s[d] == 0) out.emplace_back(d, 0);
      add_to(s[d], c);
    }
    for (auto& [d, c] : out) {
      c = s[d];
      s[d] = 0;
    }
    return out;
  }

  template <class F>
  void step(const MatchHop& h, uint16_t type, const Level& level, F&& f) const {
    constexpr size_t kAhead = 8;
    auto prefetch = [&](size_t j) {
      if (hop_reads_out(h)) adj_.prefetch(false, level[j].first);
      if (hop_reads_in(h)) adj_.prefetch(true, level[j].first);
    };
    for (size_t j = 0; j < std::min(kAhead, level.size()); ++j) prefetch(j);
    for (size_t j = 0; j < level.size(); ++j) {
      if (j + kAhead < level.size()) prefetch(j + kAhead);
      offer_hop_neighbours(adj_, h, type, level[j].first, level[j].second, f);
    }
  }

  // What one more step of `h` from the level adds: its walks times the entries each node's
  // lists offer (both lists for an undirected hop, as the step reads them).
  void add_degree_sums(const MatchHop& h, uint16_t type, const Level& level, uint64_t& total) const {
    const std::optional<uint16_t> t = type == kAnyType ? std::nullopt : std::optional<uint16_t>(type);
    auto weigh = [&](bool incoming) {
      const std::span<const uint32_t> degrees = adj_.degrees(incoming, t);
      for (const auto& [d, c] : level) {
        uint64_t walks;
        if (__builtin_mul_overflow(c, uint64_t(degrees[d]), &walks)) walks = UINT64_MAX;
        add_to(total, walks);
      }
    };
    if (hop_reads_out(h)) weigh(false);
    if (hop_reads_in(h)) weigh(true);
  }

  const CompactAdjacency& adj_;
  MatchBudget* budget_;
};

bool has_tests(const NodeTests* tests, size_t positions) {
  for (size_t pos = 0; tests && pos < positions; ++pos) {
    if (tests->tests(pos)) return true;
  }
  return false;
}

// The compact adjacency and the comparisons as bitmaps when the starts are a whole-graph
// sized level: building it costs a pass over every list, which a few starts never repay.
// A few starts whose lists are long (a hub) step onto a good part of the graph at once: a
// tested step is then a bit test where the lists cost a node lookup at a random place per
// entry, which grows with the graph once it outgrows the caches. Their walk takes the
// compact form only when it is current: a hub's lists may be a small part of the graph,
// and their reads (reported by the walk over the lists) build it once they add up.
struct DenseSetup {
  std::shared_ptr<const CompactAdjacency> adj;
  std::vector<const uint64_t*> passing;
};

enum class DenseWish { No, IfCurrent, Build };

DenseWish dense_wish(const Database& db, std::span<const NodeId> starts, std::span<const MatchHop> hops,
                     const NodeTests* tests) {
  constexpr size_t kLeast = 1024;
  if (!memory_lists_every_node(db)) return DenseWish::No;
  const uint64_t nodes = db.node_count();
  if (starts.size() >= kLeast) return starts.size() * 8 < nodes ? DenseWish::No : DenseWish::Build;
  if (!has_tests(tests, hops.size() + 1)) return DenseWish::No;
  // The entries the first hop reads from the starts, counted until they are enough.
  const uint64_t enough = std::max<uint64_t>(kLeast, nodes / 8);
  const MatchHop& h = hops.front();
  uint64_t entries = 0;
  for (size_t i = 0; i < starts.size() && entries < enough; ++i) {
    if (hop_reads_out(h)) entries += db.out_neighbors(starts[i]).entries().size();
    if (hop_reads_in(h)) entries += db.in_neighbors(starts[i]).entries().size();
  }
  return entries < enough ? DenseWish::No : DenseWish::IfCurrent;
}

std::optional<DenseSetup> dense_setup(const Database& db, DenseWish wish, size_t positions, NodeTests* tests) {
  if (wish == DenseWish::No) return std::nullopt;
  DenseSetup s;
  s.adj = db.compact_adjacency(/*build=*/wish == DenseWish::Build);
  if (!s.adj) return std::nullopt;
  s.passing.assign(positions, nullptr);
  for (size_t pos = 0; tests && pos < positions; ++pos) {
    if (!tests->tests(pos)) continue;
    const std::vector<uint64_t>* bits = tests->dense_passing(pos, *s.adj);
    if (!bits) return std::nullopt;
    s.passing[pos] = bits->data();
  }
  return s;
}

// Walks already summed by the hops before the last are merged per node, so the result is
// one entry per node.
NodeCounts run_hops(const Counter& counter, NodeCounts frontier, std::span<const MatchHop> hops, uint64_t* last,
                    bool ends_refused = false) {
  for (size_t i = 0; i < hops.size() && !frontier.empty(); ++i) {
    const bool final_hop = i + 1 == hops.size();
    frontier = counter.hop(i, hops[i], std::move(frontier), final_hop ? last : nullptr, final_hop && ends_refused);
  }
  return frontier;
}

// The same over dense levels; `last` (when set) receives the final hop's sum.
DenseCounter::Level run_dense_hops(const DenseCounter& counter, std::span<const NodeId> starts,
                                   std::span<const MatchHop> hops, uint64_t* last,
                                   DenseCounter::Ranks* ranks = nullptr, bool ends_refused = false) {
  DenseCounter::Level level = counter.seed(starts, ranks);
  for (size_t i = 0; i < hops.size() && !DenseCounter::empty(level); ++i) {
    const bool final_hop = i + 1 == hops.size();
    level = counter.hop(i, hops[i], std::move(level), final_hop ? last : nullptr, ranks, final_hop && ends_refused);
  }
  return level;
}

// The walks of the pattern summed into `total`, depth by depth, until the sum passes 2^64 - 1
// or the walks stepped pass the budget.
void sum_pattern_walks(const Database& db, std::span<const NodeId> starts, std::span<const MatchHop> hops,
                       MatchBudget* budget, NodeTests* tests, uint64_t& total) {
  if (starts.empty() || hops.empty()) return;
  const DenseWish wish = dense_wish(db, starts, hops, tests);
  if (auto dense = dense_setup(db, wish, hops.size() + 1, tests)) {
    DenseCounter counter(*dense->adj, std::move(dense->passing), budget);
    run_dense_hops(counter, starts, hops, &total);
    return;
  }
  const bool untested = !has_tests(tests, hops.size() + 1);
  if (untested) {
    // A few starts read the compact form when it is current; repeated counts build it once
    // their reads add up to what a build costs. A long range reads the lists of the same
    // nodes once per depth, and a build (one pass over the lists) costs less than a few
    // depths of hashed levels: it is built at once.
    const bool long_range =
        std::any_of(hops.begin(), hops.end(), [](const MatchHop& h) { return h.max_hops > kLongRange; });
    if (auto adj = db.compact_adjacency(/*build=*/long_range)) {
      SparseCounter counter(*adj, budget);
      SparseCounter::Level level = counter.seed(starts);
      for (size_t i = 0; i < hops.size() && !level.empty(); ++i) {
        const bool final_hop = i + 1 == hops.size();
        // A final hop of one step only weighs the level before it.
        const bool merge_end = i + 2 != hops.size() || hops.back().max_hops != 1;
        level = counter.hop(hops[i], std::move(level), final_hop ? &total : nullptr, merge_end);
      }
      return;
    }
  }
  Counter counter(db, tests, budget);
  run_hops(counter, counter.seed(starts), hops, &total);
  if (untested || wish == DenseWish::IfCurrent) db.compact_adjacency_after(counter.reads());
}

}  // namespace

Result<NodeCounts> count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                                       std::span<const MatchHop> hops, MatchBudget* budget, NodeTests* tests,
                                       std::vector<uint64_t>* places, bool ends_refused) {
  if (starts.empty() || hops.empty()) return NodeCounts{};
  const DenseWish wish = dense_wish(db, starts, hops, tests);
  if (auto dense = dense_setup(db, wish, hops.size() + 1, tests)) {
    // The nodes in the order the walks meet them, as the other roads list them: groups tied
    // under ORDER BY ... LIMIT then fall alike on every open.
    DenseCounter counter(*dense->adj, std::move(dense->passing), budget);
    DenseCounter::Ranks ranks;
    const DenseCounter::Level level = run_dense_hops(counter, starts, hops, nullptr, &ranks, ends_refused);
    if (budget && budget->exhausted()) return std::unexpected(*budget->error());
    if (ends_refused && std::find(level.begin(), level.end(), kSaturatedCount) != level.end())
      return std::unexpected(count_overflow_error());
    return counter.node_counts(level, ranks, places);
  }
  Counter counter(db, tests, budget);
  NodeCounts out = run_hops(counter, counter.seed(starts), hops, nullptr, ends_refused);
  if (wish == DenseWish::IfCurrent) db.compact_adjacency_after(counter.reads());
  if (budget && budget->exhausted()) return std::unexpected(*budget->error());
  if (ends_refused && std::any_of(out.begin(), out.end(), [](const auto& e) { return e.second == kSaturatedCount; }))
    return std::unexpected(count_overflow_error());
  // A level at most kMergeAbove long may still list a node twice.
  if (out.size() <= kMergeAbove) sum_equal_nodes(out, db.node_count());
  return out;
}

Result<uint64_t> count_pattern_walks(const Database& db, std::span<const NodeId> starts,
                                     std::span<const MatchHop> hops, MatchBudget* budget, NodeTests* tests) {
  uint64_t total = 0;
  sum_pattern_walks(db, starts, hops, budget, tests, total);
  if (budget && budget->exhausted()) return std::unexpected(*budget->error());
  return total;
}

std::optional<MatchBudget> counted_walks_budget(const Database& db) {
  if (!db.settings().max_match_rows_set) return std::nullopt;
  return MatchBudget(db.settings().max_match_rows);
}

std::optional<Result<JsonValue>> count_only_row(const Database& db, const SelectQuery& q,
                                                std::span<const NodeId> starts, NodeTests& tests) {
  const std::optional<Result<JsonValue>> not_this_shape;
  if (q.hops.empty() || q.with_stages || q.group_by || !tests.residual().empty() || !q.filters.empty()) {
    return not_this_shape;
  }
  if (q.limit && *q.limit == 0) return not_this_shape;
  for (const SelectExpr& e : q.returns) {
    if (!std::holds_alternative<sel::Count>(e.expr)) return not_this_shape;
  }
  std::optional<MatchBudget> budget = counted_walks_budget(db);
  uint64_t total = 0;
  if (hop_end_pinned_by_key(db, q.hops, q.conditions)) {
    // The walks the listing takes, from the pinned end, rather than every start's list.
    MatchBudget held = budget.value_or(MatchBudget(UINT64_MAX));
    QD_ASSIGN_OR_RETURN(const WalkSet walks, *bind_hop_by_target_key(db, starts, q.hops, q.conditions, tests, held));
    total = walks.size();
  } else {
    QD_ASSIGN_OR_RETURN(total, count_pattern_walks(db, starts, q.hops, budget ? &*budget : nullptr, &tests));
  }
  if (total == kSaturatedCount) return std::unexpected(count_overflow_error());
  JsonValue row = JsonValue::empty_object();
  for (const SelectExpr& e : q.returns) row.set(e.name, JsonValue(total));
  return row;
}

}  // namespace qd
