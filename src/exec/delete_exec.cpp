// DELETE FROM c [WHERE ...]: the selected nodes are removed through the store's remove (its
// Remove record, membership, index entries and edges per node), inside one write scope.
#include <absl/container/flat_hash_set.h>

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
  std::vector<std::string> slugs;
  slugs.reserve(ids.size());
  absl::flat_hash_set<NodeId> seen;
  for (NodeId id : ids) {
    const NodeData* node = db.nodes.find(id);
    if (!node) continue;
    if (ids.size() > 1 && !seen.insert(id).second) continue;
    slugs.emplace_back(node->slug());
  }
  StatementScope scope(db, /*defer_text=*/true);
  db.remove_many(slugs);
  scope.close();
  return slugs.size();
}

}  // namespace qd
