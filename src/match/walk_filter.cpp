#include "match/walk_filter.h"

#include "match/row_shape.h"

namespace qd {

void filter_walks_by_conditions(const Database&, WalkSet& walks, const WalkBinding& binding,
                                const std::vector<RowCond>& conditions) {
  if (conditions.empty() || walks.size() == 0) return;
  WalkVars vars(binding);
  std::vector<bool> keep(walks.size(), true);
  for (size_t w = 0; w < walks.size(); ++w) {
    vars.reset(w);
    for (const RowCond& c : conditions) {
      if (!row_condition_holds(c, vars)) {
        keep[w] = false;
        break;
      }
    }
  }
  walks.retain(keep);
}

}  // namespace qd
