#include "match/walk.h"

#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/node_reads.h"
#include "match/hop_rule.h"
#include "match/walk_filter.h"

namespace qd {

namespace {
constexpr const char* kWalksOrRows = "walks or rows";
constexpr const char* kListed = "entries in its path values (nodes(p), relationships(p) and ranged edge lists)";
}  // namespace

bool MatchBudget::take(uint64_t n) { return take_from(used_, n, kWalksOrRows); }

bool MatchBudget::take_listed(uint64_t n) { return take_from(listed_, n, kListed); }

bool MatchBudget::take_from(uint64_t& used, uint64_t n, const char* what) {
  if (error_) return false;
  // Compared before adding: a count near 2^64 (a saturated product) must not wrap under the
  // cap. `used` never passes cap_ while there is no error.
  if (n <= cap_ - used) {
    used += n;
    return true;
  }
  error_ = match_cap_error(cap_, what);
  return false;
}

Error match_cap_error(uint64_t cap, const char* what) {
  return Error::query("MATCH query holds more than " + std::to_string(cap) + " " + (what ? what : kWalksOrRows) +
                      " (max_match_rows); narrow the pattern or raise the setting");
}

Error count_overflow_error() {
  return Error::query("COUNT(*) does not fit in an unsigned 64-bit integer: the pattern has 2^64 - 1 walks or "
                      "more; narrow the pattern");
}

void WalkSet::retain(const std::vector<bool>& keep) {
  size_t out = 0;
  for (size_t w = 0; w < size(); ++w) {
    if (!keep[w]) continue;
    if (out != w) std::copy_n(ends.begin() + w * width, width, ends.begin() + out * width);
    ++out;
  }
  ends.resize(out * width);
}

std::vector<const WalkStep*> WalkSet::hop_steps(size_t w, size_t hop) const {
  std::vector<const WalkStep*> out;
  for (uint32_t s = ends[w * width + hop + 1]; s != kNoStep && steps[s].hop == hop; s = steps[s].parent) {
    out.push_back(&steps[s]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<NodeId> start_candidates(const Database& db, const StartAnchor& anchor) {
  switch (anchor.kind) {
    case StartAnchor::Kind::Node:
      if (db.contains_id(anchor.value)) return {anchor.value};
      return {};
    case StartAnchor::Kind::Collection: {
      IdListRef ids = db.collection_node_ids(anchor.value);
      if (!ids) return {};
      return *ids;
    }
    case StartAnchor::Kind::Keyed:
      return table_members_keyed(db, anchor.value, anchor.key);
    case StartAnchor::Kind::Unanchored:
      return db.all_node_ids();
    case StartAnchor::Kind::Nothing:
      return {};
  }
  return {};
}

namespace {

// The fewest nodes read ahead at once where a LIMIT may stop a walk early.
constexpr uint64_t kAheadSlice = 256;

// Room for `more` items, grown at least twofold so that repeated calls stay linear.
template <class V>
void make_room(V& v, size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

class Expander {
 public:
  Expander(const Database& db, std::span<const MatchHop> hops, MatchBudget& budget, std::vector<WalkStep>& steps,
           const ExpandOptions& options)
      : db_(db), hops_(hops), budget_(budget), steps_(steps), tests_(options.tests),
        distinct_(options.distinct_ends), ends_(db) {}

  bool ends_well(size_t pos, NodeId id) { return !tests_ || tests_->passes(pos, id); }
  // Starts loading the memo slot ends_well reads for `id` at `pos`.
  void prefetch_test(size_t pos, NodeId id) const {
    if (tests_) tests_->prefetch(pos, id);
  }

  // Extends the walks ending at `leaves` by every hop; the ends of the complete walks are
  // appended to `done`, at most `room` of them when given.
  bool run(std::vector<uint32_t> leaves, std::optional<uint64_t> room, std::vector<uint32_t>& done) {
    return run_from(0, std::move(leaves), room, done);
  }

 private:
  bool run_from(size_t first, std::vector<uint32_t> leaves, std::optional<uint64_t> room, std::vector<uint32_t>& done) {
    for (size_t i = first; i < hops_.size() && !leaves.empty(); ++i) {
      const bool last = i + 1 == hops_.size();
      if (room && !last && singles_after(i)) return stream(uint32_t(i), leaves, *room, done);
      std::optional<uint64_t> cap = last ? room : std::nullopt;
      std::vector<uint32_t> next;
      auto more = [&] { return !(cap && next.size() >= *cap); };
      bool ok = hops_[i].max_hops == 1 ? single(uint32_t(i), leaves, cap, next, more)
                                       : ranged(uint32_t(i), leaves, cap, next, more);
      if (!ok) return false;
      leaves = std::move(next);
    }
    done.insert(done.end(), leaves.begin(), leaves.end());
    return true;
  }

  // Every hop after `hop` takes one edge: the walks then come in the order of hop `hop`'s
  // ends, so the walks from a run of those ends are a run of the walks.
  bool singles_after(size_t hop) const {
    return std::all_of(hops_.begin() + hop + 1, hops_.end(), [](const MatchHop& h) { return h.max_hops == 1; });
  }

  // Under a LIMIT, hop `hop` hands its ends on to the later hops a run at a time, and stops
  // once `room` walks are complete: a hub's fan-out is walked only as far as the page needs.
  bool stream(uint32_t hop, const std::vector<uint32_t>& leaves, uint64_t room, std::vector<uint32_t>& done) {
    const size_t before = done.size();
    auto held = [&] { return uint64_t(done.size() - before); };
    uint64_t run = std::max<uint64_t>(room, kFirstRun);
    std::vector<uint32_t> next;
    bool failed = false;
    auto hand_on = [&] {
      std::vector<uint32_t> part = std::move(next);
      next.clear();
      if (!run_from(hop + 1, std::move(part), room - held(), done)) failed = true;
      // Each run twice the last: a sparse answer costs few rounds.
      run = std::min<uint64_t>(2 * run, kMaxRun);
      return !failed && held() < room;
    };
    auto more = [&] { return next.size() < run || hand_on(); };
    const bool ok = hops_[hop].max_hops == 1 ? single(hop, leaves, run, next, more) : ranged(hop, leaves, run, next, more);
    if (!ok || failed) return false;
    if (!next.empty() && held() < room) hand_on();
    return !failed;
  }

 public:
  // The starts of `slice` whose tests pass and, where the first hop is one step, their
  // neighbours that it tests: read ahead as a walk without a LIMIT reads them, for a slice
  // of the starts that a LIMIT walks one at a time.
  void read_ahead_starts(std::span<const NodeId> slice) {
    if (!tests_ || db_.payloads().kind() != PayloadStore::Kind::Remote) return;
    tests_->read_ahead(0, slice);
    if (hops_.empty() || std::max<uint32_t>(hops_[0].min_hops, 1) != 1) return;
    std::vector<NodeId> passing;
    for (NodeId id : slice)
      if (ends_well(0, id)) passing.push_back(id);
    read_ahead_step(hops_[0], 1, passing.size(), [&](size_t j) { return passing[j]; });
  }

 private:
  // Calls f(entry, incoming) for every qualifying entry of the hop's lists until f
  // returns false; false then.
  // `exists_known`: the caller's node tests find missing nodes themselves.
  template <class F>
  bool each_neighbour(const MatchHop& h, size_t pos, NodeId node, F&& f, bool exists_known = false) {
    auto visit = [&](const NeighborList& list, bool incoming) {
      if (!list) return true;
      const std::span<const AdjEntry> entries = list.entries();
      // Each neighbour costs a node lookup at a random place.
      for (size_t i = 0; i < entries.size(); ++i) {
        const AdjEntry& e = entries[i];
        prefetch_nodes_ahead(db_, i, entries.size(), [&](size_t j) { return entries[j].neighbour; },
                             [&](NodeId id) { prefetch_test(pos, id); });
        if (h.type_hash != 0 && e.type != h.type_hash) continue;
        if (!hop_steps_over(h, incoming, node, e.neighbour)) continue;
        if (!exists_known && !ends_.is_node(e.neighbour)) continue;
        if (!f(e, incoming)) return false;
      }
      return true;
    };
    if (hop_reads_out(h) && !visit(db_.out_neighbors(node), false)) return false;
    if (hop_reads_in(h)) return visit(db_.in_neighbors(node), true);
    return true;
  }

  // Starts loading the lists `h` reads of `node`, a few nodes before they are read.
  void prefetch_lists(const MatchHop& h, NodeId node) const {
    if (hop_reads_out(h)) db_.prefetch_neighbors(node, false);
    if (hop_reads_in(h)) db_.prefetch_neighbors(node, true);
  }

  // Answers the tests on a node's neighbours before they are walked, so that their lookups
  // (index probe, entry, payload) overlap rather than wait one neighbour at a time.
  void prepare_tests(const MatchHop& h, size_t pos, NodeId node) {
    ids_.clear();
    const NeighborList out = hop_reads_out(h) ? db_.out_neighbors(node) : NeighborList();
    const NeighborList in = hop_reads_in(h) ? db_.in_neighbors(node) : NeighborList();
    make_room(ids_, (out ? out.entries().size() : 0) + (in ? in.entries().size() : 0));
    for (const NeighborList* list : {&out, &in}) {
      if (!*list) continue;
      for (const AdjEntry& e : list->entries()) {
        if (h.type_hash == 0 || e.type == h.type_hash) ids_.push_back(e.neighbour);
      }
    }
    tests_->prepare(pos, ids_);
  }

  // The neighbours that one step of `h` tests at `pos`, from the nodes `count` leaves end
  // on (node_at(j)), read ahead together: one request per run of the step's blocks over a
  // remote store rather than one per node. Under a cap, the first `most` of them.
  template <class NodeAt>
  void read_ahead_step(const MatchHop& h, size_t pos, size_t count, NodeAt&& node_at,
                       size_t most = SIZE_MAX) {
    if (!tests_ || !tests_->tests(pos) || tests_->answered(pos) || db_.payloads().kind() != PayloadStore::Kind::Remote)
      return;
    std::vector<NodeId> ids;
    for (size_t j = 0; j < count && ids.size() < most; ++j) {
      const NodeId node = node_at(j);
      for (const NeighborList& list : {hop_reads_out(h) ? db_.out_neighbors(node) : NeighborList(),
                                       hop_reads_in(h) ? db_.in_neighbors(node) : NeighborList()}) {
        if (!list) continue;
        for (const AdjEntry& e : list.entries())
          if ((h.type_hash == 0 || e.type == h.type_hash) && ids.size() < most) ids.push_back(e.neighbour);
      }
    }
    tests_->read_ahead(pos, ids);
  }

  uint32_t push(uint32_t parent, uint32_t hop, const AdjEntry& e, bool incoming) {
    const WalkStep& p = steps_[parent];
    steps_.push_back(WalkStep{parent, hop, e, incoming, p.hop == hop ? p.hop_base : parent, p.depth + 1});
    return uint32_t(steps_.size() - 1);
  }

  // `cap` bounds the neighbours read ahead and tested together; `more()`, asked after each
  // step added to `next`, stops the hop when false.
  template <class More>
  bool single(uint32_t hop, const std::vector<uint32_t>& leaves, std::optional<uint64_t> cap,
              std::vector<uint32_t>& next, More&& more) {
    const MatchHop& h = hops_[hop];
    // A node that fails or passes the tests was found to exist by them.
    const bool tested = tests_ && tests_->tests(hop + 1);
    absl::flat_hash_set<NodeId> seen;
    // Under a cap the neighbours a LIMIT may still need, at most.
    if (tested)
      read_ahead_step(h, hop + 1, leaves.size(), [&](size_t j) { return steps_[leaves[j]].node(); },
                      cap ? ahead_under_cap(*cap) : SIZE_MAX);
    for (size_t j = 0; j < leaves.size(); ++j) {
      const uint32_t leaf = leaves[j];
      if (j + kPrefetchAhead < leaves.size()) prefetch_lists(h, steps_[leaves[j + kPrefetchAhead]].node());
      // Not under a cap: a LIMIT that the first few neighbours meet must not test them all.
      if (tested && !cap && !tests_->answered(hop + 1)) {
        prepare_tests(h, hop + 1, steps_[leaf].node());
        // The neighbours bound what this leaf adds: room made once, not grown step by step.
        make_room(next, ids_.size());
        make_room(steps_, ids_.size());
      }
      bool going = each_neighbour(h, hop + 1, steps_[leaf].node(), [&](const AdjEntry& e, bool incoming) {
        if (distinct_ && seen.contains(e.neighbour)) return true;
        if (!ends_well(hop + 1, e.neighbour)) return true;
        if (distinct_) seen.insert(e.neighbour);
        if (!budget_.take(1)) return false;
        next.push_back(push(leaf, hop, e, incoming));
        return more();
      }, tested);
      if (budget_.exhausted()) return false;
      if (!going) break;
    }
    return true;
  }

  template <class More>
  bool ranged(uint32_t hop, const std::vector<uint32_t>& leaves, std::optional<uint64_t> cap,
              std::vector<uint32_t>& results, More&& more) {
    const MatchHop& h = hops_[hop];
    const uint32_t min = std::max<uint32_t>(h.min_hops, 1);
    if (h.max_hops == 0) return true;
    // Each depth is one single hop more: a walk steps on from where it is, whatever it came by.
    std::vector<uint32_t> frontier = leaves;
    // distinct: per node reached, the last depth an entry grew from it and whether some
    // result ends on it; one lookup per neighbour answers both.
    struct Seen {
      uint32_t depth = 0;
      bool ended = false;
    };
    absl::flat_hash_map<NodeId, Seen> seen;
    size_t expected = 0;  // the entries the next depth is likely to meet (0: no guess yet)
    for (uint32_t depth = 1; depth <= h.max_hops; ++depth) {
      const bool collect = depth >= min;
      std::vector<uint32_t> grown;
      if (expected) {
        // Sized ahead, so that the tables of a deep reach are not rebuilt as they fill.
        // Grown at least twofold: an exact reserve at every depth copied the whole arena
        // once per depth, the square of the depth over a cycle.
        grown.reserve(expected);
        make_room(steps_, expected);
        if (distinct_ && seen.capacity() < seen.size() + expected)
          seen.reserve(std::max(seen.size() + expected, 2 * seen.size()));
      }
      if (collect)
        read_ahead_step(h, hop + 1, frontier.size(), [&](size_t j) { return steps_[frontier[j]].node(); },
                        cap ? ahead_under_cap(*cap - std::min<uint64_t>(*cap, results.size())) : SIZE_MAX);
      size_t met = 0;
      bool full = false;
      for (size_t j = 0; j < frontier.size(); ++j) {
        const uint32_t f = frontier[j];
        if (j + kPrefetchAhead < frontier.size()) prefetch_lists(h, steps_[frontier[j + kPrefetchAhead]].node());
        const NodeId here = steps_[f].node();
        bool going = each_neighbour(h, hop + 1, here, [&](const AdjEntry& e, bool incoming) {
          ++met;
          Seen* s = nullptr;
          if (distinct_) {
            // What an entry goes on to reach depends on its node alone.
            s = &seen[e.neighbour];
            if (s->depth == depth) return true;
            s->depth = depth;
          }
          if (!budget_.take(1)) return false;
          grown.push_back(push(f, hop, e, incoming));
          if (collect && (!s || !s->ended) && ends_well(hop + 1, e.neighbour)) {
            if (s) s->ended = true;
            results.push_back(grown.back());
            full = !more();
          }
          return !full;
        });
        if (budget_.exhausted()) return false;
        if (!going) break;
      }
      if (full || grown.empty() || depth == h.max_hops) break;
      expected = std::min<size_t>(kMaxExpected, met * grown.size() / std::max<size_t>(frontier.size(), 1));
      frontier = std::move(grown);
    }
    return true;
  }

  // The first and the longest run of a hop's ends handed on at once under a LIMIT.
  static constexpr uint64_t kFirstRun = 64;
  static constexpr uint64_t kMaxRun = 1 << 14;
  // The most entries sized ahead for one depth: past it the tables grow as they fill.
  static constexpr size_t kMaxExpected = size_t(1) << 16;
  // The neighbours read ahead for a step that a cap of `room` walks may stop early.
  static size_t ahead_under_cap(uint64_t room) { return size_t(std::max<uint64_t>(kAheadSlice, room)); }

  const Database& db_;
  std::span<const MatchHop> hops_;
  MatchBudget& budget_;
  std::vector<WalkStep>& steps_;
  NodeTests* tests_;
  bool distinct_;
  NodeEnds ends_;
  std::vector<NodeId> ids_;  // prepare_tests' scratch
};

}  // namespace

Result<WalkSet> expand_walks(const Database& db, std::span<const NodeId> starts, std::span<const MatchHop> hops,
                             MatchBudget& budget, const ExpandOptions& options) {
  WalkSet set;
  set.width = hops.size() + 1;
  std::vector<uint32_t> done;
  const std::optional<uint64_t>& limit = options.limit;
  Expander ex(db, hops, budget, set.steps, options);
  auto seed = [&](NodeId id) -> std::optional<uint32_t> {
    if (!db.contains_id(id) || !ex.ends_well(0, id)) return std::nullopt;
    set.steps.push_back(WalkStep{kNoStep, kStartHop, AdjEntry{id, 0, kNoMeta}, false});
    return uint32_t(set.steps.size() - 1);
  };
  if (limit) {
    // One start at a time, so that a LIMIT never waits for the other starts' walks. Their
    // payloads still come in ahead, a slice of starts at a time, each twice the last: a
    // LIMIT met early reads little, one met late sends few requests.
    size_t ahead = 0, slice = size_t(std::max<uint64_t>(kAheadSlice, *limit));
    for (size_t i = 0; i < starts.size(); ++i) {
      if (done.size() >= *limit) break;
      if (i == ahead) {
        ahead = i + std::min(slice, starts.size() - i);
        ex.read_ahead_starts(starts.subspan(i, ahead - i));
        slice = slice > SIZE_MAX / 2 ? slice : 2 * slice;
      }
      const NodeId id = starts[i];
      auto s = seed(id);
      if (!s) continue;
      if (!ex.run({*s}, *limit - done.size(), done)) return std::unexpected(*budget.error());
    }
  } else {
    if (options.tests) options.tests->read_ahead(0, starts);
    std::vector<uint32_t> leaves;
    leaves.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      prefetch_nodes_ahead(db, i, starts.size(), [&](size_t j) { return starts[j]; },
                           [&](NodeId id) { ex.prefetch_test(0, id); });
      if (auto s = seed(starts[i])) leaves.push_back(*s);
    }
    if (!ex.run(std::move(leaves), std::nullopt, done)) return std::unexpected(*budget.error());
  }
  // Each chain flattened: the start, then the last step of each hop, one jump per hop.
  set.ends.assign(done.size() * set.width, kNoStep);
  for (size_t w = 0; w < done.size(); ++w) {
    uint32_t* out = &set.ends[w * set.width];
    for (uint32_t s = done[w]; s != kNoStep; s = set.steps[s].hop_base) {
      const WalkStep& st = set.steps[s];
      out[st.hop == kStartHop ? 0 : st.hop + 1] = s;
    }
  }
  return set;
}

}  // namespace qd
