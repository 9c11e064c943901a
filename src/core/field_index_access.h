// Reading a field index in either form (the in-memory map or a loaded file) so that its
// answers equal a scan of the payloads: ranges keep to number keys, -0 and +0 are one key,
// NaN passes no range, and a file's entries for nodes changed since it was written are
// replaced by those nodes' current values.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/field_index.h"
#include "core/field_index_file.h"
#include "format/ids.h"
#include "util/json.h"

namespace qd {

class Database;

using Bound = FieldIndexBound;

// Whether the key lies within the bounds (key order of FieldKeyLess).
bool key_within(const FieldKey& key, const Bound& lower, const Bound& upper);

// Every entry within the bounds, in ascending key order. Ids as the index holds them.
void visit_field_index(const FieldIndexHandle& h, const Bound& lower, const Bound& upper,
                       absl::FunctionRef<void(const FieldKey&, std::span<const NodeId>)> fn);
bool field_index_has_key(const FieldIndexHandle& h, const FieldKey& key);
// How many ids the entries within the bounds list, counted no further than `cap`: the size
// of an answer weighed before it is read, so the cost is the entries, not their ids. A
// file's changed nodes are not looked at, so the count may be off by those.
uint64_t field_index_count(const FieldIndexHandle& h, const Bound& lower, const Bound& upper, uint64_t cap);
// Whether a key is a number of 2^53 or more in magnitude, where f64 keys may put two integers
// (2^53 and 2^53 + 1) under one key.
bool key_rounds_number(const FieldKey& key);
// Whether the index lists such a key. For the index as its readers see it (a loaded file's
// changed nodes at their current keys too) ask FieldIndexes::rounds_numbers.
bool field_index_lists_rounding_keys(const FieldIndexHandle& h);
uint64_t field_index_key_count(const FieldIndexHandle& h);

// The value of the top-level member `field` of stored payload bytes without reading the
// rest: a binary payload decodes that member only, JSON text is searched for it. None for
// a payload that reads as none or lacks the member.
std::optional<JsonValue> extract_payload_field(const Database& db, std::string_view bytes, std::string_view field);
// The same for each of `fields` (out[i] for fields[i]), JSON text scanned once for them all.
void extract_payload_fields(const Database& db, std::string_view bytes, std::span<const std::string> fields,
                            std::vector<std::optional<JsonValue>>& out);

// Calls f(id, text) for every node whose top-level member `field` is a string, memory's
// nodes first, then those the topology files alone hold (the order of for_each_node_entry).
void for_each_string_member(const Database& db, std::string_view field,
                            absl::FunctionRef<void(NodeId, std::string&&)> f);
// As for_each_string_member, but the payloads are read in their order in the payload store
// (ties by id): a store read in blocks (a remote one) then takes each block in once.
void for_each_string_member_in_store_order(const Database& db, std::string_view field,
                                           absl::FunctionRef<void(NodeId, std::string&&)> f);

// The key a node of `collection` has now under `field`: Null for a missing member; none for
// an array or object, an unreadable payload, or a node that is gone or in another collection.
std::optional<FieldKey> current_field_key(const Database& db, CollectionHash collection, NodeId id,
                                          std::string_view field);

// The ids of the entries within the bounds whose key passes `keep`. From a file, nodes
// changed since it was written are judged by their current key instead (removed ones drop
// out). Ids may name removed nodes of the in-memory form; callers check liveness.
std::vector<NodeId> field_index_select(const Database& db, CollectionHash collection, std::string_view field,
                                       const FieldIndexHandle& h, const Bound& lower, const Bound& upper,
                                       absl::FunctionRef<bool(const FieldKey&)> keep);
inline std::vector<NodeId> field_index_select(const Database& db, CollectionHash collection, std::string_view field,
                                              const FieldIndexHandle& h, const Bound& lower, const Bound& upper) {
  return field_index_select(db, collection, field, h, lower, upper, [](const FieldKey&) { return true; });
}

// The bounds of a number range as the scan's comparisons see it: an open side stops at the
// number keys' ends (no text, null or bool key passes), a zero bound takes both zeros (or
// neither), and NaN keys stay outside. None when no number passes (a NaN bound, or a range
// that holds no number).
std::optional<std::pair<Bound, Bound>> number_range_bounds(const Bound& lower, const Bound& upper);

// The key bounds of the values equal to `key` as the scan's equality sees it (numbers by value,
// so -0 and +0 together); none for NaN, which equals nothing.
std::optional<std::pair<Bound, Bound>> equal_key_bounds(const FieldKey& key);

// The ids of the nodes whose value equals `key` as the scan's equality sees it (numbers by
// value, so -0 and +0 together; NaN equals nothing).
std::vector<NodeId> field_index_equal_ids(const Database& db, CollectionHash collection, std::string_view field,
                                          const FieldIndexHandle& h, const FieldKey& key);

}  // namespace qd
