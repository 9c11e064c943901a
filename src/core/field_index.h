// In-memory btree field indexes: per (collection, field) an ordered map from FieldKey to
// the ids of the nodes whose top-level member holds that value, in the order they joined.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "core/posting_list.h"
#include "format/ids.h"
#include "util/json.h"

namespace qd {

// A btree key. Kinds order Null < Bool < Number < String; numbers are f64 in IEEE total
// order (-0 below +0); strings by bytes, a proper prefix first.
struct FieldKey {
  enum class Kind : uint8_t { Null, Bool, Number, String };
  Kind kind = Kind::Null;
  bool b = false;
  double num = 0;
  std::string str;

  static FieldKey null() { return {}; }
  static FieldKey boolean(bool v) { FieldKey k; k.kind = Kind::Bool; k.b = v; return k; }
  static FieldKey number(double v) { FieldKey k; k.kind = Kind::Number; k.num = v; return k; }
  static FieldKey string(std::string s) { FieldKey k; k.kind = Kind::String; k.str = std::move(s); return k; }

  bool operator==(const FieldKey& o) const;
};

// The total-order integer of a double: the bit pattern as signed, with every bit but the
// sign flipped for negative values.
int64_t f64_total_order_key(double d);

struct FieldKeyLess {
  bool operator()(const FieldKey& a, const FieldKey& b) const;
};

// null -> Null, bool -> Bool, number -> Number (integers converted to f64), string -> String;
// arrays and objects have no key.
std::optional<FieldKey> field_key_from_value(const JsonValue& v);
// Null -> null, Bool -> bool, Number -> f64 (null when not finite), String -> string.
JsonValue json_to_key_value(const FieldKey& k);

using BtreeIndex = std::map<FieldKey, PostingList, FieldKeyLess>;

// The system fields the store stamps into a payload after its index upkeep has read it
// (_key, _id, _created_unix, _updated_unix): no field index is built or used for them.
bool is_stamped_field(std::string_view field);

struct FieldIndexKey {
  CollectionHash collection = 0;
  std::string field;
  bool operator==(const FieldIndexKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const FieldIndexKey& k) { return H::combine(std::move(h), k.collection, k.field); }
};

using BtreeIndexes = absl::flat_hash_map<FieldIndexKey, BtreeIndex>;

// Adds id under key unless `skip_if_present` and the list already holds it.
void btree_add(BtreeIndex& index, FieldKey key, NodeId id, bool skip_if_present);
// Removes every occurrence of id under key; drops the key when its list becomes empty.
void btree_remove(BtreeIndex& index, const FieldKey& key, NodeId id);

}  // namespace qd
