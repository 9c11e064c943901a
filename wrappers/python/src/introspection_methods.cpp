// DB methods that describe the stored graph and maintain the engine.
#include "core/database.h"
#include "core/edge_schema.h"
#include "exec/statement_exec.h"
#include "db_methods.h"
#include "index/bm25_db.h"
#include "query/text_index_check.h"

namespace qdpy {

namespace {

// Consumes the engine's records, moving each string into an EdgeHit value, and returns the Python
// list that edge_hits_to_list builds, or nullptr on failure.
PyObject* edge_records(std::vector<qd::EdgeRecord>&& records) {
  std::vector<EdgeHitValue> hits;
  hits.reserve(records.size());
  for (auto& r : records)
    hits.push_back({std::move(r.from_slug), std::move(r.to_slug), std::move(r.edge_type), std::move(r.meta_json)});
  return edge_hits_to_list(std::move(hits));
}

// A method without arguments that only reads: closed check, then `f(db)`.
template <class F>
PyObject* read_only(DbCall& call, F&& f) {
  // A closed DB has no engine object left, so every method checks for it before use.
  if (!call.db()) return raise_closed();
  return f(*call.db());
}

}  // namespace

QD_METHOD(db_edges_from) {
  std::string_view key;
  // The argument is checked before the closed state, so a bad key on a closed DB raises the
  // argument's error, not "DB is closed".
  if (!arg_text(argv[0], call.name(0), key)) return nullptr;
  if (!call.db()) return raise_closed();
  return edge_records(call.db()->edges_from(key));
}

QD_METHOD(db_edges_to) {
  std::string_view key;
  if (!arg_text(argv[0], call.name(0), key)) return nullptr;
  if (!call.db()) return raise_closed();
  return edge_records(call.db()->edges_to(key));
}

bool arg_table_name(PyObject* obj, const char* name, const char* method, const char* what, std::string_view& out) {
  if (!arg_text(obj, name, out)) return false;
  // Any '/' marks a slug: "users" passes, while "users/ali" is refused with an OSError that points
  // to edges_from and edges_to.
  if (out.find('/') == std::string_view::npos) return true;
  raise_os_error(std::string(method) + " takes " + what + ", and '" + std::string(out) +
                 "' is a slug: a table's name holds no '/'; for one node's edges use edges_from / edges_to");
  return false;
}

QD_METHOD(db_edges_between) {
  std::string_view from, to;
  // The checks short-circuit, so the second argument is checked only once the first has passed.
  if (!arg_table_name(argv[0], call.name(0), "edges_between", "two table names", from) ||
      !arg_table_name(argv[1], call.name(1), "edges_between", "two table names", to))
    return nullptr;
  if (!call.db()) return raise_closed();
  return edge_records(call.db()->edges_between(from, to));
}

QD_METHOD(db_collection_names) {
  return read_only(call, [](qd::Database& db) { return strings_to_list(db.collection_names()); });
}

QD_METHOD(db_edge_schema) {
  return read_only(call, [](qd::Database& db) {
    std::vector<std::array<std::string, 3>> triples;
    for (auto& t : qd::edge_schema(db))
      triples.push_back({std::move(t.from_collection), std::move(t.edge_type), std::move(t.to_collection)});
    return triples_to_list(triples);
  });
}

QD_METHOD(db_edge_types_from_collection) {
  std::string_view collection;
  if (!arg_table_name(argv[0], call.name(0), "edge_types_from_collection", "a table name", collection)) return nullptr;
  if (!call.db()) return raise_closed();
  return strings_to_list(qd::edge_types_from_collection(*call.db(), collection));
}

QD_METHOD(db_node_count) {
  return read_only(call, [](qd::Database& db) { return PyLong_FromUnsignedLongLong(db.node_count()); });
}

QD_METHOD(db_edge_count) {
  return read_only(call, [](qd::Database& db) { return PyLong_FromUnsignedLongLong(db.edge_count()); });
}

QD_METHOD(db_all_slugs) {
  return read_only(call, [](qd::Database& db) { return strings_to_list(db.all_slugs()); });
}

QD_METHOD(db_bm25_search) {
  std::string_view field, query;
  std::optional<uint64_t> top_k;
  if (!arg_text(argv[0], call.name(0), field) || !arg_text(argv[1], call.name(1), query) ||
      !arg_u64(argv[2], call.name(2), top_k, false))
    return nullptr;
  if (!call.db()) return raise_closed();
  const qd::Database& db = *call.db();
  // As SQL refuses BM25 over a field without its index: [] would read as "no match".
  if (auto ok = qd::require_bm25_index(db, field, "bm25_search", {}); !ok) return raise_engine_error(ok.error());
  // Each hit is matched back to a slug below, and a hit whose id has none is left out, so the list
  // can be shorter than top_k.
  std::vector<qd::Bm25Hit> hits = qd::bm25_search_impl(db, field, query, static_cast<size_t>(*top_k));
  std::vector<std::pair<std::string, double>> pairs;
  pairs.reserve(hits.size());
  for (const qd::Bm25Hit& h : hits) {
    // The engine kept live nodes only; their slugs come from memory or the topology files.
    if (std::optional<std::string> slug = db.node_slug(h.id)) pairs.emplace_back(std::move(*slug), h.score);
  }
  return scored_to_list(pairs);
}

// The COMPACT statement's road, so that compact() inside BEGIN is refused as COMPACT is.
QD_METHOD(db_compact) {
  if (!call.db()) return raise_closed();
  // The statement's count is not used. Only its error matters, and success returns None.
  qd::ExecCount n = qd::execute_statement(*call.db(), qd::stmt::Compact{});
  if (!n) return raise_engine_error(n.error().to_error());
  Py_RETURN_NONE;
}

QD_METHOD(db_trim_memory) {
  if (!call.db()) return raise_closed();
  call.db()->trim_memory();
  Py_RETURN_NONE;
}

QD_METHOD(db_set_hnsw_ef_search) {
  std::optional<uint64_t> ef;
  if (!arg_u64(argv[0], call.name(0), ef, true)) return nullptr;
  // A search of breadth 0 keeps no candidate; None, not 0, restores the default.
  if (ef && *ef == 0) {
    PyErr_SetString(PyExc_ValueError, "argument 'ef': ef_search must be at least 1; None restores the default");
    return nullptr;
  }
  // The ef check comes before the closed check, so ef=0 raises ValueError even on a closed DB.
  if (!call.db()) return raise_closed();
  call.db()->set_hnsw_ef_search(ef);
  Py_RETURN_NONE;
}

}  // namespace qdpy
