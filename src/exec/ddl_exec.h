// The schema operations behind CREATE INDEX / DROP INDEX / REINDEX, DROP TABLE and ALTER
// TABLE, callable without a statement (log replay runs the same operations for the
// records the statements wrote). The statement entries are in statement_exec.h.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema_types.h"
#include "format/names.h"
#include "util/query_error.h"

namespace qd {

class Database;

// The refusals the schema statements share ("invalid value: ...").
inline QueryError table_missing(std::string_view name) {
  return QueryError::invalid_value("table '" + std::string(name) + "' does not exist");
}
inline QueryError index_missing(std::string_view field, std::string_view table) {
  return QueryError::invalid_value("index on '" + std::string(field) + "' does not exist for table '" +
                                   std::string(table) + "'");
}
inline QueryError column_taken(std::string_view column, std::string_view table) {
  return QueryError::invalid_value("column '" + std::string(column) + "' already exists in '" + std::string(table) + "'");
}

// The refusal of a name no table, column or index may have (format/names.h), before anything
// is logged or changed.
QResult<void> check_name(NameKind kind, std::string_view name);
// A column's kind of name: one an index is declared on is held to the index file's limit.
NameKind column_name_kind(const IndexHint& indexes, std::string_view column);

// The declaration on its own, whatever the database holds: its name, each column, no column
// named twice, each column's own value and what a generated column reads (`logged`: a
// declaration written before, which keeps the reads an older build took).
QResult<void> check_declared_columns(const TableSchema& schema, bool logged);

// What CREATE TABLE refuses of a declaration (`schema.collection` its table), before anything
// is logged: a name the rules refuse, a column named twice or refused on its own
// (check_column_declaration), a view's collection, a table already declared with columns, an
// index its columns cannot take, and a row already there the declaration would not take.
// Over a table CREATE INDEX declared, `schema` takes that table's indexes. The replay of a
// logged table refuses the same.
// `with_rows` false: the rows already there are left to the statement's run.
QResult<void> check_create_table(const Database& db, TableSchema& schema, bool with_rows = true);
// What check_create_table holds a declaration to, but a table of its name already declared or
// a view's collection (and the rows already there only `with_rows`): a declaration a checkpoint
// loaded (its own, in the catalog) meets it.
QResult<void> check_table_declaration(const Database& db, const TableSchema& schema, bool with_rows);

// Whether DROP TABLE finds a table: a declared schema, a view, or a non-empty member list.
bool table_exists(const Database& db, std::string_view name);

// Removes a table: its nodes (with their edges and index entries), its field indexes, its
// pending search rebuild and its schema. Returns the number of nodes removed; a name that
// is neither declared nor populated changes nothing and gives 0. The text-index rebuilds
// the removals queue run at the end unless an enclosing scope defers them.
uint64_t drop_table(Database& db, std::string_view name);

// What CREATE INDEX refuses of a declaration (the table's name, each field's, a field named
// twice, a column whose type the method cannot index, a field put_vector refuses under
// hnsw, a name Catalog::index_name_refusal refuses); the replay of a logged declaration
// refuses the same. `name` empty: the declaration is given none.
QResult<void> check_index_declaration(const Database& db, const std::string& collection, IndexMethod method,
                                      const std::vector<std::string>& fields, const std::string& name = {});

// Logs an index declaration (a CreateIndex record), then declares and builds the index as
// CREATE INDEX does, and gives it `name` (empty: none). A record the log refuses is the error,
// and nothing changes.
QResult<void> log_and_create_index(Database& db, const std::string& collection, IndexMethod method,
                                   const std::vector<std::string>& fields, const std::string& name = {});

// Carries out one ALTER TABLE operation on a declared table. Counts: AddColumn 0;
// DropColumn and RenameColumn the payloads rewritten; RenameTable the members moved;
// AlterColumnType the rows written anew. Errors ("invalid value: ..."), each before any change:
// "table '{}' does not exist", "column '{}' does not exist in '{}'",
// "column '{}' already exists in '{}'", "table '{}' already exists". `run`: the change, or only
// its tests, which change nothing: all of them, or those that read the declarations and no row
// (a statement queued in a transaction behind data statements, which may change the rows by
// COMMIT).
enum class AlterRun { Apply, CheckWhole, CheckDeclarations };
QResult<uint64_t> alter_table(Database& db, std::string_view name, const AlterTableOp& op,
                              AlterRun run = AlterRun::Apply);

// The first tests of alter_table, which read neither the declarations nor the rows: an added
// column's name and own value (check_own_value_type), a new table name.
QResult<void> check_alter_alone(const AlterTableOp& op);

}  // namespace qd
