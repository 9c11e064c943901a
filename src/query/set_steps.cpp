// Set steps: each runs its sub-pipeline from scratch over the whole database and combines
// the result with the working set.
#include <absl/container/flat_hash_set.h>

#include "query/step_internal.h"

namespace qd::steps {

void run_set_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  switch (step_kind(s)) {
    case StepKind::Intersect: {
      WorkingSet sub = run_steps(st.db, std::get<step::Intersect>(s).steps, st.ctx);
      absl::flat_hash_set<NodeId> in(sub.begin(), sub.end());
      std::erase_if(st.ws, [&](NodeId id) { return !in.contains(id); });
      break;
    }
    case StepKind::Union: {
      WorkingSet sub = run_steps(st.db, std::get<step::Union>(s).steps, st.ctx);
      absl::flat_hash_set<NodeId> present(st.ws.begin(), st.ws.end());
      for (NodeId id : sub)
        if (!present.contains(id)) st.ws.push_back(id);
      break;
    }
    case StepKind::Subtract: {
      WorkingSet sub = run_steps(st.db, std::get<step::Subtract>(s).steps, st.ctx);
      absl::flat_hash_set<NodeId> out(sub.begin(), sub.end());
      std::erase_if(st.ws, [&](NodeId id) { return out.contains(id); });
      break;
    }
    default: return;
  }
  // The sub-pipeline ran outside the collection context; later index paths must not
  // assume the working set is still that collection's.
  st.clear_collection();
}

}  // namespace qd::steps
