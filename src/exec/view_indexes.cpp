// The indexes AUTOINDEX declares for a materialized view, read from the rows it holds.
#include <algorithm>
#include <map>
#include <optional>

#include "core/database.h"
#include "core/geometry.h"
#include "core/vector_index.h"
#include "exec/views.h"

namespace qd {

std::vector<std::string> view_vector_columns(const Database& db, std::string_view source) {
  std::vector<std::string> out;
  if (source.empty()) return out;
  if (const TableSchema* t = db.catalog().find(source)) {
    for (const FieldDef& f : t->fields) {
      if (f.ty == ColumnType::Vector) out.push_back(f.name);
    }
  }
  return out;
}

ViewIndexPlan plan_view_indexes(const Database& db, std::string_view name, std::string_view source) {
  ViewIndexPlan plan;
  IdListRef members = db.collection_node_ids(collection_hash_of(name));
  // Every row has its say: a member a row leaves out, or holds null, may be a text or a
  // geometry in the next. A member is a text when some row holds a text there, a geometry when
  // every row that holds it holds a GeoJSON geometry or a [longitude, latitude] position.
  std::map<std::string, bool, std::less<>> text, geometry;
  for (NodeId id : members ? *members : IdList{}) {
    std::optional<JsonValue> row = db.payload_value(id);
    if (!row || !row->is_object()) continue;
    for (const auto& [key, value] : row->as_object()) {
      if (key.starts_with("_") || key == "id" || value.is_null()) continue;
      if (value.is_string()) text[key] = true;
      const bool shape = value.is_object() ? value.find("type") && value.find("coordinates") : is_geo_column_value(value);
      auto [it, fresh] = geometry.try_emplace(key, shape);
      if (!fresh) it->second = it->second && shape;
    }
  }
  plan.vector = view_vector_columns(db, source);
  plan.vector = view_vector_columns(db, source);
  // And, in name order, the other fields the view's rows took vectors under, from whatever
  // write made them.
  std::vector<std::string> held;
  for (const auto& [field, store] : vector_indexes(db).vector_stores()) {
    if (!members || std::ranges::find(plan.vector, field) != plan.vector.end()) continue;
    if (std::any_of(members->begin(), members->end(), [&](NodeId id) { return store.contains(id); }))
      held.push_back(field);
  }
  std::sort(held.begin(), held.end());
  plan.vector.insert(plan.vector.end(), held.begin(), held.end());
  for (const auto& [key, is_text] : text) plan.text.push_back(key);
  // A position the rows hold as a vector is the vector's: a list of two numbers reads as both.
  for (const auto& [key, is_shape] : geometry)
    if (is_shape && std::ranges::find(plan.vector, key) == plan.vector.end()) plan.geometry.push_back(key);
  return plan;
}

}  // namespace qd
