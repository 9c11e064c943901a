// ALTER TABLE: the five operations on a declared table. Each makes all its tests before its
// first change, so a refused operation leaves everything as it was. Payload rewrites append
// the new texts and go through the store's one index upkeep (rewrite_payloads), like every other
// writer; they write no log record of their own (the AlterTable record replays them) and
// leave _updated_unix alone.
#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/declaration_rules.h"
#include "core/database.h"
#include "core/field_indexes.h"
#include "core/vector_index.h"
#include "exec/ddl_exec.h"
#include "exec/dml_support.h"
#include "exec/schema_ddl.h"
#include "exec/schema_json.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "exec/views.h"
#include "index/bm25_db.h"
#include "index/gin_db.h"
#include "index/search_db.h"
#include "util/json_raw.h"
#include "util/variant_list.h"

namespace qd {

namespace {

QueryError column_missing(std::string_view column, std::string_view table) {
  return QueryError::invalid_value("column '" + std::string(column) + "' does not exist in '" + std::string(table) + "'");
}

// The six declaration lists the column operations touch alike (search lists are renamed on
// their own; build versions are never changed by them).
std::array<std::vector<std::string>*, 6> column_lists(IndexHint& h) {
  return {&h.hash, &h.range, &h.fulltext, &h.bm25, &h.spatial, &h.vector};
}

// The first generated column of the table, other than `column` itself, that reads `column`.
const FieldDef* generated_reader(TableSchema& s, std::string_view column) {
  for (FieldDef& f : s.fields) {
    if (!f.generated || f.name == column) continue;
    bool reads = false;
    for_each_bare_member(*f.generated, [&](const std::string& name) { reads = reads || name == column; });
    if (reads) return &f;
  }
  return nullptr;
}

std::vector<FieldDef>::iterator find_column(TableSchema& s, std::string_view name) {
  return std::find_if(s.fields.begin(), s.fields.end(), [&](const FieldDef& f) { return f.name == name; });
}

// Rewrites the payloads of the table's member nodes that `change` edits (rewrite_rows).
// Returns the number of payloads rewritten. With `log`, each new text is logged as its node's
// record (the values a replay could not compute again, such as a fresh UUID); without it the
// AlterTable record stands for these texts. A logged text the log refuses (one over its
// record limit) fails the ALTER, which its statement's unit then undoes whole.
QResult<uint64_t> rewrite_payloads(Database& db, CollectionHash h, const std::function<bool(JsonValue&)>& change,
                                   bool log = false) {
  return rewrite_rows(db, h, [&](JsonValue& row, std::string_view) { return change(row); }, log && db.has_log());
}

// After a column left or joined a table's bm25 list: the field's index goes when no table
// declares it any more, and a newly declared field gets one (the open builds them itself).
void follow_bm25_declarations(Database& db, const std::string& field) {
  if (bm25_index_of(db, field)) {
    rebuild_collection_bm25(db, field);
    return;
  }
  if (!db.replaying() && db.catalog().field_declared_anywhere(IndexMethod::Bm25, field)) build_bm25_index(db, field);
}

// The table's declaration with `fields` as its columns.
TableSchema with_fields(const TableSchema& schema, std::vector<FieldDef> fields) {
  TableSchema out = schema;
  out.fields = std::move(fields);
  return out;
}

std::vector<FieldDef> added_fields(const TableSchema& schema, const FieldDef& def) {
  std::vector<FieldDef> out = schema.fields;
  out.push_back(def);
  return out;
}

// The table as the ALTER leaves it must describe rows a write can make: its columns' own
// values and the index methods over them (schema_declaration_refusal), at replay as well.
// An index the table held before the change, or a log record replayed, keeps what older
// builds took (older_index_kind).
QResult<void> check_declaration(const Database& db, const TableSchema& before, const TableSchema& after) {
  if (std::optional<std::string> why = schema_declaration_refusal(after, &before, db.replaying()))
    return std::unexpected(QueryError::invalid_value(std::move(*why)));
  return {};
}

QResult<uint64_t> add_column(Database& db, TableSchema& schema, std::string_view table, const alter::AddColumn& op,
                            AlterRun run) {
  if (find_column(schema, op.def.name) != schema.fields.end()) return std::unexpected(column_taken(op.def.name, table));
  QD_TRY(check_declaration(db, schema, with_fields(schema, added_fields(schema, op.def))));
  // A log an older build wrote replays as written, as its CreateTable records do.
  if (!db.replaying()) {
    std::vector<FieldDef> after = schema.fields;
    after.push_back(op.def);
    QD_TRY(check_generated_reads(after));
    if (run != AlterRun::CheckDeclarations) {
      // Rows that already hold vectors under the name must hold each as their member of a
      // VECTOR column, and none under a column of another kind.
      QD_TRY(check_vector_members(db, table, op.def));
      QD_TRY(check_declared_rows(db, with_fields(schema, std::move(after)), &schema));
    }
  }
  if (run != AlterRun::Apply) return 0;
  schema.fields.push_back(op.def);
  // Values the rows already hold are held in the column's form, as ALTER ... TYPE holds them,
  // so that times compare by instant (and are found by the text that wrote them) and a GEO
  // text and a number are the values a write would store (5 in INTEGER, 5.0 in REAL); a JSON
  // column keeps its values as a put keeps them.
  QD_TRY(hold_column_members(db, schema, /*log=*/false, op.def.name, !op.keeps_json_texts));
  // Lists the rows hold under a new VECTOR column become their vectors, logged after the
  // AlterTable record, which a replay runs without them.
  if (op.def.ty == ColumnType::Vector && !db.replaying()) QD_TRY(hold_vector_members(db, schema));
  // The rows already there take the column's DEFAULT or computed value as an INSERT would.
  // The write time a `*_at` / `*_time` name gives is a new row's: a row written before the
  // column stays without it, as CREATE TABLE over the same rows leaves it.
  // A replay takes the logged texts (a log an older build wrote has none, as that build
  // filled nothing, or the times it filled).
  FieldDef filled = op.def;
  filled.default_now = false;
  if (!filled.generated && !has_column_default(filled)) return 0;
  // Counts the rows it filled, as DROP COLUMN counts the rows it emptied.
  return fill_stored_rows(db, with_fields(schema, {filled}), db.write_time_ms());
}

QResult<uint64_t> drop_column(Database& db, TableSchema& schema, std::string_view table,
                              const alter::DropColumn& op, AlterRun run) {
  auto col = find_column(schema, op.name);
  if (col == schema.fields.end()) {
    if (op.if_exists) return 0;
    return std::unexpected(column_missing(op.name, table));
  }
  // A view reading the column would lose it from its rows at the next REFRESH, or the REFRESH
  // itself would fail with its rows gone.
  QD_TRY(check_view_readers(db, table, op.name, "drop column '" + op.name + "' of '" + std::string(table) + "'",
                            ", and create it again without '" + op.name + "'"));
  // Later rows would compute the generated column from a member that is never there.
  if (const FieldDef* reader = generated_reader(schema, op.name)) {
    return std::unexpected(QueryError::invalid_value("column '" + op.name + "' is read by the generated column '" + reader->name +
                                                     "' of '" + std::string(table) + "': drop '" + reader->name + "' first"));
  }
  // The store keeps no removal of a vector: the rows would go on holding one the column no
  // longer shows. A log an older build wrote replays as written.
  if (!db.replaying() && run != AlterRun::CheckDeclarations) {
    if (std::optional<NodeId> holder = first_vector_holder(db, table, op.name))
      return std::unexpected(vector_held(db, "drop column '" + op.name + "'", *holder, op.name));
  }
  if (run != AlterRun::Apply) return 0;
  schema.fields.erase(col);
  // The GIN, BM25 and vector indexes of the field are rebuilt below from the tables that
  // still declare it, or dropped.
  for (std::vector<std::string>* list : column_lists(schema.indexes)) std::erase(*list, op.name);
  keep_declared_names(schema.indexes);

  CollectionHash h = collection_hash_of(table);
  field_indexes(db).drop(h, op.name);
  QD_ASSIGN_OR_RETURN(uint64_t n, rewrite_payloads(db, h, [&](JsonValue& v) { return v.is_object() && v.erase(op.name); }));
  follow_bm25_declarations(db, op.name);
  rebuild_collection_gin(db, op.name);  // gone when no table declares it any longer
  if (vector_indexes(db).hnsw_graph(op.name)) vector_indexes(db).rebuild_field_hnsw(db, op.name);
  return n;
}

// The declarations with the column `from` named `to`, and the generated columns that read it
// reading it under its new name, as later rows hold it.
std::vector<FieldDef> renamed_fields(std::vector<FieldDef> fields, std::string_view from, const std::string& to) {
  for (FieldDef& f : fields) {
    if (f.name == from) f.name = to;
    if (!f.generated) continue;
    for_each_bare_member(*f.generated, [&](std::string& name) {
      if (name == from) name = to;
    });
  }
  return fields;
}

QResult<uint64_t> rename_column(Database& db, TableSchema& schema, std::string_view table,
                                const alter::RenameColumn& op, AlterRun run) {
  // A member the table indexes or its documents hold ("held" below) is renamed like a declared
  // column, so a table that CREATE INDEX declared (no columns) takes the rename too.
  bool declared = find_column(schema, op.old_name) != schema.fields.end();
  bool indexed = column_name_kind(schema.indexes, op.old_name) == NameKind::IndexedField;
  // A member's vectors are kept under its name and would not move with it, nor would the
  // rows' vectors under the new name become the renamed member's (a log an older build wrote
  // replays as written).
  const std::string action = "rename column '" + op.old_name + "' to '" + op.new_name + "'";
  // The expression would name the column by a word that reads back as a text or a keyword,
  // so its DDL would make another table.
  if (const FieldDef* reader = generated_reader(schema, op.old_name); reader && !is_plain_sql_name(op.new_name)) {
    return std::unexpected(QueryError::invalid_value(
        "cannot " + action + ": the generated column '" + reader->name + "' reads it, and a generated expression names "
        "a column by one plain word that is no keyword; choose such a name, or drop '" + reader->name + "' first"));
  }
  const bool rows = run != AlterRun::CheckDeclarations;
  for (const std::string* name : {&op.old_name, &op.new_name}) {
    if (!rows || (name == &op.new_name && db.replaying())) continue;
    if (std::optional<NodeId> vector_row = first_vector_holder(db, table, *name))
      return std::unexpected(vector_held(db, action, *vector_row, *name));
  }
  // The rename writes each document's member under the new name: one that a document already
  // holds would be overwritten, and an index moved along would lack the documents holding it.
  bool held = declared || indexed;
  std::optional<NodeId> holder;
  CollectionHash h = collection_hash_of(table);
  if (IdListRef members = rows ? db.collection_node_ids(h) : IdListRef()) {
    std::string scratch;
    for (NodeId id : *members) {
      NodeRef node = db.node_data(id);
      if (!node) continue;
      auto text = db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch);
      if (!text) continue;
      held = held || find_json_value_raw(*text, op.old_name).has_value();
      if (!holder && find_json_value_raw(*text, op.new_name)) holder = id;
      if (held && holder) break;
    }
  }
  // Without the rows, a member no declaration names may be one a row holds by COMMIT.
  if (!held && rows) return std::unexpected(column_missing(op.old_name, table));
  QD_TRY(check_view_readers(db, table, op.old_name,
                            "rename column '" + op.old_name + "' of '" + std::string(table) + "' to '" + op.new_name + "'",
                            ", and create it again reading '" + op.new_name + "'"));
  QD_TRY(check_name(column_name_kind(schema.indexes, op.old_name), op.new_name));
  if (op.new_name == op.old_name || find_column(schema, op.new_name) != schema.fields.end())
    return std::unexpected(column_taken(op.new_name, table));
  if (holder) {
    return std::unexpected(QueryError::invalid_value(
        "cannot rename column '" + op.old_name + "' to '" + op.new_name + "': the document '" +
        db.node_slug(*holder).value_or(std::string()) + "' of '" + std::string(table) + "' already holds a member '" +
        op.new_name + "'"));
  }
  std::vector<FieldDef> after = renamed_fields(schema.fields, op.old_name, op.new_name);
  if (!db.replaying()) QD_TRY(check_generated_reads(after));
  if (run != AlterRun::Apply) return 0;
  schema.fields = std::move(after);

  // The field index moves with the column (the values it holds do not change); it moves
  // before the rewrite so the upkeep sees it under the name the new payloads use.
  field_indexes(db).rename(h, op.old_name, op.new_name);
  for (std::vector<std::string>* list : column_lists(schema.indexes)) {
    std::replace(list->begin(), list->end(), op.old_name, op.new_name);
  }
  bool searched = false;
  for (std::vector<std::string>& list : schema.indexes.search) {
    searched = searched || std::find(list.begin(), list.end(), op.old_name) != list.end();
    std::replace(list.begin(), list.end(), op.old_name, op.new_name);
  }
  for (IndexName& named : schema.indexes.names) std::replace(named.fields.begin(), named.fields.end(), op.old_name, op.new_name);
  QD_ASSIGN_OR_RETURN(uint64_t n, rewrite_payloads(db, h, [&](JsonValue& v) {
                        if (!v.is_object()) return false;
                        JsonValue* member = v.find(op.old_name);
                        if (!member) return false;
                        JsonValue moved = std::move(*member);
                        v.erase(op.old_name);
                        v.set(op.new_name, std::move(moved));
                        return true;
                      }));
  follow_bm25_declarations(db, op.old_name);
  follow_bm25_declarations(db, op.new_name);
  // The GIN index follows the declaration to its new name.
  rebuild_collection_gin(db, op.old_name);
  rebuild_collection_gin(db, op.new_name);
  vector_indexes(db).follow_hnsw_declarations(db);
  // The search index reads the fields its declarations name; the open builds it itself.
  if (searched && !db.replaying()) update_search_indexes_for(db, table);
  return n;
}

QResult<uint64_t> rename_table(Database& db, std::string_view table, const alter::RenameTable& op, AlterRun run) {
  // A view writes its rows under its own name: renamed, its REFRESH would meet rows it
  // cannot own and its new name would name no view.
  for (std::string_view name : {table, std::string_view(op.new_name)}) {
    if (!is_view(db, name)) continue;
    return std::unexpected(QueryError::invalid_value(
        "cannot rename table '" + std::string(table) + "' to '" + op.new_name + "': '" + std::string(name) +
        "' is a materialized view, which keeps its name; DROP TABLE it and create the view again under the new name"));
  }
  // A view reads its source by name: renamed, the next REFRESH would read no rows and remove
  // every row of the view with its edges.
  QD_TRY(check_view_readers(db, table, {}, "rename table '" + std::string(table) + "' to '" + op.new_name + "'",
                            ", and create it again over '" + op.new_name + "'"));
  if (db.catalog().contains(op.new_name)) {
    return std::unexpected(QueryError::invalid_value("table '" + op.new_name + "' already exists"));
  }
  CollectionHash h_old = collection_hash_of(table);
  CollectionHash h_new = collection_hash_of(op.new_name);
  // A populated collection of the new name counts as a table too: taking its name would
  // leave its nodes outside every member list.
  if (h_new != h_old && run != AlterRun::CheckDeclarations) {
    if (IdListRef m = db.collection_node_ids(h_new); m && !m->empty()) {
      return std::unexpected(QueryError::invalid_value("table '" + op.new_name + "' already exists"));
    }
  }
  // The generated columns that read _collection hold the new name, as the rows written after
  // the rename will; a value the column refuses refuses the rename. A log an older build
  // wrote replays as written.
  const TableSchema* schema = find_table_schema(db, table);
  const bool generated = schema && std::any_of(schema->fields.begin(), schema->fields.end(),
                                               [](const FieldDef& f) { return f.generated.has_value(); });
  if (generated && run != AlterRun::CheckDeclarations && !db.replaying()) {
    if (QResult<void> fits = check_declared_rows(db, *schema, schema, op.new_name); !fits) {
      const auto* refusal = std::get_if<QueryError::InvalidValue>(&fits.error().detail);
      return std::unexpected(QueryError::invalid_value("cannot rename table '" + std::string(table) + "' to '" +
                                                       op.new_name + "': under the new name " +
                                                       (refusal ? refusal->description : fits.error().message())));
    }
  }
  if (run != AlterRun::Apply) return 0;
  db.mutable_catalog().rename(table, op.new_name);
  uint64_t moved = db.rename_collection(table, op.new_name);
  // Every readable payload is written out again with the new "_collection"; nodes whose
  // payload does not read have moved to the new collection all the same.
  QD_TRY(rewrite_payloads(db, h_new, [&](JsonValue& v) {
    if (v.is_object()) v.set("_collection", JsonValue(op.new_name));
    return true;
  }));
  if (const TableSchema* renamed = find_table_schema(db, op.new_name)) QD_TRY(fill_stored_generated(db, *renamed));
  return moved;
}

QResult<uint64_t> alter_column_type(Database& db, TableSchema& schema, std::string_view table,
                                    const alter::AlterColumnType& op, AlterRun run) {
  auto col = find_column(schema, op.name);
  if (col == schema.fields.end()) return std::unexpected(column_missing(op.name, table));
  // The view's copy of the column keeps the kind its rows were written with until a REFRESH
  // writes them anew in another; to the same type the ALTER still rewrites values the view
  // copied (times held in an older form), so it is refused alike.
  QD_TRY(check_view_readers(db, table, op.name,
                            "change column '" + op.name + "' of '" + std::string(table) + "' to " +
                                column_type_keyword(op.ty),
                            ", and create it again once the column is changed"));
  FieldDef retyped = *col;
  retyped.ty = op.ty;
  std::vector<FieldDef> retyped_fields = schema.fields;
  retyped_fields[size_t(col - schema.fields.begin())] = retyped;
  QD_TRY(check_declaration(db, schema, with_fields(schema, std::move(retyped_fields))));
  // The rows' vectors would stay in the store beside a member of another type. A log an older
  // build wrote replays as written.
  if (run == AlterRun::CheckDeclarations) return 0;
  if (op.ty != ColumnType::Vector && !db.replaying()) {
    if (std::optional<NodeId> holder = first_vector_holder(db, table, op.name)) {
      return std::unexpected(vector_held(
          db, "change column '" + op.name + "' to " + column_type_keyword(op.ty), *holder, op.name));
    }
  }
  // The rows must fit the new type as CREATE TABLE over them would take them, at replay too:
  // the rows a logged ALTER meets are those its statement met.
  {
    std::vector<FieldDef> after = schema.fields;
    after[size_t(col - schema.fields.begin())] = retyped;
    QD_TRY(check_declared_rows(db, with_fields(schema, std::move(after)), &schema));
  }
  if (run != AlterRun::Apply) return 0;
  col->ty = op.ty;
  // Stored values are not converted, but for those held in the column's form (times, so that
  // the rows compare by instant; GEO texts, as a write reads them; numbers of the column's
  // kind); a btree index is built again for the declared type.
  // The count is the rows written anew, as UPDATE counts the rows it changes.
  QD_ASSIGN_OR_RETURN(const uint64_t rewritten,
                      hold_column_members(db, schema, /*log=*/false, op.name, !op.keeps_json_texts));
  if (op.ty == ColumnType::Vector && !db.replaying()) QD_TRY(hold_vector_members(db, schema));
  // The generated columns read the values as the new type holds them (the retyped column
  // itself reads its text as its new kind). A row whose generated value changes is one whose
  // retyped member was rewritten, unless the retyped column is the generated one, whose
  // members no hold rewrites: the larger count is the rows written anew.
  QD_ASSIGN_OR_RETURN(const uint64_t generated, fill_stored_generated(db, schema));
  if (std::find(schema.indexes.range.begin(), schema.indexes.range.end(), op.name) != schema.indexes.range.end()) {
    CollectionHash h = collection_hash_of(table);
    field_indexes(db).drop(h, op.name);
    field_indexes(db).build(db, h, op.name);
  }
  return std::max(rewritten, generated);
}

}  // namespace

QResult<void> check_alter_alone(const AlterTableOp& op) {
  if (const auto* add = std::get_if<alter::AddColumn>(&op.base())) {
    QD_TRY(check_name(NameKind::Field, add->def.name));
    QD_TRY(check_own_value_type(add->def));
    // Existing columns were declared before it, so what it may read is its own affair.
    return check_generated_reads(std::span<const FieldDef>(&add->def, 1));
  }
  if (const auto* rename = std::get_if<alter::RenameTable>(&op.base())) return check_name(NameKind::Table, rename->new_name);
  if (const auto* rename = std::get_if<alter::RenameColumn>(&op.base())) return check_name(NameKind::Field, rename->new_name);
  return {};
}

QResult<uint64_t> alter_table(Database& db, std::string_view name, const AlterTableOp& op, AlterRun run) {
  QD_TRY(check_alter_alone(op));
  TableSchema* schema = find_table_schema(db, name);
  // An index gives a view a schema, and still its query gives its columns and REFRESH writes
  // them again: a renamed or added column would disagree with the rows it writes.
  if (holds_view_rows(db, name)) {
    return std::unexpected(QueryError::invalid_value(
        "'" + std::string(name) + "' is a materialized view, which ALTER TABLE does not change; DROP TABLE it and "
        "create the view again"));
  }
  if (!schema) return std::unexpected(table_missing(name));
  return std::visit(
      Overloaded{
          [&](const alter::AddColumn& x) { return add_column(db, *schema, name, x, run); },
          [&](const alter::DropColumn& x) { return drop_column(db, *schema, name, x, run); },
          [&](const alter::RenameColumn& x) { return rename_column(db, *schema, name, x, run); },
          [&](const alter::RenameTable& x) { return rename_table(db, name, x, run); },
          [&](const alter::AlterColumnType& x) { return alter_column_type(db, *schema, name, x, run); },
      },
      op.base());
}

ExecResult execute_alter_table(Database& db, stmt::AlterTable s) {
  // Logged once its tests pass and before the change: a refused ALTER leaves no record, and
  // one the replay refuses fails the open.
  wal::AlterTable record{s.collection, alter_table_op_to_json(s.op)};
  // A log that takes no write (a read-only open) refuses it before the ALTER's own tests.
  if (db.has_log() && !db.log()->writable()) QD_TRY(log_statement(db, record));
  QD_TRY(alter_table(db, s.collection, s.op, AlterRun::CheckWhole));
  QD_TRY(log_statement(db, std::move(record)));
  return alter_table(db, s.collection, s.op);
}

}  // namespace qd
