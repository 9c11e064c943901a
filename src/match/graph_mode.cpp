#include "match/graph_mode.h"

#include <algorithm>
#include <span>
#include <string>
#include <tuple>

#include <absl/container/flat_hash_set.h>

#include "match/bound_vars.h"
#include "match/match_rows.h"
#include "match/pinned_starts.h"
#include "match/walk_filter.h"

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
    // The node's table: a renamed table's rows keep slugs that begin with the old name.
    NodeRef data = db_.node_data(id);
    const std::string* table = data ? data->collection_ptr() : nullptr;
    node.set("collection", JsonValue(table ? std::string_view(*table) : slug_collection_part(*slug)));
    node.set("key", JsonValue(slug_key_part(*slug)));
    node.set("payload", payload ? std::move(*payload) : JsonValue());
    node.set("slug", JsonValue(*slug));
    nodes_.push_back(std::move(node));
  }

  void add_edge(NodeId earlier, const WalkStep& st) {
    const NodeId from = st.incoming ? st.node() : earlier;
    const NodeId to = st.incoming ? earlier : st.node();
    // Parallel edges of one type are told apart by their metadata reference; edges without
    // metadata have nothing to tell them apart, so one stands for all.
    if (!edges_seen_.insert({from, st.edge.type, to, st.edge.ref}).second) return;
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
  absl::flat_hash_set<std::tuple<NodeId, EdgeTypeHash, NodeId, EdgeRef>> edges_seen_;
  JsonArray nodes_;
  JsonArray edges_;
};

// The walks that the listing takes: LIMIT counts walks (`taken` of them before these), as
// it counts the rows the same pattern selects, so the graph is the one of those rows.
size_t walks_listed(const WalkSet& walks, std::optional<uint64_t> limit, uint64_t& taken) {
  const size_t n = limit ? std::min<uint64_t>(walks.size(), *limit - taken) : walks.size();
  taken += n;
  return n;
}

}  // namespace

Result<JsonValue> run_graph_mode(const Database& db, const SelectQuery& q, MatchBudget& budget) {
  NodeTests tests(db, pattern_slots(q.hops, q.start_var, q.path_var), q.hops, q.conditions, q.anchor);
  std::vector<NodeId> starts = match_starts(db, tests, q.anchor, q.start_var.value_or(""), q.hops, q.conditions);
  Subgraph graph(db);
  // The starts are taken a batch at a time until enough walks pass, so that a small LIMIT
  // expands few of them.
  uint64_t taken = 0;
  for (size_t next = 0; next < starts.size() && (!q.limit || taken < *q.limit);) {
    size_t n = starts.size() - next;
    if (q.limit) n = std::min<size_t>(n, std::max<uint64_t>(*q.limit - taken, 16));
    std::span<const NodeId> batch(starts.data() + next, n);
    next += n;
    QD_ASSIGN_OR_RETURN(WalkSet walks, passing_walks(db, q, batch, tests, budget));
    const size_t listed = walks_listed(walks, q.limit, taken);
    // Each node listed, after the one it follows. Walks share their prefixes' steps, and a
    // step met before was listed with all the steps before it, so each walk lists only the
    // steps no earlier walk took: the graph costs the steps, not the sum of the walks'
    // lengths (a ranged hop's walks of 1 to n steps would list n^2 / 2).
    std::vector<std::pair<NodeId, const WalkStep*>> order;
    std::vector<bool> met(walks.steps.size());
    std::vector<uint32_t> fresh;
    for (size_t w = 0; w < listed; ++w) {
      fresh.clear();
      for (uint32_t s = walks.ends[w * walks.width + walks.width - 1]; s != kNoStep && !met[s];
           s = walks.steps[s].parent) {
        met[s] = true;
        fresh.push_back(s);
      }
      for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
        const WalkStep& st = walks.steps[*it];
        if (st.parent == kNoStep) {
          order.emplace_back(st.node(), nullptr);
        } else {
          order.emplace_back(walks.steps[st.parent].node(), &st);
        }
      }
    }
    // The payloads of the nodes listed come in together, a run of blocks per request.
    std::vector<NodeId> ids;
    ids.reserve(order.size());
    for (const auto& [earlier, st] : order) ids.push_back(st ? st->node() : earlier);
    db.read_ahead_payloads(ids);
    for (const auto& [earlier, st] : order) {
      if (!st) {
        graph.add_node(earlier);
        continue;
      }
      graph.add_node(st->node());
      graph.add_edge(earlier, *st);
    }
  }
  return graph.finish();
}

}  // namespace qd
