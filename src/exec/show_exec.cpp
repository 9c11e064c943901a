#include "exec/show_exec.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "core/database.h"
#include "exec/schema_ddl.h"
#include "exec/table_schema.h"
#include "format/system_members.h"
#include "sql/lexer.h"
#include "sql/parser.h"

namespace qd {

namespace {

struct ShowTables {};
struct ShowCreateTable {
  std::string name;
};
struct ShowEdges {
  std::optional<std::string> from;
  std::optional<std::string> to;
};
struct ShowCollection {
  std::string name;
};
using ShowKind = std::variant<ShowTables, ShowCreateTable, ShowEdges, ShowCollection>;

QResult<ShowKind> parse_show_form(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Show, "SHOW"));
  const Token& t = p.peek();
  if (t.is_kw(Keyword::Create)) {
    p.advance();
    if (!p.at_kw(Keyword::Table)) return std::unexpected(p.error_got("TABLE"));
    p.advance();
    QD_ASSIGN_OR_RETURN(auto name, p.expect_table_name());
    return ShowCreateTable{std::move(name)};
  }
  if (t.is_kw(Keyword::Table)) {
    p.advance();
    if (p.at(TokenKind::Ident) || p.at(TokenKind::Str) || p.at_kw(Keyword::All)) {
      QD_ASSIGN_OR_RETURN(auto name, p.expect_table_name());
      return ShowCreateTable{std::move(name)};
    }
    return ShowTables{};
  }
  if (t.is(TokenKind::Ident)) {
    if (t.is_ident_upper("TABLES")) {
      p.advance();
      return ShowTables{};
    }
    if (t.is_ident_upper("EDGES")) {
      p.advance();
      ShowEdges e;
      if (p.eat_kw(Keyword::From)) {
        QD_ASSIGN_OR_RETURN(auto from, p.expect_table_name());
        e.from = std::move(from);
      }
      if (p.eat_kw(Keyword::To)) {
        QD_ASSIGN_OR_RETURN(auto to, p.expect_table_name());
        e.to = std::move(to);
      }
      return e;
    }
    QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
    return ShowCollection{std::move(name)};
  }
  // A quoted name reaches a collection named like a word of SHOW or a keyword (`SHOW "Order"`).
  if (t.is(TokenKind::Str)) {
    QD_TRY(p.refuse_quoted_text_name());
    return ShowCollection{p.next_token().text};
  }
  return std::unexpected(p.error_got("TABLES, CREATE TABLE, EDGES, or a collection name"));
}

// Words after the form (`SHOW TABLES LIKE 'x'`, a second statement after `;`) would be
// dropped, so they are refused as execute() refuses them.
QResult<ShowKind> parse_show(std::string_view text) {
  QD_ASSIGN_OR_RETURN(auto tokens, tokenize_sql(text));
  Parser p(std::move(tokens));
  QD_ASSIGN_OR_RETURN(ShowKind kind, parse_show_form(p));
  if (!p.at_eof()) return std::unexpected(p.error_got("end of input"));
  return kind;
}

ResultRow row_of(JsonObject members) {
  ResultRow r;
  r.value = JsonValue::object(std::move(members));
  return r;
}

std::vector<ResultRow> show_tables(const Database& db) {
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> tables;
  for (const auto& [hash, name] : db.collection_names_by_hash()) {
    uint64_t count = 0, size = 0;
    if (IdListRef m = db.collection_node_ids(hash)) {
      count = m->size();
      for (NodeId id : *m) {
        if (auto loc = db.payload_location(id)) size += loc->length;
      }
    }
    tables.insert_or_assign(name, std::make_pair(count, size));
  }
  for (const auto& [name, schema] : db.catalog().tables()) tables.try_emplace(name, 0, 0);
  std::vector<ResultRow> rows;
  rows.reserve(tables.size());
  for (const auto& [name, cs] : tables) {
    rows.push_back(row_of({{"name", JsonValue(name)},
                           {"count", JsonValue(static_cast<unsigned long long>(cs.first))},
                           {"size_bytes", JsonValue(static_cast<unsigned long long>(cs.second))}}));
  }
  return rows;
}

const char* inferred_type(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Bool: return "BOOLEAN";
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64: return "INTEGER";
    case JsonValue::Kind::F64: return "REAL";
    case JsonValue::Kind::String: return "TEXT";
    case JsonValue::Kind::Array: {
      for (const JsonValue& e : v.as_array()) {
        if (!e.is_number()) return "JSON";
      }
      return "VECTOR";
    }
    default: return "JSON";
  }
}

// A name SHOW lists the fields of: a collection some node is stored in, or a declared table.
// Any other word (`SHOW INDEXES`, a misspelt `SHOW TABLS`) would answer an empty list.
// Every SHOW form naming a collection checks it here; `form` is the words before the name.
QResult<void> check_collection_name(const Database& db, const std::string& name, std::string_view form = "SHOW") {
  auto it = db.collection_names_by_hash().find(collection_hash_of(name));
  if ((it != db.collection_names_by_hash().end() && it->second == name) || find_table_schema(db, name)) return {};
  return std::unexpected(QueryError::invalid_value(
      std::string(form) + " " + name + ": no collection is named " + name +
      "; SHOW takes TABLES, CREATE TABLE <name>, EDGES [FROM <a>] [TO <b>] or a collection's name"));
}

std::vector<ResultRow> show_collection(const Database& db, const std::string& name) {
  std::vector<ResultRow> rows;
  // A table of no declared column (CREATE INDEX makes one) shows what its documents hold.
  if (const TableSchema* schema = find_table_schema(db, name); schema && !schema->fields.empty()) {
    for (const FieldDef& f : schema->fields) {
      rows.push_back(row_of({{"field", JsonValue(f.name)},
                             {"type", JsonValue(column_type_sql(f.ty))},
                             {"primary_key", JsonValue(f.is_primary_key)},
                             {"source", JsonValue("declared")}}));
    }
    return rows;
  }
  // Inferred from the member payloads; the first member (in insertion order) that holds a
  // field decides its type, so the answer does not depend on hash-table order.
  CollectionHash h = collection_hash_of(name);
  std::map<std::string, const char*, std::less<>> fields;
  if (IdListRef m = db.collection_node_ids(h)) {
    for (NodeId id : *m) {
      NodeRef node = db.node_data(id);
      if (!node || node->collection().empty() || collection_hash_of(node->collection()) != h) continue;
      std::optional<JsonValue> value = db.payloads().read_value(node->payload_offset, node->payload_len);
      if (!value || !value->is_object()) continue;
      for (const auto& [key, v] : value->as_object()) {
        if (key != "_key" && is_system_member(key)) continue;
        if (v.is_null()) continue;
        fields.try_emplace(key, inferred_type(v));
      }
    }
  }
  // A materialized view's columns have the kinds its query gives them (a time copied as such,
  // a JSON or GEO copy as itself), which its rows' values alone cannot tell.
  const TableSchema* view = db.catalog().view_columns(name);
  if (view)
    for (const FieldDef& f : view->fields) fields.insert_or_assign(f.name, column_type_sql(f.ty));
  const ColumnsByName view_columns(view);
  for (const auto& [field, type] : fields) {
    const bool kept = view_columns.find(field);
    rows.push_back(row_of({{"field", JsonValue(field)}, {"type", JsonValue(type)},
                           {"source", JsonValue(kept ? "view" : "inferred")}}));
  }
  return rows;
}

// Rows sorted by the string members named in `keys`, compared by bytes in that order.
void sort_rows(std::vector<JsonValue>& rows, std::initializer_list<std::string_view> keys) {
  auto text = [](const JsonValue& row, std::string_view key) -> std::string_view {
    const JsonValue* v = row.find(key);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view{};
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const JsonValue& a, const JsonValue& b) {
    for (std::string_view k : keys) {
      std::string_view x = text(a, k), y = text(b, k);
      if (x != y) return x < y;
    }
    return false;
  });
}

// Every edge leaving `sources`, counted by (source collection, type, target collection). The
// one count every SHOW EDGES form reads, so that the forms add up alike: an end outside every
// collection (stored without one, or never stored) counts under a null collection.
EdgeTripleCounts count_edges(const Database& db, std::span<const NodeId> sources) {
  auto collection_of = [&](NodeId id) -> std::optional<std::string> {
    NodeRef node = db.node_data(id);
    if (!node || node->collection().empty()) return std::nullopt;
    return std::string(node->collection());
  };
  EdgeTripleCounts counts;
  for (NodeId id : sources) {
    NeighborList list = db.out_neighbors(id);
    if (list.entries().empty()) continue;
    const std::optional<std::string> source = collection_of(id);
    for (const AdjEntry& entry : list.entries()) {
      // A type the dictionary lacks keeps the number a checkpoint would write as its name.
      std::optional<std::string_view> type = db.edge_type_name(entry.type);
      ++counts[std::make_tuple(source, type ? std::string(*type) : std::to_string(entry.type),
                               collection_of(entry.neighbour))];
    }
  }
  return counts;
}

std::vector<ResultRow> show_edges(const Database& db, const ShowEdges& e) {
  std::vector<JsonValue> rows;
  if (e.from) {
    // Only the collection's members can start its edges: the rest of the graph is not read.
    IdListRef members = db.collection_node_ids(collection_hash_of(*e.from));
    const IdList none;
    EdgeTypeCounts by_type;
    for (const auto& [key, n] : count_edges(db, members ? *members : none)) {
      const auto& [source, type, target] = key;
      if (source != *e.from || (e.to && target != *e.to)) continue;
      by_type[type] += n;
    }
    rows = e.to ? show_edges_rows_next_2(by_type, *e.from, *e.to) : show_edges_rows_next(by_type, *e.from);
    sort_rows(rows, {"type"});
  } else {
    EdgeTripleCounts counts = count_edges(db, db.edge_sources());
    // TO alone keeps the edges whose target is in that collection.
    if (e.to) absl::erase_if(counts, [&](const auto& entry) { return std::get<2>(entry.first) != *e.to; });
    rows = show_edges_rows_next_3(counts);
    // By "from" as promised, then type and target so that equal sources keep one order.
    sort_rows(rows, {"from", "type", "to"});
  }
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  for (JsonValue& v : rows) {
    ResultRow r;
    r.value = std::move(v);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<JsonValue> show_edges_rows_next(const EdgeTypeCounts& counts, std::string_view from) {
  std::vector<JsonValue> rows;
  rows.reserve(counts.size());
  for (const auto& [type, n] : counts) {
    rows.push_back(JsonValue::object({{"from", JsonValue(from)},
                                      {"type", JsonValue(type)},
                                      {"count", JsonValue(static_cast<unsigned long long>(n))}}));
  }
  return rows;
}

std::vector<JsonValue> show_edges_rows_next_2(const EdgeTypeCounts& counts, std::string_view from,
                                              std::string_view to) {
  std::vector<JsonValue> rows;
  rows.reserve(counts.size());
  for (const auto& [type, n] : counts) {
    rows.push_back(JsonValue::object({{"from", JsonValue(from)},
                                      {"type", JsonValue(type)},
                                      {"to", JsonValue(to)},
                                      {"count", JsonValue(static_cast<unsigned long long>(n))}}));
  }
  return rows;
}

std::vector<JsonValue> show_edges_rows_next_3(const EdgeTripleCounts& counts) {
  std::vector<JsonValue> rows;
  rows.reserve(counts.size());
  for (const auto& [key, n] : counts) {
    auto name = [](const std::optional<std::string>& c) { return c ? JsonValue(*c) : JsonValue(); };
    rows.push_back(JsonValue::object({{"from", name(std::get<0>(key))},
                                      {"type", JsonValue(std::get<1>(key))},
                                      {"to", name(std::get<2>(key))},
                                      {"count", JsonValue(static_cast<unsigned long long>(n))}}));
  }
  return rows;
}

QResult<std::vector<ResultRow>> show_statement(const Database& db, std::string_view text) {
  QD_ASSIGN_OR_RETURN(auto kind, parse_show(text));
  if (const auto* c = std::get_if<ShowCollection>(&kind)) QD_TRY(check_collection_name(db, c->name));
  if (const auto* c = std::get_if<ShowCreateTable>(&kind)) QD_TRY(check_collection_name(db, c->name, "SHOW CREATE TABLE"));
  if (const auto* e = std::get_if<ShowEdges>(&kind)) {
    if (e->from) QD_TRY(check_collection_name(db, *e->from, "SHOW EDGES FROM"));
    if (e->to) QD_TRY(check_collection_name(db, *e->to, "SHOW EDGES TO"));
  }
  return std::visit(
      [&](const auto& k) -> std::vector<ResultRow> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ShowTables>) {
          return show_tables(db);
        } else if constexpr (std::is_same_v<K, ShowCreateTable>) {
          std::optional<std::string> ddl = schema_ddl_text(db, k.name);
          std::string text = ddl ? std::move(*ddl) : "-- no CREATE TABLE declared for '" + k.name + "'";
          std::vector<ResultRow> rows;
          rows.push_back(row_of({{"ddl", JsonValue(std::move(text))}}));
          return rows;
        } else if constexpr (std::is_same_v<K, ShowEdges>) {
          return show_edges(db, k);
        } else {
          return show_collection(db, k.name);
        }
      },
      kind);
}

}  // namespace qd
