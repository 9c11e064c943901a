#include "exec/dml_support.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>

#include "core/node_reads.h"
#include "query/step_runner.h"

namespace qd {

QResult<Selection> select_nodes(const Database& db, const StepList& steps) {
  RunContext ctx;
  WorkingSet ids = run_steps(db, steps, ctx);
  if (ctx.unsupported) return std::unexpected(store_error(*ctx.unsupported));
  Selection out;
  std::vector<const NodeData*> found(ids.size());
  find_node_entries(db, ids, found.data(), out.owned);
  // A strictly ascending list holds no id twice; only another order needs the set.
  bool ascending = std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end();
  out.ids.reserve(ids.size());
  out.nodes.reserve(ids.size());
  absl::flat_hash_set<NodeId> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!found[i]) continue;
    if (!ascending && !seen.insert(ids[i]).second) continue;
    out.ids.push_back(ids[i]);
    out.nodes.push_back(found[i]);
  }
  return out;
}

}  // namespace qd
