#include "query/field_index_steps.h"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_set.h>

#include "core/field_indexes.h"
#include "core/node_reads.h"
#include "query/field_path.h"
#include "query/step_internal.h"

namespace qd {

namespace {

bool is_plain_value(const JsonValue& v) { return v.is_bool() || v.is_number() || v.is_string(); }

bool is_filter(StepKind k) { return is_index_walk_filter(k); }

// Steps of the walk: a condition no field index answers is passed over, anything else ends it.
enum class Walk { Filter, Pass, End };
Walk walk_step(StepKind k) { return is_filter(k) ? Walk::Filter : is_and_condition(k) ? Walk::Pass : Walk::End; }

bool is_range(StepKind k) { return k >= StepKind::WhereGt && k <= StepKind::WhereBetween; }

bool all_strings(const std::vector<JsonValue>& values) {
  return std::all_of(values.begin(), values.end(), [](const JsonValue& v) { return v.is_string(); });
}

// The bounds of one range step on its field: a number range, a text order, or a BETWEEN kept
// as its one group of two bounds of one kind. None for any other step.
struct StepRange {
  const std::string* field = nullptr;
  std::optional<Bound> lower, upper;
};

std::optional<StepRange> step_range(const Step& s);

// A BETWEEN kept as its one group of a lower and an upper bound of one kind.
std::optional<StepRange> between_range(const step::WhereOr& o) {
  if (o.range_of.empty() || o.branches.size() != 1 || o.branches[0].size() != 2) return std::nullopt;
  auto low = step_range(o.branches[0][0]), high = step_range(o.branches[0][1]);
  if (!low || !high || !low->lower || !high->upper || low->upper || high->lower || *low->field != *high->field ||
      (low->lower->key.kind == FieldKey::Kind::String) != (high->upper->key.kind == FieldKey::Kind::String))
    return std::nullopt;  // a number and a text: no one run of keys
  return StepRange{low->field, std::move(low->lower), std::move(high->upper)};
}

// The index bound of a number bound. Keys are f64s: an integer its f64 rounds takes in the
// f64 itself, so no key of that integer's value is lost (an index serves a filter only while
// it holds no key from 2^53 on, where the rounding could let in a key the integer excludes).
Bound number_bound(const NumberBound& b, bool inclusive) {
  const FieldKey key = FieldKey::number(b.f);
  return inclusive || b.whole ? Bound::included(key) : Bound::excluded(key);
}

std::optional<StepRange> step_range(const Step& s) {
  switch (step_kind(s)) {
    case StepKind::WhereGt: return StepRange{steps::filter_field(s), number_bound(std::get<step::WhereGt>(s).value, false), {}};
    case StepKind::WhereGte: return StepRange{steps::filter_field(s), number_bound(std::get<step::WhereGte>(s).value, true), {}};
    case StepKind::WhereLt: return StepRange{steps::filter_field(s), {}, number_bound(std::get<step::WhereLt>(s).value, false)};
    case StepKind::WhereLte: return StepRange{steps::filter_field(s), {}, number_bound(std::get<step::WhereLte>(s).value, true)};
    case StepKind::WhereBetween: {
      const auto& b = std::get<step::WhereBetween>(s);
      return StepRange{&b.field, number_bound(b.low, true), number_bound(b.high, true)};
    }
    case StepKind::WhereTextOrder: {
      const auto& t = std::get<step::WhereTextOrder>(s);
      const FieldKey key = FieldKey::string(t.text);
      switch (t.op) {
        case CmpOp::Gt: return StepRange{&t.field, Bound::excluded(key), {}};
        case CmpOp::Gte: return StepRange{&t.field, Bound::included(key), {}};
        case CmpOp::Lt: return StepRange{&t.field, {}, Bound::excluded(key)};
        case CmpOp::Lte: return StepRange{&t.field, {}, Bound::included(key)};
        default: return std::nullopt;
      }
    }
    case StepKind::WhereOr: return between_range(std::get<step::WhereOr>(s));
    default: return std::nullopt;
  }
}

bool is_text_bound(const std::optional<Bound>& b) { return b && b->key.kind == FieldKey::Kind::String; }

// Whether `next` bounds its side more tightly than `have` (both bounds of one side and one
// kind; `lower` tells which). NaN bounds pass nothing, so one always wins.
bool tighter(const Bound& next, const Bound& have, bool lower) {
  if (have.kind == Bound::Kind::Unbounded) return true;
  if (next.kind == Bound::Kind::Unbounded) return false;
  const bool sharper = next.kind == Bound::Kind::Excluded && have.kind == Bound::Kind::Included;
  if (next.key.kind == FieldKey::Kind::String) {
    const int c = next.key.str.compare(have.key.str);
    if (c == 0) return sharper;
    return lower ? c > 0 : c < 0;
  }
  const double a = next.key.num, b = have.key.num;
  if (std::isnan(b)) return false;
  if (std::isnan(a)) return true;
  if (a == b) return sharper;
  return lower ? a > b : a < b;
}

// The index key bounds of a range: numbers stop at the numbers' ends; texts are the last
// kind of key, so an open upper side of texts ends where the index does. None when no key
// passes.
std::optional<std::pair<Bound, Bound>> range_key_bounds(const FieldRange& r) {
  if (!r.text) return number_range_bounds(r.lower, r.upper);
  Bound lo = r.lower.kind == Bound::Kind::Unbounded ? Bound::included(FieldKey::string({})) : r.lower;
  const Bound& hi = r.upper;
  if (hi.kind != Bound::Kind::Unbounded) {
    const int c = lo.key.str.compare(hi.key.str);
    if (c > 0 || (c == 0 && !(lo.kind == Bound::Kind::Included && hi.kind == Bound::Kind::Included))) return std::nullopt;
  }
  return std::pair{std::move(lo), hi};
}

std::vector<NodeId> range_ids(const Database& db, CollectionHash c, const FieldIndexHandle& h, const FieldRange& r) {
  auto bounds = range_key_bounds(r);
  if (!bounds) return {};
  return field_index_select(db, c, r.field, h, bounds->first, bounds->second);
}

// How many ids the range's index entries hold, counted no further than `cap`.
uint64_t range_estimate(const Database& db, CollectionHash c, const FieldRange& r, uint64_t cap) {
  FieldIndexHandle h = index_for_filter_field(db, c, r.field);
  auto bounds = range_key_bounds(r);
  return h && bounds ? field_index_count(h, bounds->first, bounds->second, cap) : 0;
}

bool skip(const std::vector<bool>* done, size_t i) { return done && i < done->size() && (*done)[i]; }

}  // namespace

bool is_index_walk_filter(StepKind k) {
  return steps::is_field_filter(k) || k == StepKind::WhereIsNull || k == StepKind::WhereNot ||
         k == StepKind::WhereOr;
}

bool is_and_condition(StepKind k) {
  return is_index_walk_filter(k) || k == StepKind::Bm25Filter || k == StepKind::SearchFilter ||
         steps::is_geometry_test(k);
}

bool is_number_range_step(const Step& s) { return is_range(step_kind(s)); }

const std::string* range_step_field(const Step& s) {
  auto r = step_range(s);
  return r ? r->field : nullptr;
}

const std::string* range_step_field(const step::WhereOr& between) {
  auto r = between_range(between);
  return r ? r->field : nullptr;
}

std::optional<std::pair<Bound, Bound>> range_steps_bounds(std::span<const Step> steps) {
  std::vector<FieldRange> ranges;
  for (const Step& s : steps) {
    auto r = step_range(s);
    add_range_bound(ranges, *r->field, r->lower, r->upper, 0);
  }
  if (ranges.size() != 1) return std::nullopt;
  return number_range_bounds(ranges[0].lower, ranges[0].upper);
}

FieldIndexHandle index_for_filter_field(const Database& db, CollectionHash collection, std::string_view field) {
  if (field.starts_with(kFuncMarker) || field_path_root(field).size() != field.size()) return {};
  const FieldIndexes& indexes = field_indexes(db);
  if (indexes.rounds_numbers(db, collection, field)) return {};
  return indexes.find(collection, field);
}

void add_range_bound(std::vector<FieldRange>& ranges, std::string_view field, std::optional<Bound> lower,
                     std::optional<Bound> upper, uint32_t position) {
  // Numbers and texts are apart in the index: bounds of both kinds on one field make two ranges.
  const bool text = is_text_bound(lower) || is_text_bound(upper);
  auto it = std::find_if(ranges.begin(), ranges.end(), [&](const FieldRange& r) { return r.field == field && r.text == text; });
  if (it == ranges.end()) {
    ranges.push_back(FieldRange{});
    ranges.back().field = std::string(field);
    ranges.back().text = text;
    it = ranges.end() - 1;
  }
  if (lower && tighter(*lower, it->lower, true)) it->lower = std::move(*lower);
  if (upper && tighter(*upper, it->upper, false)) it->upper = std::move(*upper);
  it->steps.push_back(position);
}

std::optional<std::vector<NodeId>> field_range_ids(const Database& db, CollectionHash collection,
                                                   const FieldRange& range) {
  FieldIndexHandle h = index_for_filter_field(db, collection, range.field);
  if (!h) return std::nullopt;
  return range_ids(db, collection, h, range);
}

std::optional<IndexAnswer> scan_field_index(const Database& db, CollectionHash collection, std::span<const Step> steps,
                                            size_t from, const std::vector<bool>* done) {
  std::vector<FieldRange> ranges;
  for (size_t i = from + 1; i < steps.size(); ++i) {
    if (skip(done, i)) continue;
    const Walk w = walk_step(step_kind(steps[i]));
    if (w == Walk::End) break;
    if (w == Walk::Pass) continue;
    auto r = step_range(steps[i]);
    if (!r) continue;
    add_range_bound(ranges, *r->field, r->lower, r->upper, uint32_t(i));
  }
  std::erase_if(ranges, [&](const FieldRange& r) { return !index_for_filter_field(db, collection, r.field); });
  if (ranges.size() < 2) return std::nullopt;
  // A range far larger than the smallest costs more to list than its rows cost to test: it
  // is left to test them, and with one range left the smallest filter drives alone.
  constexpr uint64_t kIntersectWithin = 8;
  std::vector<uint64_t> sizes;
  uint64_t least = UINT64_MAX;
  for (const FieldRange& r : ranges) {
    const uint64_t cap = least > UINT64_MAX / kIntersectWithin ? UINT64_MAX : least * kIntersectWithin + 1;
    sizes.push_back(range_estimate(db, collection, r, cap));
    least = std::min(least, sizes.back());
  }
  for (size_t r = ranges.size(); r-- > 0;)
    if (sizes[r] > least * kIntersectWithin) ranges.erase(ranges.begin() + ptrdiff_t(r));
  if (ranges.size() < 2) return std::nullopt;
  std::vector<std::vector<NodeId>> lists;
  IndexAnswer answer;
  for (const FieldRange& r : ranges) {
    auto ids = field_range_ids(db, collection, r);
    if (!ids) return std::nullopt;
    lists.push_back(std::move(*ids));
    answer.answered.insert(answer.answered.end(), r.steps.begin(), r.steps.end());
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  absl::flat_hash_set<NodeId> kept(lists[0].begin(), lists[0].end());
  for (size_t l = 1; l < lists.size() && !kept.empty(); ++l) {
    absl::flat_hash_set<NodeId> next;
    for (NodeId id : lists[l])
      if (kept.contains(id)) next.insert(id);
    kept = std::move(next);
  }
  for (NodeId id : lists[0])
    if (kept.erase(id)) answer.ids.push_back(id);
  return answer;
}

// The union of what an index gives for one filter of each branch of an OR (each a superset
// of its branch's rows), so that equalities on several indexed members read their lookups
// rather than the table. None when some branch has no filter an index answers.
static std::optional<std::vector<NodeId>> or_branch_ids(const Database& db, CollectionHash collection,
                                                        const step::WhereOr& any) {
  absl::flat_hash_set<NodeId> seen;
  std::vector<NodeId> out;
  for (const StepList& branch : any.branches) {
    std::optional<std::vector<NodeId>> ids;
    for (const Step& s : branch) {
      // <> names nearly every member: no cheaper than the scan.
      if (step_kind(s) == StepKind::WhereNeq) continue;
      if ((ids = index_filter_ids(db, collection, s))) break;
    }
    if (!ids) return std::nullopt;
    for (NodeId id : *ids)
      if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

namespace {

// One filter an index may start the working set from, with the size of its answer.
struct Candidate {
  size_t step = 0;
  uint64_t estimate = 0;
  std::optional<FieldRange> range;  // a range step, with the later step bounding its other side
};

// The range of step i of `steps` on its field, joined by the first later step on the same
// field that bounds the side it leaves open.
FieldRange candidate_range(std::span<const Step> steps, size_t i, const StepRange& first, const std::vector<bool>* done) {
  const std::string& field = *first.field;
  std::vector<FieldRange> range;
  add_range_bound(range, field, first.lower, first.upper, uint32_t(i));
  if (first.lower && first.upper) return std::move(range[0]);
  const bool want_upper = !first.upper;
  for (size_t j = i + 1; j < steps.size(); ++j) {
    if (skip(done, j)) continue;
    const Walk w = walk_step(step_kind(steps[j]));
    if (w == Walk::End) break;
    if (w == Walk::Pass) continue;
    auto r = step_range(steps[j]);
    if (!r || (r->lower && r->upper) || *r->field != field) continue;
    if (is_text_bound(r->lower) || is_text_bound(r->upper) ? !range[0].text : range[0].text) continue;
    if (want_upper ? !r->upper : !r->lower) continue;
    add_range_bound(range, field, r->lower, r->upper, uint32_t(j));
    break;
  }
  return std::move(range[0]);
}

// The size of what or_branch_ids gives (each branch's first filter an index answers).
std::optional<uint64_t> or_branch_estimate(const Database& db, CollectionHash collection, const step::WhereOr& any,
                                           uint64_t cap) {
  uint64_t n = 0;
  for (const StepList& branch : any.branches) {
    std::optional<uint64_t> e;
    for (const Step& s : branch) {
      if (step_kind(s) == StepKind::WhereNeq) continue;
      if ((e = index_filter_estimate(db, collection, s, cap))) break;
    }
    if (!e) return std::nullopt;
    n += *e;
  }
  return std::min(n, cap);
}

}  // namespace

namespace {

// The filter field_index_candidates drives from, weighed no further than `cap`.
std::optional<Candidate> best_candidate(const Database& db, CollectionHash collection, std::span<const Step> steps,
                                        size_t from, const std::vector<bool>* done, uint64_t cap) {
  // The filter whose answer is smallest drives, whatever the order the filters are written
  // in; the rest test the rows it gives. Each answer is weighed from its entries' sizes, no
  // further than the best so far; equal sizes keep the first written.
  std::optional<Candidate> best;
  for (size_t i = from + 1; i < steps.size(); ++i) {
    if (skip(done, i)) continue;
    const Step& s = steps[i];
    StepKind k = step_kind(s);
    const Walk w = walk_step(k);
    if (w == Walk::End) break;
    if (w == Walk::Pass) continue;
    if (best) cap = best->estimate;
    Candidate c{i, 0, std::nullopt};
    if (auto r = step_range(s)) {
      if (!index_for_filter_field(db, collection, *r->field)) continue;
      c.range = candidate_range(steps, i, *r, done);
      c.estimate = range_estimate(db, collection, *c.range, cap);
    } else if (k == StepKind::WhereOr) {
      std::optional<uint64_t> e = or_branch_estimate(db, collection, std::get<step::WhereOr>(s), cap);
      if (!e) continue;
      c.estimate = *e;
    } else {
      std::optional<uint64_t> e = index_filter_estimate(db, collection, s, cap);
      if (!e) continue;
      c.estimate = *e;
    }
    if (!best || c.estimate < best->estimate) best = std::move(c);
    if (best->estimate == 0) break;
  }
  return best;
}

}  // namespace

std::optional<uint64_t> field_index_estimate(const Database& db, CollectionHash collection, std::span<const Step> steps,
                                             size_t from, const std::vector<bool>* done, uint64_t cap) {
  std::optional<Candidate> best = best_candidate(db, collection, steps, from, done, cap);
  if (!best) return std::nullopt;
  return best->estimate;
}

std::optional<IndexAnswer> field_index_candidates(const Database& db, CollectionHash collection,
                                                  std::span<const Step> steps, size_t from,
                                                  const std::vector<bool>* done) {
  std::optional<Candidate> best = best_candidate(db, collection, steps, from, done, UINT64_MAX);
  if (!best) return std::nullopt;
  const Step& s = steps[best->step];
  if (best->range) {
    FieldIndexHandle h = index_for_filter_field(db, collection, best->range->field);
    return IndexAnswer{range_ids(db, collection, h, *best->range), best->range->steps};
  }
  if (const auto* any = std::get_if<step::WhereOr>(&s.base())) {
    // Candidates only: the OR still tests each row they name.
    if (auto ids = or_branch_ids(db, collection, *any)) return IndexAnswer{std::move(*ids), {}, uint32_t(best->step)};
    return std::nullopt;
  }
  if (auto ids = index_filter_ids(db, collection, s)) return IndexAnswer{std::move(*ids), {uint32_t(best->step)}};
  return std::nullopt;
}

namespace {

// The key ranges of a field's index that answer one filter step as the scan does; for <>,
// `all_but`: every member but those the ranges list (members lacking the field, or holding
// null, an array or an object, pass as they do in the scan). None when the index cannot
// answer the step: null, arrays and objects go to the scan, since the index lists members
// lacking the field under the null key, and JSON-equal arrays match there but have no key.
struct FilterKeyRanges {
  std::vector<std::pair<Bound, Bound>> ranges;
  bool all_but = false;
};

std::optional<FilterKeyRanges> filter_key_ranges(const Step& s) {
  FilterKeyRanges out;
  auto add_equal = [&](const JsonValue& v) {
    if (!is_plain_value(v)) return false;
    if (auto b = equal_key_bounds(*field_key_from_value(v))) out.ranges.push_back(std::move(*b));
    return true;
  };
  switch (step_kind(s)) {
    case StepKind::WhereTextOrder: {
      // Texts are the last kind of key, so the range of texts ends where the index does.
      const auto& t = std::get<step::WhereTextOrder>(s);
      Bound lower = Bound::included(FieldKey::string({})), upper = Bound::unbounded();
      switch (t.op) {
        case CmpOp::Gt: lower = Bound::excluded(FieldKey::string(t.text)); break;
        case CmpOp::Gte: lower = Bound::included(FieldKey::string(t.text)); break;
        case CmpOp::Lt: upper = Bound::excluded(FieldKey::string(t.text)); break;
        case CmpOp::Lte: upper = Bound::included(FieldKey::string(t.text)); break;
        default: return std::nullopt;
      }
      out.ranges.emplace_back(std::move(lower), std::move(upper));
      return out;
    }
    case StepKind::WhereEq:
      if (!add_equal(std::get<step::WhereEq>(s).value)) return std::nullopt;
      return out;
    case StepKind::WhereNeq:
      if (!add_equal(std::get<step::WhereNeq>(s).value)) return std::nullopt;
      out.all_but = true;
      return out;
    case StepKind::WhereIn:
      for (const JsonValue& v : std::get<step::WhereIn>(s).values)
        if (!is_plain_value(v)) return std::nullopt;
      for (const JsonValue& v : std::get<step::WhereIn>(s).values) add_equal(v);
      return out;
    default: break;
  }
  auto r = step_range(s);
  if (!r) return std::nullopt;
  std::vector<FieldRange> range;
  add_range_bound(range, *r->field, r->lower, r->upper, 0);
  if (auto b = range_key_bounds(range[0])) out.ranges.push_back(std::move(*b));
  return out;
}

// The index and key ranges of a filter step on a field of `collection`; none when no index
// answers it.
std::optional<std::pair<FieldIndexHandle, FilterKeyRanges>> filter_index(const Database& db, CollectionHash collection,
                                                                         const Step& s) {
  const std::string* field = steps::filter_field(s);
  if (!field) return std::nullopt;
  std::optional<FilterKeyRanges> ranges = filter_key_ranges(s);
  if (!ranges) return std::nullopt;
  FieldIndexHandle h = index_for_filter_field(db, collection, *field);
  if (!h) return std::nullopt;
  return std::pair{h, std::move(*ranges)};
}

}  // namespace

std::optional<std::vector<NodeId>> index_filter_ids(const Database& db, CollectionHash collection, const Step& s) {
  auto found = filter_index(db, collection, s);
  if (!found) return std::nullopt;
  const auto& [h, keys] = *found;
  const std::string& field = *steps::filter_field(s);
  if (keys.ranges.size() == 1 && !keys.all_but)
    return field_index_select(db, collection, field, h, keys.ranges[0].first, keys.ranges[0].second);
  absl::flat_hash_set<NodeId> seen;
  std::vector<NodeId> out;
  for (const auto& [lo, hi] : keys.ranges)
    for (NodeId id : field_index_select(db, collection, field, h, lo, hi))
      if (seen.insert(id).second && !keys.all_but) out.push_back(id);
  if (keys.all_but)
    if (IdListRef members = db.collection_node_ids(collection))
      for (NodeId id : *members)
        if (!seen.contains(id)) out.push_back(id);
  return out;
}

std::optional<uint64_t> index_filter_estimate(const Database& db, CollectionHash collection, const Step& s,
                                              uint64_t cap) {
  auto found = filter_index(db, collection, s);
  if (!found) return std::nullopt;
  const auto& [h, keys] = *found;
  uint64_t n = 0;
  for (const auto& [lo, hi] : keys.ranges) n += field_index_count(h, lo, hi, keys.all_but ? UINT64_MAX : cap - std::min(n, cap));
  if (keys.all_but) {
    const uint64_t members = members_at_most(db, collection);
    n = members - std::min(n, members);
  }
  return std::min(n, cap);
}

std::optional<size_t> key_list_step(std::span<const Step> steps, size_t from, const std::vector<bool>* done) {
  for (size_t k = from + 1; k < steps.size() && is_filter(step_kind(steps[k])); ++k) {
    const auto* in = std::get_if<step::WhereIn>(&steps[k].base());
    if (in && !(done && (*done)[k]) && in->field == "_key" && all_strings(in->values)) return k;
  }
  return std::nullopt;
}

std::vector<NodeId> key_list_ids(std::string_view collection, const step::WhereIn& keys) {
  std::vector<NodeId> ids;
  ids.reserve(keys.values.size());
  std::string slug(collection);
  slug += '/';
  for (const JsonValue& v : keys.values) {
    slug.resize(collection.size() + 1);
    slug += v.as_string();
    ids.push_back(node_id_of(slug));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace qd
