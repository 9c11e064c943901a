// CREATE TABLE, CREATE INDEX, DROP INDEX, REINDEX and DROP TABLE.
//
// Each logs its record (CreateTable with the schema's JSON form, CreateIndex, DropIndex,
// DropTable) before it changes anything; Database::create_index and drop_index declare and
// build (replay calls them too).
#include <algorithm>
#include <utility>

#include "catalog/declaration_rules.h"
#include "core/database.h"
#include "exec/ddl_exec.h"
#include "exec/declared_put.h"
#include "exec/dml_support.h"
#include "exec/schema_json.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "exec/views.h"
#include "index/bm25_db.h"
#include "index/index_decl.h"
#include "sql/statement_parser.h"
#include "util/name_set.h"

namespace qd {

bool table_exists(const Database& db, std::string_view name) {
  if (db.catalog().contains(name)) return true;
  // A view of no rows is there to be dropped too.
  if (const ViewTable* views = db.view_table(); views && views->views.contains(name)) return true;
  if (db.catalog().view_columns(name)) return true;
  IdListRef m = db.collection_node_ids(collection_hash_of(name));
  return m && !m->empty();
}

uint64_t drop_table(Database& db, std::string_view name) {
  uint64_t removed = db.drop_collection(name);
  db.mutable_catalog().erase(name);
  db.mutable_catalog().erase_view(name);
  drop_view_definition(db, name);
  // A BM25 index lives while some table declares its field.
  drop_undeclared_bm25_indexes(db);
  vector_indexes(db).follow_hnsw_declarations(db);
  return removed;
}

// ---------------- statements ----------------

QResult<void> check_name(NameKind kind, std::string_view name) {
  if (std::optional<std::string> refused = name_refusal(kind, name))
    return std::unexpected(QueryError::invalid_value(std::move(*refused)));
  return {};
}

NameKind column_name_kind(const IndexHint& h, std::string_view column) {
  for (const std::vector<std::string>* list : {&h.hash, &h.range, &h.fulltext, &h.bm25, &h.spatial, &h.vector})
    if (std::ranges::find(*list, column) != list->end()) return NameKind::IndexedField;
  for (const std::vector<std::string>& list : h.search)
    if (std::ranges::find(list, column) != list.end()) return NameKind::IndexedField;
  return NameKind::Field;
}

QResult<void> check_declared_columns(const TableSchema& schema, bool logged) {
  QD_TRY(check_name(NameKind::Table, schema.collection));
  for (const FieldDef& f : schema.fields) {
    QD_TRY(check_name(column_name_kind(schema.indexes, f.name), f.name));
    QD_TRY(check_column_declaration(f));
  }
  // Two columns of one name would make every later check and ALTER ambiguous; refuse it
  // the way ADD COLUMN refuses a taken name.
  const std::vector<FieldDef>& fields = schema.fields;
  SeenNames seen;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (seen.seen_or_add(fields[i].name)) return std::unexpected(column_taken(fields[i].name, schema.collection));
    QD_TRY(check_own_value_type(fields[i]));
  }
  return check_generated_reads(fields, logged);
}

namespace {

// The declaration against what it would hold: the indexes its columns can take and the rows
// already there, each one the declaration would take on a write (`older_taken`: an index of an
// older build's kind a logged declaration may hold).
QResult<void> check_declared_contents(const Database& db, const TableSchema& schema, bool older_taken,
                                      bool with_rows) {
  if (std::optional<std::string> why = schema_declaration_refusal(schema, nullptr, older_taken))
    return std::unexpected(QueryError::invalid_value(std::move(*why)));
  return with_rows ? check_declared_rows(db, schema) : QResult<void>{};
}

}  // namespace

QResult<void> check_table_declaration(const Database& db, const TableSchema& schema, bool with_rows) {
  QD_TRY(check_declared_columns(schema, /*logged=*/true));
  // A checkpoint an older build wrote may declare an index of an older kind, as its log may.
  QD_TRY(check_declared_contents(db, schema, /*older_taken=*/true, /*with_rows=*/false));
  IdListRef members = with_rows ? db.collection_node_ids(collection_hash_of(schema.collection)) : IdListRef();
  if (!members || schema.fields.empty()) return {};
  // Each row as the replay of its put takes it (a value an older build wrote under a generated
  // column stays), so a checkpoint holds no row its own log would not have taken.
  const std::vector<NodeId> ids(members->begin(), members->end());
  db.read_ahead_payloads(ids);
  std::string scratch;
  for (NodeId id : ids) {
    std::optional<std::string> slug = db.node_slug(id);
    std::optional<std::string_view> text = slug ? db.get_json_text(*slug, scratch) : std::nullopt;
    if (!text) continue;  // an unreadable payload is no row of any declaration
    if (Status st = check_logged_put(db, *slug, *text); !st)
      return std::unexpected(QueryError::invalid_value("the row '" + *slug + "': " + st.error().message));
  }
  return {};
}

QResult<void> check_create_table(const Database& db, TableSchema& schema, bool with_rows) {
  const std::string& name = schema.collection;
  QD_TRY(check_declared_columns(schema, /*logged=*/db.replaying()));
  // A view's query gives its columns, and its REFRESH writes them again.
  if (holds_view_rows(db, name)) {
    return std::unexpected(QueryError::invalid_value(
        "cannot create table '" + name + "': '" + name +
        "' is a materialized view, whose columns its query gives; DROP TABLE it first, or give the table another name"));
  }
  if (const TableSchema* old = db.catalog().find(name)) {
    // Replacing declared columns would drop their types, defaults and generated expressions
    // without a word; ALTER TABLE changes them, one at a time.
    if (!old->fields.empty()) {
      return std::unexpected(QueryError::invalid_value("table '" + name + "' already exists"));
    }
    // A CREATE INDEX declared the collection without columns: its indexes stay, since
    // without their declarations the next open built none of them.
    schema.indexes = old->indexes;
  }
  return check_declared_contents(db, schema, /*older_taken=*/db.replaying(), with_rows);
}

ExecResult execute_create_table(Database& db, stmt::CreateTable s) {
  s.schema.collection = s.collection;
  QD_TRY(check_create_table(db, s.schema));
  QD_TRY(log_statement(db, wal::CreateTable{s.collection, table_schema_to_json(s.schema)}));
  db.mutable_catalog().put(s.collection, std::move(s.schema));
  // The rows taken over hold their times as the rows written later will.
  QD_TRY(hold_column_members(db, *find_table_schema(db, s.collection), /*log=*/true));
  // A list member the declaration makes a VECTOR column's value is its vector, as a write
  // would have made it.
  QD_TRY(hold_vector_members(db, *find_table_schema(db, s.collection)));
  // The generated columns are computed over the rows taken over, as ADD COLUMN computes them.
  QD_TRY(fill_stored_generated(db, *find_table_schema(db, s.collection)));
  return 1;
}

QResult<void> check_index_declaration(const Database& db, const std::string& collection, IndexMethod method,
                                      const std::vector<std::string>& fields, const std::string& name) {
  QD_TRY(check_name(NameKind::Table, collection));
  if (!name.empty()) {
    QD_TRY(check_name(NameKind::Index, name));
    if (std::optional<std::string> why =
            db.catalog().index_name_refusal(collection, name, method, fields, /*older_taken=*/db.replaying()))
      return std::unexpected(QueryError::invalid_value(std::move(*why)));
  }
  if (fields.empty())
    return std::unexpected(QueryError::invalid_value("an index declaration names at least one field"));
  const ComparedColumns columns(db.catalog(), collection);
  SeenNames named;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    QD_TRY(check_name(NameKind::IndexedField, field));
    if (named.seen_or_add(field)) {
      return std::unexpected(QueryError::invalid_value("field '" + field + "' is named twice in one " +
                                                       std::string(index_method_name(method)) +
                                                       " index declaration: name each field once"));
    }
    // A log record replayed, or an index already declared (REINDEX, the same CREATE again),
    // keeps what older builds took.
    const bool older_taken = db.replaying() || db.catalog().index_declared(collection, method, field);
    if (std::optional<std::string> why = index_declaration_refusal(columns, collection, method, field, older_taken))
      return std::unexpected(QueryError::invalid_value(std::move(*why)));
    // An hnsw index holds the vectors put_vector stores, which it refuses under a system member.
    if (method == IndexMethod::Hnsw) {
      if (auto st = Database::check_vector_field(field, "hnsw index"); !st) return std::unexpected(store_error(st.error()));
    }
  }
  return {};
}

QResult<void> log_and_create_index(Database& db, const std::string& collection, IndexMethod method,
                                   const std::vector<std::string>& fields, const std::string& name) {
  QD_TRY(check_index_declaration(db, collection, method, fields, name));
  QD_TRY(log_statement(db, wal::CreateIndex{collection, std::string(index_method_name(method)), fields, name}));
  create_index(db, collection, method, fields, name);
  return {};
}

QResult<void> check_create_index(const Database& db, const stmt::CreateIndex& s) {
  // A name that two indexes shared would name neither, and a second name for one index would
  // make two of it; the same declaration again under its name is the same index. An empty
  // name is refused here: the record writes none for an index given none.
  if (s.name) QD_TRY(check_name(NameKind::Index, *s.name));
  return check_index_declaration(db, s.collection, s.method, s.fields, s.name.value_or(std::string()));
}

ExecResult execute_create_index(Database& db, stmt::CreateIndex s) {
  if (s.name) QD_TRY(check_name(NameKind::Index, *s.name));
  QD_TRY(log_and_create_index(db, s.collection, s.method, s.fields, s.name.value_or(std::string())));
  return 1;
}

QResult<void> check_drop_index(const Database& db, const stmt::DropIndex& s) {
  if (s.if_exists || db.catalog().index_declared(s.collection, s.method, s.field)) return {};
  return std::unexpected(index_missing(s.field, s.collection));
}

ExecResult execute_drop_index(Database& db, stmt::DropIndex s) {
  QD_TRY(check_drop_index(db, s));
  if (!db.catalog().index_declared(s.collection, s.method, s.field)) return 0;
  QD_TRY(log_statement(db, wal::DropIndex{s.collection, std::string(index_method_name(s.method)), s.field}));
  drop_index(db, s.collection, s.method, s.field);
  return 1;
}

ExecResult execute_reindex(Database& db, stmt::Reindex s) {
  // Rebuilds only what is declared: declaring a missing index here (a table too, for an
  // unknown name) did what CREATE INDEX says, not what REINDEX says.
  for (const std::string& field : s.fields) {
    if (!db.catalog().index_declared(s.collection, s.method, field)) {
      return std::unexpected(index_missing(field, s.collection));
    }
  }
  QD_TRY(log_and_create_index(db, s.collection, s.method, s.fields));
  return 1;
}

ExecResult execute_drop_table(Database& db, stmt::DropTable s) {
  if (!table_exists(db, s.name)) {
    if (s.if_exists) return 0;
    return std::unexpected(table_missing(s.name));
  }
  // The next REFRESH of a view reading the table would read no rows and remove all its own.
  QD_TRY(check_view_readers(db, s.name, {}, "drop table '" + s.name + "'"));
  QD_TRY(log_statement(db, wal::DropTable{s.name}));
  return drop_table(db, s.name);
}

}  // namespace qd
