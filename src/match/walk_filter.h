// The WHERE comparisons of a MATCH pattern on its walks.
//
// A comparison of one node variable's field with a literal depends on that node alone, so
// it is answered once per node and query and applied while the walks are expanded (a start
// that fails never expands, a hop never extends past a node that fails). The answer comes
// from the node's members, or, once enough nodes of an indexed collection are asked about,
// from the btree index of (collection, field): the set of ids whose key passes, computed
// once. Both give the same answer: the set holds exactly the indexed nodes whose value
// passes, and a node outside it passes only where an unindexed value could (never: != and
// = of an array or an object, which such values may pass, are always value-tested); nodes
// of other collections are value-tested. Every other comparison (edge and path variables, references
// to other names) is tested on the finished walks.
//
// A hop's target label and quoted slug are tests of the same kind, answered from the node
// table alone (the node's collection, its id) before any value is read; a position with
// neither costs nothing extra.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/compact_adjacency.h"
#include "core/database.h"
#include "match/bound_vars.h"
#include "match/walk.h"
#include "sql/parsed_query.h"
#include "util/id_set.h"

namespace qd {

// The answers given so far at one pattern position: a short list searched in order, since
// a small query asks about a handful of nodes and hashing them costs more, then a hash map
// once the list is full.
class NodeMemo {
 public:
  // The answer slot of `id` (valid until the next call) and whether it is new (then false).
  std::pair<bool*, bool> try_emplace(NodeId id) {
    if (map_.empty()) {
      for (uint32_t i = 0; i < n_; ++i) {
        if (ids_[i] == id) return {&ok_[i], false};
      }
      if (n_ < kSmall) {
        ids_[n_] = id;
        ok_[n_] = false;
        return {&ok_[n_++], true};
      }
      // Sized once for a list or two, rather than grown from nothing a few nodes at a time.
      map_.reserve(64);
      for (uint32_t i = 0; i < n_; ++i) map_.emplace(ids_[i], ok_[i]);
    }
    auto [it, fresh] = map_.try_emplace(id, false);
    return {&it->second, fresh};
  }
  size_t size() const { return map_.empty() ? n_ : map_.size(); }
  bool contains(NodeId id) const {
    if (!map_.empty()) return map_.contains(id);
    return std::find(ids_, ids_ + n_, id) != ids_ + n_;
  }
  void prefetch(NodeId id) const {
    if (!map_.empty()) map_.prefetch(id);
  }
  void clear() {
    n_ = 0;
    map_ = {};
  }

 private:
  static constexpr uint32_t kSmall = 16;
  NodeId ids_[kSmall];
  bool ok_[kSmall];
  uint32_t n_ = 0;
  absl::flat_hash_map<NodeId, bool> map_;  // every answer once the list is full
};

// Which nodes a hop's target lets through by its label and quoted slug alone.
struct TargetAdmission {
  const std::string* collection = nullptr;  // the label; null: any collection
  std::optional<NodeId> node;               // the quoted slug's node; none: any node

  TargetAdmission(const std::optional<std::string>& label, std::optional<NodeId> slug_node)
      : collection(label ? &*label : nullptr), node(slug_node) {}
  explicit TargetAdmission(const MatchHop& h) : TargetAdmission(h.target_label, h.target_node) {}
  bool any() const { return !collection && !node; }
  bool admits(NodeId id, const NodeData& data) const {
    return (!node || id == *node) && (!collection || data.collection() == *collection);
  }
  // Whether the node `id` exists and is let through.
  bool admits(const Database& db, NodeId id) const;
};

// The nodes of `collection` on which the literal comparison `c` holds, as an index of that
// collection answers them the way the value test does; none where no index does.
std::optional<absl::flat_hash_set<NodeId>> index_answered(const Database& db, CollectionHash collection,
                                                         const RowCond& c);

class NodeTests {
 public:
  // Positions: the start, then the target of each of `hops`, whose labels and slugs are
  // tested besides the comparisons. The starts come from `start` (start_candidates): a
  // position-0 answer given for every node at once reads the values of its nodes only.
  NodeTests(const Database& db, const PatternSlots& slots, std::span<const MatchHop> hops,
            const std::vector<RowCond>& conditions, const StartAnchor& start);
  // The targets' labels and slugs alone.
  NodeTests(const Database& db, std::span<const MatchHop> hops);
  NodeTests(NodeTests&&) noexcept;
  ~NodeTests();

  // True when pattern position `pos` has comparisons, a label or a slug to pass.
  bool tests(size_t pos) const { return pos < at_.size() && at_[pos].tested; }
  // Whether node `id` at position `pos` passes every comparison on it (memoized); a node
  // that does not exist passes none.
  bool passes(size_t pos, NodeId id);
  // Answers passes(pos, id) for every id ahead of time, a few nodes at a time with their
  // lookups overlapped, so that the calls that follow read the memo only.
  void prepare(size_t pos, std::span<const NodeId> ids);
  // Over a remote payload store: takes in, together, the blocks of the payloads that
  // passes(pos, id) is still to read for `ids` (one request per run of neighbouring
  // blocks, kept while the call holds them), so that a walk step that tests many nodes
  // waits for no request per node. Nothing over the other stores.
  void read_ahead(size_t pos, std::span<const NodeId> ids);
  // True once position `pos` is answered for every node: passes() then reads a set only.
  bool answered(size_t pos) const {
    return pos < passing_.size() && (passing_[pos].has_value() || by_pos_[pos].empty());
  }
  // Starts loading the memo slot passes(pos, id) reads; a cache hint only.
  void prefetch(size_t pos, NodeId id) const {
    if (!tests(pos)) return;
    if (passing_[pos]) passing_[pos]->prefetch(id);
    else memo_[pos].prefetch(id);
  }
  // Position `pos` answered for every node of `adj` (built from this database's current
  // node table), one bit per dense number, computed once; null when the node table's order
  // is not the one `adj` numbered.
  const std::vector<uint64_t>* dense_passing(size_t pos, const CompactAdjacency& adj);
  // The comparisons left for the finished walks.
  const std::vector<RowCond>& residual() const { return residual_; }
  // The starts `anchor` gives (start_candidates), narrowed by the index of one comparison of
  // the start when that index picks few of the anchor's collection: the ids it answers, in
  // the collection's scan order. The starts are still tested in full.
  std::vector<NodeId> starts(const StartAnchor& anchor) const;

 private:
  struct Test;
  bool value_passes(size_t pos, NodeId id);
  bool node_passes(size_t pos, NodeId id, const NodeData& node);
  // Switches position `pos` to passing_ once enough nodes were asked about.
  void maybe_answer_all(size_t pos);
  // read_ahead of every node of the table that position `pos` admits.
  void read_ahead_every_node(size_t pos);

  const Database& db_;
  std::vector<std::vector<std::unique_ptr<Test>>> by_pos_;
  // Per position: its target's admission (the start's admits any node) and tests(pos).
  // Inline: a query of a few hops allocates nothing more for them.
  struct Position {
    TargetAdmission admit;
    bool tested = false;
  };
  absl::InlinedVector<Position, 4> at_;
  std::vector<std::vector<std::string>> fields_;  // per position: the members its tests read
  std::vector<NodeMemo> memo_;
  // Per position, once known: every node that passes (the memo is then left empty).
  std::vector<std::optional<IdSet>> passing_;
  std::vector<RowCond> residual_;
  std::vector<std::optional<std::vector<uint64_t>>> dense_;  // per position, dense_passing's
  std::vector<std::optional<std::string_view>> found_;  // value texts of one node's members
  std::string scratch_;
};

// Keeps, in order, the walks on which every condition holds (row_condition_holds over the
// walk's variables). The payloads the conditions read must be loaded.
void filter_walks_by_conditions(WalkSet& walks, const WalkBinding& binding, const std::vector<RowCond>& conditions);

}  // namespace qd
