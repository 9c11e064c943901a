// Filter steps answered from field indexes (either form, Database::find_field_index): the
// ids a Collection step starts from when the filters after it are on indexed fields, and the
// per-step index answers of the filter handlers. Every answer equals the scan's.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/field_index_access.h"
#include "query/step.h"

namespace qd {

// The index a filter on `field` may use: none for a JSON path or a function column, which
// the scan reads otherwise than the index's top-level member.
FieldIndexHandle index_for_filter_field(const Database& db, CollectionHash collection, std::string_view field);

// The key range that the range steps on one field make together: number bounds, or text
// bounds (`text`), never both.
struct FieldRange {
  Bound lower = Bound::unbounded();
  Bound upper = Bound::unbounded();
  std::string field;
  bool text = false;
  std::vector<uint32_t> steps;  // positions of the steps the range answers, in step order
};

// Adds a step's bounds to the range of `field` and of their kind (appended when missing). A side that already
// holds a bound keeps the tighter of the two, so every step the range answers holds for
// every id it gives: the higher lower bound, the lower upper bound, Excluded over Included
// at equal keys; a NaN bound (no number passes) stays once it is there.
void add_range_bound(std::vector<FieldRange>& ranges, std::string_view field, std::optional<Bound> lower,
                     std::optional<Bound> upper, uint32_t position);

// The steps a walk from a Collection step passes over: filters keep the working set within
// the collection, so an index may answer them in any order. Anything else ends the walk.
bool is_index_walk_filter(StepKind k);
// The conditions of one AND a walk passes over to reach the field filters: those filters,
// and the text and shape tests, which keep rows by their own test too. A text index or the
// grid answers the latter; the field indexes never do.
bool is_and_condition(StepKind k);

// The field of a range step an index may answer as one run of keys (numbers or texts, a
// BETWEEN kept as its group of two bounds of one kind included); null for any other step.
const std::string* range_step_field(const Step& s);
const std::string* range_step_field(const step::WhereOr& between);

// Whether a step is a number range filter (>, <, >=, <= or BETWEEN with a number).
bool is_number_range_step(const Step& s);
// The number key bounds that range steps (is_number_range_step, all on one field) make
// together, as number_range_bounds gives them; none when no number passes.
std::optional<std::pair<Bound, Bound>> range_steps_bounds(std::span<const Step> steps);

// The ids of the nodes of `collection` whose value lies in the range; none when the field has
// no index. Only keys of the range's kind pass (an open side stops at that kind's ends).
std::optional<std::vector<NodeId>> field_range_ids(const Database& db, CollectionHash collection,
                                                   const FieldRange& range);

struct IndexAnswer {
  std::vector<NodeId> ids;
  std::vector<uint32_t> answered;  // step positions the ids already satisfy
  std::optional<uint32_t> tested;  // an OR whose index lookups gave the ids, still to test them
};

// The range filters after position `from` on two or more indexed fields, answered by
// intersecting their index ranges (ids in the shortest range's order). The walk passes over
// the other filters and stops at the first step that is not a filter. None when fewer than
// two indexed fields have ranges.
std::optional<IndexAnswer> scan_field_index(const Database& db, CollectionHash collection, std::span<const Step> steps,
                                            size_t from, const std::vector<bool>* done = nullptr);

// The filter after `from` (same walk) that an index answers alone with the fewest ids
// (weighed from the entries' sizes, ties to the first written): =, <>, IN with plain values,
// a range step of numbers or texts, BETWEEN included (with the first later step bounding the
// other side of the same field and kind), an OR whose every branch has such a filter. None when no filter qualifies.
std::optional<IndexAnswer> field_index_candidates(const Database& db, CollectionHash collection,
                                                  std::span<const Step> steps, size_t from,
                                                  const std::vector<bool>* done = nullptr);
// The size of field_index_candidates' answer, weighed no further than `cap`; none when no
// filter qualifies.
std::optional<uint64_t> field_index_estimate(const Database& db, CollectionHash collection, std::span<const Step> steps,
                                             size_t from, const std::vector<bool>* done, uint64_t cap);

// The position of a `_key IN` filter whose values are all strings among the filters right
// after `from` (same walk, steps not yet done): the collection's member list need not be
// read, as the keys name the slugs. None when there is no such step.
std::optional<size_t> key_list_step(std::span<const Step> steps, size_t from, const std::vector<bool>* done = nullptr);
// The ids of the slugs "<collection>/<key>" of the step's keys, each once (in no set order).
std::vector<NodeId> key_list_ids(std::string_view collection, const step::WhereIn& keys);

// The ids of one filter step from the index of its field in `collection`; none when the
// step has no index answer there (no index, or a value the index cannot answer as the scan
// does: null, arrays and objects).
std::optional<std::vector<NodeId>> index_filter_ids(const Database& db, CollectionHash collection, const Step& step);
// How many ids index_filter_ids would give for the step, counted from the index entries'
// sizes no further than `cap` (a file's changed nodes aside); none when it gives none.
std::optional<uint64_t> index_filter_estimate(const Database& db, CollectionHash collection, const Step& step,
                                              uint64_t cap = UINT64_MAX);

}  // namespace qd
