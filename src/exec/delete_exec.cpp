// DELETE FROM c [WHERE ...]: the selected nodes are removed through the store's remove (its
// Remove record, membership, index entries and edges per node), inside one write scope.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/database.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "query/step_runner.h"

namespace qd {

ExecResult execute_delete(Database& db, stmt::Delete s) {
  RunContext ctx;
  WorkingSet ids = run_steps(db, s.steps, ctx);
  if (ctx.unsupported) return std::unexpected(store_error(*ctx.unsupported));
  // Slugs are copied out first: removing a node frees its entry.
  std::vector<const NodeData*> found(ids.size());
  db.nodes.find_many(ids, found.data());
  // A strictly ascending list holds no id twice; only another order needs the set.
  bool ascending = std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end();
  std::vector<std::string> slugs;
  slugs.reserve(ids.size());
  absl::flat_hash_set<NodeId> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!found[i]) continue;
    if (!ascending && !seen.insert(ids[i]).second) continue;
    slugs.emplace_back(found[i]->slug());
  }
  StatementScope scope(db, /*defer_text=*/true);
  db.remove_many(slugs);
  scope.close();
  return slugs.size();
}

}  // namespace qd
