/*
 * Keeps table schemas and view column schemas in two separate maps keyed by collection name, and
 * each table's index declarations in an IndexHint with one field list per method and whole field
 * lists for search. Column lookups try a table's declared columns first and fall back to the
 * view's columns. ColumnsByName and ComparedColumnsByCollection give repeated lookups without
 * rescanning, and the second builds its per-collection entries on first use. Index names are
 * attached to declarations, and keep_declared_names prunes them whenever declarations shrink, so a
 * name never outlives the fields it covers.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <utility>

#include "format/names.h"
#include "util/name_set.h"

namespace qd {

namespace {

// Linear scan; lists here are short per-table field lists.
bool listed(const std::vector<std::string>& list, std::string_view field) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

}  // namespace

// Gin and Gist share the fulltext list, so declaring one is declaring the other. Search has no
// flat list and falls through to the range list, so callers that treat search declarations as
// whole lists test for Search before calling.
std::vector<std::string>& index_hint_list(IndexHint& hint, IndexMethod method) {
  switch (method) {
    case IndexMethod::Btree: return hint.range;
    case IndexMethod::Hash: return hint.hash;
    case IndexMethod::Gin:
    case IndexMethod::Gist: return hint.fulltext;
    case IndexMethod::Bm25: return hint.bm25;
    case IndexMethod::Spatial: return hint.spatial;
    case IndexMethod::Hnsw: return hint.vector;
    case IndexMethod::Search: break;
  }
  return hint.range;
}

// The const_cast only reuses the switch; the result is handed back as const, so nothing is written
// through it.
const std::vector<std::string>& index_hint_list(const IndexHint& hint, IndexMethod method) {
  return index_hint_list(const_cast<IndexHint&>(hint), method);
}

// A hash map is built only for schemas with more than kShort fields; smaller ones are scanned in
// find. try_emplace keeps the first field of a repeated name, matching the scan, which also
// returns the first match. The stored pointers point into schema->fields, so the schema must
// outlive this object and its fields must not be resized.
ColumnsByName::ColumnsByName(const TableSchema* schema) : schema_(schema) {
  if (!schema || schema->fields.size() <= kShort) return;
  at_.reserve(schema->fields.size());
  for (const FieldDef& f : schema->fields) at_.try_emplace(std::string_view(f.name), &f);
}

// An empty map means either a short schema or none, and both cases are resolved by the scan.
const FieldDef* ColumnsByName::find(std::string_view name) const {
  if (!schema_) return nullptr;
  if (!at_.empty()) {
    auto it = at_.find(name);
    return it == at_.end() ? nullptr : it->second;
  }
  for (const FieldDef& f : schema_->fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Captures both the table schema and the view column schema once, so later field lookups need not
// search the catalog again.
ComparedColumns::ComparedColumns(const Catalog& catalog, std::string_view collection)
    : table_(catalog.find(collection)), view_(catalog.view_columns(collection)) {}

// An entry for a collection is built the first time that collection is asked for and reused
// afterwards; a collection the catalog lacks still gets an entry, which answers null.
const FieldDef* ComparedColumnsByCollection::find(std::string_view collection, std::string_view field) {
  auto it = of_.find(absl::string_view(collection.data(), collection.size()));
  if (it == of_.end()) it = of_.try_emplace(std::string(collection), catalog_, collection).first;
  return it->second.find(field);
}

const TableSchema* Catalog::find(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

TableSchema* Catalog::find(std::string_view name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

// The name is stamped onto the schema so its collection field always matches its key; an existing
// entry is replaced.
void Catalog::put(std::string_view name, TableSchema schema) {
  schema.collection = std::string(name);
  tables_.insert_or_assign(std::string(name), std::move(schema));
}

// The view_columns flag decides which map a loaded schema returns to, which put_view sets on every
// view it stores.
void Catalog::load(TableSchema schema) {
  std::string name = schema.collection;
  if (schema.view_columns) put_view(std::move(schema));
  else put(name, std::move(schema));
}

const TableSchema* Catalog::view_columns(std::string_view name) const {
  auto it = view_columns_.find(name);
  return it == view_columns_.end() ? nullptr : &it->second;
}

// Keeps the rest of a held view schema, such as its query, and replaces only the fields.
void Catalog::put_view_columns(std::string_view name, std::vector<FieldDef> fields) {
  TableSchema schema;
  if (const TableSchema* held = view_columns(name)) schema = *held;
  schema.collection = std::string(name);
  schema.fields = std::move(fields);
  put_view(std::move(schema));
}

void Catalog::put_view(TableSchema schema) {
  // A view with neither columns nor a query holds nothing, so it is removed instead of stored.
  if (schema.fields.empty() && schema.view_query.empty()) return erase_view(schema.collection);
  schema.view_columns = true;
  std::string name = schema.collection;
  view_columns_.insert_or_assign(std::move(name), std::move(schema));
}

void Catalog::erase_view(std::string_view name) {
  if (auto it = view_columns_.find(name); it != view_columns_.end()) view_columns_.erase(it);
}

// Only views with columns count; a view that holds just a query does not.
bool Catalog::any_view_columns() const {
  return std::any_of(view_columns_.begin(), view_columns_.end(), [](const auto& v) { return !v.second.fields.empty(); });
}

// Example: a table with no fields and a view with two gives the view; with neither having fields
// the table is returned, which may be null.
const TableSchema* Catalog::columns_of(std::string_view collection) const {
  const TableSchema* table = find(collection);
  if (table && !table->fields.empty()) return table;
  const TableSchema* view = view_columns(collection);
  return view && !view->fields.empty() ? view : table;
}

const FieldDef* Catalog::compared_column(std::string_view collection, std::string_view field) const {
  // A table declared over a view's rows answers for the columns it declares, the view's
  // kinds for the rest. One lookup: searched in place (ComparedColumns for many).
  auto column_in = [&](const TableSchema* schema) -> const FieldDef* {
    if (schema)
      for (const FieldDef& f : schema->fields)
        if (f.name == field) return &f;
    return nullptr;
  };
  // The table is searched first so a column it declares wins over the view's kind for that name.
  if (const FieldDef* f = column_in(find(collection))) return f;
  return column_in(view_columns(collection));
}

// Only the table entry goes; view columns under the same name stay.
bool Catalog::erase(std::string_view name) {
  auto it = tables_.find(name);
  if (it == tables_.end()) return false;
  tables_.erase(it);
  return true;
}

bool Catalog::rename(std::string_view from, std::string_view to) {
  auto it = tables_.find(from);
  if (it == tables_.end() || tables_.contains(to)) return false;
  // Extracting the node moves the schema under the new key without copying it.
  auto node = tables_.extract(it);
  node.key() = std::string(to);
  node.mapped().collection = std::string(to);
  tables_.insert(std::move(node));
  // The rows move to the new name, and the kinds of a view's copies with them.
  if (auto view = view_columns_.find(from); view != view_columns_.end()) {
    TableSchema moved = std::move(view->second);
    view_columns_.erase(view);
    moved.collection = std::string(to);
    put_view(std::move(moved));
  }
  return true;
}

// A table with no schema gets one with default hints, so an index can be declared before any
// columns.
void Catalog::declare_index(std::string_view collection, IndexMethod method, std::span<const std::string> fields) {
  auto it = tables_.find(collection);
  if (it == tables_.end()) {
    TableSchema schema;
    schema.collection = std::string(collection);
    schema.indexes = IndexHint::new_default();
    it = tables_.emplace(std::string(collection), std::move(schema)).first;
  }
  if (method == IndexMethod::Search) {
    std::vector<std::vector<std::string>>& lists = it->second.indexes.search;
    std::vector<std::string> list(fields.begin(), fields.end());
    // Lists are compared in order, so [a,b] and [b,a] are two search declarations.
    if (std::find(lists.begin(), lists.end(), list) == lists.end()) lists.push_back(std::move(list));
    return;
  }
  std::vector<std::string>& list = index_hint_list(it->second.indexes, method);
  SeenNameCopies known;  // copies: the list's strings move as it grows
  for (const std::string& f : list) known.seen_or_add(f);
  // Fields already listed or repeated in the input are skipped and order is kept: list [a] with
  // fields [b,a,b] becomes [a,b].
  for (const std::string& f : fields) {
    if (!known.seen_or_add(f)) list.push_back(f);
  }
}

bool Catalog::undeclare_index(std::string_view collection, IndexMethod method, std::string_view field) {
  TableSchema* schema = find(collection);
  if (!schema) return false;
  // For search, every list containing the field is dropped whole, not just the field.
  const bool dropped =
      method == IndexMethod::Search
          ? std::erase_if(schema->indexes.search, [&](const auto& list) { return listed(list, field); }) != 0
          : std::erase(index_hint_list(schema->indexes, method), field) != 0;
  // Names are pruned even when nothing was dropped.
  keep_declared_names(schema->indexes);
  return dropped;
}

bool Catalog::index_declared(std::string_view collection, IndexMethod method, std::string_view field) const {
  const TableSchema* schema = find(collection);
  if (!schema) return false;
  if (method == IndexMethod::Search)
    return std::any_of(schema->indexes.search.begin(), schema->indexes.search.end(),
                       [&](const auto& list) { return listed(list, field); });
  return listed(index_hint_list(schema->indexes, method), field);
}

bool declares_named(const IndexHint& hint, const IndexName& named) {
  // An empty field list never counts as declared, which is what lets keep_declared_names drop
  // emptied names.
  if (named.fields.empty()) return false;
  if (named.method == IndexMethod::Search)
    return std::find(hint.search.begin(), hint.search.end(), named.fields) != hint.search.end();
  const std::vector<std::string>& list = index_hint_list(hint, named.method);
  return std::all_of(named.fields.begin(), named.fields.end(), [&](const std::string& f) { return listed(list, f); });
}

void keep_declared_names(IndexHint& hint) {
  // Example: a btree name over [a,b] becomes [a] once b is undeclared, and is removed once a is
  // too.
  std::erase_if(hint.names, [&](IndexName& named) {
    // A search declaration goes whole; the others field by field.
    if (named.method != IndexMethod::Search) {
      const std::vector<std::string>& list = index_hint_list(hint, named.method);
      std::erase_if(named.fields, [&](const std::string& f) { return !listed(list, f); });
    }
    return !declares_named(hint, named);
  });
}

// Reports the first problem met in name order: an invalid name, then a repeated one, then one
// naming no declared index.
std::optional<std::string> index_names_refusal(const IndexHint& hint) {
  SeenNames seen;
  for (const IndexName& named : hint.names) {
    if (std::optional<std::string> refused = name_refusal(NameKind::Index, named.name)) return refused;
    if (seen.seen_or_add(named.name)) return "the index name '" + named.name + "' is given twice";
    if (!declares_named(hint, named))
      return "the index name '" + named.name + "' names no " + std::string(index_method_name(named.method)) +
             " index the table declares";
  }
  return std::nullopt;
}

std::optional<std::string> Catalog::index_name_refusal(std::string_view collection, std::string_view name,
                                                       IndexMethod method, std::span<const std::string> fields,
                                                       bool older_taken) const {
  const TableSchema* schema = find(collection);
  // With no table there is nothing to clash with, so no refusal.
  if (!schema) return std::nullopt;
  const std::vector<std::string> wanted(fields.begin(), fields.end());
  // The field of `named` whose index the declaration would name too, or null. A search
  // declaration is its whole list; every other kind indexes each field alone (gin and gist one
  // index).
  auto shared_field = [&](const IndexName& named) -> const std::string* {
    // Comparing list addresses catches gin against gist, which share one list; older_taken turns
    // the shared-field check off.
    if (older_taken || method == IndexMethod::Search || named.method == IndexMethod::Search ||
        &index_hint_list(schema->indexes, named.method) != &index_hint_list(schema->indexes, method))
      return nullptr;
    for (const std::string& f : named.fields)
      if (listed(wanted, f)) return &f;
    return nullptr;
  };
  for (const IndexName& named : schema->indexes.names) {
    const bool same = named.method == method && named.fields == wanted;
    if (named.name == name) {
      // Giving the same name to the same declaration again is accepted, so repeating it is
      // harmless.
      if (same) return std::nullopt;
      return "index '" + std::string(name) + "' already exists";
    }
    // A second name would be a second index where there is one.
    const std::string* shared = same ? nullptr : shared_field(named);
    if (same || shared) {
      std::string fields_text;
      for (const std::string& f : named.fields) fields_text += (fields_text.empty() ? "" : ", ") + f;
      return "index '" + std::string(name) + "' would be a second name of the index '" + named.name + "' (" +
             std::string(collection) + " USING " + std::string(index_method_name(named.method)) + " (" + fields_text +
             "))" + (shared ? ", which indexes '" + *shared + "'" : std::string()) +
             ": an index keeps the one name it was given";
    }
  }
  return std::nullopt;
}

// No check is made here; a repeated name or missing table is ignored silently, so
// index_name_refusal is the place that refuses.
void Catalog::name_index(std::string_view collection, IndexName name) {
  TableSchema* schema = find(collection);
  if (!schema) return;
  for (const IndexName& named : schema->indexes.names)
    if (named.name == name.name) return;
  schema->indexes.names.push_back(std::move(name));
}

bool Catalog::field_declared_anywhere(IndexMethod method, std::string_view field) const {
  for (const auto& [name, schema] : tables_) {
    if (listed(index_hint_list(schema.indexes, method), field)) return true;
  }
  return false;
}

// Union over all tables, each field kept at its first occurrence in the map's iteration order.
std::vector<std::string> Catalog::declared_fields(IndexMethod method) const {
  std::vector<std::string> out;
  for (const auto& [name, schema] : tables_) {
    for (const std::string& f : index_hint_list(schema.indexes, method)) {
      if (!listed(out, f)) out.push_back(f);
    }
  }
  return out;
}

bool Catalog::any_generated_column() const {
  for (const auto& [name, schema] : tables_) {
    for (const FieldDef& f : schema.fields) {
      if (f.generated) return true;
    }
  }
  return false;
}

bool Catalog::any_declared_columns() const {
  return any_view_columns() ||
         std::any_of(tables_.begin(), tables_.end(), [](const auto& t) { return !t.second.fields.empty(); });
}

// The views point into the schemas' field names, so they stay valid only while the catalog's
// tables are unchanged; sorting and unique leave each name once.
std::vector<std::string_view> Catalog::geo_column_names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, schema] : tables_)
    for (const FieldDef& f : schema.fields)
      if (f.ty == ColumnType::Geo) out.push_back(f.name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qd
