// Sources (One, Many, Collection, All) and graph steps (Forward, Backward, Hops, HopsTyped,
// Leaves, Roots). Steps that collect ids through a set emit them in discovery order, so
// results do not depend on hash seeds.
#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "core/node_reads.h"
#include "query/field_index_steps.h"
#include "query/step_internal.h"

namespace qd::steps {
namespace {

bool exists(const Database& db, NodeId id) { return bool(db.node_data(id)); }

void neighbours(RunState& st, EdgeTypeHash type, bool outgoing) {
  absl::flat_hash_set<NodeId> seen;
  WorkingSet out;
  for (NodeId id : st.ws) {
    NeighborList list = outgoing ? st.db.out_neighbors(id) : st.db.in_neighbors(id);
    if (!list) continue;
    for (const AdjEntry& e : list.entries()) {
      if (e.type != type) continue;
      if (seen.insert(e.neighbour).second && exists(st.db, e.neighbour)) out.push_back(e.neighbour);
    }
  }
  st.ws = std::move(out);
}

void hops(RunState& st, uint32_t max_depth) {
  absl::flat_hash_set<NodeId> visited;
  std::vector<NodeId> order;  // visited in discovery order, start ids first
  for (NodeId id : st.ws)
    if (visited.insert(id).second) order.push_back(id);
  std::vector<NodeId> frontier = st.ws;
  for (uint32_t d = 1; d <= max_depth; ++d) {
    std::vector<NodeId> next;
    for (NodeId id : frontier) {
      NeighborList list = st.db.out_neighbors(id);
      if (!list) continue;
      for (const AdjEntry& e : list.entries()) {
        if (visited.insert(e.neighbour).second) {
          next.push_back(e.neighbour);
          order.push_back(e.neighbour);
        }
      }
    }
    if (next.empty()) break;
    frontier = std::move(next);
  }
  WorkingSet out;
  out.reserve(order.size());
  for (NodeId id : order)
    if (exists(st.db, id)) out.push_back(id);
  st.ws = std::move(out);
}

void hops_typed(RunState& st, const step::HopsTyped& h) {
  absl::flat_hash_set<NodeId> visited;  // start ids are not marked: a cycle reports them
  std::vector<NodeId> frontier = st.ws;
  WorkingSet result;
  for (uint32_t d = 1; d <= h.max_depth; ++d) {
    std::vector<NodeId> next;
    for (NodeId id : frontier) {
      NeighborList list = st.db.out_neighbors(id);
      if (!list) continue;
      for (const AdjEntry& e : list.entries())
        if (e.type == h.type_hash && visited.insert(e.neighbour).second) next.push_back(e.neighbour);
    }
    if (next.empty()) break;
    if (d >= h.min_depth) result.insert(result.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  std::erase_if(result, [&](NodeId id) { return !exists(st.db, id); });
  st.ws = std::move(result);
}

void keep_without_edges(RunState& st, bool outgoing) {
  std::erase_if(st.ws, [&](NodeId id) {
    NeighborList list = outgoing ? st.db.out_neighbors(id) : st.db.in_neighbors(id);
    return list && !list.entries().empty();
  });
}

// The members named by a `_key IN` list of strings right after the scan of collection c,
// each once, in the scan's order, with the step done: `_key` in a WHERE reads the slug, as
// `_key = 'a'` finds its node. False, with nothing done, without such a step or when the
// collection's name is unknown.
bool key_lookup(RunState& st, size_t pos, CollectionHash c) {
  std::optional<size_t> at = key_list_step(st.steps, pos, &st.done);
  if (!at) return false;
  if (!st.db.collection_names_by_hash().contains(c)) return false;
  const auto& in = std::get<step::WhereIn>(st.steps[*at].base());
  absl::flat_hash_set<std::string_view> keys;
  for (const JsonValue& v : in.values) keys.insert(v.as_string());
  st.ws = table_members_keyed(st.db, c, keys);
  st.done[*at] = true;
  return true;
}

// The Collection step's set from the text index or grid of the filter at `next`.
bool other_index_candidates(RunState& st, size_t pos, size_t next, CollectionHash c) {
  return spatial_collection_candidates(st, next, c) || like_collection_candidates(st, pos, next, c) ||
         bm25_collection_candidates(st, pos, next, c) || search_collection_candidates(st, pos, next, c);
}

void collection(RunState& st, size_t pos, CollectionHash c) {
  st.has_collection = true;
  st.collection = c;
  if (key_lookup(st, pos, c)) return;
  if (nearest_by_distance(st, pos, c)) return;
  const AndDriver driver = and_driver(st.db, st.steps, pos, c, &st.done);
  if (driver.other && other_index_candidates(st, pos, *driver.other, c)) return;
  // Filters on indexed fields right after the scan start the set from the indexes instead
  // of the whole member list; the steps they answer are then done.
  std::optional<IndexAnswer> answer;
  bool asked = false;
  auto index_answer = [&]() -> const std::optional<IndexAnswer>& {
    if (!asked) {
      asked = true;
      answer = scan_field_index(st.db, c, st.steps, pos, &st.done);
      if (!answer) answer = field_index_candidates(st.db, c, st.steps, pos, &st.done);
    }
    return answer;
  };
  // A nearest page over few indexed candidates measures them, as the sort does, rather than
  // widening a graph search until enough of its hits pass the filters.
  constexpr size_t kMeasuredCandidates = 4096;
  const bool few = graph_order_plan(st.db, st.steps, pos, c) && index_answer() &&
                   index_answer()->ids.size() < kMeasuredCandidates;
  if (!few && nearest_by_graph(st, pos, c)) return;
  if (!driver.field_first && spatial_collection_candidates(st, pos + 1, c)) return;
  if (index_answer()) {
    st.ws = collection_members_among(st.db, c, answer->ids);
    for (uint32_t p : answer->answered) st.done[p] = true;
    return;
  }
  if (like_collection_candidates(st, pos, pos + 1, c)) return;
  if (bm25_collection_top_k(st, pos, c)) return;
  if (search_score_top_k(st, pos, c)) return;
  if (bm25_collection_candidates(st, pos, pos + 1, c)) return;
  if (search_collection_candidates(st, pos, pos + 1, c)) return;
  IdListRef members = st.db.collection_node_ids(c);
  if (!members) {
    st.ws.clear();
    return;
  }
  // Under a LIMIT with nothing but paging and projection after the scan, the first rows
  // are all that is read.
  size_t n = members->size();
  if (std::optional<uint64_t> bound = lookahead_limit(st.steps, pos); bound && *bound < n) n = size_t(*bound);
  st.ws.assign(members->begin(), members->begin() + ptrdiff_t(n));
}

}  // namespace

std::optional<uint64_t> index_answer_count(const Database& db, CollectionHash c, const Step& s, uint64_t cap) {
  switch (step_kind(s)) {
    case StepKind::Like:
      if (std::optional<uint64_t> n = like_candidate_count(db, std::get<step::Like>(s))) return std::min(*n, cap);
      break;
    case StepKind::Bm25Filter: return bm25_candidate_count(db, std::get<step::Bm25Filter>(s));
    case StepKind::SearchFilter: return search_candidate_count(db, c, std::get<step::SearchFilter>(s));
    default:
      if (is_geometry_test(step_kind(s))) return grid_candidate_count(db, s, c);
      break;
  }
  return index_filter_estimate(db, c, s, cap);
}

AndDriver and_driver(const Database& db, std::span<const Step> steps, size_t pos, CollectionHash c,
                     const std::vector<bool>* done) {
  std::optional<size_t> other;
  uint64_t least = UINT64_MAX;
  for (size_t i = pos + 1; i < steps.size() && is_and_condition(step_kind(steps[i])); ++i) {
    if ((done && (*done)[i]) || (is_index_walk_filter(step_kind(steps[i])) && step_kind(steps[i]) != StepKind::Like))
      continue;
    if (std::optional<uint64_t> n = index_answer_count(db, c, steps[i], least); n && *n < least) {
      other = i;
      least = *n;
    }
  }
  if (!other) return {};
  // Weighed one past the other answer: a field answer no smaller leaves the other to drive.
  std::optional<uint64_t> field = field_index_estimate(db, c, steps, pos, done, least + 1);
  if (!field) return {};
  if (least < *field) return AndDriver{other, false};
  return AndDriver{std::nullopt, true};
}

void run_source_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  switch (step_kind(s)) {
    case StepKind::One: {
      const auto& one = std::get<step::One>(s);
      st.ws.clear();
      if (one.collection) st.ws = table_members_keyed(st.db, one.collection, one.key);
      else if (exists(st.db, one.id)) st.ws.push_back(one.id);
      st.clear_collection();
      break;
    }
    case StepKind::Many: {
      const auto& ids = std::get<step::Many>(s).ids;
      st.ws.clear();
      for (NodeId id : ids)
        if (exists(st.db, id)) st.ws.push_back(id);
      st.clear_collection();
      break;
    }
    case StepKind::Collection: collection(st, pos, std::get<step::Collection>(s).hash); break;
    case StepKind::All:
      st.ws = st.db.all_node_ids();
      st.clear_collection();
      break;
    case StepKind::Forward:
      neighbours(st, std::get<step::Forward>(s).type_hash, true);
      st.clear_collection();
      break;
    case StepKind::Backward:
      neighbours(st, std::get<step::Backward>(s).type_hash, false);
      st.clear_collection();
      break;
    case StepKind::Hops:
      hops(st, std::get<step::Hops>(s).max_depth);
      st.clear_collection();
      break;
    case StepKind::HopsTyped:
      hops_typed(st, std::get<step::HopsTyped>(s));
      st.clear_collection();
      break;
    case StepKind::Leaves: keep_without_edges(st, true); break;
    case StepKind::Roots: keep_without_edges(st, false); break;
    default: break;
  }
}

}  // namespace qd::steps
