/*
 * Finds the VECTOR columns that a plan's rows show and copies their stored vectors into those
 * rows. plan_collection resolves the plan's table name, and shown_vector_columns checks that name
 * in the catalog and pairs each vector field with its output key. attach_vector_columns then runs
 * once the rows are built, looking up each field's store and setting the member on each row by
 * node_id.
 */
#include "query/vector_columns.h"

#include <algorithm>
#include <cmath>

#include "core/database.h"
#include "core/vector_index.h"
#include "query/column_text.h"

namespace qd {

std::optional<std::string> collection_name_of(const Database& db, CollectionHash h) {
  // Tries the hash map of collections that hold nodes first; only then are declared tables and
  // view columns scanned, hashing each name.
  if (auto it = db.collection_names_by_hash().find(h); it != db.collection_names_by_hash().end()) return it->second;
  for (const auto* names : {&db.catalog().tables(), &db.catalog().all_view_columns()})
    for (const auto& [name, columns] : *names)
      if (collection_hash_of(name) == h) return name;
  return std::nullopt;
}

std::optional<std::string> plan_collection(const Database& db, std::span<const Step> steps) {
  // A first Collection step settles the answer even when its hash has no name; the later fallbacks
  // are then not tried.
  for (const Step& s : steps)
    if (const auto* c = std::get_if<step::Collection>(&s.base())) return collection_name_of(db, c->hash);
  for (const Step& s : steps) {
    if (const auto* eq = std::get_if<step::WhereEq>(&s.base()); eq && eq->field == "_collection" && eq->value.is_string())
      return eq->value.as_string();
  }
  if (!steps.empty()) {
    // A One step counts only as the plan's first step, and it names the collection of the node it
    // loads.
    if (const auto* one = std::get_if<step::One>(&steps.front().base())) {
      if (NodeRef node = db.node_data(one->id)) return std::string(node->collection());
    }
  }
  return std::nullopt;
}

std::vector<ShownVector> shown_vector_columns(const Database& db, std::span<const Step> steps,
                                              const std::vector<ProjectionColumn>* select) {
  std::vector<ShownVector> out;
  // With no vector store at all there is nothing to attach, so the catalog is not consulted.
  if (vector_indexes(db).vector_stores().empty()) return out;
  std::optional<std::string> name = plan_collection(db, steps);
  if (!name) return out;
  const TableSchema* schema = db.catalog().find(*name);
  if (!schema) return out;
  auto is_vector = [&](std::string_view field) {
    return std::any_of(schema->fields.begin(), schema->fields.end(),
                       [&](const FieldDef& f) { return f.ty == ColumnType::Vector && f.name == field; });
  };
  if (!select) {
    for (const FieldDef& f : schema->fields)
      if (f.ty == ColumnType::Vector) out.push_back({f.name, f.name});
    return out;
  }
  // In Select order, so that an alias that repeats a column's name is set last, as the
  // rows' other columns are.
  for (const ProjectionColumn& c : *select) {
    TypedColumn t = decode_column(c);
    // Only plain member columns naming a VECTOR field count; computed columns are skipped.
    if (t.kind == TypedColumn::Kind::Member && is_vector(t.source)) out.push_back({t.source, std::move(t.name)});
  }
  return out;
}

void attach_vector_columns(const Database& db, std::span<ResultRow> rows, std::span<const ShownVector> columns) {
  // Columns are applied in order, so a later column with the same key overwrites an earlier one; a
  // field with no store is skipped.
  for (const ShownVector& column : columns) {
    auto store = vector_indexes(db).vector_stores().find(column.field);
    if (store == vector_indexes(db).vector_stores().end()) continue;
    for (ResultRow& row : rows) {
      if (!row.value || !row.value->is_object()) continue;
      std::optional<std::span<const float>> v = store->second.find(row.node_id);
      if (!v) continue;
      row.value->set(column.name, vector_member(*v));
    }
  }
}

}  // namespace qd
