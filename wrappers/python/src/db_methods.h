// The DB class: its method bodies (declared here, table in db_methods.cpp) and the helper
// every body uses to take its borrow and find the engine.
#pragma once
#include "convert.h"
#include "objects.h"

namespace qdpy {

// The receiver and borrow of one DB method call. The method descriptor has already checked
// that the receiver is a DB (or subclass). db() is null once the DB is closed.
class DbCall {
 public:
  DbCall(PyObject* self, BorrowKind kind)
      : obj_(reinterpret_cast<DBObject*>(self)), borrow_(obj_->borrow, kind) {}
  bool ok() const { return borrow_.ok(); }
  qd::Database* db() const { return obj_->db.get(); }
  DBObject* object() const { return obj_; }

 private:
  DBObject* obj_;
  Borrow borrow_;
};

// Runs one DB method: entry guard, argument matching, borrow, then `body(call, argv)`,
// which converts the arguments, makes the closed check and calls the engine.
template <class F>
PyObject* db_frame(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, BorrowKind kind,
                   F&& body) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[8];
    if (!match_args(p, args, kwargs, argv)) return nullptr;
    DbCall call(self, kind);
    if (!call.ok()) return nullptr;
    return body(call, argv);
  });
}

// Declares the parameter description `var` of a method.
#define QD_PARAMS(var, qualname, required, ...)            \
  static const char* const var##_names[] = {__VA_ARGS__};  \
  static const Params var {                                     \
    qualname, var##_names, int(sizeof(var##_names) / sizeof(var##_names[0])), required \
  }
#define QD_NO_PARAMS(var, qualname) static const Params var { qualname, nullptr, 0, 0 }

// Signature of every DB method body (METH_VARARGS | METH_KEYWORDS).
#define QD_METHOD(name) PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs)

// Construction and lifecycle (db_object.cpp).
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
QD_METHOD(db_close);
QD_METHOD(db_enter);
QD_METHOD(db_exit);
QD_METHOD(db_memory_report);

// Store methods (store_methods.cpp).
QD_METHOD(db_put);
QD_METHOD(db_get);
QD_METHOD(db_remove);
QD_METHOD(db_contains);
QD_METHOD(db_put_many);
QD_METHOD(db_begin_bulk);
QD_METHOD(db_end_bulk);
QD_METHOD(db_link);
QD_METHOD(db_link_meta);
QD_METHOD(db_unlink);
QD_METHOD(db_link_many);
QD_METHOD(db_unlink_where);
QD_METHOD(db_update_edge);

// Introspection methods (introspection_methods.cpp).
QD_METHOD(db_edges_from);
QD_METHOD(db_edges_to);
QD_METHOD(db_edges_between);
QD_METHOD(db_collection_names);
QD_METHOD(db_edge_schema);
QD_METHOD(db_edge_types_from_collection);
QD_METHOD(db_node_count);
QD_METHOD(db_edge_count);
QD_METHOD(db_all_slugs);
QD_METHOD(db_compact);
QD_METHOD(db_trim_memory);
QD_METHOD(db_set_hnsw_ef_search);

// Query methods (query_methods.cpp).
QD_METHOD(db_query);
QD_METHOD(db_prepare);
QD_METHOD(db_query_prepared);

// Statement methods (statement_methods.cpp).
QD_METHOD(db_execute);

// Schema and SHOW methods (schema_methods.cpp).
QD_METHOD(db_show);
QD_METHOD(db_schema_ddl);

// The method table, terminated by a zeroed entry (db_methods.cpp).
PyMethodDef* db_method_table();

}  // namespace qdpy
