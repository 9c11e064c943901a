#include "match/graph_mode.h"

#include <string>
#include <tuple>

#include <absl/container/flat_hash_set.h>

#include "match/bound_vars.h"
#include "match/walk_filter.h"
#include "query/value_compare.h"

namespace qd {

namespace {

class Subgraph {
 public:
  explicit Subgraph(const Database& db) : db_(db) {}

  void add_node(NodeId id) {
    if (!listed_.insert(id).second) return;
    std::optional<std::string> slug = db_.node_slug(id);
    if (!slug) return;
    std::optional<JsonValue> payload = db_.payload_value(id);
    JsonValue node = JsonValue::empty_object();
    node.set("collection", JsonValue(slug_collection_part(*slug)));
    node.set("key", JsonValue(slug_key_part(*slug)));
    node.set("payload", payload ? std::move(*payload) : JsonValue());
    node.set("slug", JsonValue(*slug));
    nodes_.push_back(std::move(node));
  }

  void add_edge(NodeId earlier, const WalkStep& st) {
    const NodeId from = st.incoming ? st.node() : earlier;
    const NodeId to = st.incoming ? earlier : st.node();
    if (!edges_seen_.insert({from, st.edge.type, to}).second) return;
    edges_.push_back(relationship(db_, earlier, st));
  }

  JsonValue finish() {
    JsonValue out = JsonValue::empty_object();
    out.set("edges", JsonValue(std::move(edges_)));
    out.set("nodes", JsonValue(std::move(nodes_)));
    return out;
  }

 private:
  const Database& db_;
  absl::flat_hash_set<NodeId> listed_;
  absl::flat_hash_set<std::tuple<NodeId, EdgeTypeHash, NodeId>> edges_seen_;
  JsonArray nodes_;
  JsonArray edges_;
};

bool passes_start_conditions(const Database& db, NodeId id, const std::vector<const RowCond*>& conds) {
  std::optional<JsonValue> payload = db.payload_value(id);
  if (!payload || !payload->is_object()) return false;
  for (const RowCond* c : conds) {
    const JsonValue* m = payload->find(c->field);
    if (!m) return false;
    if (c->value.is_literal() && !compare_values(c->op, *m, c->value.literal)) return false;
  }
  return true;
}

}  // namespace

Result<JsonValue> run_graph_mode(const Database& db, const SelectQuery& q, MatchBudget& budget) {
  std::vector<NodeId> starts = start_candidates(db, q.anchor);
  std::vector<const RowCond*> conds;
  if (q.start_var) {
    for (const RowCond& c : q.conditions) {
      if (c.var == *q.start_var) conds.push_back(&c);
    }
  }
  if (!conds.empty()) {
    std::vector<NodeId> kept;
    for (NodeId id : starts) {
      if (passes_start_conditions(db, id, conds)) kept.push_back(id);
    }
    starts = std::move(kept);
  }
  if (q.limit && starts.size() > *q.limit) starts.resize(*q.limit);
  Subgraph graph(db);
  NodeTests targets(db, q.hops);
  QD_ASSIGN_OR_RETURN(WalkSet walks, expand_walks(db, starts, q.hops, budget, {std::nullopt, &targets}));
  for (size_t w = 0; w < walks.size(); ++w) {
    NodeId earlier = walks.node(w, 0);
    graph.add_node(earlier);
    for (size_t hop = 0; hop < q.hops.size(); ++hop) {
      for (const WalkStep* st : walks.hop_steps(w, hop)) {
        graph.add_node(st->node());
        graph.add_edge(earlier, *st);
        earlier = st->node();
      }
    }
  }
  return graph.finish();
}

}  // namespace qd
