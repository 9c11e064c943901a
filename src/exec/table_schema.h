// Declared tables: lookup in the Database's catalog, the column type check and row completion
// that every write into a declared table shares (INSERT, UPDATE, put, put_many, a view's
// REFRESH), and the filling of column defaults and generated columns.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "catalog/schema_types.h"
#include "format/ids.h"
#include "sql/column_values.h"
#include "sql/compared_values.h"
#include "sql/parsed_query.h"
#include "sql/statement.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

class Database;

// The declared schema of a collection, or null. The pointer is valid until the next schema
// statement (CREATE/DROP/ALTER TABLE, CREATE INDEX).
const TableSchema* find_table_schema(const Database& db, std::string_view collection);
TableSchema* find_table_schema(Database& db, std::string_view collection);

// Whether this member of this row holds a vector: the vector the store keeps for the node
// under `field`, or nothing. The one answer every write road and ALTER asks, so that a VECTOR
// column's vector and its payload member never drift apart.
std::optional<std::vector<float>> held_vector(const Database& db, std::string_view slug, std::string_view field);
// The first row of `collection` (membership order) whose member `field` holds a vector.
std::optional<NodeId> first_vector_holder(const Database& db, std::string_view collection, std::string_view field);
// The refusal of an ALTER over a member that holds vectors: "cannot {action}: the row 'p/a'
// holds a vector, which the store keeps under 'emb'".
QueryError vector_held(const Database& db, std::string_view action, NodeId holder, std::string_view field);
// The rows of `collection` whose stored vector under the column `field` does not fit it: under
// a VECTOR column, one that is not the row's member (absent or another value), as the
// declaration would show one and search the other; under a column of another kind, any.
// Error: "the document 'p/a' of 'p' does not fit the declaration: field 'emb': the row holds
// the vector [1,2], its member is absent" / "field 'emb': expected Text, got a vector".
QResult<void> check_vector_members(const Database& db, std::string_view collection, const FieldDef& field);

// The refusal of a null written over a VECTOR column's stored vector, which the store keeps
// no removal of: "column 'e' is VECTOR: a null cannot remove its stored vector; ...".
QueryError vector_nulled(const FieldDef& field);

// Why a column of another kind than VECTOR holds no vector: "field 'x' of table 't' is
// declared TEXT; only a VECTOR column or an undeclared field holds a vector".
std::string vector_under_column(const FieldDef& f, std::string_view collection);

// A row written over a stored one (INSERT of its key, put, put_many) replaces the row, not
// the vectors beside it: a VECTOR column's stored vector that `row` leaves out stays the
// row's member (the generated columns then read it), and a null over one is refused (vector_nulled). `vectors` are those the write
// itself gives, which replace the stored ones. A stored vector the columns refuse (under a
// column of another kind, vector_under_column, or an empty one) refuses the row.
QResult<void> keep_stored_vectors(const Database& db, const TableSchema& schema, std::string_view slug,
                                  JsonValue& row, std::span<const PendingVector> vectors);
// Whether a declared column of `schema` holds a stored vector for `slug`: only then can
// keep_stored_vectors change or refuse a row.
bool holds_column_vectors(const Database& db, const TableSchema& schema, std::string_view slug);

// Every SET item whose name is a declared field, in SET order, against its type; a SET of a
// generated column only where the SET list gives every member it reads, and the value they
// compute ("column 'g' is generated: ..."), whatever the rows hold.
QResult<void> check_assignments(const TableSchema& schema, std::span<const Assignment> sets);
// A SET of null for a VECTOR column whose vector the row `slug` holds is refused
// (vector_nulled: the store keeps no removal of one); on a row holding none it writes null.
QResult<void> check_vector_nulls(const Database& db, const TableSchema& schema, std::string_view slug,
                                 std::span<const Assignment> sets);

// Whether the number list `v` written into the member of column `f` (null: no column of that
// name) of `schema` (null: an undeclared table) also becomes its vector: under a VECTOR column
// (which refuses a list no vector holds); where the table declares no columns (undeclared, or
// declared by an index alone: an index changes no answer) only when a vector holds its numbers,
// else the list is the member alone, as put keeps it (1e-50 would read as 0, 1e39 as infinite).
bool list_makes_vector(const TableSchema* schema, const FieldDef* f, const PendingVector& v);

// A number list an INSERT wrote for a member of a declared table other than a VECTOR column
// goes into `row` under its name (the numbers as given; in a declared column those beyond the
// float range null), where the column check sees it; the others stay pending vectors.
void place_pending_vectors(const TableSchema& schema, JsonValue& row, std::vector<PendingVector>& vectors);

// The one completion and check of a whole row written into a declared table, by INSERT, put,
// put_many and a view's REFRESH. On an object `row` (anything else is left to the store):
// a VECTOR column's non-empty list of numbers goes to `vectors` (the vector store serves
// it) and stays in the row as vector_member gives it; column defaults fill the columns the row lacks (fill_column_defaults);
// each generated column is computed in declaration order (later ones see earlier ones), and a
// row that brings another value for one is refused; then every declared member must be of its
// column's type. Nothing else is changed. `json`, when given, is the text `row` was read from:
// a float's digits as written there are the ones a TIMESTAMPTZ column reads. `statement`: the
// row's values are a statement's (INSERT), read by read_statement_value, where a value put
// gives is read by read_column_value.
QResult<void> complete_declared_row(const TableSchema& schema, JsonValue& row, int64_t now_ms,
                                    std::vector<PendingVector>& vectors, std::string_view json = {},
                                    bool statement = false);

// The rows the collection `schema` declares already holds, each against complete_declared_row
// (on a copy: nothing is changed) and its stored vectors against the fields' types, in
// membership order; the VECTOR members it would make vectors are checked as put_vector checks
// them, against the field's length and one another. Error, for the first that does not fit: "the document 'p/b' of 'p' does
// not fit the declaration: field 'n': expected Integer, got \"abc\"".
// A member a row holds under a generated column is computed anew when `before` (the table's
// declaration the rows were written under) declared that column generated too; otherwise it
// is the row's own, and must be the computed value: "... does not fit the declaration: it
// already holds a member 'g' (\"x\"), which the generated column 'g' would replace". With
// `collection_as`, each row is read as a member of that table (a rename's rows).
QResult<void> check_declared_rows(const Database& db, const TableSchema& schema, const TableSchema* before = nullptr,
                                  std::string_view collection_as = {});

// Rewrites the payloads of the collection's member nodes (membership order, each node once)
// that `change` edits, which says whether it did (it is given the row and its stored JSON
// text); an unreadable payload is left alone. With
// `log` each new payload is logged (a Put record). Returns the number of rows rewritten;
// error: a record the log refuses.
QResult<uint64_t> rewrite_rows(Database& db, CollectionHash h,
                               const std::function<bool(JsonValue&, std::string_view)>& change, bool log);

// The rows of the table whose TIMESTAMPTZ, GEO, INTEGER or REAL members are not in the
// column's form get it (read_column_value), as a write would have stored them: rows CREATE
// TABLE takes over and those of a column ALTER ... TYPE or ADD declares, so that they compare
// by instant, hold the geometry a GEO text stands for and hold one number kind (5 in INTEGER,
// 5.0 in REAL) as the rows written later do, through rewrite_rows. A JSON column's values stay
// as they are, as a put keeps them; with `older_json_texts` (the replay of an ALTER an older
// build logged, alter::AddColumn::keeps_json_texts) a text holding a JSON list or object becomes
// that value, as that build left it. With `only`, that column alone.
QResult<uint64_t> hold_column_members(Database& db, const TableSchema& schema, bool log, std::string_view only = {},
                                      bool older_json_texts = false);

// The rows of the table whose VECTOR members the store does not hold as their vectors get
// them, as a write would have made them: the member in 32-bit values, the vector stored
// beside it, both logged (a replay takes them from the log). For rows CREATE TABLE, ADD or
// ALTER ... TYPE of a VECTOR column take over, after check_declared_rows has passed them.
QResult<void> hold_vector_members(Database& db, const TableSchema& schema);

// Column defaults for an object `row`, in declaration order, for fields the row lacks
// (present fields, even null, are left alone): default_uuid4 a new v4 UUID; else
// default_uuid5 the v5 UUID of (namespace, name); else, for a Timestamptz column with
// default_now, the time `now_ms` (milliseconds since the epoch) as RFC 3339 text in UTC;
// a column of another type is never stamped. The system fields _created_unix / _updated_unix are left to the
// store, which stamps them on every write. A non-object row is left unchanged. A UUIDV5
// namespace that is no UUID (a table declared before CREATE refused one) fails the write.
QResult<void> fill_column_defaults(const TableSchema& schema, JsonValue& row, int64_t now_ms);
// Whether fill_column_defaults gives the column a value in a row that lacks it.
bool has_column_default(const FieldDef& f);

// Generated columns of an object `row`, in declaration order: each is set to the text of
// its expression over the row as it is at that moment, or null when it has none (later ones see
// earlier ones). A value
// the write gave a generated column (any member of the row, or with `whole_row` false only
// those `sets` names) must be that text, else the write is refused: "column 'c' is generated:
// its value is computed from the row and cannot be written". A non-object row is left
// unchanged.
QResult<void> fill_generated_columns(const TableSchema& schema, JsonValue& row, std::span<const Assignment> sets = {},
                                     bool whole_row = true);

// The rows of the table `filled` declares take the DEFAULT and generated values of its
// columns (fill_column_defaults, then fill_generated_columns, a member under a generated
// column replaced): the one fill of rows already stored, after check_declared_rows passed
// them. Each row rewritten is logged after the statement's record; a replay takes those texts
// and fills nothing. Returns the number of rows rewritten.
QResult<uint64_t> fill_stored_rows(Database& db, const TableSchema& filled, int64_t now_ms);
// fill_stored_rows of the generated columns of `schema` alone: after a change that alters
// what they read (CREATE TABLE over rows, RENAME TO, ALTER ... TYPE).
QResult<uint64_t> fill_stored_generated(Database& db, const TableSchema& schema);

// A column whose own value no row could hold (column_declaration_refusal): a generated column
// or a UUID DEFAULT of a type that holds no text, or a generated column with a DEFAULT.
// Errors: "generated column 'c' computes a text: declare it TEXT, not INTEGER", "column 'a'
// is INTEGER but its DEFAULT UUIDV4() gives a text ...", "column 'a' is generated and has
// DEFAULT UUIDV4(): ...".
QResult<void> check_own_value_type(const FieldDef& field);

// A generated column may read only columns computed before it: not itself, at one remove or
// more ("generated column 'a' reads itself through 'b'"), nor a generated column declared
// after it (computed in declaration order, it would see that one missing), nor a clock
// (_created_unix, _updated_unix) or _id, which the store stamps after them (`logged`: a
// logged declaration, which keeps those reads as an older build took them).
QResult<void> check_generated_reads(std::span<const FieldDef> fields, bool logged = false);

// The declared table, with columns, that a payload text's `_collection` names, else with
// `view_kinds` the kinds a materialized view of that name keeps (Catalog::columns_of), or
// null. The text is searched only while some table declares columns or a view keeps kinds.
const TableSchema* declared_table_of_text(const Database& db, std::string_view payload, bool view_kinds = true);

// Names of the schema's Geo columns, in declaration order.
std::vector<std::string> geo_column_names(const TableSchema& schema);

}  // namespace qd
