// SEARCH(...): typo-tolerant search over the search index of each node's collection.
#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "index/bm25_index.h"
#include "index/search_score.h"
#include "index/text_indexes.h"
#include "query/score_order.h"
#include "query/step_internal.h"

namespace qd::steps {

namespace {

// The documents of one collection's index that match the query; none without an index.
struct CollectionMatch {
  const SearchIndex* index = nullptr;
  Roaring docs;

  bool holds(NodeId id) const {
    if (!index) return false;
    auto doc = index->doc_of(id);
    return doc && docs.contains(*doc);
  }
};

CollectionMatch match_collection(const Database& db, std::string_view collection, const step::SearchFilter& s) {
  CollectionMatch m;
  const TextIndexes* ti = text_indexes(db);
  m.index = ti ? ti->search.find(collection) : nullptr;
  if (m.index) m.docs = m.index->match(s.query, s.max_typos);
  return m;
}

}  // namespace

void run_search_filter_step(RunState& st, size_t pos) {
  const auto& s = std::get<step::SearchFilter>(st.steps[pos]);
  // Within a collection's scan the answer is that collection's index alone.
  std::optional<CollectionMatch> context;
  if (st.has_collection) {
    const auto& names = st.db.collection_names_by_hash();
    if (auto it = names.find(st.collection); it != names.end()) context = match_collection(st.db, it->second, s);
  }
  if (st.ws.empty()) {
    // Only a search that opens the query starts from every node; an empty set left by an
    // earlier step (an empty collection, a key that names no node) has no row to test.
    if (st.has_collection || !working_set_unset(st, pos)) return;
    st.ws = st.db.all_node_ids();
  }
  // The rows after this step are only paged, so the first skip + take matches suffice.
  const std::optional<uint64_t> bound = lookahead_limit(st.steps, pos);
  absl::flat_hash_map<std::string, CollectionMatch> by_name;
  WorkingSet out;
  for (NodeId id : st.ws) {
    if (bound && out.size() >= *bound) break;
    const CollectionMatch* m;
    if (context) {
      m = &*context;
    } else {
      NodeRef ref = st.db.node_data(id);
      if (!ref) continue;
      std::string name(ref->collection());
      auto it = by_name.find(name);
      if (it == by_name.end()) it = by_name.emplace(name, match_collection(st.db, name, s)).first;
      m = &it->second;
    }
    if (m->holds(id)) out.push_back(id);
  }
  st.ws = std::move(out);
}

std::optional<uint64_t> search_candidate_count(const Database& db, CollectionHash c, const step::SearchFilter& s) {
  const auto& names = db.collection_names_by_hash();
  auto name = names.find(c);
  if (name == names.end()) return std::nullopt;
  CollectionMatch m = match_collection(db, name->second, s);
  if (!m.index) return std::nullopt;
  return m.docs.cardinality();
}

bool search_collection_candidates(RunState& st, size_t pos, size_t next, CollectionHash c) {
  if (next >= st.steps.size() || st.done[next]) return false;
  const auto* s = std::get_if<step::SearchFilter>(&st.steps[next].base());
  if (!s) return false;
  const auto& names = st.db.collection_names_by_hash();
  auto name = names.find(c);
  if (name == names.end()) return false;
  CollectionMatch m = match_collection(st.db, name->second, *s);
  if (!m.index) return false;
  st.done[next] = true;
  st.ws.clear();
  // The rows after the filter are only paged, so the first skip + take matches suffice.
  std::optional<uint64_t> bound;
  if (drives_alone(st, pos, next)) bound = lookahead_limit(st.steps, next);
  // When matches are few, putting them in member order costs less than testing members
  // until enough pass.
  const double found = double(m.docs.cardinality()), size = double(members_at_most(st.db, c));
  const bool few = bound ? found * found < double(*bound) * size : found * 8 < size;
  if (few) {
    std::vector<NodeId> ids;
    ids.reserve(m.docs.cardinality());
    for (uint32_t d : m.docs) ids.push_back(m.index->doc_id(d));
    st.ws = in_member_order(st.db, ids, c);
    return true;
  }
  IdListRef members = st.db.collection_node_ids(c);
  if (!members) return true;
  for (NodeId id : *members) {
    if (bound && st.ws.size() >= *bound) break;
    if (m.holds(id)) st.ws.push_back(id);
  }
  return true;
}

bool search_score_top_k(RunState& st, size_t pos, CollectionHash c) {
  // [Collection, (ScoreProject | Select)*, SortByExpr(SEARCH_SCORE) descending, ... Take]
  const size_t sort = past_score_items(st.steps, pos + 1, &st.done);
  if (sort >= st.steps.size() || st.done[sort]) return false;
  const auto* s = std::get_if<step::SortByExpr>(&st.steps[sort].base());
  const auto* leaf = s && !s->ascending ? std::get_if<score::SearchScore>(&s->expr.base()) : nullptr;
  const std::optional<uint64_t> bound = leaf ? lookahead_limit(st.steps, sort) : std::nullopt;
  if (!bound || *bound == 0 || *bound >= members_at_most(st.db, c)) return false;
  const auto& names = st.db.collection_names_by_hash();
  auto name = names.find(c);
  const TextIndexes* ti = text_indexes(st.db);
  const SearchIndex* index = ti && name != names.end() ? ti->search.find(name->second) : nullptr;
  if (!index) return false;
  // Only documents holding a term score above 0; the others score 0 and follow them by node
  // id, as the sort puts equal scores.
  SearchDocScorer scorer(*index, leaf->query);
  struct Scored {
    double score;
    NodeId id;
  };
  std::vector<Scored> scored;
  for (uint32_t d : scorer.scored_docs()) {
    const NodeId id = index->doc_id(d);
    if (index->doc_of(id) != d) continue;  // a dead document
    if (!st.db.scan_place(id, c, false)) continue;
    const double v = scorer.score(d);
    if (v > 0.0) scored.push_back({v, id});
  }
  std::sort(scored.begin(), scored.end(),
            [](const Scored& a, const Scored& b) { return score_rank(a.score, a.id, b.score, b.id, false) < 0; });
  WorkingSet out;
  out.reserve(size_t(*bound));
  for (const Scored& h : scored) {
    if (out.size() == *bound) break;
    out.push_back(h.id);
  }
  if (!fill_from_members(st, c, *bound, out)) return false;
  st.ws = std::move(out);
  st.done[sort] = true;
  return true;
}

}  // namespace qd::steps
