// CREATE / REFRESH MATERIALIZED VIEW. Both statements run the view's query and check every
// row before they change anything, so a query that fails, or a row without an identifier,
// leaves the view as it was. The rows are then written inside one statement scope: each
// put and remove logs its record, and the log is synced once at the end, as for INSERT.
#include "exec/views.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "core/database.h"
#include "core/vector_index.h"
#include "exec/ddl_exec.h"
#include "exec/declared_put.h"
#include "exec/dml_support.h"
#include "exec/query_entry.h"
#include "exec/schema_ddl.h"
#include "exec/schema_json.h"
#include "exec/table_schema.h"
#include "function/scalar_functions.h"
#include "match/row_shape.h"
#include "query/column_text.h"
#include "query/vector_columns.h"
#include "sql/compared_values.h"
#include "sql/query_text.h"
#include "format/system_members.h"
#include "sql/lexer.h"
#include "sql/match_label.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace qd {

namespace {

void delete_view_table(ViewTable* t) { delete t; }

template <class Db>
auto find_view(Db& db, std::string_view name) -> decltype(&db.view_table()->views.begin()->second) {
  auto* table = db.view_table();
  if (!table) return nullptr;
  auto it = table->views.find(name);
  return it == table->views.end() ? nullptr : &it->second;
}

// A node removed or written over is no longer a view's row: what stands at its slug is then
// the writer's, which REFRESH refuses rather than replace. A COMMIT that fails puts the row back.
void forget_view_row(Database& db, NodeId id) {
  ViewTable* table = db.view_table();
  if (!table) return;
  for (auto& [name, view] : table->views) {
    if (!view.rows.erase(id)) continue;
    db.on_undo([name = name, id](Database& d) {
      if (ViewTable* t = d.view_table())
        if (auto it = t->views.find(name); it != t->views.end()) it->second.rows.insert(id);
    });
  }
}

MaterializedView& view_entry(Database& db, std::string_view name) {
  if (!db.view_table()) {
    db.set_view_table(OwnedPart<ViewTable>(new ViewTable, &delete_view_table));
    db.set_row_hook(&forget_view_row);
  }
  auto& views = db.view_table()->views;
  auto it = views.find(name);
  if (it == views.end()) it = views.emplace(std::string(name), MaterializedView{}).first;
  return it->second;
}

// Whether the node is one of the view's rows: one it wrote, or, for a view an open defined,
// any node of its collection.
bool owns_row(const Database& db, const MaterializedView& view, std::string_view name, NodeId id) {
  if (view.rows.contains(id)) return true;
  if (!view.adopts) return false;
  NodeRef node = db.node_data(id);
  return node && node->collection() == name;
}

// Stores the view's record in the catalog and its definition, where it holds one, in the view
// table. The view's rows are those the record lists; a record without a list (an older
// build's) makes a view new to the table take its collection's nodes as its rows when `adopt`.
void define_view(Database& db, TableSchema record, bool adopt) {
  const std::string name = record.collection;
  const std::string query = record.view_query;
  const bool autoindex = record.view_autoindex;
  std::optional<TableSchema> listed;
  if (record.view_rows_listed) listed = record;
  db.mutable_catalog().put_view(std::move(record));
  if (query.empty()) return;
  const bool fresh = find_view(db, name) == nullptr;
  MaterializedView& view = view_entry(db, name);
  view.replayed_puts.clear();
  view.query = query;
  view.autoindex = autoindex;
  view.source = std::string(first_match_label(query).value_or(std::string_view()));
  // Live, the view's own rows are the ones it keeps (a removal takes a row out of them, not
  // out of the catalog's record); an open has only the record's.
  if (listed && adopt) {
    view.rows.clear();
    for (const std::string& id : listed->view_rows) view.rows.insert(node_id_of(name + "/" + id));
    view.adopts = false;
  } else if (fresh) {
    view.adopts = adopt;
  }
}

// A COMMIT that fails puts the view's nodes back; its definition goes back with them.
void journal_view(Database& db, std::string_view name) {
  std::optional<MaterializedView> before;
  if (const MaterializedView* v = find_view(db, name)) before = *v;
  db.on_undo([name = std::string(name), before = std::move(before)](Database& d) {
    if (before) view_entry(d, name) = *before;
    else if (ViewTable* t = d.view_table()) t->views.erase(name);
  });
}

QueryError projection_error(std::string_view name) {
  return QueryError::invalid_value("materialized view '" + std::string(name) +
                                   "' projection must include an 'id' (or '_key') column");
}

// Whether every column of the query's rows is named in its text and none is "id" or "_key":
// such a query gives no row a key, over any data. A whole node, a `*` or a form whose columns
// only its rows tell is taken as keyed; its rows are checked as they come.
bool names_no_id_column(const ParsedQuery& parsed) {
  auto keyed = [](std::string_view column) { return column == "id" || column == "_key"; };
  if (auto* plain = std::get_if<pq::Steps>(&parsed.base())) {
    const std::vector<ProjectionColumn>* listed = nullptr;
    for (const Step& s : plain->steps) {
      if (auto* select = std::get_if<step::Select>(&s.base())) listed = &select->columns;
      else if (auto* group = std::get_if<step::GroupBy>(&s.base())) listed = &group->columns;
    }
    if (!listed) return false;
    for (const ProjectionColumn& text : *listed) {
      const std::string out = output_column_name(text);
      if (keyed(out) || out == "*" || out.ends_with(".*") || column_source(text) == "*") return false;
    }
    return !listed->empty();
  }
  if (auto* select = std::get_if<pq::Select>(&parsed.base())) {
    const SelectQuery& q = select->query;
    if (q.graph || q.with_stages || q.returns.empty()) return false;
    for (const SelectExpr& e : q.returns) {
      if (keyed(e.name) || std::holds_alternative<sel::VarAll>(e.expr)) return false;
      if (auto* f = std::get_if<sel::Field>(&e.expr); f && (f->field == "*" || f->field.empty())) return false;
    }
    return true;
  }
  return false;
}

// A view stores its rows as the nodes of its own collection and REFRESH removes every node
// there, so it must never take over a table or a collection of someone else's nodes: they
// would be overwritten now and deleted by the next REFRESH. REFRESH asks again (`verb`
// "refresh"): a put or INSERT may have added such nodes since.
QResult<void> check_view_name(const Database& db, std::string_view name, const MaterializedView* own,
                              std::string_view verb = "create") {
  // Rows of an empty name would be slugs "/{id}" in a collection that no REFRESH could find.
  if (name.empty()) return std::unexpected(QueryError::invalid_value("a materialized view needs a name"));
  QD_TRY(check_name(NameKind::Table, name));
  if (!own && db.catalog().contains(name)) {
    return std::unexpected(QueryError::invalid_value("cannot create materialized view '" + std::string(name) +
                                                     "': a table of that name exists"));
  }
  if (IdListRef members = db.collection_node_ids(collection_hash_of(name))) {
    for (NodeId id : *members) {
      if (own && owns_row(db, *own, name, id)) continue;
      return std::unexpected(QueryError::invalid_value(
          "cannot " + std::string(verb) + " materialized view '" + std::string(name) + "': collection '" +
          std::string(name) + "' holds nodes that are not this view's rows (" +
          db.node_slug(id).value_or(std::string()) + "); remove them, or " +
          (own ? "DROP TABLE and create the view again" : "give the view another name")));
    }
  }
  return {};
}

// A row is written at "{view}/{id}": a node already there must be one of the view's own rows,
// still in its collection. Another collection's node (or one a put moved out) would be taken
// over and rewritten as the view's.
QResult<void> check_row_slugs(const Database& db, std::string_view name, const MaterializedView* own,
                              const std::vector<ViewRow>& rows, std::string_view verb) {
  for (const ViewRow& row : rows) {
    const NodeId id = node_id_of(row.slug);
    NodeRef node = db.node_data(id);
    if (!node || (own && owns_row(db, *own, name, id) && node->collection() == name)) continue;
    return std::unexpected(QueryError::invalid_value(
        "cannot " + std::string(verb) + " materialized view '" + std::string(name) + "': its row '" + row.slug +
        "' would replace a node that is not this view's row; remove it, or give the row another id"));
  }
  return {};
}

// The fields under which the node holds a vector, in name order.
std::vector<std::string> vector_fields_of(const Database& db, NodeId id) {
  std::vector<std::string> out;
  for (const auto& [field, store] : vector_indexes(db).vector_stores())
    if (store.contains(id)) out.push_back(field);
  std::sort(out.begin(), out.end());
  return out;
}

// Each view node gets every vector the node its row came from holds, whichever write made it
// (put_vector, a VECTOR column, an INSERT list), but under a column of another type a table
// declared under the view's name gives; a row without a source node gets none. A copy that
// fails is passed over: the row itself is stored.
void copy_source_vectors(Database& db, const TableSchema* view_table, std::string_view view_slug, NodeId source) {
  if (!source || !db.contains_id(source)) return;
  for (const std::string& field : vector_fields_of(db, source)) {
    const FieldDef* f = view_table ? find_field(*view_table, field) : nullptr;
    if (f && f->ty != ColumnType::Vector) continue;
    if (std::optional<std::vector<float>> v = vector_indexes(db).get_vector_by_id(source, field))
      (void)db.put_vector(view_slug, field, *v);
  }
}

// One automatic index, declared and built as CREATE INDEX does it, its declaration logged
// so that it outlives a reopen without a checkpoint. A declaration the log refuses is
// passed over, like any failure here.
void create_view_index(Database& db, std::string_view name, IndexMethod method, const std::string& field) {
  (void)log_and_create_index(db, std::string(name), method, {field});
}

void autoindex_view(Database& db, std::string_view name, std::string_view source) {
  ViewIndexPlan plan = plan_view_indexes(db, name, source);
  for (const std::string& f : plan.text) create_view_index(db, name, IndexMethod::Bm25, f);
  for (const std::string& f : plan.geometry) create_view_index(db, name, IndexMethod::Spatial, f);
  for (const std::string& f : plan.vector) create_view_index(db, name, IndexMethod::Hnsw, f);
}

// Stores checked rows in order, adding each written node to `written`. A put the store
// refuses stops the loop; the rows before it stay.
QResult<uint64_t> store_view_rows(Database& db, std::string_view name, const std::vector<ViewRow>& rows,
                                  absl::flat_hash_set<NodeId>& written) {
  const TableSchema* view_table = find_table_schema(db, name);
  uint64_t count = 0;
  for (const ViewRow& row : rows) {
    if (auto st = db.put(row.slug, row.text); !st) return std::unexpected(store_error(st.error()));
    if (auto st = put_vectors(db, row.slug, row.vectors); !st) return std::unexpected(store_error(st.error()));
    written.insert(node_id_of(row.slug));
    copy_source_vectors(db, view_table, row.slug, row.source);
    ++count;
  }
  return count;
}

// The edges to and from the view's rows that the new rows keep (the same slug), each once:
// REFRESH writes those rows anew and links these again, so they outlive it. An end that
// holds no node is known by its id alone: when one of the new rows is stored there, the edge
// is linked again at that row's slug; otherwise it could not be, and the REFRESH is refused
// naming it rather than drop it.
QResult<std::vector<EdgeRecord>> kept_row_edges(const Database& db, const MaterializedView& view,
                                                std::string_view name, const std::vector<ViewRow>& rows,
                                                std::string_view verb) {
  absl::flat_hash_set<std::string_view> kept;
  absl::flat_hash_map<NodeId, std::string_view> row_at;
  for (const ViewRow& row : rows) {
    row_at.emplace(node_id_of(row.slug), row.slug);
    if (owns_row(db, view, name, node_id_of(row.slug))) kept.insert(row.slug);
  }
  auto unlinkable = [&](std::string_view slug, const EdgeRecord& e, bool outgoing) {
    return QueryError::invalid_value(
        "cannot " + std::string(verb) + " materialized view '" + std::string(name) + "': its row '" + std::string(slug) +
        "' has an edge " + (outgoing ? "-[" : "<-[") + e.edge_type.value_or("") + (outgoing ? "]-> " : "]- ") +
        "a slug that holds no node, which " + to_ascii_upper(verb) +
        " could not link again; store a node at that end or unlink the edge first");
  };
  // The far end's slug, taken from the row stored there when no node holds it now.
  auto far_end = [&](std::optional<std::string>& end, NodeId id) {
    if (end) return true;
    auto row = row_at.find(id);
    if (row == row_at.end()) return false;
    end = std::string(row->second);
    return true;
  };
  // An edge to a row the view drops goes with that row.
  auto dropped = [&](const std::optional<std::string>& end) {
    return owns_row(db, view, name, node_id_of(*end)) && !kept.contains(*end);
  };
  std::vector<EdgeRecord> edges;
  for (std::string_view slug : kept) {
    const NodeId id = node_id_of(slug);
    // The records follow the lists entry by entry, which name the far ends' ids.
    std::vector<EdgeRecord> out = db.edges_from(slug);
    NeighborList out_list = db.out_neighbors(id);
    for (size_t i = 0; i < out.size(); ++i) {
      EdgeRecord& e = out[i];
      if (!far_end(e.to_slug, out_list.entries()[i].neighbour)) return std::unexpected(unlinkable(slug, e, true));
      if (!dropped(e.to_slug)) edges.push_back(std::move(e));
    }
    std::vector<EdgeRecord> in = db.edges_to(slug);
    NeighborList in_list = db.in_neighbors(id);
    for (size_t i = 0; i < in.size(); ++i) {
      EdgeRecord& e = in[i];
      if (!far_end(e.from_slug, in_list.entries()[i].neighbour)) return std::unexpected(unlinkable(slug, e, false));
      if (!dropped(e.from_slug) && !kept.contains(*e.from_slug)) edges.push_back(std::move(e));
    }
  }
  return edges;
}

Status link_again(Database& db, const std::vector<EdgeRecord>& edges) {
  for (const EdgeRecord& e : edges) {
    if (!e.from_slug || !e.to_slug || !e.edge_type) continue;
    QD_TRY(e.meta_json ? db.link_meta(*e.from_slug, *e.to_slug, *e.edge_type, *e.meta_json)
                       : db.link(*e.from_slug, *e.to_slug, *e.edge_type));
  }
  return {};
}

// Removes every node of the view's collection (its log records first, as DELETE does).
Status clear_view_nodes(Database& db, std::string_view name) {
  std::vector<std::string> slugs;
  if (IdListRef members = db.collection_node_ids(collection_hash_of(name))) {
    slugs.reserve(members->size());
    for (NodeId id : *members) {
      if (auto slug = db.node_slug(id)) slugs.push_back(std::move(*slug));
    }
  }
  return db.remove_many(slugs);
}

// The one way a view's rows are replaced, by CREATE over an existing view and by REFRESH:
// checked rows in, the old nodes out, and the edges of the rows kept (kept_row_edges) linked
// again. `clear` is false for a view's first rows. The rows written go to `written`.
QResult<uint64_t> replace_view_rows(Database& db, std::string_view name, bool clear, const std::vector<ViewRow>& rows,
                                    const std::vector<EdgeRecord>& edges, absl::flat_hash_set<NodeId>& written) {
  StatementClock clock(db);
  StatementScope scope(db, /*defer_text=*/true);
  QResult<uint64_t> stored = 0;
  if (Status cleared = clear ? clear_view_nodes(db, name) : Status{}; !cleared) {
    stored = std::unexpected(store_error(cleared.error()));
  } else {
    stored = store_view_rows(db, name, rows, written);
  }
  if (stored) {
    if (auto st = link_again(db, edges); !st) stored = std::unexpected(store_error(st.error()));
  }
  scope.close();
  return stored;
}

// One column of the view holding values of the kind `ty`.
void add_column(std::vector<FieldDef>& out, std::string name, ColumnType ty) {
  if (is_system_member(name)) return;  // the view node's own
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  f.is_timestamptz = ty == ColumnType::Timestamptz;
  out.push_back(std::move(f));
}

// A column that copies the member `field` of `collection`, of the kind its column there has.
void add_copy(ComparedColumnsByCollection& columns, std::vector<FieldDef>& out, std::string name,
              std::string_view collection, std::string_view field) {
  if (const FieldDef* f = columns.find(collection, field)) add_column(out, std::move(name), f->ty);
}

// The member whose least or greatest value an aggregate column's text gives (MIN, MAX).
std::optional<std::string> extreme_member(std::string_view text) {
  std::optional<std::string_view> source = aggregate_column_source(text);
  if (!source) return std::nullopt;
  AggregateSplit a = split_aggregate(*source);
  if ((a.function != "MIN" && a.function != "MAX") || a.argument == "*") return std::nullopt;
  return a.argument;
}

const ArithExpr* extreme_argument(const SelectExprForm& e) {
  if (auto* m = std::get_if<sel::Min>(&e)) return &m->arg;
  if (auto* m = std::get_if<sel::Max>(&e)) return &m->arg;
  return nullptr;
}

// The columns of a select over one collection: those of its SELECT or GROUP BY list, or
// without one the whole node's, each under its own name.
std::vector<FieldDef> plain_view_columns(const Database& db, const StepList& steps) {
  std::vector<FieldDef> out;
  std::optional<std::string> collection = plan_collection(db, steps);
  if (!collection) return out;
  const std::vector<ProjectionColumn>* listed = nullptr;
  ComparedColumnsByCollection columns(db.catalog());
  for (const Step& s : steps) {
    if (auto* select = std::get_if<step::Select>(&s.base())) listed = &select->columns;
    else if (auto* group = std::get_if<step::GroupBy>(&s.base())) listed = &group->columns;
  }
  if (!listed) {
    for (const TableSchema* t : {db.catalog().find(*collection), db.catalog().view_columns(*collection)})
      if (t)
        for (const FieldDef& f : t->fields) add_copy(columns, out, f.name, *collection, f.name);
    return out;
  }
  for (const ProjectionColumn& text : *listed) {
    TypedColumn c = decode_column(text);
    if (c.kind == TypedColumn::Kind::Member) {
      add_copy(columns, out, c.name, *collection, c.source);
    } else if (std::optional<std::string> member = extreme_member(text)) {
      add_copy(columns, out, c.name, *collection, *member);
    } else if (auto* call = std::get_if<ex::Call>(&c.expr.base()); call && call->fn && call->fn->name == "NOW") {
      add_column(out, c.name, ColumnType::Timestamptz);
    }
  }
  return out;
}

// The columns of a MATCH select or a join: a member of a labelled variable's node, MIN or
// MAX of one (a value it holds), and NOW().
std::vector<FieldDef> match_view_columns(const Database& db, const std::vector<SelectExpr>& returns,
                                         const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<FieldDef> out;
  ComparedColumnsByCollection columns(db.catalog());
  auto copy = [&](const std::string& name, const std::string& of, const std::string& field) {
    if (field == "*") return;
    for (const auto& [var, collection] : vars)
      if (var == of) return add_copy(columns, out, name, collection, field);
  };
  for (const SelectExpr& e : returns) {
    if (std::holds_alternative<sel::Now>(e.expr)) {
      add_column(out, e.name, ColumnType::Timestamptz);
    } else if (auto* f = std::get_if<sel::Field>(&e.expr)) {
      copy(e.name, f->var, f->field);
    } else if (const ArithExpr* arg = extreme_argument(e.expr)) {
      if (auto* a = std::get_if<arith::Field>(&arg->base())) copy(e.name, a->var, a->field);
    }
  }
  return out;
}

// The kinds of a view's columns, read by comparisons as a table's: a column that copies a
// column of the collection or node it reads (declared, or another view's), directly or as
// its MIN or MAX, has that column's kind, NOW() is a time, and any other expression has
// none; so have the columns of a union, a WITH stage or a path query.
std::vector<FieldDef> view_columns(const Database& db, std::string_view query) {
  QResult<ParsedQuery> parsed = parse_query_text(query, {});
  if (!parsed) return {};
  if (auto* steps = std::get_if<pq::Steps>(&parsed->base())) return plain_view_columns(db, steps->steps);
  if (auto* select = std::get_if<pq::Select>(&parsed->base()))
    return select->query.with_stages ? std::vector<FieldDef>{}
                                     : match_view_columns(db, select->query.returns, variable_collections(db, select->query));
  if (auto* join = std::get_if<pq::MultiFromJoin>(&parsed->base()))
    return match_view_columns(db, join->query.returns, variable_collections(db, join->query));
  return {};
}

// Logs and keeps the view's record (definition and column kinds) where it changed, so that
// a replay knows the view, rows or none, as the live statements do; a record the log refuses
// is the statement's error, before any row changes.
QResult<void> record_view(Database& db, std::string_view name, const std::string& query, bool autoindex,
                          std::vector<FieldDef> columns) {
  const TableSchema* held = db.catalog().view_columns(name);
  TableSchema record;
  // The rows it lists are those the view holds now: one removed since is no longer there.
  if (held) record = view_record_to_keep(db, *held);
  record.collection = std::string(name);
  record.fields = std::move(columns);
  record.view_columns = true;
  record.view_query = query;
  record.view_autoindex = autoindex;
  if (held && *held == record) return {};
  QD_TRY(log_statement(db, wal::CreateTable{record.collection, table_schema_to_json(record)}));
  define_view(db, std::move(record), /*adopt=*/false);
  return {};
}

// The ids of the view's rows, in name order, as its record lists them.
std::vector<std::string> listed_row_ids(const Database& db, std::string_view name, const MaterializedView& view) {
  std::vector<std::string> ids;
  const std::string prefix = std::string(name) + "/";
  for (NodeId id : view.rows) {
    std::optional<std::string> slug = db.node_slug(id);
    if (slug && slug->starts_with(prefix)) ids.push_back(slug->substr(prefix.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Logs the list of rows the view holds after its rows were written, so that a replay knows
// them as the live view does and a node stored in the collection by a put is refused after a
// reopen too. A list the log refuses leaves the rows unlisted there: a later REFRESH refuses
// them rather than remove a node it does not know.
void record_view_rows(Database& db, std::string_view name) {
  const TableSchema* held = db.catalog().view_columns(name);
  const MaterializedView* view = find_view(db, name);
  if (!held || !view) return;
  TableSchema record = *held;
  record.view_rows = listed_row_ids(db, name, *view);
  record.view_rows_listed = true;
  // Logged even when the list is unchanged: the rows were just removed and written again, and a
  // replay of those removals takes them out of the list the log held before.
  if (!log_statement(db, wal::CreateTable{record.collection, table_schema_to_json(record)})) return;
  db.mutable_catalog().put_view(std::move(record));
}

}  // namespace

bool is_view(const Database& db, std::string_view name) {
  const ViewTable* table = db.view_table();
  return table && table->views.contains(name);
}

bool holds_view_rows(const Database& db, std::string_view name) {
  return is_view(db, name) || db.catalog().view_columns(name) != nullptr;
}

namespace {

// Whether a MATCH of the query has a named node without a label: `(b)` or `(b {...})` after
// the MATCH, a hop or a comma (a function's parentheses follow its name).
bool has_unlabelled_node(const std::vector<Token>& tokens) {
  bool in_match = false;
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    in_match = in_match || tokens[i].is_kw(Keyword::Match);
    if (!in_match || !tokens[i + 1].is(TokenKind::LParen) || !tokens[i + 2].is(TokenKind::Ident)) continue;
    if (tokens[i].is(TokenKind::Ident) || (tokens[i].is(TokenKind::Kw) && !tokens[i].is_kw(Keyword::Match))) continue;
    const Token* after = i + 3 < tokens.size() ? &tokens[i + 3] : nullptr;
    if (after && (after->is(TokenKind::RParen) || after->is(TokenKind::LBrace))) return true;
  }
  return false;
}

// A view other than `table` itself whose query has a word spelled as `table` and, with
// `column`, one spelled as `column` or a `*`: any such word counts as a read, since a word
// is all a query's text says of what it reads before it runs.
std::optional<std::string> view_reading(const Database& db, std::string_view table, std::string_view column) {
  const ViewTable* views = db.view_table();
  if (!views) return std::nullopt;
  for (const auto& [name, view] : views->views) {
    if (name == table) continue;  // it goes with its own table
    QResult<std::vector<Token>> tokens = tokenize_sql(view.query);
    if (!tokens) continue;
    // A MATCH node without a label (`(b)`) may bind a node of any table, so its columns are
    // read from every table.
    bool names_table = !column.empty() && has_unlabelled_node(*tokens), names_column = column.empty();
    for (const Token& t : *tokens) {
      const bool names = t.is(TokenKind::Ident) || t.is(TokenKind::Kw) || (t.is(TokenKind::Str) && t.double_quoted);
      names_table = names_table || (names && t.text == table);
      names_column = names_column || t.is(TokenKind::Star) || (names && t.text == column);
    }
    if (names_table && names_column) return name;
  }
  return std::nullopt;
}

}  // namespace

void load_view_record(Database& db, TableSchema record) { define_view(db, std::move(record), /*adopt=*/true); }

QResult<void> check_view_definition(std::string_view name, std::string_view query) {
  QD_ASSIGN_OR_RETURN(ParsedQuery parsed, parse_query_text(query, {}));
  if (names_no_id_column(parsed)) return std::unexpected(projection_error(name));
  return {};
}

TableSchema view_record_to_keep(const Database& db, const TableSchema& held) {
  TableSchema record = held;
  const MaterializedView* view = find_view(db, held.collection);
  if (!view || view->adopts) return record;
  record.view_rows = listed_row_ids(db, held.collection, *view);
  record.view_rows_listed = true;
  return record;
}

QResult<void> check_view_record(const Database& db, const TableSchema& record) {
  const std::string& name = record.collection;
  if (name.empty()) return std::unexpected(QueryError::invalid_value("a materialized view needs a name"));
  QD_TRY(check_name(NameKind::Table, name));
  for (const FieldDef& f : record.fields) QD_TRY(check_name(NameKind::Field, f.name));
  // A definition no REFRESH could run: CREATE refuses it before it runs.
  if (!record.view_query.empty()) QD_TRY(check_view_definition(name, record.view_query));
  // The list is written after the rows, from the nodes the view holds: each is there.
  if (record.view_rows_listed) {
    // The list is of the view's nodes, each once: a row named twice is a list no write makes.
    absl::flat_hash_set<std::string_view> listed;
    for (const std::string& id : record.view_rows) {
      if (!listed.insert(id).second)
        return std::unexpected(QueryError::invalid_value("materialized view '" + name + "' lists the row " +
                                                         JsonValue(id).to_json() + " twice"));
      NodeRef node = id.empty() ? NodeRef() : db.node_data(node_id_of(name + "/" + id));
      if (node && node->collection() == name && db.node_slug(node_id_of(name + "/" + id)) == name + "/" + id) continue;
      return std::unexpected(QueryError::invalid_value("materialized view '" + name + "' lists the row " +
                                                       JsonValue(id).to_json() + ", which is no node of its collection"));
    }
  }
  if (const TableSchema* table = db.catalog().find(name); table && !table->fields.empty()) {
    return std::unexpected(QueryError::invalid_value("cannot create materialized view '" + name +
                                                     "': a table of that name exists"));
  }
  return {};
}

void note_replayed_put(Database& db, std::string_view slug) {
  ViewTable* table = db.view_table();
  if (!table) return;
  if (auto it = table->views.find(slug.substr(0, slug.find('/'))); it != table->views.end())
    it->second.replayed_puts.insert(node_id_of(slug));
}

QResult<void> check_replayed_view_rows(const Database& db, const TableSchema& record) {
  const std::string& name = record.collection;
  const MaterializedView* view = find_view(db, name);
  // A view that knows no rows of its own takes its collection's nodes: nothing to hold it to.
  if (!record.view_rows_listed || !view || view->adopts) return {};
  if (record.view_rows == listed_row_ids(db, name, *view)) return {};
  // Otherwise every row is one put since. Named: a row the view did not hold before, where the
  // list has one beside rows no put wrote anew.
  auto put_since = [&](const std::string& id) { return view->replayed_puts.contains(node_id_of(name + "/" + id)); };
  auto held = [&](const std::string& id) { return view->rows.contains(node_id_of(name + "/" + id)); };
  const auto& ids = record.view_rows;
  auto unwritten = std::find_if_not(ids.begin(), ids.end(), put_since);
  if (unwritten == ids.end()) {
    // Written after the old rows were removed: the collection holds those rows and no other.
    absl::flat_hash_set<NodeId> listed;
    for (const std::string& id : ids) listed.insert(node_id_of(name + "/" + id));
    if (IdListRef members = db.collection_node_ids(collection_hash_of(name))) {
      for (NodeId id : *members) {
        if (listed.contains(id)) continue;
        return std::unexpected(QueryError::invalid_value(
            "materialized view '" + name + "' lists rows written since its last record but not its node '" +
            db.node_slug(id).value_or(std::string()) + "', which the CREATE or REFRESH that wrote them removes first"));
      }
    }
    return {};
  }
  auto foreign = std::find_if_not(ids.begin(), ids.end(), held);
  const std::string* named = foreign != ids.end() ? &*foreign : &*unwritten;
  return std::unexpected(QueryError::invalid_value(
      "materialized view '" + name + "' lists the row " + JsonValue(*named).to_json() +
      ", which is not the view's: a row list names the rows the view holds or those its CREATE or REFRESH wrote"));
}

QResult<void> check_view_readers(const Database& db, std::string_view table, std::string_view column,
                                 std::string_view action, std::string_view then) {
  std::optional<std::string> view = view_reading(db, table, column);
  if (!view) return {};
  const std::string read = column.empty() ? "it by that name" : "its column '" + std::string(column) + "'";
  return std::unexpected(QueryError::invalid_value("cannot " + std::string(action) + ": the materialized view '" +
                                                   *view + "' reads " + read + "; DROP TABLE " + sql_name(*view) + " first" +
                                                   std::string(then)));
}

void drop_view_definition(Database& db, std::string_view name) {
  if (!find_view(db, name)) return;
  journal_view(db, name);
  auto& views = db.view_table()->views;
  views.erase(views.find(name));
}

namespace {

// Whether each row of the plain select is one node's: no DISTINCT or GROUP BY merges rows.
bool rows_are_nodes(const StepList& steps) {
  return std::none_of(steps.begin(), steps.end(), [](const Step& s) {
    return step_kind(s) == StepKind::Distinct || step_kind(s) == StepKind::GroupBy;
  });
}

// The rows of a view's query. Those of a plain select or a MATCH select with one row per node
// or walk carry the node they came from (the MATCH's start node) in kSourceNodeColumn, for the
// vectors the view copies; rows no one node gives (DISTINCT, aggregates, WITH stages, unions,
// joins) carry none.
Result<std::vector<ResultRow>> view_query_rows(const Database& db, std::string_view query) {
  QResult<ParsedQuery> parsed = parse_query_text(query, {});
  if (!parsed) return query_rows(db, query);  // refused in the query road's own words
  bool plain_nodes = false;
  if (auto* plain = std::get_if<pq::Steps>(&parsed->base())) {
    plain_nodes = rows_are_nodes(plain->steps);
  } else if (auto* select = std::get_if<pq::Select>(&parsed->base()); select && first_match_label(query)) {
    SelectQuery& q = select->query;
    if (q.start_var && !q.distinct && !q.graph && !q.with_stages && !q.group_by && !SelectPlan(q.returns).aggregates())
      q.returns.push_back(SelectExpr{sel::NodeOf{*q.start_var}, std::string(kSourceNodeColumn)});
  }
  QD_ASSIGN_OR_RETURN(QueryPlan plan, run_prepared_query(db, std::move(*parsed)));
  QD_ASSIGN_OR_RETURN(std::vector<ResultRow> rows, run_pipeline(std::move(plan)));
  for (ResultRow& row : rows) {
    // An aggregate's row has no node.
    if (plain_nodes && row.node_id && row.value && row.value->is_object())
      row.value->set(std::string(kSourceNodeColumn), JsonValue(uint64_t(row.node_id)));
  }
  return rows;
}

}  // namespace

namespace {

// REFRESH runs the definition again with nothing bound, so a $n in it has no value.
QResult<void> check_view_params(std::string_view query) {
  if (auto toks = tokenize_sql(query)) {
    for (const Token& t : *toks)
      if (t.is(TokenKind::Param)) {
        return std::unexpected(QueryError::invalid_value(
            "a materialized view's definition takes no parameters ($" + std::to_string(t.param) +
            "): REFRESH runs it again with nothing bound; write the value into the definition"));
      }
  }
  return {};
}

}  // namespace

QResult<void> check_view_query(std::string_view name, std::string_view query) {
  query = trim_white_space(query);
  QD_TRY(check_view_params(query));
  // A SHOW text runs on the query road, which parses no SELECT.
  if (starts_with_show_word(query)) return {};
  return check_view_definition(name, query);
}

QResult<std::vector<ViewRow>> view_rows(const Database& db, std::string_view name, std::string_view query) {
  QD_TRY(check_view_params(query));
  auto result = view_query_rows(db, query);
  if (!result) return std::unexpected(QueryError::verbatim(std::move(result.error().message)));
  QD_ASSIGN_OR_RETURN(std::vector<ViewRow> rows, view_rows_of(name, std::move(*result)));
  // A table declared under the view's name holds its rows to its columns, as every write. The
  // rows replace the view's nodes, vectors and all: each follows its source row alone.
  VectorChecks checks(db);
  for (ViewRow& row : rows) {
    QD_ASSIGN_OR_RETURN(CompletedPut put, complete_put(db, row.slug, row.text, db.write_time_ms(), checks,
                                                            /*keep_stored=*/false));
    if (put.text) row.text = std::move(*put.text);
    row.vectors = std::move(put.vectors);
  }
  return rows;
}

namespace {

// A row that shows a whole node (`SELECT *`, `a.*`) carries that node's system members:
// its "_id" is a slug ending in its "_key".
bool shows_a_node(const JsonValue& object) {
  const JsonValue* id = object.find("_id");
  const JsonValue* key = object.find("_key");
  if (!id || !key || !id->is_string() || !key->is_string()) return false;
  const std::string &slug = id->as_string(), &k = key->as_string();
  return slug.size() > k.size() && slug.ends_with(k) && slug[slug.size() - k.size() - 1] == '/';
}

// A view row is a node of the view: its system members are the view's own. Those of a
// whole source node give way to them; a column of its own under such a name is refused,
// since it could not be read back as written (a `_key` beside `id`, which keys the row, too).
QResult<void> take_system_members(std::string_view name, const ViewRow& v, JsonValue& object) {
  const bool node = shows_a_node(object);
  for (std::string_view m : kSystemMemberNames) {
    if (!object.find(m) || (m == "_key" && (node || !object.find("id")))) continue;
    if (!node) {
      return std::unexpected(QueryError::invalid_value("materialized view '" + std::string(name) + "': column '" +
                                                       std::string(m) +
                                                       "' is written by the system; give it another name with AS"));
    }
    if (is_clock_member(m)) object.erase(m);  // the store stamps the view node's own
  }
  object.set("_key", JsonValue(v.id));
  if (node) object.set("_id", JsonValue(v.slug));
  object.set("_collection", JsonValue(std::string(name)));
  return {};
}

}  // namespace

QResult<std::vector<ViewRow>> view_rows_of(std::string_view name, std::vector<ResultRow> rows) {
  std::vector<ViewRow> out;
  out.reserve(rows.size());
  absl::flat_hash_set<std::string> ids;
  for (ResultRow& row : rows) {
    if (!row.value || !row.value->is_object()) continue;
    JsonValue object = std::move(*row.value);
    NodeId source = 0;
    if (const JsonValue* n = object.find(kSourceNodeColumn)) {
      if (n->kind() == JsonValue::Kind::U64) source = NodeId(n->as_u64());
      object.erase(kSourceNodeColumn);
    }
    // "id" wins over "_key", also when it is there but not a string.
    const JsonValue* id = object.find("id");
    if (!id) id = object.find("_key");
    // The row by its place in the query's answer, and by its node where it shows one.
    std::string row_name = "row " + std::to_string(out.size() + 1);
    if (const JsonValue* slug = object.find("_id"); slug && slug->is_string()) row_name += " (" + slug->to_json() + ")";
    // After a row that had one, the id column is there: the member it reads is missing here.
    if (!id && out.empty()) return std::unexpected(projection_error(name));
    if (!id)
      return std::unexpected(QueryError::invalid_value(
          "materialized view '" + std::string(name) + "': " + row_name +
          " has no id: the member its 'id' (or '_key') column reads is missing there, and every row needs one"));
    if (!id->is_string()) {
      return std::unexpected(QueryError::invalid_value("materialized view '" + std::string(name) + "': " + row_name +
                                                       " has the id " + id->to_json() +
                                                       ", not a text; a row is stored under a text key"));
    }
    // A column the name rule refuses could be named by no statement after: the rule's words.
    for (const auto& [column, value] : object.as_object()) {
      if (std::optional<std::string> refused = name_refusal(NameKind::Field, column)) {
        return std::unexpected(QueryError::invalid_value("materialized view '" + std::string(name) + "': " + *refused));
      }
    }
    ViewRow v;
    v.source = source;
    v.id = id->as_string();
    // "v/" is a row no key names: a view's rows are stored as an INSERT stores its own.
    if (v.id.empty()) {
      return std::unexpected(QueryError::invalid_value("materialized view '" + std::string(name) +
                                                       "': a row has the empty id; a row is stored under a key of at "
                                                       "least one character"));
    }
    // Rows of one id would be stored over each other: the view would hold fewer than it counts.
    if (!ids.insert(v.id).second) {
      return std::unexpected(QueryError::invalid_value("materialized view '" + std::string(name) + "': two rows have the id " +
                                                       JsonValue(v.id).to_json() + "; a view holds one row per id"));
    }
    v.slug = std::string(name) + "/" + v.id;
    QD_TRY(take_system_members(name, v, object));
    v.text = object.to_json();
    out.push_back(std::move(v));
  }
  return out;
}

ExecResult execute_create_view(Database& db, stmt::CreateMaterializedView s) {
  const std::string query(trim_white_space(s.query));
  const MaterializedView* existing = find_view(db, s.name);
  const bool again = existing != nullptr;
  QD_TRY(check_view_name(db, s.name, existing));
  // What running the query refuses is said first; queued in a transaction, only the
  // definition's own checks can be made.
  QD_ASSIGN_OR_RETURN(std::vector<ViewRow> rows, view_rows(db, s.name, query));
  // Over no rows too: the definition is what a reopen checks.
  QD_TRY(check_view_query(s.name, query));
  QD_TRY(check_row_slugs(db, s.name, existing, rows, "create"));

  // The new definition's rows replace the old one's as a REFRESH does, the edges of the rows
  // kept with them: rows of the old query would otherwise stand in the view until the next
  // REFRESH.
  std::vector<EdgeRecord> edges;
  if (again) {
    QD_ASSIGN_OR_RETURN(edges, kept_row_edges(db, *existing, s.name, rows, "create"));
  }
  journal_view(db, s.name);
  // The definition is logged before its rows, so that a replay knows the view as this
  // statement leaves it, with rows or without.
  QD_TRY(record_view(db, s.name, query, s.autoindex, view_columns(db, query)));

  absl::flat_hash_set<NodeId> written;
  QResult<uint64_t> stored = replace_view_rows(db, s.name, again, rows, edges, written);
  MaterializedView& view = view_entry(db, s.name);
  view.rows = std::move(written);
  view.adopts = false;
  record_view_rows(db, s.name);
  if (!stored) return stored;
  if (s.autoindex) autoindex_view(db, s.name, view.source);
  return stored;
}

QResult<void> check_refresh_view(const Database& db, std::string_view name) {
  if (find_view(db, name)) return {};
  return std::unexpected(QueryError::invalid_value("no materialized view named '" + std::string(name) + "'"));
}

ExecResult execute_refresh_view(Database& db, stmt::RefreshMaterializedView s) {
  QD_TRY(check_refresh_view(db, s.name));
  MaterializedView* view = find_view(db, s.name);
  QD_TRY(check_view_name(db, s.name, view, "refresh"));
  const std::string query = view->query;
  QD_ASSIGN_OR_RETURN(std::vector<ViewRow> rows, view_rows(db, s.name, query));
  QD_TRY(check_row_slugs(db, s.name, view, rows, "refresh"));
  QD_ASSIGN_OR_RETURN(const std::vector<EdgeRecord> edges, kept_row_edges(db, *view, s.name, rows, "refresh"));
  journal_view(db, s.name);
  QD_TRY(record_view(db, s.name, query, view->autoindex, view_columns(db, query)));
  absl::flat_hash_set<NodeId> written;
  QResult<uint64_t> stored = replace_view_rows(db, s.name, /*clear=*/true, rows, edges, written);
  // The removal hook took the cleared rows out of the view's own.
  view->rows.insert(written.begin(), written.end());
  if (stored) view->adopts = false;
  record_view_rows(db, s.name);
  return stored;
}

}  // namespace qd
