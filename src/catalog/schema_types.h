// Declared-table schema records that CREATE TABLE, ALTER TABLE and CREATE INDEX build and
// the engine keeps per declared collection.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/str_expr.h"

namespace qd {

// The numbers are stored; never reorder.
enum class ColumnType : uint8_t {
  Text = 0, Integer = 1, Real = 2, Bool = 3, Timestamptz = 4, Geo = 5, Vector = 6, Json = 7,
};

// Kind of a secondary index, as CREATE/DROP INDEX and REINDEX name it.
enum class IndexMethod : uint8_t {
  Btree = 0, Hash = 1, Gin = 2, Gist = 3, Bm25 = 4, Spatial = 5, Hnsw = 6, Search = 7,
};

// The method's word as statements and log records write it ("btree" ... "search").
inline constexpr std::string_view kIndexMethodNames[] = {"btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};
inline std::string_view index_method_name(IndexMethod m) { return kIndexMethodNames[size_t(m)]; }
// The method of a lower-case word, compared exactly; none for any other text.
inline std::optional<IndexMethod> index_method_from_name(std::string_view word) {
  for (size_t i = 0; i < std::size(kIndexMethodNames); ++i) {
    if (word == kIndexMethodNames[i]) return IndexMethod(i);
  }
  return std::nullopt;
}

// One declared column.
struct FieldDef {
  std::string name;
  ColumnType ty = ColumnType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  std::optional<std::pair<std::string, std::string>> default_uuid5;  // (namespace, name)
  std::optional<StrExpr> generated;  // bare members; see parse_generated_expr
  bool operator==(const FieldDef&) const = default;
};

// A name CREATE INDEX gave one of the table's index declarations: its method and its fields as
// written. It lives while the declaration does (DROP INDEX and DROP COLUMN take the fields they
// drop from it, and it goes with its last one; RENAME COLUMN renames them).
struct IndexName {
  std::string name;
  IndexMethod method = IndexMethod::Btree;
  std::vector<std::string> fields;
  bool operator==(const IndexName&) const = default;
};

// The fields that carry each kind of index.
struct IndexHint {
  std::vector<std::string> hash;
  std::vector<std::string> range;     // btree
  std::vector<std::string> fulltext;  // gin and gist
  std::vector<std::string> bm25;
  std::vector<std::string> spatial;
  std::vector<std::string> vector;    // hnsw
  // One field list per CREATE INDEX ... USING search, in declaration order.
  std::vector<std::vector<std::string>> search;
  // "kind:field" -> build version of the index as last built; absent counts as 0.
  std::map<std::string, uint32_t> build_versions;
  // The names given to declarations, in the order given; each names one declaration.
  std::vector<IndexName> names;

  // A new table's hints: a hash index on _key and nothing else.
  static IndexHint new_default() {
    IndexHint h;
    h.hash.push_back("_key");
    return h;
  }
  bool operator==(const IndexHint&) const = default;
};

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;
  // The kinds of a materialized view's columns, not a declared table: comparisons read its
  // fields as a table's, no write is checked against them (Catalog::view_columns).
  bool view_columns = false;
  // A view's definition, kept with its column kinds so that it outlives a reopen: the query
  // text after AS (empty in a table, and in a view record an older build wrote) and AUTOINDEX.
  std::string view_query;
  bool view_autoindex = false;
  // The ids of the rows the view wrote (`view_rows_listed`; a record an older build wrote has no
  // list), so that after a reopen a node someone else stored in its collection is known as such.
  std::vector<std::string> view_rows;
  bool view_rows_listed = false;
  bool operator==(const TableSchema&) const = default;
};

namespace alter {
// `keeps_json_texts`: the rows' texts under a JSON column stay texts, as a write of this build
// keeps them. False in a log record an older build wrote, whose ALTER read each text holding
// a JSON list or object as that value: its replay does the same, so the rows come back as
// that build left them.
struct AddColumn {
  FieldDef def;
  bool keeps_json_texts = true;
  bool operator==(const AddColumn&) const = default;
};
struct DropColumn {
  std::string name;
  bool if_exists = false;
  bool operator==(const DropColumn&) const = default;
};
struct RenameColumn {
  std::string old_name;
  std::string new_name;
  bool operator==(const RenameColumn&) const = default;
};
struct RenameTable {
  std::string new_name;
  bool operator==(const RenameTable&) const = default;
};
struct AlterColumnType {
  std::string name;
  ColumnType ty = ColumnType::Text;
  bool keeps_json_texts = true;
  bool operator==(const AlterColumnType&) const = default;
};
}  // namespace alter

using AlterTableOpVariant = std::variant<alter::AddColumn, alter::DropColumn,
                                         alter::RenameColumn, alter::RenameTable,
                                         alter::AlterColumnType>;
struct AlterTableOp : AlterTableOpVariant {
  using AlterTableOpVariant::AlterTableOpVariant;
  AlterTableOp() = default;
  const AlterTableOpVariant& base() const { return *this; }
  friend bool operator==(const AlterTableOp& a, const AlterTableOp& b) { return a.base() == b.base(); }
};

}  // namespace qd
