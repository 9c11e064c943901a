#include "match/shortest_path.h"

#include <memory>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "match/node_edges.h"
#include "query/value_compare.h"
#include "util/posix_file.h"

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
std::optional<uint32_t> expand(const Database& db, Side& side, const Side& other, std::vector<NodeId>* layer) {
  std::vector<NodeId> next;
  const uint32_t d = side.level + 1;
  for (size_t i = 0; i < side.frontier.size(); ++i) {
    NeighborList list = neighbours(db, side.frontier[i], side.forward);
    if (!list) continue;
    for (const AdjEntry& e : list.entries()) {
      if (!side.dist.try_emplace(e.neighbour, d).second) continue;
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
    fwd.dist.emplace(start, 0);
    fwd.frontier.push_back(start);
    bwd.dist.emplace(end, 0);
    bwd.frontier.push_back(end);
    if (start == end) return 0;
    while (!fwd.frontier.empty() && !bwd.frontier.empty()) {
      // The smaller frontier costs less to grow; either order finds the same length.
      const bool forward = fwd.frontier.size() <= bwd.frontier.size();
      Side& side = forward ? fwd : bwd;
      if (auto met = expand(db, side, forward ? bwd : fwd, layer)) return met;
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

JsonValue path_object(const Database& db, const std::vector<NodeId>& path) {
  JsonArray nodes;
  for (NodeId id : path) {
    if (std::optional<std::string_view> s = db.node_slug_in_memory(id)) nodes.emplace_back(*s);
  }
  JsonArray rels;
  for (size_t i = 1; i < path.size(); ++i) {
    JsonValue rel = JsonValue::empty_object();
    if (auto edge = collect_node_edges(db, path[i - 1], path[i], 0)) {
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

bool predicate_holds(const Database& db, const PathPredicate& p, const BoundRow& row) {
  std::vector<std::string_view> slugs;
  if (const JsonValue* v = row.get(p.path_var); v && v->is_object()) {
    if (const JsonValue* nodes = v->find("nodes"); nodes && nodes->is_array()) {
      for (const JsonValue& x : nodes->as_array()) {
        if (x.is_string()) slugs.push_back(x.as_string());
      }
    }
  }
  size_t trues = 0;
  const JsonValue null_value;
  for (std::string_view slug : slugs) {
    std::optional<JsonValue> payload = db.payload_value(node_id_of(slug));
    if (!payload) continue;  // a node without a readable payload counts as false
    const JsonValue* field = payload->is_object() ? payload->find(p.field) : nullptr;
    if (eval_compare_op(field ? *field : null_value, p.op, p.value)) ++trues;
  }
  switch (p.quantifier) {
    case Quantifier::Any:
      return trues > 0;
    case Quantifier::All:
      return !slugs.empty() && trues == slugs.size();
    case Quantifier::None:
      return trues == 0;
    case Quantifier::Single:
      return trues == 1;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> shortest_path_length(const Database& db, NodeId start, NodeId end) {
  Search s;
  return s.run(db, start, end, nullptr);
}

std::optional<std::vector<NodeId>> shortest_path_nodes(const Database& db, NodeId start, NodeId end) {
  Search s;
  std::vector<NodeId> layer;
  std::optional<uint32_t> len = s.run(db, start, end, &layer);
  if (!len) return std::nullopt;
  const uint32_t d = *len;
  if (d == 0) return std::vector<NodeId>{start};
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

bool shortest_path_ends_exist(const Database& db, const ShortestPathQuery& q) {
  if (!db.node_data(node_id_of(q.start_slug))) {
    warn_missing_end("start", q.start_slug, q.start_var);
    return false;
  }
  if (!db.node_data(node_id_of(q.end_slug))) {
    warn_missing_end("end", q.end_slug, q.end_var);
    return false;
  }
  return true;
}

std::optional<BoundRow> run_shortest_path(const Database& db, const ShortestPathQuery& q) {
  if (!shortest_path_ends_exist(db, q)) return std::nullopt;
  const NodeId start = node_id_of(q.start_slug);
  const NodeId end = node_id_of(q.end_slug);
  std::optional<std::vector<NodeId>> path = shortest_path_nodes(db, start, end);
  if (!path) return std::nullopt;
  BoundRow row;
  if (std::optional<JsonValue> v = db.payload_value(start)) {
    row.bind(q.start_var, std::make_shared<const JsonValue>(std::move(*v)), start);
  }
  if (std::optional<JsonValue> v = db.payload_value(end)) {
    row.bind(q.end_var, std::make_shared<const JsonValue>(std::move(*v)), end);
  }
  if (q.path_var) row.bind(*q.path_var, std::make_shared<const JsonValue>(path_object(db, *path)));
  return row;
}

bool path_predicates_hold(const Database& db, const std::vector<PathPredicate>& preds, const BoundRow& row) {
  for (const PathPredicate& p : preds) {
    if (!predicate_holds(db, p, row)) return false;
  }
  return true;
}

}  // namespace qd
