// The measure filters on one named geometry member (StDistance, StLength, StPerimeter,
// StArea) and the nearest-by-distance answer of a Collection step from the spatial grid.
#include <algorithm>
#include <array>
#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/geometry.h"
#include "core/spatial_index.h"
#include "query/field_index_steps.h"
#include "query/score_order.h"
#include "query/step_internal.h"

namespace qd::steps {
namespace {

// Keeps, in order, the ids of `ids` whose member `field` passes `test`; a node without a
// payload or without the member fails.
template <class Test>
WorkingSet keep_by_member(const Database& db, std::span<const NodeId> ids, const std::string& field, Test&& test) {
  db.read_ahead_payloads(ids);
  NodeReader reader(db);
  const std::array<std::string, 1> roots{field};
  WorkingSet out;
  for (NodeId id : ids) {
    std::optional<JsonValue> doc = reader.members(id, roots);
    if (!doc) continue;
    const JsonValue* member = doc->find(field);
    if (member && test(*member)) out.push_back(id);
  }
  return out;
}

// The test of one measure step (one of the four) on a member value.
class MemberTest {
 public:
  explicit MemberTest(const Step& s) : step_(s) {}

  bool operator()(const JsonValue& member) const {
    switch (step_kind(step_)) {
      case StepKind::StDistance: {
        const auto& s = std::get<step::StDistance>(step_);
        JsonValue scratch;
        const JsonValue* g = as_geometry(member, scratch);
        std::optional<double> d = g ? geometry_distance_m(*g, s.lat, s.lon) : std::nullopt;
        return d && *d < s.max_meters;
      }
      case StepKind::StLength: {
        // What is no geometry has no lines, as it has no rings below.
        JsonValue scratch;
        const JsonValue* g = as_geometry(member, scratch);
        return (g ? geojson_line_length_m(*g) : 0.0) > std::get<step::StLength>(step_).threshold;
      }
      case StepKind::StPerimeter:
      case StepKind::StArea: {
        const bool area = step_kind(step_) == StepKind::StArea;
        JsonValue scratch;
        const JsonValue* g = as_geometry(member, scratch);
        // Holes take their area from their polygon and add their sides to its perimeter.
        const std::vector<RingList> polygons = g ? geojson_polygons(*g) : std::vector<RingList>{};
        double total = 0;
        for (const RingList& polygon : polygons)
          for (size_t i = 0; i < polygon.size(); ++i) {
            if (!area) total += ring_perimeter_m(polygon[i]);
            else if (i == 0) total += ring_area_m2(polygon[i]);
            else total -= ring_area_m2(polygon[i]);
          }
        const double threshold =
            area ? std::get<step::StArea>(step_).threshold : std::get<step::StPerimeter>(step_).threshold;
        // A member without rings measures 0, as a member without lines has length 0: a
        // negative threshold keeps it.
        return total > threshold;  // NaN passes nothing
      }
      default: return false;
    }
  }

 private:
  const Step& step_;
};

}  // namespace

bool measure_step_passes(const JsonValue* doc, const Step& s) {
  const JsonValue* member = doc && doc->is_object() ? doc->find(*filter_field(s)) : nullptr;
  return member && MemberTest(s)(*member);
}

void run_spatial_measure_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  const std::string& field = *filter_field(s);
  const MemberTest test(s);
  const SpatialGrid* grid = spatial_grid(st.db, field, rows_collection(st, pos));
  const auto* near = std::get_if<step::StDistance>(&s);
  if (!near || !grid) {
    if (working_set_unset(st, pos)) st.ws = starting_rows(st, pos);
    st.ws = keep_by_member(st.db, st.ws, field, test);
    return;
  }
  // Every position or edge within the distance lies in the search area, so the member's box
  // is there; the area wraps over the poles and the antimeridian.
  std::vector<NodeId> candidates = grid->candidates_within(near->lat, near->lon, near->max_meters);
  if (working_set_unset(st, pos)) {
    // The grid decides which rows pass, never their order: as a scan of the rows meets them.
    if (std::optional<CollectionHash> c = rows_collection(st, pos)) candidates = in_member_order(st.db, candidates, *c);
    st.ws = keep_by_member(st.db, candidates, field, test);
    return;
  }
  const absl::flat_hash_set<NodeId> allowed(candidates.begin(), candidates.end());
  std::erase_if(st.ws, [&](NodeId id) { return !allowed.contains(id); });
  st.ws = keep_by_member(st.db, st.ws, field, test);
}

std::optional<GridNearest> grid_nearest_plan(const Database& db, std::span<const Step> steps, size_t pos,
                                             CollectionHash c) {
  // [Collection, (filter | ScoreProject | Select)*, SortByExpr(ST_DISTANCE) ascending, ... Take]
  size_t sort_pos = pos + 1;
  std::vector<size_t> filters;
  for (; sort_pos < steps.size(); ++sort_pos) {
    StepKind k = step_kind(steps[sort_pos]);
    if (k == StepKind::ScoreProject || k == StepKind::Select) continue;
    // A filter each row passes or fails alone is tested as the walk meets the row.
    if (is_index_walk_filter(k) && !nests_index_filter(steps[sort_pos])) {
      filters.push_back(sort_pos);
      continue;
    }
    if (k != StepKind::SortByExpr) return std::nullopt;
    break;
  }
  if (sort_pos >= steps.size()) return std::nullopt;
  const auto& sort = std::get<step::SortByExpr>(steps[sort_pos]);
  const auto* leaf = std::get_if<score::StDistance>(&sort.expr.base());
  // The farthest first would need every node measured: the general sort does that.
  if (!leaf || !sort.ascending) return std::nullopt;
  // Only a grid of the measured member over this collection bounds its distances. The plan
  // is made without the grid, which a remote open builds from the payloads on first use: an
  // EXPLAIN names it without reading them.
  if (!spatial_grid_declared(db, leaf->field, c)) return std::nullopt;
  // The rows that survive the Skip and Take behind the sort (OFFSET counts towards it).
  const std::optional<uint64_t> bound = lookahead_limit(steps, sort_pos);
  if (!bound) return std::nullopt;
  if (*bound == 0) return GridNearest{sort_pos, leaf, 0, std::move(filters)};
  // A bound that reaches every member saves nothing over sorting. Below it the grid gives the
  // measured rows and the rest (rows without a geometry, which sort after every distance)
  // follow as the sort puts them, taken only when the grid holds fewer rows than the bound.
  if (*bound >= members_at_most(db, c)) return std::nullopt;
  // The rows a field index gives for the filters are measured and sorted when the walk is
  // expected to meet more rows failing them than that, as a page is sought in member order.
  if (!filters.empty())
    if (auto answer = field_index_estimate(db, c, steps, pos, nullptr, UINT64_MAX);
        answer && !page_scan_budget(*bound, members_at_most(db, c), *answer))
      return std::nullopt;
  return GridNearest{sort_pos, leaf, *bound, std::move(filters)};
}

bool nearest_by_distance(RunState& st, size_t pos, CollectionHash c) {
  std::optional<GridNearest> plan = grid_nearest_plan(st.db, st.steps, pos, c);
  if (!plan || st.done[plan->sort_pos]) return false;
  const size_t sort_pos = plan->sort_pos;
  const auto& sort = std::get<step::SortByExpr>(st.steps[sort_pos]);
  const score::StDistance* leaf = plan->leaf;
  for (size_t f : plan->filters)
    if (st.done[f]) return false;
  if (plan->bound == 0) {
    st.ws.clear();
    st.done[sort_pos] = true;
    for (size_t f : plan->filters) st.done[f] = true;
    return true;
  }
  // None when a payload it needs could not be fetched: the sort then reads them and raises.
  const SpatialGrid* grid = spatial_grid(st.db, leaf->field, c);
  if (!grid) return false;
  const size_t limit = size_t(plan->bound);

  NodeScorer scorer(st.db, sort.expr);
  NodeReader reader(st.db);
  auto passes = [&](NodeId id) {
    if (plan->filters.empty()) return true;
    std::optional<JsonValue> doc = reader.document(id);
    for (size_t f : plan->filters)
      if (!eval_filter_on_doc(doc ? &*doc : nullptr, st.steps[f])) return false;
    return true;
  };
  // A second search for the ties measures again what the first did: from here, not the payload.
  absl::flat_hash_map<NodeId, std::optional<double>> measured;
  auto distance = [&](NodeId id, const SpatialMeta&) -> std::optional<double> {
    if (auto it = measured.find(id); it != measured.end()) return it->second;
    std::optional<double> d;
    NodeRef node = st.db.node_data(id);
    // A member without positions scores NaN: it sorts after every measured node, among the
    // members the grid does not hold.
    if (node && collection_hash_of(node->collection()) == c && passes(id))
      if (const double v = scorer.score(id); std::isfinite(v)) d = v;
    measured.emplace(id, d);
    return d;
  };
  // The nodes nearest by their centres are the ones the measure reads first: their payloads
  // come in together rather than one request each.
  if (st.db.payloads().kind() == PayloadStore::Kind::Remote) {
    std::vector<NodeId> ahead;
    for (const NearHit& h : grid->nearest(leaf->lat, leaf->lon, limit)) ahead.push_back(h.id);
    st.db.read_ahead_payloads(ahead);
  }
  std::vector<NearHit> hits = grid->nearest_by(leaf->lat, leaf->lon, limit, distance);
  const bool exhausted = hits.size() < limit;
  // Equal distances may straddle the cut: every row at the cut's distance, and the tie rule
  // picks among them. The rows found are measured already; none whose box lies beyond the cut
  // is measured, where asking for one row more measured the next nearest however far it lay.
  if (!exhausted) hits = grid->within_by(leaf->lat, leaf->lon, hits[limit - 1].distance_m, distance);

  // Equal distances by node id, as the sort puts them.
  std::sort(hits.begin(), hits.end(), [](const NearHit& a, const NearHit& b) {
    return score_rank(a.distance_m, a.id, b.distance_m, b.id, true) < 0;
  });
  if (hits.size() > limit) hits.resize(limit);
  WorkingSet out;
  out.reserve(hits.size());
  for (const NearHit& h : hits) out.push_back(h.id);
  // Every member with a measurable distance is in; the rest follow by node id. Those must
  // pass the filters too: the sort then takes every row.
  if (exhausted && !plan->filters.empty()) return false;
  if (exhausted && !fill_from_members(st, c, limit, out)) return false;
  st.ws = std::move(out);
  st.done[sort_pos] = true;
  for (size_t f : plan->filters) st.done[f] = true;
  return true;
}

}  // namespace qd::steps
