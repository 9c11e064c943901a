#include "query/step_runner.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/field_indexes.h"
#include "core/node_reads.h"
#include "query/field_index_steps.h"
#include "query/node_scan.h"
#include "query/page_slices.h"
#include "query/field_path.h"
#include "query/index_order.h"
#include "query/projection_eval.h"
#include "query/step_internal.h"
#include "query/value_compare.h"
#include "util/json_raw.h"

namespace qd {
namespace steps {

std::optional<std::string_view> NodeReader::text(NodeId id) {
  if (const NodeData* n = db_.nodes().find(id)) {
    names_unique_ = n->names_unique;
    return db_.payloads().read_json_text_view(n->payload_offset, n->payload_len, scratch_);
  }
  names_unique_ = false;
  return db_.payload_text_view(id, scratch_);
}

std::optional<JsonValue> slug_key_value(const Database& db, NodeId id) {
  std::optional<std::string> slug = db.node_slug(id);
  if (!slug) return std::nullopt;
  return JsonValue(slug_key_part(*slug));
}

std::optional<JsonValue> NodeReader::document(NodeId id) {
  auto loc = db_.payload_location(id);
  if (!loc) return std::nullopt;
  std::optional<JsonValue> doc = db_.payloads().read_value(loc->offset, loc->length);
  if (doc && doc->is_object())
    if (auto key = slug_key_value(db_, id)) doc->set(std::string(kKeyMember), std::move(*key));
  return doc;
}

std::optional<JsonValue> NodeReader::field(NodeId id, const std::string& field, bool eval_functions) {
  if (eval_functions && is_func_column(field)) {
    auto doc = document(id);
    if (!doc) return std::nullopt;
    return eval_projection_column(field, *doc);
  }
  std::string_view root = field_path_root(field);
  if (root == kKeyMember) {
    auto key = slug_key_value(db_, id);
    if (!key || root.size() == field.size()) return key;
    return std::nullopt;  // a text has no members
  }
  auto t = text(id);
  if (!t) return std::nullopt;
  auto raw = find_json_value_raw(*t, root, names_unique_);
  if (!raw) return std::nullopt;
  auto v = parse_json(*raw);
  if (!v) return std::nullopt;
  if (root.size() == field.size()) return std::move(*v);  // a plain member name
  // A JSON path: walk it inside the one member it starts from.
  JsonValue holder = JsonValue::empty_object();
  holder.as_object().emplace_back(std::string(root), std::move(*v));
  return lookup_field_path(field, holder);
}

std::optional<double> NodeReader::number(NodeId id, const std::string& field) {
  std::optional<ExactNumber> n = exact(id, field);
  return n ? std::optional<double>(n->f) : std::nullopt;
}

std::optional<ExactNumber> NodeReader::exact(NodeId id, const std::string& field) {
  if (field_path_root(field) == kKeyMember) return std::nullopt;  // a text, never a number
  if (is_func_column(field) || field_path_root(field).size() != field.size()) {
    auto v = this->field(id, field);
    return v ? exact_number(*v) : std::nullopt;
  }
  auto t = text(id);
  if (!t) return std::nullopt;
  auto raw = find_json_value_raw(*t, field, names_unique_);
  if (!raw || raw->empty()) return std::nullopt;
  char c = raw->front();
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  return raw_exact_number(*raw);
}

std::optional<JsonValue> NodeReader::members(NodeId id, std::span<const std::string> roots) {
  auto t = text(id);
  if (!t) return std::nullopt;
  JsonValue doc = extract_json_keys_raw(*t, roots, names_unique_);
  if (std::find(roots.begin(), roots.end(), kKeyMember) != roots.end())
    if (auto key = slug_key_value(db_, id)) doc.set(std::string(kKeyMember), std::move(*key));
  return doc;
}

bool has_row_collapse(std::span<const Step> steps) {
  for (const Step& s : steps) {
    StepKind k = step_kind(s);
    if (k == StepKind::Distinct || k == StepKind::GroupBy || k == StepKind::Having) return true;
  }
  return false;
}

size_t past_score_items(std::span<const Step> steps, size_t from, const std::vector<bool>* done) {
  size_t at = from;
  while (at < steps.size() && !(done && (*done)[at]) &&
         (step_kind(steps[at]) == StepKind::ScoreProject || step_kind(steps[at]) == StepKind::Select))
    ++at;
  return at;
}

std::optional<uint64_t> lookahead_limit(std::span<const Step> steps, size_t from) {
  if (has_row_collapse(steps)) return std::nullopt;
  uint64_t skip = 0;
  for (size_t i = from + 1; i < steps.size(); ++i) {
    switch (step_kind(steps[i])) {
      case StepKind::ScoreProject:
      case StepKind::Select: break;
      case StepKind::Skip: {
        uint64_t n = std::get<step::Skip>(steps[i]).count;
        skip = n > std::numeric_limits<uint64_t>::max() - skip ? std::numeric_limits<uint64_t>::max() : skip + n;
        break;
      }
      case StepKind::Take: {
        uint64_t n = std::get<step::Take>(steps[i]).count;
        return n > std::numeric_limits<uint64_t>::max() - skip ? std::numeric_limits<uint64_t>::max() : skip + n;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Where the Sort of an index page sits: right after the Collection, or after number range
// filters on the sort's member, which the walk then serves from the range's bound.
size_t index_top_k_sort_at(std::span<const Step> list) {
  size_t p = 1;
  while (p < list.size() && is_number_range_step(list[p])) ++p;
  return p;
}

const SortKey* index_top_k_key(const Database& db, std::span<const Step> list) {
  const size_t at = index_top_k_sort_at(list);
  if (list.size() < at + 2) return nullptr;
  const auto* coll = std::get_if<step::Collection>(&list[0]);
  const auto* sort = std::get_if<step::Sort>(&list[at]);
  if (!coll || !sort || sort->keys.size() != 1) return nullptr;
  const SortKey& key = sort->keys[0];
  if (is_computed_column(key.field) || field_path_root(key.field).size() != key.field.size()) return nullptr;
  for (size_t i = 1; i < at; ++i)
    if (*filter_field(list[i]) != key.field) return nullptr;
  for (size_t i = at + 1; i < list.size(); ++i) {
    StepKind k = step_kind(list[i]);
    if (k != StepKind::ScoreProject && k != StepKind::Select && k != StepKind::Skip && k != StepKind::Take)
      return nullptr;
  }
  if (!lookahead_limit(list, at) || !index_for_filter_field(db, coll->hash, key.field)) return nullptr;
  return &key;
}

std::optional<WorkingSet> index_sorted_page(const Database& db, CollectionHash collection, const std::string& field,
                                            bool ascending, uint64_t skip, uint64_t bound,
                                            const std::pair<Bound, Bound>* within) {
  // Member positions order the equal values as the collection scan does. A paged database
  // keeps members in its files that no position covers, and an index file has no map to walk:
  // those are served only from the members in working-set order, which the sort they save
  // pays for at once.
  const BtreeIndex* index =
      bound && memory_lists_every_node(db) ? field_indexes(db).btree_index(collection, field) : nullptr;
  std::shared_ptr<const FieldIndexes::MemberOrder> order;
  if (bound && !index) {
    order = field_indexes(db).member_order(db, collection, field, UINT64_MAX);
    if (!order) return std::nullopt;
  }
  WorkingSet out;
  // The walk below looks up each id it places, and every id of the first entry it reaches
  // (a run of equal values, or the null entry, whose payloads it reads); once such work adds
  // up to the collection's size, the members in working-set order are worked out.
  if (index && !index->empty()) {
    const auto& first = ascending ? *index->begin() : *index->rbegin();
    const uint64_t entry = first.second.size();
    order = field_indexes(db).member_order(db, collection, field, std::min(bound, UINT64_MAX - entry) + entry);
  }
  if (order) {
    out = index_order_page(db, field, *order, ascending, skip, bound, within);
  } else if (bound) {
    auto position = [&](NodeId id) -> std::optional<uint64_t> {
      NodeRef ref = db.node_data(id);
      if (!ref) return std::nullopt;
      return ref->member_pos;
    };
    auto counts = [&](NodeId id) { return db.nodes().contains(id); };
    // The whole collection is the set: an index that lists only stored nodes lets the walk
    // count the skipped entries without a lookup per id.
    const bool live = skip > 0 && field_indexes(db).lists_live_nodes(db, collection, field, skip);
    out = index_order_ids(db, *index, field, ascending, skip, bound, position, counts, live,
                          [&] { return unlisted_members(db, collection, field); }, within);
  }
  return out;
}

namespace {

// [Collection, Sort (one key on an indexed member), then only ScoreProject / Select / Skip /
// Take, at least one Take]: the index gives the first skip + take ids of the sorted
// collection without building the member list; the paging steps then run on those.
// Nothing when the list does not qualify (a Distinct needs more ids than the bound).
std::optional<WorkingSet> index_top_k(const Database& db, std::span<const Step> list) {
  const SortKey* top_key = index_top_k_key(db, list);
  if (!top_key) return std::nullopt;
  const SortKey& key = *top_key;
  const auto* coll = std::get_if<step::Collection>(&list[0]);
  const size_t at = index_top_k_sort_at(list);
  std::optional<uint64_t> bound = lookahead_limit(list, at);
  // Range filters before the Sort: the walk keeps to their number entries.
  std::optional<std::pair<Bound, Bound>> range;
  if (at > 1) {
    range = range_steps_bounds(list.subspan(1, at - 1));
    if (!range) return WorkingSet{};
  }
  const std::pair<Bound, Bound>* within = range ? &*range : nullptr;
  // The Skips before the first Take are served by the walk itself; the paging steps after
  // that Take run on its result.
  uint64_t skip = 0;
  size_t rest = at + 1;
  for (; rest < list.size(); ++rest) {
    if (const auto* s = std::get_if<step::Skip>(&list[rest]))
      skip = s->count > std::numeric_limits<uint64_t>::max() - skip ? std::numeric_limits<uint64_t>::max() : skip + s->count;
    if (std::holds_alternative<step::Take>(list[rest].base())) break;
  }
  std::optional<WorkingSet> sorted = index_sorted_page(db, coll->hash, key.field, key.ascending, skip, *bound, within);
  if (!sorted) return std::nullopt;
  WorkingSet out = std::move(*sorted);
  for (size_t i = rest + 1; i < list.size(); ++i) {
    if (const auto* s = std::get_if<step::Skip>(&list[i])) {
      if (s->count >= out.size()) out.clear();
      else out.erase(out.begin(), out.begin() + ptrdiff_t(s->count));
    } else if (const auto* t = std::get_if<step::Take>(&list[i])) {
      if (t->count < out.size()) out.resize(size_t(t->count));
    }
  }
  return out;
}

// Filters a slice of members can test node by node, as the scan does; an index may answer
// some of them too.
bool tests_node_alone(const Step& s) {
  switch (step_kind(s)) {
    case StepKind::WhereEq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::WhereTextOrder:
    case StepKind::WhereNeq:
    case StepKind::WhereIsNull:
    case StepKind::Like: return true;
    case StepKind::WhereNot: return tests_node_alone(*std::get<step::WhereNot>(s).inner);
    default: return false;
  }
}

}  // namespace
}  // namespace steps

namespace steps {
namespace {

WorkingSet run_steps_from(const Database& db, std::span<const Step> list, WorkingSet start, RunContext& ctx);

}  // namespace

std::optional<size_t> page_scan_budget(uint64_t bound, uint64_t members, uint64_t answer) {
  // A node tested costs about what two listed ids do; the page is expected within
  // bound * members / answer rows, and half the budget leaves room for uneven spreads.
  constexpr double kRowCost = 2;
  if (answer == 0 || double(bound) * double(members) / double(answer) * 2 * kRowCost > double(answer)) return std::nullopt;
  return size_t(double(answer) / kRowCost);
}

std::optional<MemberPage> member_page_plan(const Database& db, std::span<const Step> list) {
  if (list.size() < 3) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&list[0]);
  if (!coll) return std::nullopt;
  size_t filters = 1;
  while (filters < list.size() && tests_node_alone(list[filters])) ++filters;
  if (filters == 1) return std::nullopt;
  std::optional<uint64_t> bound = lookahead_limit(list, filters - 1);
  if (!bound) return std::nullopt;
  MemberPage plan{filters, *bound, SIZE_MAX};
  uint64_t least = UINT64_MAX;
  for (size_t i = 1; i < filters; ++i)
    if (std::optional<uint64_t> n = index_answer_count(db, coll->hash, list[i], least)) least = std::min(least, *n);
  if (least == UINT64_MAX) return plan;
  std::optional<size_t> budget = page_scan_budget(*bound, members_at_most(db, coll->hash), least);
  if (!budget) return std::nullopt;
  plan.budget = *budget;
  return plan;
}

namespace {

// The members are filtered in slices, in member order, until the page is full, so a LIMIT
// stops the scan; the paging steps then run on what passed. Nothing when the list does not
// qualify (member_page_plan), or when the slices reach their budget before the page is full.
std::optional<WorkingSet> filtered_page(const Database& db, std::span<const Step> list, RunContext& ctx) {
  std::optional<MemberPage> plan = member_page_plan(db, list);
  if (!plan) return std::nullopt;
  const size_t filters = plan->filters;
  const uint64_t bound = plan->bound;
  IdListRef members = db.collection_node_ids(std::get<step::Collection>(list[0].base()).hash);
  if (!members) return run_steps_from(db, list.subspan(filters), {}, ctx);
  const std::vector<NodeId>& all = *members;
  WorkingSet passed;
  const size_t at = fill_page_in_slices(all.size(), bound, plan->budget, [&](size_t from, size_t to) {
    WorkingSet part(all.begin() + ptrdiff_t(from), all.begin() + ptrdiff_t(to));
    part = run_steps_from(db, list.subspan(1, filters - 1), std::move(part), ctx);
    passed.insert(passed.end(), part.begin(), part.end());
    return passed.size();
  });
  if (passed.size() < bound && at < all.size()) return std::nullopt;
  return run_steps_from(db, list.subspan(filters), std::move(passed), ctx);
}

void run_step(RunState& st, size_t i) {
  StepKind k = step_kind(st.steps[i]);
  switch (k) {
    case StepKind::One:
    case StepKind::Many:
    case StepKind::Collection:
    case StepKind::All:
    case StepKind::Forward:
    case StepKind::Backward:
    case StepKind::Hops:
    case StepKind::HopsTyped:
    case StepKind::Leaves:
    case StepKind::Roots: run_source_step(st, i); break;
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::WhereTextOrder:
    case StepKind::ArrayContains:
    case StepKind::Like:
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr:
      if (run_fused_filters(st, i) == 0) run_filter_step(st, i);
      break;
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StPerimeter:
    case StepKind::StArea: run_spatial_measure_step(st, i); break;
    case StepKind::Bm25Filter: run_bm25_filter(st, i); break;
    case StepKind::Intersect:
    case StepKind::Union:
    case StepKind::Subtract: run_set_step(st, i); break;
    case StepKind::SearchFilter: run_search_filter_step(st, i); break;
    case StepKind::Sort:
    case StepKind::SortByExpr:
    case StepKind::Skip:
    case StepKind::Take: run_order_step(st, i); break;
    case StepKind::VectorNear:
    case StepKind::SortByVector: run_vector_step(st, i); break;
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects: run_spatial_step(st, i); break;
    default: break;  // row-shaping steps leave the working set alone
  }
}

void run_all(RunState& st) {
  for (size_t i = 0; i < st.steps.size(); ++i)
    if (!st.done[i]) run_step(st, i);
}

}  // namespace

WorkingSet run_steps_over(const Database& db, std::span<const Step> list, WorkingSet start, RunContext& ctx) {
  // An empty start would read as "every node" to the steps that open a pipeline.
  if (start.empty()) return start;
  return run_steps_from(db, list, std::move(start), ctx);
}

namespace {

WorkingSet run_steps_from(const Database& db, std::span<const Step> list, WorkingSet start, RunContext& ctx) {
  RunState st{db, list, ctx, std::move(start), std::vector<bool>(list.size(), false), false, 0};
  run_all(st);
  return std::move(st.ws);
}

}  // namespace

WorkingSet run_steps_within(const RunState& st, std::span<const Step> list, WorkingSet start) {
  if (start.empty()) return start;
  RunState sub{st.db, list, st.ctx, std::move(start), std::vector<bool>(list.size(), false), st.has_collection,
               st.collection};
  run_all(sub);
  return std::move(sub.ws);
}

}  // namespace steps

WorkingSet run_steps(const Database& db, std::span<const Step> list, RunContext& ctx) {
  using namespace steps;
  if (auto top = index_top_k(db, list)) return std::move(*top);
  if (auto page = filtered_page(db, list, ctx)) return std::move(*page);

  RunState st{db, list, ctx, {}, std::vector<bool>(list.size(), false), false, 0};
  run_all(st);
  return std::move(st.ws);
}

WorkingSet run_steps(const Database& db, std::span<const Step> list) {
  RunContext ctx;
  return run_steps(db, list, ctx);
}

namespace {
template <class It>
std::vector<std::pair<FieldKey, std::vector<NodeId>>> index_entries(It first, It last) {
  std::vector<std::pair<FieldKey, std::vector<NodeId>>> out;
  for (; first != last; ++first) out.emplace_back(first->first, first->second.to_vector());
  return out;
}
}  // namespace

std::vector<std::pair<FieldKey, std::vector<NodeId>>> btree_index_entries_asc(const BtreeIndex& index) {
  return index_entries(index.begin(), index.end());
}

std::vector<std::pair<FieldKey, std::vector<NodeId>>> btree_index_entries_desc(const BtreeIndex& index) {
  return index_entries(index.rbegin(), index.rend());
}

bool node_id_exists(const Database& db, NodeId id) { return bool(db.node_data(id)); }

std::optional<JsonValue> node_field_value(const Database& db, NodeId id, const std::string& field) {
  steps::NodeReader r(db);
  return r.field(id, field);
}

std::optional<JsonValue> node_document(const Database& db, NodeId id) {
  steps::NodeReader r(db);
  return r.document(id);
}

std::vector<std::optional<JsonValue>> read_node_members(const Database& db, std::span<const NodeId> ids,
                                                        std::span<const std::string> names) {
  steps::NodeReader r(db);
  std::vector<std::optional<JsonValue>> out;
  out.reserve(ids.size());
  for (NodeId id : ids) out.push_back(r.members(id, names));
  return out;
}

}  // namespace qd
