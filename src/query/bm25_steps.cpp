// The BM25 steps: the Bm25Filter threshold and the top-k answer of a descending SortByExpr
// on one BM25 term, both read from the field's index.
#include <algorithm>

#include "index/bm25_db.h"
#include "query/score_order.h"
#include "query/step_internal.h"

namespace qd::steps {

namespace {

// True when the working set is the context collection's members, each once, in member
// order: its answers may then come from the index's hits put in member order.
bool same_as_collection(const RunState& st, size_t pos) {
  if (!st.has_collection) return false;
  for (size_t i = 0; i < pos; ++i) {
    switch (step_kind(st.steps[i])) {
      case StepKind::Collection:
      case StepKind::ScoreProject:
      case StepKind::Select: break;
      default: return false;
    }
  }
  IdListRef members = st.db.collection_node_ids(st.collection);
  return members && members->size() == st.ws.size();
}

// same_as_collection where the hits are then ordered by member position, which only memory's
// nodes carry.
bool whole_collection(const RunState& st, size_t pos) {
  return memory_lists_every_node(st.db) && same_as_collection(st, pos);
}

// A hit of the context collection with the key it sorts by and its member position.
struct PlacedHit {
  double key;
  NodeId id;
};

// The BM25 term a descending SortByExpr orders by, when it orders by one alone.
struct SortTerm {
  const std::string* field = nullptr;
  const std::string* query = nullptr;
  std::optional<double> k;  // BM25_NORM's constant: the key is s / (k + s)

  double key_of(double score) const { return !k ? score : score > 0.0 ? score / (*k + score) : 0.0; }
};

std::optional<SortTerm> bm25_sort_term(const step::SortByExpr& s) {
  if (s.ascending) return std::nullopt;
  if (const auto* b = std::get_if<score::Bm25>(&s.expr.base())) return SortTerm{&b->field, &b->query, std::nullopt};
  // s / (k + s) keeps the order of s, and the zeros, only for a positive k.
  if (const auto* n = std::get_if<score::Bm25Norm>(&s.expr.base()); n && n->k > 0.0)
    return SortTerm{&n->field, &n->query, n->k};
  return std::nullopt;
}

// The first `bound` hits of the context collection by descending key, equal keys by node id
// (as bm25_search and every BM25 sort rank them). Hits come off a heap best score first, and only those are looked up, until the
// bound is met and no hit with an equal key is left. With `positive_only` a hit whose key is
// not above zero is left out (it ranks with the nodes that hold no query term). A hit's
// membership is looked up alone, so a paged open ranks as memory does.
WorkingSet best_hits(const RunState& st, std::vector<Bm25Hit> hits, uint64_t bound, const SortTerm& term,
                     bool positive_only, CollectionHash collection) {
  auto lower_score = [](const Bm25Hit& a, const Bm25Hit& b) { return a.score < b.score; };
  std::make_heap(hits.begin(), hits.end(), lower_score);
  std::vector<PlacedHit> placed;
  while (!hits.empty()) {
    const double key = term.key_of(hits.front().score);
    if ((positive_only && !(key > 0.0)) || (placed.size() >= bound && key < placed.back().key)) break;
    std::pop_heap(hits.begin(), hits.end(), lower_score);
    const NodeId id = hits.back().id;
    hits.pop_back();
    if (!st.db.scan_place(id, collection, false)) continue;
    placed.push_back({key, id});
  }
  std::sort(placed.begin(), placed.end(),
            [](const PlacedHit& a, const PlacedHit& b) { return score_rank(a.key, a.id, b.key, b.id, false) < 0; });
  const size_t take = std::min<size_t>(placed.size(), bound);
  WorkingSet out;
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(placed[i].id);
  return out;
}

// The filter at `pos` over the whole of collection c with a paged descending sort on the
// same BM25 term right after it: the sort's first rows straight from the `passing` hits, and
// the sort marked done. False (nothing changed, `passing` left as it is) otherwise.
bool sorted_hits(RunState& st, size_t pos, const step::Bm25Filter& f, std::vector<Bm25Hit>& passing, CollectionHash c) {
  const size_t next = pos + 1;
  if (next >= st.steps.size() || st.done[next]) return false;
  const auto* sort = std::get_if<step::SortByExpr>(&st.steps[next].base());
  std::optional<SortTerm> term = sort ? bm25_sort_term(*sort) : std::nullopt;
  if (!term || *term->field != f.field || *term->query != f.query) return false;
  std::optional<uint64_t> bound = lookahead_limit(st.steps, next);
  if (!bound) return false;
  st.ws = best_hits(st, std::move(passing), *bound, *term, false, c);
  st.done[next] = true;
  return true;
}

// As sorted_hits, after a scan that read the whole collection.
bool filtered_top_k(RunState& st, size_t pos, const step::Bm25Filter& f, std::vector<Bm25Hit>& passing) {
  if (st.ws.empty() || !whole_collection(st, pos)) return false;
  return sorted_hits(st, pos, f, passing, st.collection);
}

}  // namespace

void run_bm25_filter(RunState& st, size_t pos) {
  const auto& f = std::get<step::Bm25Filter>(st.steps[pos]);
  const bool unset = working_set_unset(st, pos);
  const Bm25Index* index = bm25_index_of(st.db, f.field);
  if (!index) {
    st.ws.clear();
    return;
  }
  if (f.threshold < 0) {
    // No score is below 0: every document passes, those the query does not score too.
    if (unset) {
      st.ws = st.db.all_node_ids();
      st.clear_collection();
    }
    return;
  }
  std::vector<Bm25Hit> passing = index->unsorted_scores(f.query);
  std::erase_if(passing, [&](const Bm25Hit& h) { return !(h.score > f.threshold); });
  if (!unset && filtered_top_k(st, pos, f, passing)) return;
  if (unset) {
    // Nothing chose nodes yet: every node of the database is a candidate, and the index
    // holds live nodes only. Best first, as no other order is promised here.
    std::sort(passing.begin(), passing.end(), [](const Bm25Hit& a, const Bm25Hit& b) {
      return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    st.ws.clear();
    for (const Bm25Hit& h : passing) st.ws.push_back(h.id);
    st.clear_collection();
    return;
  }
  if (st.ws.empty()) return;
  if (passing.size() * 4 < st.ws.size() && same_as_collection(st, pos)) {
    std::vector<NodeId> ids;
    ids.reserve(passing.size());
    for (const Bm25Hit& h : passing) ids.push_back(h.id);
    st.ws = in_member_order(st.db, ids, st.collection);
    return;
  }
  absl::flat_hash_set<NodeId> keep;
  keep.reserve(passing.size());
  for (const Bm25Hit& h : passing) keep.insert(h.id);
  std::erase_if(st.ws, [&](NodeId id) { return !keep.contains(id); });
}

namespace {

// The first `bound` rows of the collection (of which `member` is one) by the descending
// term: from the index's best, ties included, when `bound` of them are the collection's, as
// every hit of the collection ranked above those is among them. Fewer rows otherwise (other
// collections' documents rank high, or few documents match): the caller ranks every match.
WorkingSet best_of_collection(const RunState& st, const Bm25Index& index, uint64_t bound, const SortTerm& term,
                              CollectionHash collection) {
  // BM25_NORM's keys may round distinct scores to one key: it ranks every match.
  if (term.k) return {};
  return best_hits(st, index.best_with_ties(*term.query, size_t(bound)), bound, term, true, collection);
}

}  // namespace

bool bm25_collection_top_k(RunState& st, size_t pos, CollectionHash c) {
  const size_t sort = past_score_items(st.steps, pos + 1, &st.done);
  if (sort >= st.steps.size() || st.done[sort]) return false;
  const auto* s = std::get_if<step::SortByExpr>(&st.steps[sort].base());
  std::optional<SortTerm> term = s ? bm25_sort_term(*s) : std::nullopt;
  std::optional<uint64_t> bound = term ? lookahead_limit(st.steps, sort) : std::nullopt;
  // The members' count bounds the page from above (a paged open counts every node): a page
  // the collection cannot fill ranks every match instead.
  const Bm25Index* index = bound ? bm25_index_of(st.db, *term->field) : nullptr;
  if (!index || *bound >= members_at_most(st.db, c) || *bound == 0) return false;
  WorkingSet out = best_of_collection(st, *index, *bound, *term, c);
  // Every match ranked (BM25_NORM's keys, or other tables' documents ranking high): still
  // the matches' cost, not the table's. A page the matches cannot fill takes the sort.
  if (out.size() < *bound) out = best_hits(st, index->unsorted_scores(*term->query), *bound, *term, true, c);
  // Too few matches: the page ends with the members no query term scores, by node id.
  if (!fill_from_members(st, c, *bound, out)) return false;
  st.ws = std::move(out);
  st.done[sort] = true;
  return true;
}

bool fill_from_members(const RunState& st, CollectionHash c, uint64_t bound, WorkingSet& out) {
  if (out.size() >= bound) return true;
  IdListRef members = st.db.collection_node_ids(c);
  if (!members) return false;
  absl::flat_hash_set<NodeId> taken(out.begin(), out.end());
  std::vector<NodeId> rest;
  for (NodeId id : *members)
    if (!taken.contains(id)) rest.push_back(id);
  const size_t need = std::min<size_t>(rest.size(), size_t(bound) - out.size());
  std::partial_sort(rest.begin(), rest.begin() + ptrdiff_t(need), rest.end());
  out.insert(out.end(), rest.begin(), rest.begin() + ptrdiff_t(need));
  return true;
}

std::optional<uint64_t> bm25_candidate_count(const Database& db, const step::Bm25Filter& f) {
  const Bm25Index* index = f.threshold < 0 ? nullptr : bm25_index_of(db, f.field);
  if (!index) return std::nullopt;
  return index->unsorted_scores(f.query).size();
}

bool bm25_collection_candidates(RunState& st, size_t pos, size_t next, CollectionHash c) {
  if (next >= st.steps.size() || st.done[next]) return false;
  const auto* f = std::get_if<step::Bm25Filter>(&st.steps[next].base());
  if (!f || f->threshold < 0) return false;
  const bool sorted = drives_alone(st, pos, next) && next + 1 < st.steps.size() &&
                      step_kind(st.steps[next + 1]) == StepKind::SortByExpr;
  const Bm25Index* index = bm25_index_of(st.db, f->field);
  if (!index) return false;
  std::vector<Bm25Hit> passing = index->unsorted_scores(f->query);
  std::erase_if(passing, [&](const Bm25Hit& h) { return !(h.score > f->threshold); });
  // A paged sort on the same term right after: its first rows from the hits, without the scan.
  if (sorted) {
    if (!sorted_hits(st, next, *f, passing, c)) return false;
    st.done[next] = true;
    return true;
  }
  if (passing.size() * 4 >= members_at_most(st.db, c)) return false;
  std::vector<NodeId> ids;
  ids.reserve(passing.size());
  for (const Bm25Hit& h : passing) ids.push_back(h.id);
  st.ws = in_member_order(st.db, ids, c);
  st.done[next] = true;
  return true;
}

bool bm25_top_k(RunState& st, size_t pos, const step::SortByExpr& s) {
  std::optional<SortTerm> term = bm25_sort_term(s);
  if (!term) return false;
  std::optional<uint64_t> bound = lookahead_limit(st.steps, pos);
  if (!bound || *bound >= st.ws.size() || !whole_collection(st, pos)) return false;
  const Bm25Index* index = bm25_index_of(st.db, *term->field);
  WorkingSet out;
  if (index) {
    out = best_of_collection(st, *index, *bound, *term, st.collection);
    if (out.size() < *bound) out = best_hits(st, index->unsorted_scores(*term->query), *bound, *term, true, st.collection);
  }
  // A zero ranks with the nodes that hold no query term: by node id after the others.
  if (!fill_from_members(st, st.collection, *bound, out)) return false;
  st.ws = std::move(out);
  return true;
}

}  // namespace qd::steps
