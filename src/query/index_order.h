// Reading a btree field index in the order of the general Sort, so that an index-ordered
// sort returns exactly the ids (and the order) that sorting the payloads would.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/database.h"
#include "core/field_index.h"
#include "core/field_index_access.h"
#include "core/field_indexes.h"

namespace qd::steps {

// The general Sort orders one key as: absent < null < false < true < numbers (-0.0 equal
// to 0.0) < NaN < texts < arrays < objects (as sort_compare), equal values in working-set order, a
// descending key reversing the value order only. The index files a missing member under its
// null key and lists no array or object, so its key order alone is not that order.
//
// `index_order_ids` emits, in that order, the ids of the set that `position` describes:
// `position(id)` gives an id's working-set position, or none when the id is not in the set
// (or no longer exists). `unlisted` gives the members of the set that the index lists under
// no key, each with its position; it is called only when the walk reaches them (always for
// a descending key, only after every listed entry for an ascending one). Stops after
// `limit` places and leaves out the first `skip` of them: the result is places [skip, limit).
// `counts(id)` tells whether an id is in the set when only that matters (a group that falls
// wholly inside the skipped places); `all_listed_count` says that every listed id is in the
// set, so such a group is counted without asking. `field` must be a plain member name (the
// one the index was built on). With `range` (number bounds as number_range_bounds gives
// them) the walk keeps to the number entries within it and starts at its bound, so a page
// of a range costs its own rows: the set is then taken to hold no other member.
std::vector<NodeId> index_order_ids(const Database& db, const BtreeIndex& index, const std::string& field,
                                    bool ascending, uint64_t skip, uint64_t limit,
                                    absl::FunctionRef<std::optional<uint64_t>(NodeId)> position,
                                    absl::FunctionRef<bool(NodeId)> counts, bool all_listed_count,
                                    absl::FunctionRef<std::vector<std::pair<uint64_t, NodeId>>()> unlisted,
                                    const std::pair<Bound, Bound>* range = nullptr);

// index_order_ids over the whole collection from the index's members in working-set order
// (FieldIndexes::member_order): a group of equal values that falls wholly in the skipped
// places costs one step, and a page costs its own rows, without a node lookup.
std::vector<NodeId> index_order_page(const Database& db, const std::string& field,
                                     const FieldIndexes::MemberOrder& order, bool ascending, uint64_t skip,
                                     uint64_t limit, const std::pair<Bound, Bound>* range = nullptr);

// Places [skip, bound) of `collection` sorted by its btree-indexed plain member `field` as the
// general Sort orders them (equal values in the collection's scan order), read from the index;
// with `within` (number bounds), of the rows whose member is a number within them. None where
// the index cannot give them so.
std::optional<std::vector<NodeId>> index_sorted_page(const Database& db, CollectionHash collection,
                                                     const std::string& field, bool ascending, uint64_t skip,
                                                     uint64_t bound, const std::pair<Bound, Bound>* within = nullptr);

// The members of `collection` that its index on `field` lists under no key, with their
// member positions (the order of a Collection scan).
std::vector<std::pair<uint64_t, NodeId>> unlisted_members(const Database& db, CollectionHash collection,
                                                          const std::string& field);

}  // namespace qd::steps
