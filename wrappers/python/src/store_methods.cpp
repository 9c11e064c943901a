// DB methods that write and read single nodes, batches and edges.
#include "core/database.h"
#include "db_methods.h"

namespace qdpy {

namespace {

// Converts the text arguments argv[0..n) named by `p` into views; false on failure.
bool texts(const Params& p, PyObject** argv, std::string_view* out) {
  for (int i = 0; i < p.count; ++i)
    if (!arg_text(argv[i], p.names[i], out[i])) return false;
  return true;
}

PyObject* status_result(const qd::Status& s) {
  if (!s) return raise_engine_error(s.error());
  Py_RETURN_NONE;
}

}  // namespace

QD_METHOD(db_put) {
  QD_PARAMS(params, "DB.put", 2, "key", "json");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view a[2];
    if (!texts(params, argv, a)) return nullptr;
    if (!call.db()) return raise_closed();
    return status_result(call.db()->put(a[0], a[1]));
  });
}

QD_METHOD(db_get) {
  QD_PARAMS(params, "DB.get", 1, "key");
  return db_frame(self, args, kwargs, params, BorrowKind::Shared, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view key;
    if (!texts(params, argv, &key)) return nullptr;
    if (!call.db()) return raise_closed();
    std::string scratch;
    std::optional<std::string_view> text = call.db()->get_json_text(key, scratch);
    if (!text) Py_RETURN_NONE;
    return str_from_utf8(*text);
  });
}

QD_METHOD(db_remove) {
  QD_PARAMS(params, "DB.remove", 1, "key");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view key;
    if (!texts(params, argv, &key)) return nullptr;
    if (call.db()) call.db()->remove(key);
    Py_RETURN_NONE;
  });
}

QD_METHOD(db_contains) {
  QD_PARAMS(params, "DB.contains", 1, "key");
  return db_frame(self, args, kwargs, params, BorrowKind::Shared, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view key;
    if (!texts(params, argv, &key)) return nullptr;
    if (!call.db()) return raise_closed();
    return PyBool_FromLong(call.db()->contains(key));
  });
}

QD_METHOD(db_put_many) {
  QD_PARAMS(params, "DB.put_many", 1, "pairs");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    TextRows<qd::PutPair> pairs;
    if (!arg_text_pairs(argv[0], "pairs", pairs)) return nullptr;
    if (!call.db()) return raise_closed();
    qd::Result<uint64_t> n = call.db()->put_many(pairs.rows);
    if (!n) return raise_engine_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

QD_METHOD(db_begin_bulk) {
  QD_NO_PARAMS(params, "DB.begin_bulk");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject**) -> PyObject* {
    if (!call.db()) return raise_closed();
    call.db()->begin_bulk();
    Py_RETURN_NONE;
  });
}

QD_METHOD(db_end_bulk) {
  QD_NO_PARAMS(params, "DB.end_bulk");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject**) -> PyObject* {
    if (!call.db()) return raise_closed();
    call.db()->end_bulk();
    Py_RETURN_NONE;
  });
}

QD_METHOD(db_link) {
  QD_PARAMS(params, "DB.link", 3, "from", "to", "edge_type");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view a[3];
    if (!texts(params, argv, a)) return nullptr;
    if (call.db()) call.db()->link(a[0], a[1], a[2]);
    Py_RETURN_NONE;
  });
}

QD_METHOD(db_link_meta) {
  QD_PARAMS(params, "DB.link_meta", 4, "from", "to", "edge_type", "meta_json");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view a[4];
    if (!texts(params, argv, a)) return nullptr;
    if (!call.db()) return raise_closed();
    return status_result(call.db()->link_meta(a[0], a[1], a[2], a[3]));
  });
}

QD_METHOD(db_unlink) {
  QD_PARAMS(params, "DB.unlink", 3, "from", "to", "edge_type");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view a[3];
    if (!texts(params, argv, a)) return nullptr;
    if (call.db()) call.db()->unlink(a[0], a[1], a[2]);
    Py_RETURN_NONE;
  });
}

QD_METHOD(db_link_many) {
  QD_PARAMS(params, "DB.link_many", 1, "edges");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    TextRows<qd::EdgeTriple> edges;
    if (!arg_text_triples(argv[0], "edges", edges)) return nullptr;
    if (!call.db()) return raise_closed();
    call.db()->link_many(edges.rows);
    Py_RETURN_NONE;
  });
}

QD_METHOD(db_unlink_where) {
  QD_PARAMS(params, "DB.unlink_where", 4, "from", "to", "edge_type", "props_json");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view a[4];
    if (!texts(params, argv, a)) return nullptr;
    if (!call.db()) return raise_closed();
    qd::Result<uint64_t> n = call.db()->unlink_where(a[0], a[1], a[2], a[3]);
    if (!n) return raise_engine_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

QD_METHOD(db_update_edge) {
  QD_PARAMS(params, "DB.update_edge", 5, "from", "to", "edge_type", "props_json", "sets_json");
  return db_frame(self, args, kwargs, params, BorrowKind::Exclusive, [&](DbCall& call, PyObject** argv) -> PyObject* {
    std::string_view a[5];
    if (!texts(params, argv, a)) return nullptr;
    if (!call.db()) return raise_closed();
    qd::Result<uint64_t> n = call.db()->update_edge(a[0], a[1], a[2], a[3], a[4]);
    if (!n) return raise_engine_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

}  // namespace qdpy
