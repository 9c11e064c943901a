#include "exec/dml_support.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>

#include "core/node_reads.h"
#include "query/step_runner.h"

namespace qd {

std::string KeysOnce::refusal(size_t first, size_t i, std::string_view shown) const {
  // Each road numbers its items as its other refusals do: an INSERT's rows and edges from 1
  // ("rows 1 and 2"), put_many's pairs by index ("pairs[0] and pairs[1]").
  struct Words {
    std::string_view noun;
    bool indexed;
    std::string_view call, unit, own;
  };
  static constexpr Words kWords[] = {
      {"row", false, "INSERT", "key", "_key"},
      {"edge", false, "INSERT", "edge key", "_key"},
      {"pair", true, "put_many", "slug", "slug"},
  };
  const Words& w = kWords[size_t(items_)];
  const std::string noun(w.noun);
  const std::string items =
      w.indexed ? noun + "s[" + std::to_string(first) + "] and " + noun + "s[" + std::to_string(i) + "]"
                : noun + "s " + std::to_string(first + 1) + " and " + std::to_string(i + 1);
  return items + " both write " + std::string(shown) + ": one " + std::string(w.call) + " writes each " +
         std::string(w.unit) + " once; give each " + noun + " its own " + std::string(w.own);
}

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
