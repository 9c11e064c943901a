// DELETE FROM c [WHERE ...]: the selected nodes are removed through the store's remove (its
// Remove record, membership, index entries and edges per node), inside one write scope.
#include <string>
#include <vector>

#include "core/database.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "query/text_index_check.h"
#include "sql/compared_values.h"

namespace qd {

QResult<void> check_delete(const Database& db, stmt::Delete& s) { return bind_compared_values(db, s.steps); }

ExecResult execute_delete(Database& db, stmt::Delete s) {
  // A text predicate without its index would select nothing and delete nothing, silently.
  if (auto st = require_text_indexes(db, s.steps); !st) return std::unexpected(store_error(st.error()));
  QD_TRY(check_delete(db, s));
  QD_ASSIGN_OR_RETURN(auto selected, select_nodes(db, s.steps));
  // Slugs are copied out first: removing a node frees its entry.
  std::vector<std::string> slugs;
  slugs.reserve(selected.nodes.size());
  for (const NodeData* node : selected.nodes) slugs.emplace_back(node->slug());
  StatementScope scope(db, /*defer_text=*/true);
  if (auto st = db.remove_many(slugs); !st) return std::unexpected(store_error(st.error()));
  scope.close();
  return slugs.size();
}

}  // namespace qd
