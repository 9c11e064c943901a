// The method table of DB, in registration order. Methods of parts of the engine that are
// not built yet are absent (not stubs); add their entries here when they arrive.
#include "db_methods.h"

namespace qdpy {

namespace {

#define QD_ENTRY(pyname, fn, doc) \
  {pyname, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, doc}

PyMethodDef methods[] = {
    QD_ENTRY("put", db_put,
             "put($self, key, json)\n--\n\n"
             "Store a node. ``json`` must contain ``_collection`` and ``_key``."),
    QD_ENTRY("get", db_get,
             "get($self, key)\n--\n\n"
             "Retrieve a node's raw JSON string, or ``None``."),
    QD_ENTRY("remove", db_remove,
             "remove($self, key)\n--\n\n"
             "Delete a node (and its edges)."),
    QD_ENTRY("contains", db_contains,
             "contains($self, key)\n--\n\n"
             "Return ``True`` if the node exists."),
    QD_ENTRY("put_many", db_put_many,
             "put_many($self, pairs)\n--\n\n"
             "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n\n"
             "The whole batch is synced to disk once. Returns the number of nodes stored."),
    QD_ENTRY("begin_bulk", db_begin_bulk,
             "begin_bulk($self)\n--\n\n"
             "Begin a bulk-load scope: writes skip the per-write disk sync until :meth:`end_bulk`."),
    QD_ENTRY("end_bulk", db_end_bulk,
             "end_bulk($self)\n--\n\n"
             "End the bulk-load scope with one disk sync."),
    QD_ENTRY("link", db_link,
             "link($self, from, to, edge_type)\n--\n\n"
             "Create a directed edge: ``from -[edge_type]-> to``."),
    QD_ENTRY("link_meta", db_link_meta,
             "link_meta($self, from, to, edge_type, meta_json)\n--\n\n"
             "Create a directed edge with JSON metadata.\n\n"
             "Primitive attributes (numbers, booleans) route to the fast lane; the rest ride the JSON bag."),
    QD_ENTRY("unlink", db_unlink,
             "unlink($self, from, to, edge_type)\n--\n\n"
             "Remove a directed edge."),
    QD_ENTRY("link_many", db_link_many,
             "link_many($self, edges)\n--\n\n"
             "Create many edges in one batch: a list of ``(from, to, edge_type)``."),
    QD_ENTRY("unlink_where", db_unlink_where,
             "unlink_where($self, from, to, edge_type, props_json)\n--\n\n"
             "Remove the edges ``from -[edge_type]-> to`` whose attributes equal those in\n"
             "``props_json``. Returns how many edges were removed."),
    QD_ENTRY("update_edge", db_update_edge,
             "update_edge($self, from, to, edge_type, props_json, sets_json)\n--\n\n"
             "Set the attributes of ``sets_json`` on the edges ``from -[edge_type]-> to`` whose\n"
             "attributes equal those in ``props_json``. Returns how many edges were updated."),
    QD_ENTRY("edges_from", db_edges_from,
             "edges_from($self, key)\n--\n\n"
             "All edges leaving a node."),
    QD_ENTRY("edges_to", db_edges_to,
             "edges_to($self, key)\n--\n\n"
             "All edges arriving at a node."),
    QD_ENTRY("edges_between", db_edges_between,
             "edges_between($self, from_collection, to_collection)\n--\n\n"
             "All edges from one collection to another."),
    QD_ENTRY("query", db_query,
             "query($self, sql, params=None)\n--\n\n"
             "Execute a SQL query. Returns a list of :class:`Hit`.\n\n"
             "Each ``hit.payload`` is a raw JSON string; parse it with ``json.loads``.\n\n"
             "Examples::\n\n"
             "    db.query(\"SELECT * FROM users WHERE age > 30\")\n"
             "    db.query(\"SELECT city, COUNT(*) AS n FROM users GROUP BY city ORDER BY n DESC LIMIT 5\")\n"
             "    db.query(\"SELECT name, CASE WHEN age >= 18 THEN 'adult' ELSE 'minor' END AS k FROM users\")\n\n"
             "``params`` binds ``$1``, ``$2``, ... in order::\n\n"
             "    db.query(\"SELECT * FROM users WHERE age > $1 AND city = $2\", [30, \"Oslo\"])"),
    QD_ENTRY("prepare", db_prepare,
             "prepare($self, sql)\n--\n\n"
             "Compile a query once for repeated execution (a prepared statement).\n\n"
             "The SQL is parsed now and can run many times with different ``$1``, ``$2`` values::\n\n"
             "    stmt = db.prepare(\"SELECT * FROM users WHERE age > $1\")\n"
             "    db.query_prepared(stmt, [30])\n"
             "    db.query_prepared(stmt, [40])"),
    QD_ENTRY("query_prepared", db_query_prepared,
             "query_prepared($self, stmt, params=None)\n--\n\n"
             "Run a prepared statement from :meth:`prepare`, binding ``$1``, ``$2``, ... from ``params``."),
    QD_ENTRY("execute", db_execute,
             "execute($self, sql, params=None)\n--\n\n"
             "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).\n\n"
             "Returns the number of rows affected. ``params`` binds ``$1``, ``$2``, ... in order::\n\n"
             "    db.execute(\"INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)\", [\"ali\", \"Ali\", 30])"),
    QD_ENTRY("show", db_show,
             "show($self, sql)\n--\n\n"
             "Execute a ``SHOW`` introspection statement.\n\n"
             "Supported forms: ``SHOW TABLES`` (name, count, size_bytes), ``SHOW CREATE TABLE t``,\n"
             "``SHOW EDGES`` (from, type, to, count), ``SHOW EDGES FROM a`` (from, type, count),\n"
             "``SHOW EDGES FROM a TO b`` (from, type, to, count) and ``SHOW t`` (the fields of a\n"
             "collection). Each hit's payload is a JSON string."),
    QD_ENTRY("collection_names", db_collection_names,
             "collection_names($self)\n--\n\n"
             "List all collection names in the database."),
    QD_ENTRY("edge_schema", db_edge_schema,
             "edge_schema($self)\n--\n\n"
             "Return distinct ``(from_collection, edge_type, to_collection)`` triples."),
    QD_ENTRY("edge_types_from_collection", db_edge_types_from_collection,
             "edge_types_from_collection($self, collection)\n--\n\n"
             "Return distinct edge type names leaving a collection."),
    QD_ENTRY("schema_ddl", db_schema_ddl,
             "schema_ddl($self, collection)\n--\n\n"
             "DDL string for a collection schema, or ``None``."),
    QD_ENTRY("node_count", db_node_count,
             "node_count($self)\n--\n\n"
             "Total number of nodes."),
    QD_ENTRY("edge_count", db_edge_count,
             "edge_count($self)\n--\n\n"
             "Total number of edges."),
    QD_ENTRY("all_slugs", db_all_slugs,
             "all_slugs($self)\n--\n\n"
             "Every node key in the database."),
    QD_ENTRY("compact", db_compact,
             "compact($self)\n--\n\n"
             "Flush WAL snapshot and truncate the log."),
    QD_ENTRY("trim_memory", db_trim_memory,
             "trim_memory($self)\n--\n\n"
             "Shrink resident memory to the live working set (also run inside ``compact``).\n"
             "Never drops indexes."),
    QD_ENTRY("memory_report", db_memory_report,
             "memory_report($self)\n--\n\n"
             "Per-structure resident-memory estimate: ``{name: bytes}``."),
    QD_ENTRY("set_hnsw_ef_search", db_set_hnsw_ef_search,
             "set_hnsw_ef_search($self, ef=None)\n--\n\n"
             "Override the HNSW search breadth (ef_search); ``None`` restores the per-query default."),
    QD_ENTRY("close", db_close, "close($self)\n--\n\n"),
    QD_ENTRY("__enter__", db_enter, "__enter__($self)\n--\n\n"),
    QD_ENTRY("__exit__", db_exit, "__exit__($self, _et, _ev, _tb)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef QD_ENTRY

}  // namespace

PyMethodDef* db_method_table() { return methods; }

}  // namespace qdpy
