/*
 * Gives JSON scalars a total order and equality as FieldKey, so they can serve as keys of a
 * BtreeIndex from value to node ids. Kinds compare first. Numbers compare by a signed integer
 * formed from their f64 bits, strings by bytes. Arrays and objects have no key, and helpers add
 * and remove ids under a key.
 */
#include "core/field_index.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "format/system_members.h"

namespace qd {

int64_t f64_total_order_key(double d) {
  // Non-negative doubles' bits already ascend as signed integers. Example: -0.0 has bits
  // INT64_MIN, which maps to -1, just below +0.0's 0, so the two zeros are distinct keys.
  int64_t bits = std::bit_cast<int64_t>(d);
  // Negative values: flip every bit but the sign so that larger magnitudes sort lower.
  if (bits < 0) bits ^= INT64_MAX;
  return bits;
}

bool FieldKey::operator==(const FieldKey& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Bool: return b == o.b;
    // Numbers are equal by bit key, so -0.0 and 0.0 differ while identical NaN bits match.
    case Kind::Number: return f64_total_order_key(num) == f64_total_order_key(o.num);
    case Kind::String: return str == o.str;
  }
  return false;
}

bool FieldKeyLess::operator()(const FieldKey& a, const FieldKey& b) const {
  // The kind's enum order decides first, before any value is compared.
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case FieldKey::Kind::Null: return false;
    case FieldKey::Kind::Bool: return a.b < b.b;
    case FieldKey::Kind::Number: return f64_total_order_key(a.num) < f64_total_order_key(b.num);
    case FieldKey::Kind::String: return a.str < b.str;  // bytes, a proper prefix first
  }
  return false;
}

std::optional<FieldKey> field_key_from_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return FieldKey::null();
    case JsonValue::Kind::Bool: return FieldKey::boolean(v.as_bool());
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    // Every numeric kind becomes an f64 key through number().
    case JsonValue::Kind::F64: return FieldKey::number(*v.number());
    case JsonValue::Kind::String: return FieldKey::string(v.as_string());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return std::nullopt;
  }
  return std::nullopt;
}

JsonValue json_to_key_value(const FieldKey& k) {
  switch (k.kind) {
    case FieldKey::Kind::Null: return JsonValue(nullptr);
    case FieldKey::Kind::Bool: return JsonValue(k.b);
    // A non-finite number becomes null, since JSON has no form for it.
    case FieldKey::Kind::Number: return std::isfinite(k.num) ? JsonValue(k.num) : JsonValue(nullptr);
    case FieldKey::Kind::String: return JsonValue(k.str);
  }
  return JsonValue(nullptr);
}

bool is_stamped_field(std::string_view field) {
  // Every system member except `_collection` counts as stamped.
  return field != "_collection" && is_system_member(field);
}

void btree_add(BtreeIndex& index, FieldKey key, NodeId id, bool skip_if_present) {
  // index[key] creates an empty id list for a new key. skip_if_present selects insert over
  // push_back.
  auto& ids = index[std::move(key)];
  if (skip_if_present) ids.insert(id);
  else ids.push_back(id);
}

void btree_remove(BtreeIndex& index, const FieldKey& key, NodeId id) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(id);
  // A key is erased once its ids run out, so no key maps to an empty list.
  if (it->second.empty()) index.erase(it);
}

}  // namespace qd
