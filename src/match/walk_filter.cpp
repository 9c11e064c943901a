#include "match/walk_filter.h"

#include <limits>

#include "core/field_index.h"
#include "match/row_shape.h"
#include "query/row_build.h"
#include "query/value_compare.h"

namespace qd {

// One comparison of a node's field with a literal, with the index answers per collection.
struct NodeTests::Test {
  const RowCond* cond;
  uint64_t asked = 0;  // nodes value-tested so far
  // Per collection (interned name): the ids whose indexed key passes; none while the
  // collection has no index on the field or the index has not paid off yet.
  absl::flat_hash_map<const std::string*, std::optional<absl::flat_hash_set<NodeId>>> sets;
};

namespace {

// The ids of the index whose key passes `c`: keys of the literal's own kind only, since a
// comparison across kinds never holds.
absl::flat_hash_set<NodeId> index_answer(const BtreeIndex& index, const RowCond& c) {
  absl::flat_hash_set<NodeId> ids;
  const JsonValue& lit = c.value.literal;
  auto take = [&](BtreeIndex::const_iterator from, BtreeIndex::const_iterator to) {
    for (auto it = from; it != to; ++it) {
      if (compare_values(c.op, json_to_key_value(it->first), lit)) ids.insert(it->second.begin(), it->second.end());
    }
  };
  if (c.op == CmpOp::Neq) {
    // A null key is != to every literal but null; other kinds only to their own.
    take(index.begin(), index.end());
    return ids;
  }
  std::optional<FieldKey> key = field_key_from_value(lit);
  if (!key) return ids;
  if (c.op == CmpOp::Eq) {
    auto it = index.find(*key);
    if (it != index.end()) take(it, std::next(it));
    return ids;
  }
  // Every key of the literal's kind: [the kind's least key, the next kind's least key).
  FieldKey lo = *key;
  FieldKey hi;
  switch (key->kind) {
    case FieldKey::Kind::Null: lo = FieldKey::null(); hi = FieldKey::boolean(false); break;
    case FieldKey::Kind::Bool: lo = FieldKey::boolean(false); hi = FieldKey::number(-std::numeric_limits<double>::infinity()); break;
    case FieldKey::Kind::Number: lo = FieldKey::number(-std::numeric_limits<double>::infinity()); hi = FieldKey::string(""); break;
    case FieldKey::Kind::String: lo = FieldKey::string(""); break;
  }
  auto from = index.lower_bound(lo);
  auto to = key->kind == FieldKey::Kind::String ? index.end() : index.lower_bound(hi);
  take(from, to);
  return ids;
}

}  // namespace

NodeTests::NodeTests(const Database& db, const PatternSlots& slots, size_t positions,
                     const std::vector<RowCond>& conditions)
    : db_(db), by_pos_(positions), fields_(positions), memo_(positions) {
  for (const RowCond& c : conditions) {
    auto slot = slots.find(c.var);
    if (c.value.is_ref() || slot == slots.end() || slot->second.kind != VarSlot::Kind::Node) {
      residual_.push_back(c);
      continue;
    }
    size_t pos = slot->second.index;
    auto t = std::make_unique<Test>();
    t->cond = &c;
    by_pos_[pos].push_back(std::move(t));
    bool known = false;
    for (const std::string& f : fields_[pos]) known = known || f == c.field;
    if (!known) fields_[pos].push_back(c.field);
  }
}

NodeTests::NodeTests(NodeTests&&) noexcept = default;
NodeTests::~NodeTests() = default;

bool NodeTests::passes(size_t pos, NodeId id) {
  if (!tests(pos)) return true;
  auto [it, fresh] = memo_[pos].try_emplace(id, false);
  if (fresh) it->second = value_passes(pos, id);
  return it->second;
}

bool NodeTests::value_passes(size_t pos, NodeId id) {
  NodeRef node = db_.node_data(id);
  if (!node) return false;
  const std::string* collection = node->collection_ptr();
  std::optional<JsonValue> members;
  bool read = false;
  for (const auto& t : by_pos_[pos]) {
    const RowCond& c = *t->cond;
    // A null literal with != may pass values no index holds (arrays, objects).
    const bool indexable = !(c.op == CmpOp::Neq && c.value.literal.is_null());
    if (indexable) {
      if (collection) {
        auto [s, fresh] = t->sets.try_emplace(collection);
        const CollectionHash hash = collection_hash_of(*collection);
        const BtreeIndex* index = db_.btree_index(hash, c.field);
        // The index answers for the whole collection at once: worth it once the nodes asked
        // about number a good part of it.
        const MemberList* members_of = db_.member_list(hash);
        const uint64_t size = members_of ? members_of->size() : (index ? index->size() : 0);
        if (!s->second && index && t->asked * 16 >= size) s->second = index_answer(*index, c);
        if (s->second) {
          if (!s->second->contains(id)) return false;
          continue;
        }
      }
    }
    ++t->asked;
    if (!read) {
      members = read_payload_members_at(db_, id, node->payload_offset, node->payload_len, fields_[pos]);
      read = true;
    }
    if (!members || !members->is_object()) return false;
    const JsonValue* m = members->find(c.field);
    if (!m || !compare_values(c.op, *m, c.value.literal)) return false;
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
