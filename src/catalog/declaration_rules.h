// The rules a declaration must meet to describe rows a write can make: a column's own value
// (DEFAULT, GENERATED) against its type and each other, and an index method against the kind
// of column it reads. The statements (CREATE TABLE, ALTER TABLE, CREATE INDEX, a view's
// AUTOINDEX) and the replay of their log records ask the same functions.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/schema_types.h"

namespace qd {

// The type as the refusals name it: "TEXT", "INTEGER", "REAL", "BOOL", "TIMESTAMPTZ", "GEO",
// "VECTOR", "JSON".
std::string_view column_kind_word(ColumnType ty);

// Why no row could be written under the column, or none: a generated column computes a text
// (so only TEXT or JSON holds it), a UUID DEFAULT gives one, and a generated column with a
// DEFAULT would refuse every row that leaves it out (the default is a written value).
std::optional<std::string> column_declaration_refusal(const FieldDef& f);

// Why a distance or nearness `call` ("VECTOR_L2(s, ...)") over the column `f` would read no
// value on any row, or none: a vector reading takes the columns an hnsw index reads (VECTOR),
// a shape reading those a spatial index reads (GEO, JSON). Named as SUM over such a column is.
std::optional<std::string> measured_column_refusal(const FieldDef& f, std::string_view call, bool vector);

// Whether older builds took an index of `method` over the column `f` that this one refuses:
// hnsw over a JSON column (which holds no vector, so the index serves nothing).
bool older_index_kind(const FieldDef& f, IndexMethod method);

// Why an index of `method` over the column `f` of `table` would answer from no row, or none: a
// spatial index reads geometries (GEO), an hnsw index vectors (VECTOR), the text indexes
// (gin, gist, bm25, search) texts (TEXT, TIMESTAMPTZ); a JSON column may hold a geometry or a
// text, never a vector. With `older_taken` (a log record replayed) what older builds took
// (older_index_kind) is taken still, so their logs keep opening.
std::optional<std::string> index_kind_refusal(const FieldDef& f, std::string_view table, IndexMethod method,
                                              bool older_taken = false);

// index_kind_refusal of `field` by the column kinds the collection keeps (its declared
// table's, else a materialized view's: `columns`, the collection's); none for an undeclared field.
std::optional<std::string> index_declaration_refusal(const ComparedColumns& columns, std::string_view collection,
                                                     IndexMethod method, std::string_view field,
                                                     bool older_taken = false);

// Every column of the schema (column_declaration_refusal), every index it declares over
// one of its columns (index_kind_refusal) and its index names (index_names_refusal), the first
// refusal found. An index of an older
// build's kind (older_index_kind) is taken when `older_taken`, or when `held` (the table
// before the change) already declares it over the same column.
std::optional<std::string> schema_declaration_refusal(const TableSchema& schema, const TableSchema* held = nullptr,
                                                      bool older_taken = false);

}  // namespace qd
