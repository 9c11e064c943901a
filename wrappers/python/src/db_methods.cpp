// The method table of DB: one row per method, in registration order, from which both the
// PyMethodDef array (with docstrings that begin with the signature line) and the argument
// matching of each call are made.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/database.h"
#include "db_methods.h"

namespace qdpy {

namespace {

// One DB method. Its parameters are positional-or-keyword; the first `required` have no
// default, the rest default to None. `doc` is the docstring after the signature line.
struct MethodRow {
  const char* name;
  std::array<const char*, kMaxParams> params;
  int required;
  BorrowKind borrow;
  PyObject* (*body)(DbCall&, PyObject**);
  const char* doc;
  // Signature defaults other than None, by parameter position.
  std::array<const char*, kMaxParams> defaults{};

  constexpr Params description() const {
    int count = 0;
    while (count < kMaxParams && params[count]) ++count;
    return {"DB", name, params.data(), count, required, defaults.data()};
  }
};

constexpr MethodRow kRows[] = {
    {"put", {"key", "json"}, 2, BorrowKind::Exclusive, db_put,
         "Store a node under its slug ``key``.\n\n"
         "``json`` must be a JSON object. Its ``_collection`` string names the collection the node\n"
         "joins (without one the node is in none, and is reached by its slug). ``_id`` (the slug)\n"
         "and ``_key`` (the slug after its first ``/``) are written when the object lacks them."},
    {"get", {"key"}, 1, BorrowKind::Shared, db_get,
         "Retrieve a node's raw JSON string, or ``None``."},
    {"remove", {"key"}, 1, BorrowKind::Exclusive, db_remove,
         "Delete a node (and its edges)."},
    {"contains", {"key"}, 1, BorrowKind::Shared, db_contains,
         "Return ``True`` if the node exists."},
    {"put_many", {"pairs"}, 1, BorrowKind::Exclusive, db_put_many,
         "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n\n"
         "The whole batch is synced to disk once. Returns the number of nodes stored; a batch that\n"
         "names one slug in two pairs is refused, naming both, and stores nothing."},
    {"begin_bulk", {}, 0, BorrowKind::Exclusive, db_begin_bulk,
         "Begin a bulk-load scope: writes skip the per-write disk sync until :meth:`end_bulk`.\n\n"
         "Each durable write otherwise waits for its own flush, which bounds a load of many single\n"
         "calls (``put``, ``put_vector``, ``link``) by the disk: inside a scope 10,000 ``put_vector``\n"
         "calls take hundredths of a second instead of seconds. A power cut inside the scope may lose\n"
         "the writes made in it. Scopes do not nest: inside one this raises ``OSError``."},
    {"end_bulk", {}, 0, BorrowKind::Exclusive, db_end_bulk,
         "End the bulk-load scope with one disk sync of the writes made in it.\n\n"
         "Without a scope open it raises ``OSError``."},
    {"put_vector", {"key", "field", "data"}, 3, BorrowKind::Exclusive, db_put_vector,
         "Store a vector under a named field of a node.\n\n"
         "``data`` is a sequence of numbers (a float32 or float64 numpy array is read directly),\n"
         "stored as 32-bit floats. The node must exist; every non-empty vector of one field has the\n"
         "same length. On a directory each call is flushed to disk on its own: load many inside\n"
         ":meth:`begin_bulk` / :meth:`end_bulk`."},
    {"get_vector", {"key", "field"}, 2, BorrowKind::Shared, db_get_vector,
         "Retrieve the stored vector for a node's field, or ``None``."},
    {"link", {"from", "to", "edge_type"}, 3, BorrowKind::Exclusive, db_link,
         "Create a directed edge: ``from -[edge_type]-> to``.\n\n"
         "Neither end has to be stored: an end without a node reads as ``None`` in :meth:`edges_from`\n"
         "and :meth:`edges_to` until a node is stored under its slug. Each call adds an edge, so\n"
         "linking the same pair twice gives two edges."},
    {"link_meta", {"from", "to", "edge_type", "meta_json"}, 4, BorrowKind::Exclusive, db_link_meta,
         "Create a directed edge with JSON metadata.\n\n"
         "``meta_json`` must be a JSON object. Primitive attributes (numbers, booleans) route to the\n"
         "fast lane; the rest ride the JSON bag."},
    {"unlink", {"from", "to", "edge_type"}, 3, BorrowKind::Exclusive, db_unlink,
         "Remove a directed edge."},
    {"link_many", {"edges"}, 1, BorrowKind::Exclusive, db_link_many,
         "Create many edges in one batch: a list of ``(from, to, edge_type)``."},
    {"unlink_where", {"from", "to", "edge_type", "props_json"}, 4, BorrowKind::Exclusive, db_unlink_where,
         "Remove the edges ``from -[edge_type]-> to`` whose attributes equal those in\n"
         "``props_json``. Returns how many edges were removed."},
    {"update_edge", {"from", "to", "edge_type", "props_json", "sets_json"}, 5, BorrowKind::Exclusive, db_update_edge,
         "Set the attributes of ``sets_json`` on the edges ``from -[edge_type]-> to`` whose\n"
         "attributes equal those in ``props_json``. Returns how many edges were updated."},
    {"edges_from", {"key"}, 1, BorrowKind::Shared, db_edges_from,
         "All edges leaving a node."},
    {"edges_to", {"key"}, 1, BorrowKind::Shared, db_edges_to,
         "All edges arriving at a node."},
    {"edges_between", {"from_collection", "to_collection"}, 2, BorrowKind::Shared, db_edges_between,
         "All edges from one collection to another."},
    {"query", {"sql", "params"}, 1, BorrowKind::Shared, db_query,
         "Execute a SQL query. Returns a list of :class:`Hit`.\n\n"
         "Each ``hit.payload`` is a raw JSON string; parse it with ``json.loads``.\n\n"
         "Examples::\n\n"
         "    db.query(\"SELECT * FROM users WHERE age > 30\")\n"
         "    db.query(\"SELECT city, COUNT(*) AS n FROM users GROUP BY city ORDER BY n DESC LIMIT 5\")\n"
         "    db.query(\"SELECT name, CASE WHEN age >= 18 THEN 'adult' ELSE 'minor' END AS k FROM users\")\n\n"
         "Graph patterns (MATCH), stages chained with WITH, shortest paths and joins::\n\n"
         "    db.query(\"SELECT b.name, COUNT(*) AS n FROM MATCH (a:users)-[:follows]->(b:users) \"\n"
         "             \"GROUP BY b.name ORDER BY n DESC LIMIT 5\")\n"
         "    db.query(\"SELECT c.name FROM MATCH ('users/ana')-[:follows]->(b) \"\n"
         "             \"WITH b MATCH (b)-[:follows]->(c)\")\n"
         "    db.query(\"SELECT c.name, PATH_PRODUCT(r.w) FROM MATCH ('users/ana')-[r:follows*2]->(c)\")\n"
         "    db.query(\"SELECT length(p) AS hops FROM MATCH SHORTEST (a:users)-[p*]->(b:users) \"\n"
         "             \"WHERE a._key = 'ana' AND b._key = 'eve'\")\n"
         "    db.query(\"SELECT u.name, b.name FROM users AS u, MATCH ('users/ana')-[:follows]->(b)\")\n\n"
         "``params`` binds ``$1``, ``$2``, ... in order::\n\n"
         "    db.query(\"SELECT * FROM users WHERE age > $1 AND city = $2\", [30, \"Oslo\"])"},
    {"prepare", {"sql"}, 1, BorrowKind::Shared, db_prepare,
         "Compile a query once for repeated execution (a prepared statement).\n\n"
         "The SQL is parsed now and can run many times with different ``$1``, ``$2`` values::\n\n"
         "    stmt = db.prepare(\"SELECT * FROM users WHERE age > $1\")\n"
         "    db.query_prepared(stmt, [30])\n"
         "    db.query_prepared(stmt, [40])"},
    {"query_prepared", {"stmt", "params"}, 1, BorrowKind::Shared, db_query_prepared,
         "Run a prepared statement from :meth:`prepare`, binding ``$1``, ``$2``, ... from ``params``."},
    {"explain", {"sql", "analyze"}, 1, BorrowKind::Shared, db_explain,
         "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.\n\n"
         "Each hit's payload is a JSON string describing one plan step. ``analyze=True`` runs the\n"
         "query once and appends a summary row with the number of result rows and the elapsed\n"
         "milliseconds (EXPLAIN ANALYZE semantics)::\n\n"
         "    db.explain(\"SELECT * FROM users WHERE age > 30 LIMIT 5\")\n"
         "    db.explain(\"SELECT * FROM users WHERE age > 30\", analyze=True)",
         {nullptr, "False"}},
    {"execute", {"sql", "params"}, 1, BorrowKind::Exclusive, db_execute,
         "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).\n\n"
         "Returns the number of rows affected, or ``None`` for a statement queued between ``BEGIN``\n"
         "and ``COMMIT``: it has not run, and ``COMMIT`` returns the transaction's count. ``params``\n"
         "binds ``$1``, ``$2``, ... in order::\n\n"
         "    db.execute(\"INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)\", [\"ali\", \"Ali\", 30])"},
    {"show", {"sql"}, 1, BorrowKind::Shared, db_show,
         "Execute a ``SHOW`` introspection statement.\n\n"
         "Supported forms: ``SHOW TABLES`` (name, count, size_bytes), ``SHOW CREATE TABLE t``,\n"
         "``SHOW EDGES`` (from, type, to, count), ``SHOW EDGES FROM a`` (from, type, count),\n"
         "``SHOW EDGES FROM a TO b`` (from, type, to, count) and ``SHOW t`` (the fields of a\n"
         "collection). Each hit's payload is a JSON string."},
    {"collection_names", {}, 0, BorrowKind::Shared, db_collection_names,
         "List all collection names in the database."},
    {"edge_schema", {}, 0, BorrowKind::Shared, db_edge_schema,
         "Return distinct ``(from_collection, edge_type, to_collection)`` triples."},
    {"edge_types_from_collection", {"collection"}, 1, BorrowKind::Shared, db_edge_types_from_collection,
         "Return distinct edge type names leaving a collection."},
    {"schema_ddl", {"collection"}, 1, BorrowKind::Shared, db_schema_ddl,
         "DDL string for a collection schema, or ``None``."},
    {"node_count", {}, 0, BorrowKind::Shared, db_node_count,
         "Total number of nodes."},
    {"edge_count", {}, 0, BorrowKind::Shared, db_edge_count,
         "Total number of edges."},
    {"all_slugs", {}, 0, BorrowKind::Shared, db_all_slugs,
         "Every node key in the database."},
    {"bm25_search", {"field", "query", "top_k"}, 3, BorrowKind::Shared, db_bm25_search,
         "Ranked text search over a BM25-indexed field: ``(slug, score)`` pairs, best first.\n\n"
         "At most ``top_k`` pairs; a field without a BM25 index raises ``OSError`` naming the index\n"
         "to create::\n\n"
         "    db.execute(\"CREATE INDEX b ON docs USING bm25 (body)\")\n"
         "    db.bm25_search(\"body\", \"graph database\", 10)"},
    {"compact", {}, 0, BorrowKind::Exclusive, db_compact,
         "Flush WAL snapshot and truncate the log."},
    {"trim_memory", {}, 0, BorrowKind::Exclusive, db_trim_memory,
         "Shrink resident memory to the live working set (also run inside ``compact``).\n"
         "Never drops indexes."},
    {"memory_report", {}, 0, BorrowKind::Shared, db_memory_report,
         "Per-structure resident-memory estimate: ``{name: bytes}``."},
    {"set_hnsw_ef_search", {"ef"}, 0, BorrowKind::Exclusive, db_set_hnsw_ef_search,
         "Override the HNSW search breadth (ef_search); ``None`` restores the per-query default."},
    {"close", {}, 0, BorrowKind::Exclusive, db_close, ""},
    {"__enter__", {}, 0, BorrowKind::Shared, db_enter, ""},
    {"__exit__", {"_et", "_ev", "_tb"}, 3, BorrowKind::Exclusive, db_exit, ""},
};

constexpr size_t kRowCount = std::size(kRows);

// Runs a deferred log force without the call's turn at the gate and without the interpreter
// lock. A failed force drops `result` and stops the call with the engine's fatal error.
void wait_for_force(const std::function<void()>& force, PyObject*& result) {
  std::optional<qd::Fatal> failed;
  Py_BEGIN_ALLOW_THREADS
  try {
    force();
  } catch (const qd::Fatal& f) {
    failed = f;
  }
  Py_END_ALLOW_THREADS
  if (failed) {
    Py_XDECREF(result);
    result = nullptr;
    throw *failed;
  }
}

// A failed shared flush leaves in memory the writes it covered, this call's among them, and
// other threads' calls that raise with it: none can be taken out again, so the engine is
// dropped without a checkpoint (nothing of its memory is written) and the object closes.
// It takes its turn at the gate as close() does, once the calls holding the DB return, and
// ahead of those waiting, which would read that memory. A reopen finds what reached the
// disk. Returns the words the call's error ends with.
std::string close_after_failed_force(PyObject* self) {
  auto* d = reinterpret_cast<DBObject*>(self);
  GateTurn turn(d->gate, BorrowKind::Exclusive, "close", /*ahead=*/true);
  if (!turn.ok()) {
    PyErr_Clear();  // an interrupt of the wait: the call's error stands without the close
    return {};
  }
  if (!d->db) return {};
  std::unique_ptr<qd::Database> dropped = std::move(d->db);
  dropped.reset();
  return "; this DB is closed, since its memory held the writes the failed flush covered: open the database again";
}

// The entry of row I: entry guard, argument matching, the turn at the gate, then the body.
template <size_t I>
PyObject* row_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Params params = kRows[I].description();
  return guarded([&]() -> PyObject* {
    PyObject* argv[kMaxParams];
    if (!match_args(params, args, kwargs, argv)) return nullptr;
    PyObject* result;
    PyObject* closed = kRows[I].body == db_close ? Py_None : kRows[I].body == db_exit ? Py_False : nullptr;
    if (opened_elsewhere(self, closed, &result)) return result;
    std::function<void()> force;
    {
      DbCall call(self, kRows[I].borrow, params);
      if (!call.ok()) return nullptr;
      // A remote store keeps the blocks the call reads until it returns, so no block is
      // fetched twice in one call. The database may be gone by then (close).
      struct BlockHold {
        DbCall& call;
        explicit BlockHold(DbCall& c) : call(c) {
          if (call.db()) call.db()->payloads().hold_blocks(true);
        }
        ~BlockHold() {
          if (call.db()) call.db()->payloads().hold_blocks(false);
        }
      } hold(call);
      // A read that fails (a payload that cannot be had or does not decode, a damaged
      // record) gives none, like an absent one: the call's answer is then not to be
      // trusted, and its error stands instead.
      if (call.db()) (void)call.db()->take_read_failure();
      result = kRows[I].body(call, argv);
      if (qd::Database* db = call.db()) {
        if (std::optional<qd::Error> failed = db->take_read_failure()) {
          Py_XDECREF(result);
          PyErr_Clear();
          return raise_engine_error(*failed);
        }
      }
      if (kRows[I].borrow == BorrowKind::Exclusive && call.db()) {
        // Frames held by a bulk scope reach the operating system before every call returns.
        try {
          call.db()->flush_log();
        } catch (...) {
          Py_XDECREF(result);
          throw;
        }
        force = call.db()->take_deferred_force();
      }
    }
    // The call's own frames are on disk before it returns, also when it failed part-way.
    if (force) {
      try {
        wait_for_force(force, result);
      } catch (const qd::Fatal& failed) {
        throw qd::Fatal{failed.message + close_after_failed_force(self)};
      }
    }
    return result;
  });
}

template <size_t... I>
PyMethodDef* make_table(std::index_sequence<I...>) {
  static std::array<std::string, kRowCount> docs;
  static PyMethodDef defs[] = {
      {kRows[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(row_entry<I>)),
       METH_VARARGS | METH_KEYWORDS, nullptr}...,
      {"open_read_only", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_open_read_only)),
       METH_VARARGS | METH_KEYWORDS | METH_STATIC, kOpenReadOnlyDoc},
      {"open_paged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_open_paged)),
       METH_VARARGS | METH_KEYWORDS | METH_STATIC, kOpenPagedDoc},
      {"open_s3", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_open_s3)),
       METH_VARARGS | METH_KEYWORDS | METH_STATIC, kOpenS3Doc},
      {nullptr, nullptr, 0, nullptr},
  };
  for (size_t i = 0; i < kRowCount; ++i) {
    docs[i] = text_signature(kRows[i].name, kRows[i].description(), true) + kRows[i].doc;
    defs[i].ml_doc = docs[i].c_str();
  }
  return defs;
}

}  // namespace

PyMethodDef* db_method_table() {
  static PyMethodDef* table = make_table(std::make_index_sequence<kRowCount>{});
  return table;
}

}  // namespace qdpy
