// The walk engine under every MATCH pattern: start candidates and hop expansion.
//
// Walks are kept as a tree of steps in one arena rather than as a list of node ids per
// walk: walks that share a prefix share its steps, extending a walk costs one step, and a
// walk of a variable-length hop keeps every node and edge of its path for free. A finished
// walk is the chain from its last step back to its start; `WalkSet` flattens each chain
// into one position per pattern node (the start, then the end of each hop).
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/database.h"
#include "sql/parsed_query.h"
#include "util/prefetch.h"
#include "util/result.h"

namespace qd {

class NodeTests;

inline constexpr uint32_t kNoStep = UINT32_MAX;
inline constexpr uint32_t kStartHop = UINT32_MAX;

// One step of a walk: the node reached, the adjacency entry followed to reach it and from
// which list it came. A start node has no parent and hop kStartHop.
struct WalkStep {
  uint32_t parent = kNoStep;
  uint32_t hop = kStartHop;
  AdjEntry edge;          // a start's holds only its id, as the neighbour
  bool incoming = false;  // the entry came from the node's incoming list
  // The last step of the hop before this one (the start for hop 0): a walk is flattened in
  // one jump per hop, not one per step, so that a deep walk costs no more than a short one.
  uint32_t hop_base = kNoStep;
  // The edges from the start to here: a path's length without walking its chain.
  uint32_t depth = 0;
  NodeId node() const { return edge.neighbour; }
};

// What one query may hold: walks (each step a walk takes is a walk one edge longer, which
// shares the shorter one's steps) and rows together; apart from them, the entries of the
// path and ranged-edge lists it builds, which a walk does not hold until they are read.
// Passing the cap fails the query with an error that names what passed it and the
// setting, instead of exhausting memory or time.
class MatchBudget {
 public:
  explicit MatchBudget(uint64_t cap) : cap_(cap) {}
  // Takes n more walks or rows; false (with the error set) once the total passes the cap.
  bool take(uint64_t n);
  // Takes n more entries of built path lists, counted alike on their own.
  bool take_listed(uint64_t n);
  bool exhausted() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool take_from(uint64_t& used, uint64_t n, const char* what);
  uint64_t cap_;
  uint64_t used_ = 0;
  uint64_t listed_ = 0;
  std::optional<Error> error_;
};

// The error of a query that passed the cap with `what` ("walks or rows" unless named).
Error match_cap_error(uint64_t cap, const char* what = nullptr);

// Walk counts saturate at 2^64 - 1, which therefore stands for that many walks or more: a
// count answered with that value is refused with this error instead.
inline constexpr uint64_t kSaturatedCount = UINT64_MAX;
Error count_overflow_error();

// The finished walks of a pattern.
struct WalkSet {
  std::vector<WalkStep> steps;
  size_t width = 0;            // pattern nodes per walk: 1 + the number of hops
  std::vector<uint32_t> ends;  // `width` step indices per walk: the start, then each hop's end

  size_t size() const { return width ? ends.size() / width : 0; }
  // The step at pattern position `pos` (0 start, i + 1 the end of hop i) of walk `w`.
  const WalkStep& at(size_t w, size_t pos) const { return steps[ends[w * width + pos]]; }
  NodeId node(size_t w, size_t pos) const { return at(w, pos).node(); }
  // Keeps the walks for which keep[w] is true, in order.
  void retain(const std::vector<bool>& keep);
  // The steps of hop `hop` of walk `w`, first to last.
  std::vector<const WalkStep*> hop_steps(size_t w, size_t hop) const;
};

// Cache hints for a loop that looks up node id_at(j) at each j < n, called at each i: the
// index probe is loaded 2 * kPrefetchAhead items early (with also(id), for lookups of the
// caller's own) and the entry it finds kPrefetchAhead items early. No effect on results.
inline constexpr size_t kPrefetchAhead = 8;
template <class IdAt, class Also>
void prefetch_nodes_ahead(const Database& db, size_t i, size_t n, IdAt&& id_at, Also&& also) {
  prefetch_two_ahead(
      i, n, kPrefetchAhead,
      [&](size_t j) {
        const NodeId id = id_at(j);
        db.prefetch_node(id);
        also(id);
      },
      [&](size_t j) { db.prefetch_node_entry(id_at(j)); });
}
template <class IdAt>
void prefetch_nodes_ahead(const Database& db, size_t i, size_t n, IdAt&& id_at) {
  prefetch_nodes_ahead(db, i, n, id_at, [](NodeId) {});
}

// Whether a walk may step onto an edge's end: an end that is no stored node (a slug linked
// but never put, or removed) is neither walked to nor through, by a MATCH hop, its counts
// or a shortest path alike.
class NodeEnds {
 public:
  explicit NodeEnds(const Database& db) : db_(db), all_nodes_(db.edge_ends_are_nodes()) {}
  bool is_node(NodeId id) const { return all_nodes_ || db_.contains_id(id); }
  // Every end is a node: a list's entries are all steps, unread.
  bool all_nodes() const { return all_nodes_; }

 private:
  const Database& db_;
  bool all_nodes_;  // no end needs a lookup
};

// The candidate ids of a pattern's first node: the anchored node when it exists, the
// members of the labelled collection (none for an unknown one), or every node.
std::vector<NodeId> start_candidates(const Database& db, const StartAnchor& anchor);

// Expands the hops from every start id in order. Each hop takes the steps of hop_rule.h,
// single hops one edge, ranged hops breadth first from depth max(min, 1) to max with no
// visited set, each depth one single hop more. Entries to missing nodes are skipped.
struct ExpandOptions {
  // At most this many walks: the starts are expanded one by one, and the expansion stops
  // as soon as `limit` complete walks exist. A hop followed only by single hops hands its
  // ends on a run at a time, so a hub's fan-out is walked only as far as the page needs;
  // other hops are expanded in full.
  std::optional<uint64_t> limit;
  // A node that fails the comparisons on its pattern position ends its walk there (a start
  // never expands; a ranged hop still passes through it but does not end on it).
  NodeTests* tests = nullptr;
  // Only the set of last nodes matters (a DISTINCT that reads the last node alone): one
  // walk per node after every stage, and a ranged hop expands each node once per depth.
  // The walks' first-seen order of
  // their last nodes is the one the full expansion gives.
  bool distinct_ends = false;
};

// Walk order: by start, then stage by stage (out before in, list order; a ranged hop by
// depth). Without hops every existing start is a walk of its own. Fails only when the
// budget runs out.
Result<WalkSet> expand_walks(const Database& db, std::span<const NodeId> starts, std::span<const MatchHop> hops,
                             MatchBudget& budget, const ExpandOptions& options = {});

}  // namespace qd
