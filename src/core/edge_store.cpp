#include "core/edge_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qd {

std::optional<JsonValue> EdgeColumn::value_at(EdgeRef r) const {
  if (r < 0 || size_t(r) >= values.size()) return std::nullopt;
  double v = values[size_t(r)];
  if (std::isnan(v)) return std::nullopt;
  if (is_bool) return JsonValue(v != 0);
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    if (v < 0) return JsonValue(static_cast<long long>(v));
    return JsonValue(static_cast<unsigned long long>(v));  // -0.0 lands here as 0
  }
  if (std::isfinite(v)) return JsonValue(v);
  return std::nullopt;
}

std::pair<std::vector<NumericField>, std::optional<JsonValue>> split_numeric_fields(JsonObject members) {
  std::vector<NumericField> fields;
  JsonObject rest;
  for (auto& [name, value] : members) {
    if (value.is_bool()) {
      fields.push_back({std::move(name), true, value.as_bool(), 0});
    } else if (value.is_number()) {
      fields.push_back({std::move(name), false, false, *value.number()});
    } else {
      rest.emplace_back(std::move(name), std::move(value));
    }
  }
  std::optional<JsonValue> rest_value;
  if (!rest.empty()) rest_value = JsonValue::object(std::move(rest));
  return {std::move(fields), std::move(rest_value)};
}

void EdgeStore::add(NodeId from, NodeId to, EdgeTypeHash type, std::string_view type_name) {
  auto [it, inserted] = type_names.try_emplace(type, type_name);
  if (!inserted && it->second != type_name) it->second.assign(type_name);
  add_with_ref(from, to, type, kNoMeta);
}

void EdgeStore::add_with_ref(NodeId from, NodeId to, EdgeTypeHash type, EdgeRef r) {
  out_edges[from].push_back({to, type, r});
  in_edges[to].push_back({from, type, r});
}

size_t EdgeStore::remove(NodeId from, NodeId to, EdgeTypeHash type) {
  std::vector<EdgeRef> refs;
  size_t removed = 0;
  if (auto it = out_edges.find(from); it != out_edges.end()) {
    removed = std::erase_if(it->second, [&](const AdjEntry& e) {
      if (e.neighbour == to && e.type == type) {
        if (e.ref >= 0) refs.push_back(e.ref);
        return true;
      }
      return false;
    });
  }
  if (auto it = in_edges.find(to); it != in_edges.end()) {
    std::erase_if(it->second, [&](const AdjEntry& e) { return e.neighbour == from && e.type == type; });
  }
  forget_keys_of_refs(from, type, refs);
  return removed;
}

void EdgeStore::forget_keys(NodeId from, EdgeTypeHash type) { key_index.erase(SourceType{from, type}); }

void EdgeStore::forget_keys_of_refs(NodeId from, EdgeTypeHash type, std::span<const EdgeRef> refs) {
  if (refs.empty() || key_index.empty()) return;
  auto it = key_index.find(SourceType{from, type});
  if (it == key_index.end()) return;
  absl::erase_if(it->second, [&](const auto& kv) {
    return std::find(refs.begin(), refs.end(), EdgeRef(kv.second)) != refs.end();
  });
  if (it->second.empty()) key_index.erase(it);
}

void EdgeStore::set_fast_fields(EdgeTypeHash type, uint32_t r, const std::vector<NumericField>& fields) {
  if (fields.empty()) return;
  auto& columns = fast_lane[type];
  for (const auto& f : fields) {
    auto [it, inserted] = columns.try_emplace(f.name);
    EdgeColumn& col = it->second;
    if (inserted) col.is_bool = f.is_bool ? 1 : 0;
    if (col.values.size() <= r) col.values.resize(size_t(r) + 1, std::numeric_limits<double>::quiet_NaN());
    col.values[r] = f.is_bool ? (f.bool_value ? 1.0 : 0.0) : f.number;
  }
}

void EdgeStore::clear_fast_field(EdgeTypeHash type, uint32_t r, std::string_view name) {
  auto t = fast_lane.find(type);
  if (t == fast_lane.end()) return;
  auto c = t->second.find(absl_view(name));
  if (c == t->second.end() || c->second.values.size() <= r) return;
  c->second.values[r] = std::numeric_limits<double>::quiet_NaN();
}

const JsonValue* EdgeStore::bag_ptr(EdgeRef r) const {
  if (r < 0 || size_t(r) >= meta_bags.size()) return nullptr;
  return &meta_bags[size_t(r)];
}

std::optional<JsonValue> EdgeStore::bag(EdgeRef r) const {
  const JsonValue* b = bag_ptr(r);
  if (!b) return std::nullopt;
  return *b;
}

std::optional<JsonValue> EdgeStore::property(EdgeTypeHash type, EdgeRef r, std::string_view name) const {
  if (r >= 0) {
    if (auto t = fast_lane.find(type); t != fast_lane.end()) {
      if (auto c = t->second.find(absl_view(name)); c != t->second.end()) {
        if (auto v = c->second.value_at(r)) return v;
      }
    }
  }
  const JsonValue* b = bag_ptr(r);
  if (!b || !b->is_object()) return std::nullopt;
  if (const JsonValue* m = b->find(name)) return *m;
  return std::nullopt;
}

uint64_t EdgeStore::edge_count() const {
  uint64_t n = 0;
  for (const auto& [id, list] : out_edges) n += list.size();
  return n;
}

}  // namespace qd
