/*
 * Answers field-index questions over either form of a FieldIndexHandle: the in-memory BtreeIndex
 * map or a loaded FieldIndex file, each walked in ascending key order between two Bounds.
 * visit_field_index is the common walk, and counting, the rounding-key check and
 * field_index_select build on it. For a file, field_index_select also takes the nodes in
 * field_indexes(db).file_changed(), re-reads each one's payload through current_field_key and
 * extract_payload_field, and judges it by its current key. number_range_bounds and
 * equal_key_bounds turn a query into key bounds that treat -0 and +0 as one value and keep NaN
 * out; field_index_equal_ids feeds the latter to select.
 */
#include "core/field_index_access.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/database.h"
#include "core/field_indexes.h"
#include "format/binary_payload.h"
#include "util/json_raw.h"

namespace qd {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Included admits keys not below the bound, Excluded only keys strictly above it; the trailing
// return covers only a kind value outside the enum.
bool above_lower(const FieldKey& key, const Bound& lower) {
  FieldKeyLess less;
  switch (lower.kind) {
    case Bound::Kind::Included: return !less(key, lower.key);
    case Bound::Kind::Excluded: return less(lower.key, key);
    case Bound::Kind::Unbounded: return true;
  }
  return true;
}

// The mirror of above_lower: Included admits keys not above the bound, Excluded only keys strictly
// below it.
bool below_upper(const FieldKey& key, const Bound& upper) {
  FieldKeyLess less;
  switch (upper.kind) {
    case Bound::Kind::Included: return !less(upper.key, key);
    case Bound::Kind::Excluded: return less(key, upper.key);
    case Bound::Kind::Unbounded: return true;
  }
  return true;
}

}  // namespace

bool key_within(const FieldKey& key, const Bound& lower, const Bound& upper) {
  return above_lower(key, lower) && below_upper(key, upper);
}

// For the map, the walk starts at lower_bound for an included lower key (first key not below it)
// or upper_bound for an excluded one (first key above it). It stops at the first key past upper,
// because every later key sorts above it too.
void visit_field_index(const FieldIndexHandle& h, const Bound& lower, const Bound& upper,
                       absl::FunctionRef<void(const FieldKey&, std::span<const NodeId>)> fn) {
  if (h.kind == FieldIndexHandle::Kind::Memory) {
    const BtreeIndex& map = *h.map;
    auto it = lower.kind == Bound::Kind::Unbounded  ? map.begin()
              : lower.kind == Bound::Kind::Included ? map.lower_bound(lower.key)
                                                    : map.upper_bound(lower.key);
    // A posting list without a dense vector form is expanded into this one scratch vector, which
    // is reused for each entry, so the span handed to fn is valid only during that call.
    std::vector<NodeId> scratch;
    for (; it != map.end() && below_upper(it->first, upper); ++it) {
      const std::vector<NodeId>* ids = it->second.dense();
      if (!ids) {
        scratch = it->second.to_vector();
        ids = &scratch;
      }
      fn(it->first, *ids);
    }
    return;
  }
  if (h.kind == FieldIndexHandle::Kind::File) {
    // The file gives the half-open entry range [start, end) by binary search, and each entry's ids
    // are copied out before fn sees them.
    auto [start, end] = h.file->span(lower, upper);
    for (uint64_t i = start; i < end; ++i) {
      std::vector<NodeId> ids = h.file->ids_at(i);
      fn(h.file->key_at(i), ids);
    }
  }
}

// Summing stops once cap is reached, but one entry can push n past it, hence the min. E.g. cap 10
// with lists of 6 and 7 ids: n is 13 after two entries and 10 is returned.
uint64_t field_index_count(const FieldIndexHandle& h, const Bound& lower, const Bound& upper, uint64_t cap) {
  uint64_t n = 0;
  if (h.kind == FieldIndexHandle::Kind::Memory) {
    const BtreeIndex& map = *h.map;
    auto it = lower.kind == Bound::Kind::Unbounded  ? map.begin()
              : lower.kind == Bound::Kind::Included ? map.lower_bound(lower.key)
                                                    : map.upper_bound(lower.key);
    for (; it != map.end() && n < cap && below_upper(it->first, upper); ++it) n += it->second.size();
  } else if (h.kind == FieldIndexHandle::Kind::File) {
    auto [start, end] = h.file->span(lower, upper);
    for (uint64_t i = start; i < end && n < cap; ++i) n += h.file->id_count_at(i);
  }
  return std::min(n, cap);
}

namespace {
// 2^53, the magnitude from which f64 no longer holds every integer: 2^53 + 1 rounds to 2^53.
constexpr double kTwo53 = 9007199254740992.0;
}  // namespace

bool key_rounds_number(const FieldKey& key) {
  return key.kind == FieldKey::Kind::Number && std::fabs(key.num) >= kTwo53;
}

// Two inclusive walks, [-inf, -2^53] and then [2^53, +inf], the second skipped when the first saw
// an entry. Only whether an entry exists matters, so the visitor just sets the flag.
bool field_index_lists_rounding_keys(const FieldIndexHandle& h) {
  bool rounds = false;
  auto seen = [&](const FieldKey&, std::span<const NodeId>) { rounds = true; };
  visit_field_index(h, Bound::included(FieldKey::number(-kInf)), Bound::included(FieldKey::number(-kTwo53)), seen);
  if (!rounds) visit_field_index(h, Bound::included(FieldKey::number(kTwo53)), Bound::included(FieldKey::number(kInf)), seen);
  return rounds;
}

bool field_index_has_key(const FieldIndexHandle& h, const FieldKey& key) {
  if (h.kind == FieldIndexHandle::Kind::Memory) return h.map->contains(key);
  if (h.kind == FieldIndexHandle::Kind::File) return h.file->search(key).found;
  return false;
}

uint64_t field_index_key_count(const FieldIndexHandle& h) {
  if (h.kind == FieldIndexHandle::Kind::Memory) return h.map->size();
  if (h.kind == FieldIndexHandle::Kind::File) return h.file->size();
  return 0;
}

// payload_form picks the reader: None yields no value, a binary payload is decoded with the
// payload store's key dictionary, and any other form is searched as raw JSON text.
std::optional<JsonValue> extract_payload_field(const Database& db, std::string_view bytes, std::string_view field) {
  PayloadForm form = payload_form(bytes);
  if (form == PayloadForm::None) return std::nullopt;
  if (form == PayloadForm::Binary) return read_binary_payload_field(bytes, field, db.payloads().key_dictionary());
  return extract_json_key_raw(bytes, field);
}

void extract_payload_fields(const Database& db, std::string_view bytes, std::span<const std::string> fields,
                            std::vector<std::optional<JsonValue>>& out) {
  // out is first reset to one empty slot per field, so a payload of form None leaves every field
  // absent.
  out.assign(fields.size(), std::nullopt);
  PayloadForm form = payload_form(bytes);
  if (form == PayloadForm::None) return;
  // Binary payloads and a single field take the per-field path; only JSON text with two or more
  // fields takes the single scan.
  if (form == PayloadForm::Binary || fields.size() == 1) {
    for (size_t i = 0; i < fields.size(); ++i) out[i] = extract_payload_field(db, bytes, fields[i]);
    return;
  }
  // One scan for every name; searched one by one, n fields over a row of n members cost n * n.
  JsonValue found = extract_json_keys_raw(bytes, fields);
  for (size_t i = 0; i < fields.size(); ++i)
    if (const JsonValue* v = found.find(fields[i])) out[i] = *v;
}

namespace {

// Hands `f` the string member `field` of the payload at (offset, length), if it has one.
void string_member_at(const Database& db, NodeId id, uint64_t offset, uint32_t length, std::string_view field,
                      std::string& scratch, absl::FunctionRef<void(NodeId, std::string&&)> f) {
  // A payload that cannot be read, or whose member is missing or not a string, is passed over
  // without a call; the string itself is moved out to f.
  auto bytes = db.payloads().read_payload(offset, length, scratch);
  if (!bytes) return;
  std::optional<JsonValue> v = extract_payload_field(db, *bytes, field);
  if (v && v->is_string()) f(id, std::move(v->as_string()));
}

}  // namespace

void for_each_string_member(const Database& db, std::string_view field,
                            absl::FunctionRef<void(NodeId, std::string&&)> f) {
  // One read buffer is reused for every node's payload.
  std::string scratch;
  db.for_each_node_entry([&](NodeId id, const NodeData& node) {
    string_member_at(db, id, node.payload_offset, node.payload_len, field, scratch, f);
  });
}

void for_each_string_member_in_store_order(const Database& db, std::string_view field,
                                           absl::FunctionRef<void(NodeId, std::string&&)> f) {
  struct Entry {
    uint64_t offset;
    NodeId id;
    uint32_t length;
  };
  std::vector<Entry> entries;
  entries.reserve(db.node_count());
  db.for_each_node_entry([&](NodeId id, const NodeData& node) {
    entries.push_back({node.payload_offset, id, node.payload_len});
  });
  // Sorting by offset, with id breaking ties between payloads that share an offset, makes the read
  // order follow the store and be the same from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.offset != b.offset ? a.offset < b.offset : a.id < b.id; });
  // For a remote store the whole sorted list of ranges is handed to read_ahead before any payload
  // is read.
  if (db.payloads().kind() == PayloadStore::Kind::Remote) {
    std::vector<PayloadRange> ranges;
    ranges.reserve(entries.size());
    for (const Entry& e : entries) ranges.push_back({e.offset, e.length});
    db.payloads().read_ahead(ranges);
  }
  std::string scratch;
  for (const Entry& e : entries) string_member_at(db, e.id, e.offset, e.length, field, scratch, f);
}

std::optional<FieldKey> current_field_key(const Database& db, CollectionHash collection, NodeId id,
                                          std::string_view field) {
  NodeRef node = db.node_data(id);
  // No key for a node that is gone, has no collection, or hashes to another collection; a missing
  // member below becomes a Null key, matching how the builder lists such payloads under null.
  if (!node || !node->collection_ptr() || collection_hash_of(node->collection()) != collection) return std::nullopt;
  std::string scratch;
  auto bytes = db.payloads().read_payload(node->payload_offset, node->payload_len, scratch);
  if (!bytes || payload_form(*bytes) == PayloadForm::None) return std::nullopt;
  std::optional<JsonValue> v = extract_payload_field(db, *bytes, field);
  if (!v) return FieldKey::null();
  return field_key_from_value(*v);
}

std::vector<NodeId> field_index_select(const Database& db, CollectionHash collection, std::string_view field,
                                       const FieldIndexHandle& h, const Bound& lower, const Bound& upper,
                                       absl::FunctionRef<bool(const FieldKey&)> keep) {
  std::vector<NodeId> out;
  const auto& changed = field_indexes(db).file_changed();
  // Mending applies only to a file index while nodes have changed since it was written; map ids
  // pass straight through.
  const bool mend = h.kind == FieldIndexHandle::Kind::File && !changed.empty();
  visit_field_index(h, lower, upper, [&](const FieldKey& key, std::span<const NodeId> ids) {
    if (!keep(key)) return;
    // While mending, the file's ids for changed nodes are skipped here and judged again below, so
    // a node whose key moved is not listed under its old key.
    for (NodeId id : ids)
      if (!mend || !changed.contains(id)) out.push_back(id);
  });
  if (mend) {
    // Each changed node is kept only if its current key is within the bounds and passes keep; a
    // node with no current key drops out. These ids are appended after the file's, so the result
    // is not in key order.
    for (NodeId id : changed) {
      std::optional<FieldKey> key = current_field_key(db, collection, id, field);
      if (key && key_within(*key, lower, upper) && keep(*key)) out.push_back(id);
    }
  }
  return out;
}

// Open sides become -inf and +inf number keys, so the scan stays among numbers. When either side
// is not a number the pair is returned as is. A range with lo above hi, or lo equal to hi unless
// both sides are included, holds no number: (5, 5] gives none, [5, 5] passes.
std::optional<std::pair<Bound, Bound>> number_range_bounds(const Bound& lower, const Bound& upper) {
  Bound lo = lower, hi = upper;
  if (lo.kind == Bound::Kind::Unbounded) lo = Bound::included(FieldKey::number(-kInf));
  if (hi.kind == Bound::Kind::Unbounded) hi = Bound::included(FieldKey::number(kInf));
  if (lo.key.kind != FieldKey::Kind::Number || hi.key.kind != FieldKey::Kind::Number) return std::pair{lo, hi};
  if (std::isnan(lo.key.num) || std::isnan(hi.key.num)) return std::nullopt;
  const bool lo_in = lo.kind == Bound::Kind::Included, hi_in = hi.kind == Bound::Kind::Included;
  if (lo.key.num > hi.key.num || (lo.key.num == hi.key.num && !(lo_in && hi_in))) return std::nullopt;
  // Both zeros are one value to the scan: an included zero admits -0 and +0, an excluded one
  // neither.
  if (lo.key.num == 0) lo.key.num = lo_in ? -0.0 : 0.0;
  // E.g. [-2, 0) becomes [-2, -0): -0 is excluded and +0 sorts above it, so neither zero passes,
  // while [-2, 0] becomes [-2, +0] and takes both.
  if (hi.key.num == 0) hi.key.num = hi_in ? 0.0 : -0.0;
  return std::pair{lo, hi};
}

// A zero key becomes [-0, +0], two adjacent keys in total order; any other key, of any kind, is a
// one-key range.
std::optional<std::pair<Bound, Bound>> equal_key_bounds(const FieldKey& key) {
  if (key.kind == FieldKey::Kind::Number) {
    if (std::isnan(key.num)) return std::nullopt;
    if (key.num == 0) return std::pair{Bound::included(FieldKey::number(-0.0)), Bound::included(FieldKey::number(0.0))};
  }
  return std::pair{Bound::included(key), Bound::included(key)};
}

// A NaN key yields no ids without reading the index.
std::vector<NodeId> field_index_equal_ids(const Database& db, CollectionHash collection, std::string_view field,
                                          const FieldIndexHandle& h, const FieldKey& key) {
  auto bounds = equal_key_bounds(key);
  if (!bounds) return {};
  return field_index_select(db, collection, field, h, bounds->first, bounds->second);
}

}  // namespace qd
