// The statement parser: text of one data, schema, transaction or setting statement ->
// Statement. parse_statement is the entry; the per-form readers below are what it
// dispatches to, exposed so that each form can be tested on its own.
//
// Every reader takes the cursor positioned as its comment says, consumes what it
// recognises and returns the value or the first QueryError. None of them checks what
// follows the form; parse_statement refuses any trailing token.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/condition.h"
#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "catalog/schema_types.h"
#include "sql/statement.h"
#include "util/json.h"
#include "util/name_set.h"
#include "util/query_error.h"

namespace qd {

// Most rows one INSERT ... VALUES may carry.
inline constexpr size_t kMaxInsertRows = 1'000'000;

// Parses one statement with the values bound to $1, $2, ... (consumed; empty without
// parameters). CREATE MATERIALIZED VIEW and REFRESH [MATERIALIZED] VIEW are recognised on
// the text; everything else is lexed, refused when its brackets nest deeper than 256
// levels, and dispatched on its first keyword. A complete statement must be followed by the
// end of input ("expected end of input, got `...`"); a trailing ";" is dropped by the lexer.
QResult<Statement> parse_statement(std::string_view text, std::vector<JsonValue> params);

// ---- Shared readers ----

// A name (identifier, string or keyword text), optionally "public" "." name; any other
// schema fails with "schema \"x\" does not exist". A bare ALL is refused: it names every node.
QResult<std::string> parse_table_name(Parser& p);

// The first property named exactly "_key", or null.
const JsonValue* find_key_property(const std::vector<std::pair<std::string, JsonValue>>& props);

// ---- INSERT ... VALUES (cursor on INTO) ----
QResult<Statement> parse_insert_values(Parser& p);
// An INSERT's _key value: a text of at least one character, else the error saying so.
QResult<void> check_insert_key(const JsonValue& key);
// The value a JSON-looking text (a list or an object, white space around it allowed) stands
// for; none for any other text, which stays the text itself. Every write road reads a written
// text through it. Error: an object naming a member twice (repeated_member_message), or one
// nested past the reader's depth limit ("recursion limit exceeded at line 1 column 640").
QResult<std::optional<JsonValue>> json_text_value(std::string_view s);
// A non-empty list of numbers: an INSERT keeps it as a vector, not in the payload.
bool is_vector_value(const JsonValue& v);
// A value an INSERT or UPDATE also writes as the member's vector: a non-empty list of numbers,
// or the empty list, which leaves the member an empty vector as put_vector([]) does (under a
// VECTOR column it stays refused).
bool writes_vector(const JsonValue& v);
// The 32-bit floats of a value writes_vector accepts.
std::vector<float> vector_floats(const JsonValue& v);
// The pending vector of column `field` for a value is_vector_value accepts.
PendingVector pending_vector(std::string field, const JsonValue& v);
// How an INSERT row's payload text is written member by member, without building a
// document value: possible when the columns are distinct and name neither _collection nor
// _id. The members are in stored (key) order.
struct DirectRowPlan {
  int key_column = -1;
  std::vector<int> member_order;  // column index, or kCollection / kId
  static constexpr int kCollection = -1;
  static constexpr int kId = -2;
};
std::optional<DirectRowPlan> plan_direct_row(const std::vector<std::string>& columns);
// The member name a plan entry stands for.
std::string_view direct_member_name(const std::vector<std::string>& columns, int m);
// An INSERT row's `_id`: the slug the row is stored under, or refused.
QResult<void> check_insert_id(const JsonValue& id, std::string_view slug);
// An INSERT's column list: each name once, and none the store writes over (_updated_unix).
QResult<void> check_insert_columns(const std::vector<std::string>& columns);
// One row of values against the column names: slug, payload text and vectors. Fails on a
// column/value count mismatch, a _key check_insert_key refuses, a _collection other than
// the table or an _id of another key (check_insert_id runs when the slug is known). The values
// are bound ones, each written as given.
QResult<InsertRow> prepare_insert_row(std::string_view collection,
                                      const std::vector<std::string>& columns,
                                      std::vector<JsonValue> values);

// ---- UPDATE and DELETE ----
QResult<Statement> parse_delete(Parser& p);       // cursor on FROM
QResult<Statement> parse_update(Parser& p);       // cursor on UPDATE
// What UPDATE refuses of a field its SET list names (a name no field may have, a system
// member, one `assigned` already holds), adding it to `assigned`; the replay of a logged
// UPDATE refuses the same.
QResult<void> check_update_field(SeenNameCopies& assigned, const std::string& field);
QResult<Statement> parse_update_edge(Parser& p);  // cursor on UPDATE, "(" after it
// One (collection/key) start when a condition is `_key = 'text'`, else the collection
// scan; then every other condition lowered in order.
StepList build_target_steps(std::string_view collection, ConditionList conds);

// ---- CREATE TABLE and ALTER TABLE (cursor on TABLE) ----
QResult<Statement> parse_create_table(Parser& p);
QResult<Statement> parse_alter_table(Parser& p);
// What ALTER TABLE refuses of an operation once read: a system member's column dropped,
// renamed, retyped or added (but _key), a rename to a system member's name, PRIMARY KEY on
// another column than _key, _key of another type than TEXT. The replay of a logged
// operation refuses the same.
QResult<void> check_alter_op(const AlterTableOp& op);
// What CREATE TABLE refuses of one column once read: PRIMARY KEY on another column than
// _key, _key of another type than TEXT, a system member's column declared as anything but
// what the system writes there (ADD COLUMN, `adding`, takes none but _key). The replay of a
// logged table or ALTER refuses the same.
QResult<void> check_column_declaration(const FieldDef& def, bool adding = false);
QResult<ColumnType> parse_column_type(Parser& p);
// An optional DEFAULT UUIDV4() / UUIDV5('ns', 'name'); sets the flags of `def`. DEFAULT
// followed by anything else is refused saying what DEFAULT takes.
QResult<void> parse_column_default(Parser& p, FieldDef& def);
// An optional GENERATED [ALWAYS] AS ( expr ) [STORED].
QResult<std::optional<StrExpr>> parse_generated_clause(Parser& p);
// A generated column's expression: what parse_string_expr reads with bare member names, less
// what cannot follow from the row alone (a parameter, NOW, AGE_DAYS, AGE_HOURS, UUIDV4), CASE,
// arithmetic and a nesting deeper than 32 calls, each refused naming it.
QResult<StrExpr> parse_generated_expr(Parser& p);
// The same over a whole text (the declaration as the catalog keeps it), which must end there.
QResult<StrExpr> read_generated_text(std::string_view text);
bool has_key_column(const std::vector<FieldDef>& fields);

// ---- CREATE INDEX (cursor on INDEX) ----
QResult<Statement> parse_create_index(Parser& p);

// ---- Edge statements (cursor on the "(" of the first edge) ----
QResult<Statement> parse_insert_edges(Parser& p);
QResult<Statement> parse_delete_edges(Parser& p);

// ---- MATCH ... INSERT (cursor on MATCH) ----
struct MatchInsertPredicate {
  std::string field;
  JsonValue value;
  CmpOp op = CmpOp::Eq;
  bool operator==(const MatchInsertPredicate&) const = default;
};
QResult<Statement> parse_insert_from_match(Parser& p);
// One member's tests in a MATCH ... INSERT's WHERE: they hold together (BETWEEN gives two),
// or with `negated` (NOT BETWEEN) they must not.
struct MatchInsertTest {
  std::vector<MatchInsertPredicate> tests;
  bool negated = false;
  std::string written;  // the member as written (`a.n`)
};
QResult<std::vector<MatchInsertTest>> parse_match_insert_where(Parser& p, std::string_view source_var);
QResult<MatchInsertTest> parse_match_insert_predicate(Parser& p, std::string_view source_var);

}  // namespace qd
