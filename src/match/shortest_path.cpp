#include "match/shortest_path.h"

#include <algorithm>
#include <memory>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "match/node_edges.h"
#include "match/walk.h"
#include "query/value_compare.h"
#include "util/posix_file.h"
#include "util/seahash.h"

namespace qd {

namespace {

using DistMap = absl::flat_hash_map<NodeId, uint32_t>;

// One direction of the bidirectional search: distances from the start along out-edges, or
// to the end along in-edges. `frontier` holds exactly the nodes at distance `level`.
struct Side {
  bool forward = true;
  DistMap dist;
  std::vector<NodeId> frontier;
  uint32_t level = 0;
};

NeighborList neighbours(const Database& db, NodeId id, bool forward) {
  return forward ? db.out_neighbors(id) : db.in_neighbors(id);
}

// The nodes of the start side's level through which the rebuilt path may pass, once the
// sides have met while `side` grew from its frontier's entry `from` on. No entry before
// that one touched the other side (the meeting would have come sooner). Growing forward,
// the frontier is in queue order, so the entry that met is the one the parent rule passes
// through; growing backward, it is every start-side node with an edge into the frontier
// from `from` on, and the rebuild picks among them.
void collect_meeting_layer(const Database& db, const Side& side, const Side& other, size_t from,
                           std::vector<NodeId>& layer) {
  if (side.forward) {
    layer.push_back(side.frontier[from]);
    return;
  }
  absl::flat_hash_set<NodeId> seen;
  for (size_t i = from; i < side.frontier.size(); ++i) {
    NeighborList list = db.in_neighbors(side.frontier[i]);
    if (!list) continue;
    for (const AdjEntry& e : list.entries()) {
      if (other.dist.contains(e.neighbour) && seen.insert(e.neighbour).second) layer.push_back(e.neighbour);
    }
  }
}

// Grows `side` by one level. Once a new node is known to the other side, the chain through
// it is a shortest one (both sides were complete to their levels and had not met), so its
// length is returned and the search ends. With `layer`, the meeting layer of the start
// side (collect_meeting_layer) is gathered first.
std::optional<uint32_t> expand(const Database& db, const NodeEnds& ends, Side& side, const Side& other,
                               std::vector<NodeId>* layer) {
  std::vector<NodeId> next;
  const uint32_t d = side.level + 1;
  for (size_t i = 0; i < side.frontier.size(); ++i) {
    NeighborList list = neighbours(db, side.frontier[i], side.forward);
    if (!list) continue;
    for (const AdjEntry& e : list.entries()) {
      if (!ends.is_node(e.neighbour) || !side.dist.try_emplace(e.neighbour, d).second) continue;
      next.push_back(e.neighbour);
      auto o = other.dist.find(e.neighbour);
      if (o == other.dist.end()) continue;
      if (layer) collect_meeting_layer(db, side, other, i, *layer);
      return d + o->second;
    }
  }
  side.frontier = std::move(next);
  side.level = d;
  return std::nullopt;
}

// Bidirectional breadth-first search. After a meeting, `fwd.level` is the level of the
// meeting layer and the backward distances are exact up to length - fwd.level - 1.
struct Search {
  Side fwd{true, {}, {}, 0};
  Side bwd{false, {}, {}, 0};

  std::optional<uint32_t> run(const Database& db, NodeId start, NodeId end, std::vector<NodeId>* layer) {
    const NodeEnds ends(db);
    fwd.dist.emplace(start, 0);
    fwd.frontier.push_back(start);
    bwd.dist.emplace(end, 0);
    bwd.frontier.push_back(end);
    while (!fwd.frontier.empty() && !bwd.frontier.empty()) {
      // The smaller frontier costs less to grow; either order finds the same length.
      const bool forward = fwd.frontier.size() <= bwd.frontier.size();
      Side& side = forward ? fwd : bwd;
      if (auto met = expand(db, ends, side, forward ? bwd : fwd, layer)) return met;
    }
    return std::nullopt;
  }
};

uint32_t dist_or_max(const DistMap& m, NodeId id) {
  auto it = m.find(id);
  return it == m.end() ? UINT32_MAX : it->second;
}

void warn_missing_end(const char* which, const std::string& slug, const std::string& var) {
  write_stderr_line(std::string("MATCH SHORTEST: ") + which + " node '" + slug +
                    "' not found \u2014 did you specify the collection? e.g. (" + var + ":collection)");
}

JsonValue slug_or_null(const Database& db, NodeId id) {
  std::optional<std::string_view> s = db.node_slug_in_memory(id);
  return s ? JsonValue(*s) : JsonValue();
}

// `taken`, when given, holds the edge followed into each node after the first; else each
// step shows the first edge between its two nodes.
JsonValue path_object(const Database& db, const std::vector<NodeId>& path, const std::vector<AdjEntry>* taken) {
  JsonArray nodes;
  for (NodeId id : path) {
    if (std::optional<std::string_view> s = db.node_slug_in_memory(id)) nodes.emplace_back(*s);
  }
  JsonArray rels;
  for (size_t i = 1; i < path.size(); ++i) {
    JsonValue rel = JsonValue::empty_object();
    std::optional<std::pair<std::string, JsonValue>> edge =
        taken ? edge_type_and_attrs(db, (*taken)[i - 1]) : collect_node_edges(db, path[i - 1], path[i], 0);
    if (edge) {
      rel.set("attrs", std::move(edge->second));
      rel.set("type", JsonValue(std::move(edge->first)));
    } else {
      rel.set("type", JsonValue());
    }
    rel.set("from", slug_or_null(db, path[i - 1]));
    rel.set("to", slug_or_null(db, path[i]));
    rels.push_back(std::move(rel));
  }
  JsonValue out = JsonValue::empty_object();
  out.set("length", JsonValue(uint64_t(rels.size())));
  out.set("nodes", JsonValue(std::move(nodes)));
  out.set("relationships", JsonValue(std::move(rels)));
  return out;
}

// How one node of a path answers a quantified test: a node the path lists with a
// readable payload gives the comparisons' answer (as a WHERE compares a member: a missing
// one is no null), one without a readable payload false, and an edge end that is no node
// (not listed among the path's nodes) neither.
enum class Verdict : uint8_t { Holds, Fails, Unlisted };

Verdict value_verdict(const std::optional<JsonValue>& doc, const PathPredicate& p) {
  if (!doc) return Verdict::Fails;
  const JsonValue* field = doc->is_object() ? doc->find(p.field) : nullptr;
  const std::string_view collection = p.edges ? std::string_view() : document_collection(&*doc);
  const bool holds = member_tests_hold(p.tests.size(), p.negated, [&](size_t i) {
    const auto& [op, value] = p.tests[i];
    return member_holds(op, field, value_for_table(p.per_table, collection, i, value));
  });
  return holds ? Verdict::Holds : Verdict::Fails;
}

Verdict node_verdict(const Database& db, NodeId id, const PathPredicate& p) {
  if (!db.node_slug_in_memory(id)) return Verdict::Unlisted;
  return value_verdict(db.payload_value(id), p);
}

// An edge answers by its attributes; one without any reads every field as null.
Verdict edge_verdict(const Database& db, const AdjEntry& e, const PathPredicate& p) {
  std::optional<JsonValue> attrs = db.edge_properties(e);
  if (!attrs) attrs = JsonValue::empty_object();
  return value_verdict(attrs, p);
}

// The search for the shortest path on which every quantified test holds. ALL and NONE are
// tests of single nodes or edges: one that fails is never entered or followed. ANY and
// SINGLE depend on the whole path, so a search state is a node together with how many
// elements so far passed each of them, capped where the answer can no longer change (1
// for ANY; 2, a dead end, for SINGLE). Breadth first over the states, in adjacency order,
// as the plain search.
class PassingSearch {
 public:
  // `type`, when not 0, is the one edge type followed.
  PassingSearch(const Database& db, const std::vector<PathPredicate>& preds, EdgeTypeHash type = 0)
      : db_(db), ends_(db), preds_(preds), type_(type) {
    for (const PathPredicate& p : preds_) {
      counted_ += counted(p.quantifier);
    }
  }

  // The path's nodes, start first, and the edge followed into each node after the first.
  std::optional<std::pair<std::vector<NodeId>, std::vector<AdjEntry>>> run(NodeId start, NodeId end) {
    std::string counts(counted_, '\0');
    if (!enter(start, nullptr, counts)) return std::nullopt;
    push(start, AdjEntry{}, std::move(counts), kNone);
    // A path takes at least one edge: from a node to itself it is a cycle, never the start
    // alone, whatever the tests say of an empty path.
    size_t level_end = 0;
    for (uint32_t i = 0; i < states_.size(); ++i) {
      if (i == level_end) {
        read_ahead_next_level(i);
        level_end = states_.size();
      }
      NeighborList list = db_.out_neighbors(states_[i].node);
      if (!list) continue;
      for (const AdjEntry& e : list.entries()) {
        if ((type_ && e.type != type_) || !ends_.is_node(e.neighbour)) continue;
        counts = states_[i].counts;
        if (!enter(e.neighbour, &e, counts)) continue;
        // Tested before the state is deduplicated: a path back to its own start ends on a state
        // the start may already hold.
        if (e.neighbour == end && accepts(counts)) {
          states_.push_back(State{e.neighbour, e, counts, i});
          return rebuild(uint32_t(states_.size() - 1));
        }
        push(e.neighbour, e, counts, i);
      }
    }
    return std::nullopt;
  }

  // A path of exactly one edge (`-[r]->` without `*`): the first edge from `start` straight
  // to `end`, in list order, on which the tests hold.
  std::optional<std::pair<std::vector<NodeId>, std::vector<AdjEntry>>> one_hop(NodeId start, NodeId end) {
    std::string before(counted_, '\0');
    if (!enter(start, nullptr, before)) return std::nullopt;
    NeighborList list = db_.out_neighbors(start);
    if (!list) return std::nullopt;
    for (const AdjEntry& e : list.entries()) {
      if (e.neighbour != end || (type_ && e.type != type_)) continue;
      std::string counts = before;
      if (enter(end, &e, counts) && accepts(counts)) {
        return std::pair(std::vector<NodeId>{start, end}, std::vector<AdjEntry>{e});
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct State {
    NodeId node;
    AdjEntry via;        // the edge followed into the node (none for the start)
    std::string counts;  // per ANY or SINGLE test in order, the capped count of passing elements
    uint32_t parent;
  };

  // Over a remote payload store, the payloads that the tests of the nodes one level on
  // from states_[from..] read, taken in together: one request per run of the level's
  // blocks rather than one per node.
  void read_ahead_next_level(size_t from) {
    if (db_.payloads().kind() != PayloadStore::Kind::Remote ||
        std::all_of(preds_.begin(), preds_.end(), [](const PathPredicate& p) { return p.edges; }))
      return;
    std::vector<NodeId> ids;
    for (size_t i = from; i < states_.size(); ++i) {
      NeighborList list = db_.out_neighbors(states_[i].node);
      if (!list) continue;
      for (const AdjEntry& e : list.entries())
        if ((!type_ || e.type == type_) && !verdicts_.contains(e.neighbour) && ends_.is_node(e.neighbour))
          ids.push_back(e.neighbour);
    }
    db_.read_ahead_payloads(ids);
  }

  const std::vector<Verdict>& node_verdicts(NodeId id) {
    auto [it, fresh] = verdicts_.try_emplace(id);
    if (fresh) {
      for (const PathPredicate& p : preds_) {
        it->second.push_back(p.edges ? Verdict::Unlisted : node_verdict(db_, id, p));
      }
    }
    return it->second;
  }

  // Updates `counts` for entering node `id` through `edge` (null for the start); false
  // when the node or the edge may not be on a passing path.
  bool enter(NodeId id, const AdjEntry* edge, std::string& counts) {
    const std::vector<Verdict>& v = node_verdicts(id);
    size_t k = 0;
    for (size_t i = 0; i < preds_.size(); ++i) {
      const PathPredicate& p = preds_[i];
      const Verdict verdict = !p.edges ? v[i] : edge ? edge_verdict(db_, *edge, p) : Verdict::Unlisted;
      if (!counted(p.quantifier)) {
        if (excludes(p.quantifier, verdict)) return false;
        continue;
      }
      const char cap = p.quantifier == Quantifier::Any ? 1 : 2;
      if (verdict == Verdict::Holds && counts[k] < cap) ++counts[k];
      if (counts[k] == 2) return false;
      ++k;
    }
    return true;
  }

  // ANY and SINGLE count the passing elements; ALL and NONE judge each element alone.
  static bool counted(Quantifier q) { return q == Quantifier::Any || q == Quantifier::Single; }

  // Whether one element keeps a path with it from passing ALL or NONE: ALL(x WHERE P) is
  // NONE(x WHERE NOT P), so ALL turns away the elements P fails and NONE those it holds
  // for. Either holds over no elements, so an element that is not there (an edge test at
  // the start) excludes nothing.
  static bool excludes(Quantifier q, Verdict v) {
    const Verdict against = q == Quantifier::All ? Verdict::Fails : Verdict::Holds;
    return v == against;
  }

  // Whether a path ending with these counts passes: every ANY and SINGLE test met once.
  bool accepts(const std::string& counts) const {
    return std::all_of(counts.begin(), counts.end(), [](char c) { return c == 1; });
  }

  bool push(NodeId id, const AdjEntry& via, const std::string& counts, uint32_t parent) {
    if (!seen_.insert({id, counts}).second) return false;
    states_.push_back(State{id, via, counts, parent});
    return true;
  }

  std::pair<std::vector<NodeId>, std::vector<AdjEntry>> rebuild(uint32_t i) const {
    std::vector<NodeId> nodes;
    std::vector<AdjEntry> edges;
    for (; i != kNone; i = states_[i].parent) {
      nodes.push_back(states_[i].node);
      if (states_[i].parent != kNone) edges.push_back(states_[i].via);
    }
    std::reverse(nodes.begin(), nodes.end());
    std::reverse(edges.begin(), edges.end());
    return {std::move(nodes), std::move(edges)};
  }

  const Database& db_;
  const NodeEnds ends_;
  const std::vector<PathPredicate>& preds_;
  EdgeTypeHash type_ = 0;
  size_t counted_ = 0;
  absl::flat_hash_map<NodeId, std::vector<Verdict>> verdicts_;
  absl::flat_hash_set<std::pair<NodeId, std::string>> seen_;
  std::vector<State> states_;  // in the order found, which is the queue's
};

// From a node to itself the path is the shortest cycle through it: one search that meets
// its start again (the two-sided search would meet at once, on the start).
std::optional<std::vector<NodeId>> shortest_cycle(const Database& db, NodeId node) {
  const std::vector<PathPredicate> no_tests;
  PassingSearch search(db, no_tests);
  auto found = search.run(node, node);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

}  // namespace

std::optional<uint64_t> shortest_path_length(const Database& db, NodeId start, NodeId end) {
  if (start == end) {
    std::optional<std::vector<NodeId>> cycle = shortest_cycle(db, start);
    return cycle ? std::optional<uint64_t>(cycle->size() - 1) : std::nullopt;
  }
  Search s;
  return s.run(db, start, end, nullptr);
}

std::optional<std::vector<NodeId>> shortest_path_nodes(const Database& db, NodeId start, NodeId end) {
  if (start == end) return shortest_cycle(db, start);
  Search s;
  std::vector<NodeId> layer;
  std::optional<uint32_t> len = s.run(db, start, end, &layer);
  if (!len) return std::nullopt;
  const uint32_t d = *len;
  const uint32_t a = s.fwd.level;

  // The breadth-first parent rule picks, among the shortest chains, the one whose list of
  // adjacency positions is least, read from the start. Walking greedily from the start along
  // the first entry that stays on a shortest chain yields it; "stays on one" needs, up to
  // the meeting layer, the forward nodes that reach it (found backwards from it), and past
  // it the exact distances to the end.
  absl::flat_hash_set<NodeId> on_chain(layer.begin(), layer.end());
  for (uint32_t k = a; k > 1; --k) {
    std::vector<NodeId> prev;
    for (NodeId v : layer) {
      NeighborList list = db.in_neighbors(v);
      if (!list) continue;
      for (const AdjEntry& e : list.entries()) {
        if (dist_or_max(s.fwd.dist, e.neighbour) == k - 1 && on_chain.insert(e.neighbour).second) {
          prev.push_back(e.neighbour);
        }
      }
    }
    layer = std::move(prev);
  }

  std::vector<NodeId> path{start};
  path.reserve(d + 1);
  NodeId u = start;
  for (uint32_t k = 1; k <= d; ++k) {
    NeighborList list = db.out_neighbors(u);
    bool stepped = false;
    if (list) {
      for (const AdjEntry& e : list.entries()) {
        const NodeId w = e.neighbour;
        const bool ok = k <= a ? dist_or_max(s.fwd.dist, w) == k && on_chain.contains(w)
                               : dist_or_max(s.bwd.dist, w) == d - k;
        if (!ok) continue;
        path.push_back(w);
        u = w;
        stepped = true;
        break;
      }
    }
    if (!stepped) return std::nullopt;  // cannot happen while the adjacency is consistent
  }
  return path;
}

namespace {

Error several_ends_error(const Database& db, const char* which, const std::string& var, const StartAnchor& at,
                         const std::vector<NodeId>& ids) {
  std::string slugs;
  for (size_t i = 0; i < ids.size() && i < 3; ++i) {
    slugs += (i ? ", " : "") + db.node_slug(ids[i]).value_or("?");
  }
  if (ids.size() > 3) slugs += ", ...";
  return Error::query("MATCH SHORTEST: the " + std::string(which) + " " + var + "._key = '" + at.key + "' names " +
                      std::to_string(ids.size()) + " nodes (" + slugs + "); a path has one " + which +
                      ": give " + var + " its label, like (" + var + ":collection)");
}

}  // namespace

Result<std::optional<std::pair<NodeId, NodeId>>> shortest_path_ends(const Database& db, const ShortestPathQuery& q) {
  using Ends = std::optional<std::pair<NodeId, NodeId>>;
  // Two keys on one end that name different nodes name none: no path, and nothing is missing.
  if (q.start_at.kind == StartAnchor::Kind::Nothing || q.end_at.kind == StartAnchor::Kind::Nothing) return Ends();
  const std::vector<NodeId> starts = start_candidates(db, q.start_at);
  if (starts.size() > 1) return std::unexpected(several_ends_error(db, "start", q.start_var, q.start_at, starts));
  if (starts.empty()) {
    warn_missing_end("start", q.start_slug, q.start_var);
    return Ends();
  }
  const std::vector<NodeId> ends = start_candidates(db, q.end_at);
  if (ends.size() > 1) return std::unexpected(several_ends_error(db, "end", q.end_var, q.end_at, ends));
  if (ends.empty()) {
    warn_missing_end("end", q.end_slug, q.end_var);
    return Ends();
  }
  return Ends(std::pair(starts.front(), ends.front()));
}

Result<std::optional<BoundRow>> run_shortest_path(const Database& db, const ShortestPathQuery& q) {
  QD_ASSIGN_OR_RETURN(const auto ends, shortest_path_ends(db, q));
  if (!ends) return std::nullopt;
  const auto [start, end] = *ends;
  // A test over the nodes of another name than the path's sees no node: only NONE holds.
  std::vector<PathPredicate> preds;
  for (const PathPredicate& p : q.path_predicates) {
    if (q.path_var && p.path_var == *q.path_var) preds.push_back(p);
    else if (p.quantifier != Quantifier::None) return std::nullopt;
  }
  std::optional<std::vector<NodeId>> path;
  std::vector<AdjEntry> taken;
  // A typed search records the edge it took into each node, so the path shows those.
  const EdgeTypeHash type = q.edge_type ? seahash(*q.edge_type) : 0;
  PassingSearch search(db, preds, type);
  if (preds.empty() && !type && !q.one_hop) {
    path = shortest_path_nodes(db, start, end);
  } else if (auto found = q.one_hop ? search.one_hop(start, end) : search.run(start, end)) {
    path = std::move(found->first);
    taken = std::move(found->second);
  }
  if (!path) return std::nullopt;
  BoundRow row;
  if (std::optional<JsonValue> v = db.payload_value(start)) {
    row.bind(q.start_var, std::make_shared<const JsonValue>(std::move(*v)), start);
  }
  if (std::optional<JsonValue> v = db.payload_value(end)) {
    row.bind(q.end_var, std::make_shared<const JsonValue>(std::move(*v)), end);
  }
  if (q.path_var) {
    row.bind(*q.path_var, std::make_shared<const JsonValue>(path_object(db, *path, path->size() == taken.size() + 1 ? &taken : nullptr)));
  }
  return row;
}

}  // namespace qd
