#include "match/walk_filter.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "core/field_index.h"
#include "core/field_index_access.h"
#include "core/node_reads.h"
#include "core/field_indexes.h"
#include "match/row_shape.h"
#include "query/field_index_steps.h"
#include "query/row_build.h"
#include "query/value_compare.h"

namespace qd {

// One comparison of a node's field with a literal, with the index answers per collection.
struct NodeTests::Test {
  const RowCond* cond;
  size_t field = 0;    // its member's place in the position's field list
  uint64_t asked = 0;  // nodes value-tested so far
  // Per collection (interned name): the ids whose indexed key passes; none while the
  // collection has no index on the field or the index has not paid off yet.
  struct PerCollection {
    std::optional<absl::flat_hash_set<NodeId>> ids;
    FieldIndexHandle index;  // the database does not change while a query runs
    uint64_t size = 0;       // nodes the collection holds
    CollectionHash hash = 0;
  };
  absl::flat_hash_map<const std::string*, PerCollection> sets;
  // The entry of the collection asked about last: a scan meets one collection many times
  // in a row.
  const std::string* last_collection = nullptr;
  PerCollection* last = nullptr;
};

namespace {

// Whether the index of a field can answer `c`: a value it holds no key for (an array, an
// object, a missing member) passes != of every literal and = of an array or an object.
bool index_may_answer(const RowCond& c, const JsonValue& lit) {
  return c.op != CmpOp::Neq && !(c.op == CmpOp::Eq && (lit.is_array() || lit.is_object()));
}

// The key bounds within which the index's keys passing `c` lie: keys of the literal's own
// kind only, since a comparison across kinds never holds. None when no key passes.
std::optional<std::pair<Bound, Bound>> answer_bounds(const RowCond& c, const JsonValue& lit) {
  std::optional<FieldKey> key = field_key_from_value(lit);
  if (!key) return std::nullopt;
  // Both zeros are one number to the comparison.
  if (c.op == CmpOp::Eq) return equal_key_bounds(*key);
  // Every key of the literal's kind: [the kind's least key, the next kind's least key).
  switch (key->kind) {
    case FieldKey::Kind::Null: return std::pair{Bound::included(FieldKey::null()), Bound::excluded(FieldKey::boolean(false))};
    case FieldKey::Kind::Bool:
      return std::pair{Bound::included(FieldKey::boolean(false)),
                       Bound::excluded(FieldKey::number(-std::numeric_limits<double>::infinity()))};
    case FieldKey::Kind::Number:
      return std::pair{Bound::included(FieldKey::number(-std::numeric_limits<double>::infinity())),
                       Bound::excluded(FieldKey::string(""))};
    case FieldKey::Kind::String: return std::pair{Bound::included(FieldKey::string("")), Bound::unbounded()};
  }
  return std::nullopt;
}

// answer_bounds narrowed to the literal's side for an order comparison (the literal itself
// and both zeros kept in, which the key test then sorts out): a range of a few rows reads
// those rows, not every key of its kind.
std::optional<std::pair<Bound, Bound>> answer_range(const RowCond& c, const JsonValue& lit) {
  std::optional<std::pair<Bound, Bound>> bounds = answer_bounds(c, lit);
  if (!bounds) return std::nullopt;
  std::optional<FieldKey> key = field_key_from_value(lit);
  if (key->kind == FieldKey::Kind::Number || key->kind == FieldKey::Kind::String) {
    FieldKey near = *key;
    const bool zero = near.kind == FieldKey::Kind::Number && near.num == 0;
    if (c.op == CmpOp::Gt || c.op == CmpOp::Gte) {
      if (zero) near.num = -0.0;
      bounds->first = Bound::included(near);
    } else if (c.op == CmpOp::Lt || c.op == CmpOp::Lte) {
      if (zero) near.num = 0.0;
      bounds->second = Bound::included(near);
    }
  }
  return bounds;
}

// The ids of the index whose key passes `c`.
absl::flat_hash_set<NodeId> index_answer(const Database& db, CollectionHash collection, const FieldIndexHandle& index,
                                         const RowCond& c, const JsonValue& lit) {
  auto passes = [&](const FieldKey& key) { return compare_values(c.op, json_to_key_value(key), lit); };
  std::optional<std::pair<Bound, Bound>> bounds = answer_range(c, lit);
  if (!bounds) return {};
  std::vector<NodeId> ids = field_index_select(db, collection, c.field, index, bounds->first, bounds->second, passes);
  return absl::flat_hash_set<NodeId>(ids.begin(), ids.end());
}

// At least as many ids as index_answer gives, counted from the entries' sizes no further
// than `cap`.
uint64_t index_answer_estimate(const FieldIndexHandle& index, const RowCond& c, const JsonValue& lit, uint64_t cap) {
  std::optional<std::pair<Bound, Bound>> bounds = answer_range(c, lit);
  if (!bounds) return 0;
  return field_index_count(index, bounds->first, bounds->second, cap);
}

// The index of `collection` that answers `c` as the value test does, or none: a test that a
// null passes reads values, since the null key lists explicit nulls and nodes lacking the
// field alike and a missing field fails every comparison (so it does when a file's changed
// nodes may have come to lack the field).
FieldIndexHandle answering_index(const Database& db, CollectionHash collection, const RowCond& c,
                                 const JsonValue& lit) {
  if (c.field == "_key" || !index_may_answer(c, lit)) return {};
  FieldIndexHandle index = index_for_filter_field(db, collection, c.field);
  if (index && compare_values(c.op, JsonValue(), lit) &&
      (field_index_has_key(index, FieldKey::null()) ||
       (index.kind == FieldIndexHandle::Kind::File && !field_indexes(db).file_changed().empty())))
    return {};
  return index;
}

// A member's value text parsed as parse_json does; a short integer, the commonest member
// compared, without the reader.
std::optional<JsonValue> member_value(std::string_view raw) {
  const bool neg = !raw.empty() && raw[0] == '-';
  const std::string_view digits = raw.substr(neg ? 1 : 0);
  // No leading zero ("-0" is left to the reader, "01" no number) and at most 18 digits, so no overflow.
  if (!digits.empty() && digits.size() <= 18 && (digits[0] != '0' || (digits.size() == 1 && !neg))) {
    uint64_t v = 0;
    bool plain = true;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') {
        plain = false;
        break;
      }
      v = v * 10 + uint64_t(ch - '0');
    }
    if (plain) return neg ? JsonValue(-int64_t(v)) : JsonValue(v);
  }
  auto value = parse_json(raw);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool TargetAdmission::admits(const Database& db, NodeId id) const {
  if (node && id != *node) return false;
  NodeRef data = db.node_data(id);
  return data && admits(id, *data);
}

NodeTests::NodeTests(const Database& db, std::span<const MatchHop> hops)
    : NodeTests(db, {}, hops, {}, StartAnchor::unanchored()) {}

NodeTests::NodeTests(const Database& db, const PatternSlots& slots, std::span<const MatchHop> hops,
                     const std::vector<RowCond>& conditions, const StartAnchor& start)
    : db_(db), by_pos_(hops.size() + 1), fields_(hops.size() + 1), memo_(hops.size() + 1),
      passing_(hops.size() + 1), dense_(hops.size() + 1) {
  at_.reserve(hops.size() + 1);
  at_.push_back({TargetAdmission(std::nullopt, std::nullopt)});
  // Every start lies in the anchor's collection: a pass over the whole node table (one
  // answer for every node) reads no other collection's payloads.
  if (start.kind == StartAnchor::Kind::Node) {
    at_[0].admit.node = start.value;
  } else if (start.kind == StartAnchor::Kind::Collection) {
    const auto& names = db.collection_names_by_hash();
    if (auto it = names.find(start.value); it != names.end()) at_[0].admit.collection = &it->second;
  }
  for (const MatchHop& h : hops) at_.push_back({TargetAdmission(h)});
  // Each member a position reads, once, found by hash: a map of n properties costs n.
  absl::flat_hash_map<std::pair<size_t, std::string_view>, size_t> field_at;
  for (const RowCond& c : conditions) {
    auto slot = slots.find(c.var);
    if (c.value.is_ref() || c.grouped() || slot == slots.end() || slot->second.kind != VarSlot::Kind::Node) {
      residual_.push_back(c);
      continue;
    }
    size_t pos = slot->second.index;
    auto t = std::make_unique<Test>();
    t->cond = &c;
    auto& fields = fields_[pos];
    auto [at, added] = field_at.try_emplace(std::pair<size_t, std::string_view>(pos, c.field), fields.size());
    t->field = at->second;
    if (added) fields.push_back(c.field);
    by_pos_[pos].push_back(std::move(t));
  }
  // The starts need no test of the anchor's own.
  at_[0].tested = !by_pos_[0].empty();
  for (size_t pos = 1; pos < at_.size(); ++pos) at_[pos].tested = !by_pos_[pos].empty() || !at_[pos].admit.any();
}

namespace {

// The index and literal through which `c` may be answered on `collection`; none where no
// index answers it as the value test does.
std::optional<std::pair<FieldIndexHandle, const JsonValue*>> answering(const Database& db, CollectionHash collection,
                                                                      const RowCond& c) {
  if (!c.value.is_literal() || c.grouped()) return std::nullopt;
  const auto& names = db.collection_names_by_hash();
  const auto name = names.find(collection);
  if (name == names.end()) return std::nullopt;
  const JsonValue& lit = c.value.literal_for(name->second);
  const FieldIndexHandle index = answering_index(db, collection, c, lit);
  if (!index) return std::nullopt;
  return std::pair{index, &lit};
}

}  // namespace

std::optional<absl::flat_hash_set<NodeId>> index_answered(const Database& db, CollectionHash collection,
                                                         const RowCond& c) {
  auto found = answering(db, collection, c);
  if (!found) return std::nullopt;
  return index_answer(db, collection, found->first, c, *found->second);
}

std::vector<NodeId> NodeTests::starts(const StartAnchor& anchor) const {
  if (anchor.kind != StartAnchor::Kind::Collection || by_pos_[0].empty()) return start_candidates(db_, anchor);
  // Worth it while the answer is a small part of the collection: the scan order of each id
  // is looked up alone. The comparison whose index answer is smallest, weighed from the
  // entries' sizes before any id is read, gives them, whatever the order they are written in.
  const uint64_t members = members_at_most(db_, anchor.value);
  const RowCond* best = nullptr;
  uint64_t least = members / 16 + 1;
  for (const auto& t : by_pos_[0]) {
    auto found = answering(db_, anchor.value, *t->cond);
    if (!found) continue;
    const uint64_t n = index_answer_estimate(found->first, *t->cond, *found->second, least);
    if (n < least) {
      best = t->cond;
      least = n;
    }
  }
  if (best) {
    const std::optional<absl::flat_hash_set<NodeId>> ids = index_answered(db_, anchor.value, *best);
    if (ids && ids->size() * 16 <= members) {
      const std::vector<NodeId> listed(ids->begin(), ids->end());
      return collection_members_among(db_, anchor.value, listed);
    }
  }
  return start_candidates(db_, anchor);
}

NodeTests::NodeTests(NodeTests&&) noexcept = default;
NodeTests::~NodeTests() = default;

bool NodeTests::passes(size_t pos, NodeId id) {
  if (!tests(pos)) return true;
  // A label or slug alone is one lookup, as cheap as a memo's.
  if (by_pos_[pos].empty()) return at_[pos].admit.admits(db_, id);
  if (const auto& all = passing_[pos]) return all->contains(id);
  auto [slot, fresh] = memo_[pos].try_emplace(id);
  if (!fresh) return *slot;
  const bool ok = value_passes(pos, id);
  *slot = ok;
  maybe_answer_all(pos);
  return ok;
}

void NodeTests::maybe_answer_all(size_t pos) {
  // Once the nodes asked about are a good part of the database, one pass over the node
  // table in storage order (payloads in the same order) costs less than a lookup per node.
  constexpr uint64_t kLeast = 4096;
  const uint64_t asked = memo_[pos].size();
  if (asked < kLeast / 16 || !memory_lists_every_node(db_)) return;
  const uint64_t nodes = db_.node_count();
  if (nodes < kLeast || asked * 16 < nodes) return;
  IdSet all(nodes / 4);
  read_ahead_every_node(pos);
  for (const auto& [id, node] : db_.nodes()) {
    if (node_passes(pos, id, node)) all.insert(id);
  }
  passing_[pos] = std::move(all);
  memo_[pos].clear();
}

const std::vector<uint64_t>* NodeTests::dense_passing(size_t pos, const CompactAdjacency& adj) {
  if (pos >= dense_.size()) return nullptr;
  if (dense_[pos]) return &*dense_[pos];
  const uint32_t n = adj.node_count();
  if (db_.nodes().size() != n) return nullptr;
  std::vector<uint64_t> bits((size_t(n) + 63) / 64, 0);
  auto set = [&](uint32_t d) { bits[d >> 6] |= uint64_t(1) << (d & 63); };
  if (!tests(pos)) {
    for (uint32_t d = 0; d < n; ++d) set(d);
  } else if (const auto& all = passing_[pos]) {
    for (uint32_t d = 0; d < n; ++d) {
      if (all->contains(adj.id_of(d))) set(d);
    }
  } else {
    // Dense numbers follow the node table's order: one scan answers them in storage order.
    read_ahead_every_node(pos);
    uint32_t d = 0;
    for (const auto& [id, node] : db_.nodes()) {
      if (d >= n || adj.id_of(d) != id) return nullptr;
      if (node_passes(pos, id, node)) set(d);
      ++d;
    }
  }
  dense_[pos] = std::move(bits);
  return &*dense_[pos];
}

void NodeTests::prepare(size_t pos, std::span<const NodeId> ids) {
  if (answered(pos)) return;
  auto& memo = memo_[pos];
  constexpr size_t kBatch = 16;
  NodeId todo[kBatch];
  size_t n = 0;
  // Each round of lookups is issued for the whole batch before any is waited for.
  auto run = [&] {
    for (size_t i = 0; i < n; ++i) db_.prefetch_node(todo[i]);
    for (size_t i = 0; i < n; ++i) db_.prefetch_node_entry(todo[i]);
    for (size_t i = 0; i < n; ++i) db_.prefetch_payload(todo[i]);
    for (size_t i = 0; i < n; ++i) *memo.try_emplace(todo[i]).first = value_passes(pos, todo[i]);
    n = 0;
  };
  for (NodeId id : ids) {
    if (!memo.try_emplace(id).second) continue;
    todo[n++] = id;
    if (n == kBatch) {
      run();
      maybe_answer_all(pos);
      if (passing_[pos]) return;
    }
  }
  run();
  maybe_answer_all(pos);
}

void NodeTests::read_ahead(size_t pos, std::span<const NodeId> ids) {
  if (db_.payloads().kind() != PayloadStore::Kind::Remote || ids.size() < 2 || answered(pos)) return;
  // Comparisons of the slug's key alone read no payload.
  if (std::all_of(by_pos_[pos].begin(), by_pos_[pos].end(), [](const auto& t) { return t->cond->field == "_key"; }))
    return;
  std::vector<NodeId> reads;
  reads.reserve(ids.size());
  for (NodeId id : ids) {
    if (memo_[pos].contains(id)) continue;
    NodeRef node = db_.node_data(id);
    if (node && at_[pos].admit.admits(id, *node)) reads.push_back(id);
  }
  db_.read_ahead_payloads(reads);
}

void NodeTests::read_ahead_every_node(size_t pos) {
  if (db_.payloads().kind() != PayloadStore::Kind::Remote) return;
  std::vector<NodeId> ids;
  for (const auto& [id, node] : db_.nodes())
    if (at_[pos].admit.admits(id, node)) ids.push_back(id);
  read_ahead(pos, ids);
}

bool NodeTests::value_passes(size_t pos, NodeId id) {
  NodeRef node = db_.node_data(id);
  return node && node_passes(pos, id, *node);
}

bool NodeTests::node_passes(size_t pos, NodeId id, const NodeData& data) {
  if (!at_[pos].admit.admits(id, data)) return false;
  const NodeData* node = &data;
  const std::string* collection = node->collection_ptr();
  std::optional<JsonValue> members;
  bool read = false;
  for (const auto& t : by_pos_[pos]) {
    const RowCond& c = *t->cond;
    const JsonValue& lit = c.value.literal_for(collection ? std::string_view(*collection) : std::string_view());
    if (c.field == "_key") {
      // The slug's key, whatever member the payload keeps under that name.
      std::optional<std::string_view> slug = db_.node_slug_in_memory(id);
      const JsonValue key = slug ? JsonValue(slug_key_part(*slug)) : JsonValue();
      if (!member_holds(c.op, slug ? &key : nullptr, lit)) return false;
      continue;
    }
    if (index_may_answer(c, lit)) {
      if (collection) {
        if (collection != t->last_collection) {
          auto [s, fresh] = t->sets.try_emplace(collection);
          if (fresh) {
            const CollectionHash hash = collection_hash_of(*collection);
            FieldIndexHandle& index = s->second.index;
            index = answering_index(db_, hash, c, lit);
            const MemberList* members_of = db_.member_list(hash);
            s->second.size = members_of ? members_of->size() : field_index_key_count(index);
            s->second.hash = hash;
          }
          t->last_collection = collection;
          t->last = &s->second;
        }
        Test::PerCollection& per = *t->last;
        // The index answers for the whole collection at once: worth it once the nodes asked
        // about number a good part of it.
        if (!per.ids && per.index && t->asked * 16 >= per.size) per.ids = index_answer(db_, per.hash, per.index, c, lit);
        if (per.ids) {
          if (!per.ids->contains(id)) return false;
          continue;
        }
      }
    }
    ++t->asked;
    if (node->payload_len <= kSmallPayloadBytes) {
      // Small payloads: the members' value texts in one scan, each parsed alone.
      if (!read) {
        read = true;
        found_.resize(fields_[pos].size());
        auto text = db_.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch_);
        if (!text) return false;
        find_json_values_raw(*text, fields_[pos], found_);
      }
      const auto& raw = found_[t->field];
      if (!raw) {
        if (!member_holds(c.op, nullptr, lit)) return false;
        continue;
      }
      std::optional<JsonValue> value = member_value(*raw);
      if (!value || !member_holds(c.op, &*value, lit)) return false;
      continue;
    }
    if (!read) {
      members = read_payload_members_at(db_, id, node->payload_offset, node->payload_len, fields_[pos]);
      read = true;
    }
    if (!members || !members->is_object()) return false;
    if (!member_holds(c.op, members->find(c.field), lit)) return false;
  }
  return true;
}

void filter_walks_by_conditions(WalkSet& walks, const WalkBinding& binding, const std::vector<RowCond>& conditions) {
  if (conditions.empty() || walks.size() == 0) return;
  WalkVars vars(binding);
  std::vector<bool> keep(walks.size(), true);
  for (size_t w = 0; w < walks.size(); ++w) {
    vars.reset(w);
    for (const RowCond& c : conditions) {
      if (!row_condition_holds(c, vars)) {
        keep[w] = false;
        break;
      }
    }
  }
  walks.retain(keep);
}

}  // namespace qd
