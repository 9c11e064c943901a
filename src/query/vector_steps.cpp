// VectorNear and SortByVector.
#include <algorithm>
#include <limits>
#include <numeric>

#include "query/step_internal.h"
#include "query/vector_scan.h"

namespace qd::steps {
namespace {

void vector_near(RunState& st, size_t pos, const step::VectorNear& s) {
  const Database& db = st.db;
  if (!db.vector_stores().contains(s.field) || s.k == 0) {
    st.ws.clear();
    return;
  }
  auto scan = [&] { return VectorScan(db, s.field, db.hnsw_metric(s.field), s.query); };
  if (!st.ws.empty()) {
    // Right after All the set is every node: the nearest stored vectors answer when all of
    // them belong to nodes, without a lookup per member.
    if (pos == 1 && step_kind(st.steps[0]) == StepKind::All) {
      std::vector<NodeId> nearest = scan().nearest(s.k);
      if (std::all_of(nearest.begin(), nearest.end(), [&](NodeId id) { return node_id_exists(db, id); })) {
        st.ws = std::move(nearest);
        return;
      }
    }
    st.ws = scan().nearest_among(st.ws, s.k);
    return;
  }
  // An empty set left by an earlier step means no node; only a step that opens the
  // pipeline searches the whole field.
  if (!working_set_unset(st, pos)) return;
  st.clear_collection();
  if (const HnswGraph* g = db.hnsw_graph(s.field); g && g->entry_point()) {
    HnswHits hits = db.hnsw_search(s.field, s.query, s.k);
    if (!hits.empty()) {
      st.ws.clear();
      st.ws.reserve(hits.size());
      for (const auto& h : hits) st.ws.push_back(h.first);
      return;
    }
  }
  st.ws = scan().nearest(s.k);
}

// Nearest first; nodes without a vector stay, after every node with one, in their order.
void sort_by_vector(RunState& st, size_t pos, const step::SortByVector& s) {
  const size_t n = st.ws.size();
  if (!st.db.vector_store(s.field) || n < 2) return;
  VectorScan scan(st.db, s.field, s.metric, s.query);
  struct Row {
    bool missing;
    float d;
    uint32_t at;
  };
  std::vector<Row> rows(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<float> d = scan.distance(st.ws[i]);
    float key = d ? *d : std::numeric_limits<float>::max();
    // NaN (an overflowing sum) goes after every real distance.
    bool nan = key != key;
    rows[i] = Row{!d, nan ? std::numeric_limits<float>::infinity() : key, uint32_t(i)};
  }
  auto less = [](const Row& a, const Row& b) {
    if (a.missing != b.missing) return b.missing;
    if (a.d != b.d) return a.d < b.d;
    return a.at < b.at;
  };
  std::optional<uint64_t> limit = lookahead_limit(st.steps, pos);
  if (limit && *limit < n) {
    std::partial_sort(rows.begin(), rows.begin() + ptrdiff_t(*limit), rows.end(), less);
    rows.resize(size_t(*limit));
  } else {
    std::sort(rows.begin(), rows.end(), less);
  }
  WorkingSet out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(st.ws[r.at]);
  st.ws = std::move(out);
}

}  // namespace

void run_vector_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  if (const auto* near = std::get_if<step::VectorNear>(&s.base())) vector_near(st, pos, *near);
  else if (const auto* sort = std::get_if<step::SortByVector>(&s.base())) sort_by_vector(st, pos, *sort);
}

}  // namespace qd::steps
