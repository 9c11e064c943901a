// Catalog: the declared tables of one database (CREATE TABLE, ALTER TABLE, CREATE INDEX)
// by collection name, with the index declarations each table carries. Declarations only:
// building and keeping the indexes they name is the index code's work.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "catalog/schema_types.h"

namespace qd {

// The list of an IndexHint that carries `method`: btree -> range, hash -> hash, gin and
// gist -> fulltext, bm25, spatial, hnsw -> vector. Search declarations are field lists of
// their own (IndexHint::search), never reached through this.
std::vector<std::string>& index_hint_list(IndexHint& hint, IndexMethod method);
const std::vector<std::string>& index_hint_list(const IndexHint& hint, IndexMethod method);

// Whether the table declares every field of the named declaration for its method (a search
// declaration: its field list), so that the name still names an index.
bool declares_named(const IndexHint& hint, const IndexName& named);
// Takes from each name the fields its method no longer declares, and the names left with none:
// a dropped index frees its name. After every change that undeclares a field (DROP INDEX, DROP
// COLUMN).
void keep_declared_names(IndexHint& hint);
// Why the table's names cannot be what CREATE INDEX gave it, or none: each name is one an index
// may take, given once, and names a declaration the table holds. A snapshot or a log record
// holding other names is refused by it.
std::optional<std::string> index_names_refusal(const IndexHint& hint);

// The columns of one schema by name, for a statement that looks up many of them: a short
// list is searched in place, a long one hashed once, so that n lookups in a table of n
// columns cost n steps rather than n * n. The first column of a name answers. The schema
// (may be null: no columns) must outlive it and keep its columns meanwhile.
class ColumnsByName {
 public:
  explicit ColumnsByName(const TableSchema* schema);
  const FieldDef* find(std::string_view name) const;

 private:
  static constexpr size_t kShort = 16;
  const TableSchema* schema_;
  absl::flat_hash_map<std::string_view, const FieldDef*> at_;
};

class Catalog;

// Catalog::compared_column for one collection, asked many times: its table's columns, then
// its materialized view's. Valid until the next change of the catalog.
class ComparedColumns {
 public:
  ComparedColumns(const Catalog& catalog, std::string_view collection);
  const FieldDef* find(std::string_view field) const {
    if (const FieldDef* f = table_.find(field)) return f;
    return view_.find(field);
  }

 private:
  ColumnsByName table_, view_;
};

// ComparedColumns of each collection a statement asks about, each made on its first use.
// Valid until the next change of the catalog.
class ComparedColumnsByCollection {
 public:
  explicit ComparedColumnsByCollection(const Catalog& catalog) : catalog_(catalog) {}
  const FieldDef* find(std::string_view collection, std::string_view field);

 private:
  const Catalog& catalog_;
  absl::flat_hash_map<std::string, ComparedColumns> of_;
};

class Catalog {
 public:
  // Ordered so that listings and snapshots come out by name.
  using Tables = std::map<std::string, TableSchema, std::less<>>;

  // The table of a collection, or null. Valid until the next change of the catalog.
  const TableSchema* find(std::string_view name) const;
  TableSchema* find(std::string_view name);
  bool contains(std::string_view name) const { return tables_.contains(name); }
  // Every table, in name order.
  const Tables& tables() const { return tables_; }

  // Stores `schema` as the table `name` (its collection set to `name`), replacing a table
  // of that name whole, index declarations included.
  void put(std::string_view name, TableSchema schema);
  // Stores a schema read back from a log record or a snapshot under its collection: a view's
  // column kinds where it is marked so, else a table.
  void load(TableSchema schema);

  // The record of the materialized view whose rows the collection holds (marked
  // `view_columns`): its column kinds and its definition (`view_query`, empty in a record an
  // older build wrote), or null. It lives from the view's CREATE to DROP TABLE, rows or none,
  // so that every open knows the same views. Putting no fields erases a record of no query.
  const TableSchema* view_columns(std::string_view name) const;
  void put_view_columns(std::string_view name, std::vector<FieldDef> fields);
  // Stores a view's whole record under its collection (erased when it has neither fields nor
  // a query) / removes it.
  void put_view(TableSchema schema);
  void erase_view(std::string_view name);
  const Tables& all_view_columns() const { return view_columns_; }
  // The columns that hold the collection's values, read and written alike: its declared
  // table's, else those a materialized view's copies keep; else the table (maybe only index
  // declarations) or null.
  const TableSchema* columns_of(std::string_view collection) const;
  // The column a compared value of `field` in `collection` is read by (columns_of), or null.
  const FieldDef* compared_column(std::string_view collection, std::string_view field) const;
  bool any_compared_columns() const { return !tables_.empty() || any_view_columns(); }
  // Removes the table; false when there was none.
  bool erase(std::string_view name);
  // Moves the table `from` to the name `to`; its collection and view column kinds follow. False, with nothing
  // changed, when `from` is absent or `to` is taken.
  bool rename(std::string_view from, std::string_view to);

  // Records each field in the collection's declarations for `method` (skipping fields
  // already listed), creating a table without columns and with the default declarations
  // when the collection has none. For search the whole list is one declaration, added
  // unless an equal list (same names, same order) is there.
  void declare_index(std::string_view collection, IndexMethod method, std::span<const std::string> fields);
  // Removes the declaration of (collection, method, field); false when there was none. For
  // search every declared field list that holds the field goes.
  bool undeclare_index(std::string_view collection, IndexMethod method, std::string_view field);
  // Whether (collection, method, field) is declared.
  bool index_declared(std::string_view collection, IndexMethod method, std::string_view field) const;
  // Why CREATE INDEX cannot give the declaration (method, fields) of the collection's table
  // the name `name`, or none: a name names one declaration of its table ("index 'i' already
  // exists"), and a declaration keeps the one name it was given, also a field's index that
  // another named declaration of its kind holds (btree (year) and btree (name, year) are one
  // index on year), so that a DROP INDEX of a field changes one named declaration only. The
  // same name for the same declaration again is the same index. Names are per table, as
  // column names are. `older_taken` (a log record replayed): the shared fields older builds
  // named twice are taken.
  std::optional<std::string> index_name_refusal(std::string_view collection, std::string_view name,
                                                IndexMethod method, std::span<const std::string> fields,
                                                bool older_taken = false) const;
  // Gives the declared (declare_index) declaration its name; the name it has changes nothing.
  void name_index(std::string_view collection, IndexName name);

  // Whether some table declares `field` for the method / every such field once, in table
  // order, then list order. Not for search, whose declarations are field lists.
  bool field_declared_anywhere(IndexMethod method, std::string_view field) const;
  std::vector<std::string> declared_fields(IndexMethod method) const;

  // Whether any table has a generated column.
  bool any_generated_column() const;
  // Whether any table declares columns (a CREATE INDEX alone declares none), or a view's
  // copies keep kinds.
  bool any_declared_columns() const;
  // The names of every table's Geo columns, once each.
  std::vector<std::string_view> geo_column_names() const;

 private:
  bool any_view_columns() const;
  Tables tables_;
  Tables view_columns_;
};

}  // namespace qd
