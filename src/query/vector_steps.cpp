// VectorNear and SortByVector.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "core/node_reads.h"
#include "core/vector_index.h"
#include "query/score_order.h"
#include "query/step_internal.h"
#include "query/vector_scan.h"

namespace qd::steps {
bool keeps_some(StepKind k) {
  return (k >= StepKind::WhereEq && k <= StepKind::StArea) || k == StepKind::WhereTextOrder || k == StepKind::SearchFilter ||
         k == StepKind::Bm25Filter || k == StepKind::WhereIsNull || k == StepKind::WhereNot || k == StepKind::WhereOr;
}

FollowingFilters following_filters(std::span<const Step> steps, size_t pos, const std::vector<bool>* done) {
  FollowingFilters c;
  for (size_t i = pos + 1; i < steps.size(); ++i) {
    const StepKind k = step_kind(steps[i]);
    if (k != StepKind::VectorNear && !keeps_some(k)) break;
    if (done && (*done)[i]) continue;
    if (nests_vector_near(steps[i])) {
      c.nearest.push_back(i);
      continue;
    }
    c.at.push_back(i);
    c.steps.push_back(steps[i]);
  }
  return c;
}

std::optional<std::string_view> required_collection(const StepList& conds) {
  for (const Step& s : conds) {
    const auto* eq = std::get_if<step::WhereEq>(&s.base());
    if (eq && eq->field == "_collection" && eq->value.is_string() && !eq->value.as_string().empty())
      return eq->value.as_string();
  }
  return std::nullopt;
}

std::optional<CollectionHash> rows_collection(std::span<const Step> steps, size_t pos,
                                              std::optional<CollectionHash> context, bool opens,
                                              const std::vector<bool>* done) {
  if (context) return context;
  if (!opens) return std::nullopt;
  if (std::optional<std::string_view> name = required_collection(following_filters(steps, pos, done).steps))
    return collection_hash_of(*name);
  return std::nullopt;
}

std::optional<CollectionHash> listed_collection(std::span<const Step> steps, size_t pos) {
  size_t i = pos;
  while (i > 0 && keeps_some(step_kind(steps[i - 1]))) --i;
  const auto* c = i > 0 ? std::get_if<step::Collection>(&steps[i - 1].base()) : nullptr;
  return c ? std::optional<CollectionHash>(c->hash) : std::nullopt;
}

namespace {

// Where allowed_nodes starts: the collection the conditions name when it has fewer members
// than the field has vectors (`members` set; none when it has no member), else every node
// with a vector of the field.
struct AllowedStart {
  std::optional<CollectionHash> collection;
  IdListRef members;
};

AllowedStart allowed_start(const RunState& st, const VectorStore& store, const StepList& conds) {
  const size_t stored = store.slots() + store.empty_ids().size();
  if (std::optional<std::string_view> name = required_collection(conds)) {
    const CollectionHash c = collection_hash_of(*name);
    IdListRef members = st.db.collection_node_ids(c);
    if (!members || members->empty()) return {c, IdListRef(IdList{})};
    if (members->size() <= stored) return {c, std::move(members)};
  }
  return {};
}

WorkingSet stored_ids(const VectorStore& store) {
  WorkingSet ids(store.ids().begin(), store.ids().end());
  ids.insert(ids.end(), store.empty_ids().begin(), store.empty_ids().end());
  return ids;
}

// Every node that holds a vector of the field and meets the conditions.
WorkingSet allowed_nodes(RunState& st, const VectorStore& store, const StepList& conds) {
  AllowedStart start = allowed_start(st, store, conds);
  if (!start.collection) return run_steps_over(st.db, conds, stored_ids(store), st.ctx);
  if (start.members->empty()) return {};
  StepList list;
  list.reserve(conds.size() + 1);
  list.push_back(step::Collection{*start.collection});
  list.insert(list.end(), conds.begin(), conds.end());
  return run_steps(st.db, list, st.ctx);
}

// Over a remote store, where a condition reads payloads (one other than the `_collection`
// equality): the rows the exact ranking would test (`rows`, or without them those of
// allowed_nodes) come in with the nearest ones, before either is tested. Nearest rows that
// fail the conditions would otherwise be read in a round of their own, whose blocks then
// split the runs of the exact ranking's.
void read_ahead_allowed(const RunState& st, const VectorStore& store, const StepList& conds,
                        std::span<const NodeId> near, const WorkingSet* rows) {
  if (st.db.payloads().kind() != PayloadStore::Kind::Remote) return;
  const bool reads = std::any_of(conds.begin(), conds.end(), [](const Step& c) {
    const auto* eq = std::get_if<step::WhereEq>(&c.base());
    return !eq || eq->field != "_collection";
  });
  if (!reads) return;
  if (rows) return st.db.read_ahead_payloads(*rows);
  AllowedStart start = allowed_start(st, store, conds);
  WorkingSet ids = start.collection ? WorkingSet(start.members->begin(), start.members->end()) : stored_ids(store);
  ids.insert(ids.end(), near.begin(), near.end());
  st.db.read_ahead_payloads(ids);
}

// The graph's hits ranked as the scan ranks (its distance, equal distances by node id): tied
// vectors fall alike through the graph, the scan and ORDER BY.
WorkingSet ranked_hits(const VectorScan& scan, const HnswHits& hits) {
  WorkingSet ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.first);
  return scan.nearest_among(ids, ids.size());
}

// Whether the graph, asked for its `asked` nearest of `held` vectors, stopped short of both. A
// search among equal distances can stall on that plateau (copies of one vector link among
// themselves) and leave the rest of it unmet, so its hits settle nothing.
bool stopped_short(const HnswHits& hits, uint64_t asked, uint64_t held) {
  return hits.size() < asked && hits.size() < held;
}

// Whether vectors the graph did not return may tie the answer's last row: the farthest hit
// lies at its distance. Which of the tied vectors make the answer then depends on ids the graph
// never gave, so only an exact ranking settles it.
bool ties_beyond(const VectorScan& scan, NodeId farthest, NodeId last) {
  const std::optional<double> a = scan.distance(farthest), b = scan.distance(last);
  return a && b && (*a == *b || (std::isnan(*a) && std::isnan(*b)));
}

// The rows a nearest test may pick: those in `rows` (any node without them) that meet the
// conditions. `keep` cuts a ranked list to them in its order; `all` lists them.
class NearestRows {
 public:
  NearestRows(RunState& st, const VectorStore& store, const StepList& conds, const WorkingSet* rows)
      : st_(st), store_(store), conds_(conds), rows_(rows) {
    if (rows_) in_.insert(rows_->begin(), rows_->end());
  }
  bool any_node() const { return !rows_ && conds_.empty(); }
  WorkingSet keep(WorkingSet ids) const {
    if (rows_) std::erase_if(ids, [&](NodeId id) { return !in_.contains(id); });
    return conds_.empty() ? ids : run_steps_over(st_.db, conds_, std::move(ids), st_.ctx);
  }
  WorkingSet all() const { return rows_ ? keep(*rows_) : allowed_nodes(st_, store_, conds_); }

 private:
  RunState& st_;
  const VectorStore& store_;
  const StepList& conds_;
  const WorkingSet* rows_;
  absl::flat_hash_set<NodeId> in_;
};

// The k nearest of the field's vectors among `allowed`, after the nearest `tried` gave
// `passed` such rows. Where the graph holds every stored vector it is searched ever wider,
// the hits cut to the allowed rows, while the breadth that the rate of allowed rows so far
// asks for stays much smaller than the field; otherwise, or when those searches find too
// few, the allowed rows are ranked exactly.
WorkingSet nearest_meeting(const RunState& st, const step::VectorNear& s, const NearestRows& allowed,
                           uint64_t tried, uint64_t passed) {
  const Database& db = st.db;
  const HnswGraph* g = vector_indexes(db).searchable_hnsw_graph(s.field);
  const VectorScan scan(db, s.field, vector_indexes(db).hnsw_metric(s.field), s.query);
  if (g) {
    const uint64_t n = vector_indexes(db).hnsw_rows(s.field);
    for (uint64_t want = tried;;) {
      // Twice the breadth at which the rate seen so far yields k rows, at least four times the last.
      want = std::max(passed ? 2 * s.k * want / passed : 0, 4 * want);
      if (want > n / 16) break;
      HnswHits hits = vector_indexes(db).hnsw_search(s.field, s.query, want);
      if (hits.empty() || stopped_short(hits, want, n)) break;
      WorkingSet ids = ranked_hits(scan, hits);
      if (ids.empty()) break;
      const NodeId farthest = ids.back();
      WorkingSet passing = allowed.keep(std::move(ids));
      if (passing.size() >= s.k) {
        if (hits.size() == want && ties_beyond(scan, farthest, passing[size_t(s.k) - 1])) break;
        passing.resize(size_t(s.k));
        return passing;
      }
      if (hits.size() < want) break;
      passed = passing.size();
    }
  }
  return scan.nearest_among(allowed.all(), s.k);
}

// The k nearest of the whole field: the graph's answer where there is one.
WorkingSet nearest_of_field(const Database& db, const step::VectorNear& s, const VectorScan& scan) {
  if (vector_indexes(db).searchable_hnsw_graph(s.field)) {
    // One more than k tells whether a vector ties with the k-th; when one does, or the graph
    // stalls short of k + 1, the field is ranked exactly so that the scan's k come back.
    const uint64_t ask = s.k + 1;
    HnswHits hits = vector_indexes(db).hnsw_search(s.field, s.query, ask);
    if (!hits.empty() && !stopped_short(hits, ask, vector_indexes(db).hnsw_rows(s.field))) {
      WorkingSet ranked = ranked_hits(scan, hits);
      if (ranked.size() == hits.size() && ranked.size() <= s.k) return ranked;
      if (ranked.size() == hits.size() && !ties_beyond(scan, ranked.back(), ranked[size_t(s.k) - 1])) {
        ranked.resize(size_t(s.k));
        return ranked;
      }
    }
  }
  return scan.nearest(s.k);
}

// The one answer to "the k nearest of the field to q among these rows", nearest first, for
// every road that asks it (a query's opening step, a step over a working set, a test under NOT
// or OR, the writes): with a graph, its nearest cut to the rows, widened while too few are
// left, so that the same rows give the same answer whichever road asks; without one, the
// exact ranking. `rows` null means every node; the conditions narrow them further.
WorkingSet nearest_in(RunState& st, const step::VectorNear& s, const StepList& conds, const WorkingSet* rows) {
  const Database& db = st.db;
  const VectorStore& store = *vector_indexes(db).vector_store(s.field);
  const VectorScan scan(db, s.field, vector_indexes(db).hnsw_metric(s.field), s.query);
  const NearestRows allowed(st, store, conds, rows);
  if (rows && !vector_indexes(db).searchable_hnsw_graph(s.field)) return scan.nearest_among(allowed.all(), s.k);
  WorkingSet near = nearest_of_field(db, s, scan);
  if (allowed.any_node()) return near;
  if (!conds.empty()) read_ahead_allowed(st, store, conds, near, rows);
  WorkingSet passing = allowed.keep(near);
  if (passing.size() == near.size()) return near;
  return nearest_meeting(st, s, allowed, std::max<uint64_t>(near.size(), 1), passing.size());
}

// The k nearest among the rows that the conditions after the step allow: the working set's,
// or, for a step that opens the pipeline, every node's.
void vector_near(RunState& st, size_t pos, const step::VectorNear& s) {
  const Database& db = st.db;
  if (!vector_indexes(db).vector_stores().contains(s.field) || s.k == 0) {
    st.ws.clear();
    return;
  }
  // An empty set left by an earlier step means no node; only a step that opens the
  // pipeline searches the whole field.
  const bool opens = st.ws.empty();
  if (opens && !working_set_unset(st, pos)) return;
  if (opens) st.clear_collection();
  FollowingFilters conds = following_filters(st, pos);
  if (!conds.nearest.empty()) {
    nearest_sets(st, pos);
    return;
  }
  for (size_t i : conds.at) st.done[i] = true;
  // Right after All the set is every node: without a graph the nearest stored vectors answer
  // when all of them belong to nodes, without a lookup per member.
  if (!opens && conds.at.empty() && pos == 1 && step_kind(st.steps[0]) == StepKind::All &&
      !vector_indexes(db).searchable_hnsw_graph(s.field)) {
    WorkingSet near = VectorScan(db, s.field, vector_indexes(db).hnsw_metric(s.field), s.query).nearest(s.k);
    if (std::all_of(near.begin(), near.end(), [&](NodeId id) { return node_id_exists(db, id); })) {
      st.ws = std::move(near);
      return;
    }
  }
  WorkingSet rows = opens ? WorkingSet() : std::move(st.ws);
  st.ws = nearest_in(st, s, conds.steps, opens ? nullptr : &rows);
}

// One nearest test's answer over `rows`: a VECTOR_NEAR's k nearest of them (nearest first),
// a NOT or OR nesting one the rows it holds for.
WorkingSet nearest_answer(RunState& st, const Step& step, const WorkingSet& rows) {
  const auto* n = std::get_if<step::VectorNear>(&step.base());
  if (!n) return holding(st, step, rows);
  if (!vector_indexes(st.db).vector_store(n->field) || n->k == 0) return {};
  return nearest_in(st, *n, StepList(), &rows);
}

// Nearest first, equal distances by node id, as VECTOR_NEAR and the score functions rank them;
// nodes without a vector after every node with one, by node id too (score_order). A field
// without a store measures nothing, so every row is placed by node id: whether a store
// exists is no fact of the rows (a reopen drops one left empty).
void sort_by_vector(RunState& st, size_t pos, const step::SortByVector& s) {
  const size_t n = st.ws.size();
  if (n < 2) return;
  VectorScan scan(st.db, s.field, s.metric, s.query);
  std::vector<double> distances(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<double> d = scan.distance(st.ws[i]);
    // NaN (an overflowing sum) goes after every real distance, before the nodes without one.
    distances[i] = !d ? std::numeric_limits<double>::quiet_NaN()
                      : std::isnan(*d) ? std::numeric_limits<double>::infinity() : *d;
  }
  WorkingSet out;
  out.reserve(n);
  for (uint32_t i : score_order(distances, true, st.ws, lookahead_limit(st.steps, pos))) out.push_back(st.ws[i]);
  st.ws = std::move(out);
}

}  // namespace

void nearest_sets(RunState& st, size_t pos) {
  FollowingFilters conds = following_filters(st, pos);
  for (size_t i : conds.at) st.done[i] = true;
  for (size_t i : conds.nearest) st.done[i] = true;
  WorkingSet rows;
  if (st.ws.empty()) {
    // Opening the pipeline: the rows of the table the conditions name, else every node.
    std::optional<std::string_view> name = required_collection(conds.steps);
    IdListRef members = name ? st.db.collection_node_ids(collection_hash_of(*name)) : IdListRef();
    WorkingSet start = !name ? st.db.all_node_ids() : members ? WorkingSet(members->begin(), members->end()) : WorkingSet();
    st.clear_collection();
    rows = run_steps_over(st.db, conds.steps, std::move(start), st.ctx);
  } else {
    rows = run_steps_within(st, conds.steps, std::move(st.ws));
  }
  WorkingSet out = nearest_answer(st, st.steps[pos], rows);
  for (size_t i : conds.nearest) {
    WorkingSet other = nearest_answer(st, st.steps[i], rows);
    absl::flat_hash_set<NodeId> in(other.begin(), other.end());
    std::erase_if(out, [&](NodeId id) { return !in.contains(id); });
  }
  st.ws = std::move(out);
}

std::optional<GraphOrder> graph_order_plan(const Database& db, std::span<const Step> steps, size_t pos,
                                           CollectionHash c) {
  // [Collection, filters, (ScoreProject | Select)*, a distance sort, ... Take]
  size_t sort_pos = pos + 1;
  while (sort_pos < steps.size() && keeps_some(step_kind(steps[sort_pos]))) {
    if (nests_vector_near(steps[sort_pos])) return std::nullopt;
    ++sort_pos;
  }
  const size_t filters_end = sort_pos;
  sort_pos = past_score_items(steps, sort_pos);
  if (sort_pos >= steps.size()) return std::nullopt;
  GraphOrder plan;
  plan.sort_pos = sort_pos;
  plan.filters = {pos + 1, filters_end};
  Metric metric = Metric::Cosine;
  if (const auto* v = std::get_if<step::SortByVector>(&steps[sort_pos].base())) {
    plan.field = &v->field;
    plan.query = &v->query;
    metric = v->metric;
  } else if (const auto* e = std::get_if<step::SortByExpr>(&steps[sort_pos].base())) {
    // A score that falls as the distance grows, nearest first: the score is rounded apart
    // from the distance, so the cut is checked for ties (GraphOrder::by_score).
    if (const auto* cos = std::get_if<score::VectorCosine>(&e->expr.base()); cos && !e->ascending) {
      plan.field = &cos->field;
      plan.query = &cos->query;
      metric = Metric::Cosine;
    } else if (const auto* l2 = std::get_if<score::VectorL2>(&e->expr.base()); l2 && e->ascending) {
      plan.field = &l2->field;
      plan.query = &l2->query;
      metric = Metric::L2;
    } else {
      return std::nullopt;
    }
    plan.by_score = true;
  } else {
    return std::nullopt;
  }
  const VectorIndexes& vi = vector_indexes(db);
  const HnswGraph* g = vi.searchable_hnsw_graph(*plan.field);
  const VectorStore* store = vi.vector_store(*plan.field);
  if (!g || !store || vi.hnsw_metric(*plan.field) != metric) return std::nullopt;
  if (plan.query->size() != store->dim()) return std::nullopt;
  const std::optional<uint64_t> bound = lookahead_limit(steps, sort_pos);
  if (!bound || *bound == 0) return std::nullopt;
  // A page that reaches every member saves nothing over sorting them.
  if (*bound >= members_at_most(db, c)) return std::nullopt;
  plan.bound = *bound;
  return plan;
}

bool nearest_by_graph(RunState& st, size_t pos, CollectionHash c) {
  std::optional<GraphOrder> plan = graph_order_plan(st.db, st.steps, pos, c);
  if (!plan || st.done[plan->sort_pos]) return false;
  for (size_t i = plan->filters.first; i < plan->filters.second; ++i)
    if (st.done[i]) return false;
  const auto& names = st.db.collection_names_by_hash();
  auto name = names.find(c);
  if (name == names.end()) return false;
  // The graph's answer for VECTOR_NEAR over the rows the filters keep: the same nearest rows,
  // equal distances by node id, widened while the filters reject hits.
  StepList near;
  near.push_back(step::VectorNear{*plan->field, *plan->query, plan->bound + (plan->by_score ? 1 : 0)});
  near.push_back(step::WhereEq{"_collection", JsonValue(name->second)});
  near.insert(near.end(), st.steps.begin() + ptrdiff_t(plan->filters.first),
              st.steps.begin() + ptrdiff_t(plan->filters.second));
  WorkingSet rows = run_steps(st.db, near, st.ctx);
  // Fewer rows than the page: rows without a vector fill it, after every measured one, as
  // the sort puts them.
  if (rows.size() < plan->bound + (plan->by_score ? 1 : 0)) return false;
  const VectorScan scan(st.db, *plan->field, vector_indexes(st.db).hnsw_metric(*plan->field), *plan->query);
  for (NodeId id : rows) {
    std::optional<double> d = scan.distance(id);
    if (!d || !std::isfinite(*d)) return false;
  }
  if (plan->by_score) {
    // Rows past the last hit lie no nearer, so score no better; one that scores as the page's
    // last would be placed by id, which only the whole sort settles.
    const auto& sort = std::get<step::SortByExpr>(st.steps[plan->sort_pos].base());
    NodeScorer scorer(st.db, sort.expr);
    const NodeId cut[2] = {rows[plan->bound - 1], rows[plan->bound]};
    scorer.prepare(cut);
    const double last = scorer.score(cut[0]), next = scorer.score(cut[1]);
    if (!(last != next) || std::isnan(last) || std::isnan(next)) return false;
    rows.pop_back();
  }
  // The sort still runs, over these rows alone, so they come in its order.
  st.ws = std::move(rows);
  for (size_t i = plan->filters.first; i < plan->filters.second; ++i) st.done[i] = true;
  return true;
}

void run_vector_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  if (const auto* near = std::get_if<step::VectorNear>(&s.base())) vector_near(st, pos, *near);
  else if (const auto* sort = std::get_if<step::SortByVector>(&s.base())) sort_by_vector(st, pos, *sort);
}

}  // namespace qd::steps
