// Materialized views: a named query whose result rows are stored as ordinary nodes of the
// collection that bears the view's name (slug "{view}/{row id}"). CREATE stores the
// definition and fills the collection; REFRESH empties it and fills it again. Nothing else
// refreshes a view. A definition is logged and checkpointed with the view's column kinds
// (Catalog::view_columns), so it outlasts a reopen as the rows, written through the store's
// logged writes, do.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "catalog/schema_types.h"
#include "exec/statement_exec.h"
#include "format/ids.h"
#include "query/pipeline.h"

namespace qd {

class Database;

struct MaterializedView {
  std::string query;    // the text after AS, trimmed
  bool autoindex = false;
  std::string source;   // first_match_label of the query, or empty
  // Nodes this view wrote. A later CREATE of the name may take over a collection only when
  // every node in it is one of these.
  absl::flat_hash_set<NodeId> rows;
  // Defined by an open (a log record or a checkpoint), which keeps no list of its rows: every
  // node of its collection counts as one, until a CREATE or REFRESH writes them anew.
  bool adopts = false;
  // At a log's replay: the nodes put at this view's slugs since its last record, the rows a
  // row list logged after them may name.
  absl::flat_hash_set<NodeId> replayed_puts;
};

struct ViewTable {
  std::map<std::string, MaterializedView, std::less<>> views;
};

// One row of a view, checked and written out, not yet stored.
struct ViewRow {
  std::string slug;  // "{view}/{id}"
  std::string id;
  std::string text;  // the row object with "_key" and "_collection" set, compact JSON
  // What a declared table of the view's name gives its VECTOR columns (complete_put).
  std::vector<PendingVector> vectors;
  // The node whose vectors the row takes (a MATCH view's start node); 0 for none.
  NodeId source = 0;
};

// CREATE MATERIALIZED VIEW: refuses a name that is a declared table or whose collection holds
// nodes this view did not write; runs the query and checks every row before it stores the
// definition or writes a row. Over an existing view, its rows are replaced by the new ones.
// The number of rows stored.
ExecResult execute_create_view(Database& db, stmt::CreateMaterializedView s);
// REFRESH [MATERIALIZED] VIEW: runs the stored query and checks its rows first; only then
// removes every node of the view's collection and stores the new rows. Their number.
ExecResult execute_refresh_view(Database& db, stmt::RefreshMaterializedView s);

// A view's record read back at an open (a replayed CreateTable marked `view_columns`, or a
// checkpoint's): its column kinds and, where the record holds one, its definition, which live
// statements then find as CREATE left it. The one road a definition is stored by, live too.
void load_view_record(Database& db, TableSchema record);
// The view's record as a checkpoint keeps it: with the list of the rows the view holds now
// (a row removed since its last REFRESH is no longer one).
TableSchema view_record_to_keep(const Database& db, const TableSchema& held);
// What a view's CREATE refuses of the record it logs, for its replay: a name the rules
// refuse, a column name they refuse, a definition check_view_definition refuses, a row list
// naming a row that is not a node of its collection, a table declared with columns under the name.
QResult<void> check_view_record(const Database& db, const TableSchema& record);
// At a log's replay: notes a replayed put, for check_replayed_view_rows.
void note_replayed_put(Database& db, std::string_view slug);
// At a log's replay, before the record is loaded: a row list names the rows the view holds (the
// record its CREATE or REFRESH logs before writing) or rows put since the view's last record
// (the one logged after the rows, the old ones removed first). Refuses a list naming a node a
// put stored beside the view's rows: REFRESH would delete it as the view's.
QResult<void> check_replayed_view_rows(const Database& db, const TableSchema& record);
// What CREATE refuses of a definition before it runs it, over any data: a query that does not
// parse, or whose columns, all named in its text, include no "id" or "_key".
QResult<void> check_view_definition(std::string_view name, std::string_view query);
// What CREATE refuses of its definition before it reads a row or a declaration (also when
// queued in a transaction): a $n parameter, and what check_view_definition refuses of a
// query (a SHOW text, which runs on the query road, is read as it runs).
QResult<void> check_view_query(std::string_view name, std::string_view query);

// What REFRESH refuses before it reads a row: a name no view is defined under.
QResult<void> check_refresh_view(const Database& db, std::string_view name);

// DROP TABLE of a view's collection: its definition goes with its rows (a COMMIT that fails
// puts it back), so that no REFRESH writes them again.
void drop_view_definition(Database& db, std::string_view name);
// Whether a materialized view of the name is defined.
bool is_view(const Database& db, std::string_view name);
// Whether the collection holds a materialized view's rows: a view of the name is defined, or
// the column kinds of one are kept for its rows (they outlive the definition until DROP
// TABLE). Their columns are the view's query's: CREATE TABLE and ALTER TABLE refuse them.
bool holds_view_rows(const Database& db, std::string_view name);
// The one refusal of a change to a table a live view reads, which the view's next REFRESH
// would lose its rows (or their columns) over: RENAME TO and DROP TABLE of `table`, and,
// naming `column`, RENAME COLUMN, DROP COLUMN and ALTER ... TYPE of it. A view reads the table
// where any word of its query is spelled as the name (a FROM item, a MATCH label, a join
// item; for a column, also a MATCH node without a label, which may bind a node of any table),
// and the column where also one is spelled as the column or is a `*`. Error: "cannot
// {action}: the materialized view 'v' reads it by that name; DROP TABLE v first{then}" (the
// name double-quoted when it is no plain word).
QResult<void> check_view_readers(const Database& db, std::string_view table, std::string_view column,
                                 std::string_view action, std::string_view then = {});

// The rows of `query` as the view `name` stores them: rows that are not JSON objects are
// passed over. Errors, with nothing written: the query's own error, the projection error of
// a row without a string "id" (or, lacking "id", a string "_key"), an id two rows give, a
// column named like a system member other than _key (unless the row shows a whole node,
// whose system members give way to the view node's own).
QResult<std::vector<ViewRow>> view_rows(const Database& db, std::string_view name, std::string_view query);
// The same for result rows already at hand (consumed).
QResult<std::vector<ViewRow>> view_rows_of(std::string_view name, std::vector<ResultRow> rows);

// The Vector columns, in declaration order, of the declared table named by the source
// label; none when it names no declared table.
std::vector<std::string> view_vector_columns(const Database& db, std::string_view source);

// The automatic indexes of a view, from every row it holds (members named "id" or starting
// with "_" left out), each list in name order: a bm25 index per member some row holds a text
// in, a spatial index per member every row holding it holds a geometry in (a GeoJSON object or
// a [longitude, latitude] position; not a field the rows hold vectors under), and an hnsw
// index per vector column of the source and per other field under which a row of the view
// holds a vector. A declaration the column kinds refuse (index_declaration_refusal) is passed
// over.
struct ViewIndexPlan {
  std::vector<std::string> text, geometry, vector;
};
ViewIndexPlan plan_view_indexes(const Database& db, std::string_view name, std::string_view source);

}  // namespace qd
