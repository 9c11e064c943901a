// The edge statements: INSERT, DELETE and UPDATE of edge patterns, and MATCH ... INSERT,
// which links every node the MATCH source selects to one target. Each edge operation of the
// store logs itself; these add the order, the write scope and the count.
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/edge_keys.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "match/walk.h"
#include "query/step_internal.h"
#include "query/step_runner.h"
#include "query/vector_columns.h"
#include "sql/compared_values.h"

namespace qd {

namespace {

// A metadata text that does not read as JSON, or that link_meta would refuse on every edge
// (check_edge_meta), found before any edge is written and whether or not any edge is.
QResult<void> check_metadata(const std::optional<std::string>& meta) {
  if (!meta) return {};
  auto v = parse_json(*meta);
  if (!v) return std::unexpected(store_error(v.error().to_error()));
  if (auto ok = check_edge_meta(*v); !ok) return std::unexpected(store_error(ok.error()));
  return {};
}

// The `_key` an edge's metadata gives it, or none.
std::optional<std::string> edge_key(const EdgeInsertSpec& e) {
  if (!e.metadata) return std::nullopt;
  auto v = parse_json(*e.metadata);
  const JsonValue* key = v && v->is_object() ? v->find("_key") : nullptr;
  if (!key || !key->is_string()) return std::nullopt;
  return key->as_string();
}

// The text props and SET list of an edge UPDATE, as update_edge takes them.
struct EdgeUpdateTexts {
  std::string props, sets;
};

QResult<EdgeUpdateTexts> edge_update_texts(const stmt::UpdateEdge& s) {
  if (s.properties && !s.properties->is_object()) {
    return std::unexpected(
        QueryError::invalid_value("edge properties must be a JSON object, got " + s.properties->to_json()));
  }
  // Sorted once (the last of a name wins, as set one by one), whatever the list's length.
  JsonObject members;
  members.reserve(s.assignments.size());
  for (const Assignment& a : s.assignments) members.emplace_back(a.field, a.value);
  return EdgeUpdateTexts{s.properties ? s.properties->to_json() : std::string("{}"),
                         JsonValue::object(std::move(members)).to_json()};
}

}  // namespace

QResult<void> check_insert_edges(const stmt::InsertEdge& s) {
  // An edge's key names it among its source's edges of its type.
  std::vector<std::string> keys(s.edges.size());
  KeysOnce once(BatchItems::Edges, s.edges.size());
  for (size_t i = 0; i < s.edges.size(); ++i) {
    const EdgeInsertSpec& e = s.edges[i];
    if (auto ok = check_metadata(e.metadata); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_link_names(e.from, e.to, e.edge_type, /*adds=*/true); !ok)
      return std::unexpected(store_error(ok.error()));
    std::optional<std::string> key = edge_key(e);
    if (!key) continue;
    // Each part after its length: no two (source, type, key) share a text.
    keys[i] = std::to_string(e.from.size()) + ':' + e.from + std::to_string(e.edge_type.size()) + ':' + e.edge_type + *key;
    if (auto repeat = once.repeat(keys[i], i, [&] { return "the edge '" + e.from + "' -[" + e.edge_type + "]-> keyed '" + *key + "'"; }))
      return std::unexpected(QueryError::invalid_value(std::move(*repeat)));
  }
  return {};
}

QResult<void> check_delete_edges(const stmt::DeleteEdge& s) {
  for (const EdgeDeleteSpec& e : s.edges) {
    // A property filter that is not an object would otherwise select every parallel edge.
    if (e.properties && !e.properties->is_object()) {
      return std::unexpected(QueryError::invalid_value("edge properties must be a JSON object, got " +
                                                       e.properties->to_json()));
    }
    if (auto ok = check_link_names(e.from, e.to, e.edge_type); !ok) return std::unexpected(store_error(ok.error()));
  }
  return {};
}

QResult<void> check_update_edge(const stmt::UpdateEdge& s) {
  QD_ASSIGN_OR_RETURN(EdgeUpdateTexts texts, edge_update_texts(s));
  if (auto ok = check_edge_update(s.from_key, s.to_key, s.edge_type, texts.props, texts.sets); !ok)
    return std::unexpected(store_error(ok.error()));
  return {};
}

QResult<void> check_insert_from_match(const stmt::InsertFromMatch& s) {
  QD_TRY(check_metadata(s.metadata));
  // The sources are known as it runs; the type is the statement's own.
  if (auto ok = check_edge_type(s.edge_type); !ok) return std::unexpected(store_error(ok.error()));
  // A literal end is known before any row matches: refused as an edge INSERT refuses it.
  if (!s.target_table) {
    if (auto ok = check_link_names(s.target, s.target, s.edge_type, /*adds=*/true); !ok)
      return std::unexpected(store_error(ok.error()));
  }
  return {};
}

QResult<void> bind_insert_source(const Database& db, stmt::InsertFromMatch& s) {
  using Kind = StartAnchor::Kind;
  std::optional<std::string> table;
  if (s.start.kind == Kind::Collection || (s.start.kind == Kind::Keyed && s.start.value != kEveryTable))
    table = collection_name_of(db, CollectionHash(s.start.value));
  return bind_compared_values(db, s.source_steps, std::move(table));
}

ExecResult execute_insert_edges(Database& db, stmt::InsertEdge s) {
  QD_TRY(check_insert_edges(s));
  StatementScope scope(db, /*defer_text=*/false);
  for (const EdgeInsertSpec& e : s.edges) {
    Status st = e.metadata ? db.link_meta(e.from, e.to, e.edge_type, *e.metadata) : db.link(e.from, e.to, e.edge_type);
    if (!st) {
      scope.close();
      return std::unexpected(store_error(st.error()));
    }
  }
  scope.close();
  return s.edges.size();
}

ExecResult execute_delete_edges(Database& db, stmt::DeleteEdge s) {
  QD_TRY(check_delete_edges(s));
  StatementScope scope(db, /*defer_text=*/false);
  uint64_t removed = 0;
  for (const EdgeDeleteSpec& e : s.edges) {
    const bool filtered = e.properties && !e.properties->as_object().empty();
    auto n = filtered ? db.unlink_where(e.from, e.to, e.edge_type, e.properties->to_json())
                      : db.unlink(e.from, e.to, e.edge_type);
    if (!n) {
      scope.close();
      return std::unexpected(store_error(n.error()));
    }
    removed += *n;
  }
  scope.close();
  // The edges that went: a pattern that matches nothing, or an edge already gone, counts 0.
  return removed;
}

ExecResult execute_update_edge(Database& db, stmt::UpdateEdge s) {
  QD_ASSIGN_OR_RETURN(EdgeUpdateTexts texts, edge_update_texts(s));
  // update_edge reads the texts as check_edge_update does.
  auto n = db.update_edge(s.from_key, s.to_key, s.edge_type, texts.props, texts.sets);
  if (!n) return std::unexpected(store_error(n.error()));
  return *n;
}

ExecResult execute_insert_from_match(Database& db, stmt::InsertFromMatch s) {
  QD_TRY(check_insert_from_match(s));
  QD_TRY(bind_insert_source(db, s));
  RunContext ctx;
  WorkingSet ids = steps::run_steps_over(db, s.source_steps, start_candidates(db, s.start), ctx);
  if (ctx.unsupported) return std::unexpected(store_error(*ctx.unsupported));
  std::vector<std::string> sources;
  sources.reserve(ids.size());
  for (NodeId id : ids) {
    if (auto slug = db.node_slug(id)) sources.push_back(std::move(*slug));
  }
  if (s.target_table) {
    const std::string key = s.target.substr(s.target_table->size() + 1);
    QD_ASSIGN_OR_RETURN(s.target, table_row_slug(db, *s.target_table, key));
    // With no row of the table under the key, the slug it spells may be another table's node:
    // linking it would link a node the pattern's label does not name.
    NodeRef held = db.node_data(node_id_of(s.target));
    if (held && !held->collection().empty() && held->collection() != *s.target_table) {
      return std::unexpected(QueryError::invalid_value(
          "INSERT target (:" + *s.target_table + " {_key: '" + key + "'}) names no row of '" + *s.target_table +
          "': '" + s.target + "' is a node of '" + std::string(held->collection()) + "'"));
    }
  }
  StatementScope scope(db, /*defer_text=*/false);
  for (const std::string& from : sources) {
    Status st = s.metadata ? db.link_meta(from, s.target, s.edge_type, *s.metadata) : db.link(from, s.target, s.edge_type);
    if (!st) {
      scope.close();
      return std::unexpected(store_error(st.error()));
    }
  }
  scope.close();
  return sources.size();
}

}  // namespace qd
