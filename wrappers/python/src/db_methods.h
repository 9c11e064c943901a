// The DB class: its method bodies (declared here, table in db_methods.cpp) and the call
// every body gets, holding its borrow and finding the engine.
#pragma once
#include "convert.h"
#include "objects.h"

namespace qdpy {

// Most parameters any DB method has.
inline constexpr int kMaxParams = 8;

// The receiver, turn at its gate and parameters of one DB method call. The method descriptor
// has already checked that the receiver is a DB (or subclass). db() is null once the DB is
// closed.
class DbCall {
 public:
  DbCall(PyObject* self, BorrowKind kind, const Params& params)
      : obj_(reinterpret_cast<DBObject*>(self)), turn_(obj_->gate, kind, params.name), params_(params) {}
  bool ok() const { return turn_.ok(); }
  qd::Database* db() const { return obj_->db.get(); }
  DBObject* object() const { return obj_; }
  const Params& params() const { return params_; }
  // The name of parameter `i`, for the argument's error messages.
  const char* name(int i) const { return params_.names[i]; }

 private:
  DBObject* obj_;
  GateTurn turn_;
  const Params& params_;
};

// Signature of every DB method body: it runs after the entry guard, argument matching and
// the turn at the gate (db_methods.cpp), converts argv, makes the closed check and calls the engine.
#define QD_METHOD(name) PyObject* name([[maybe_unused]] DbCall& call, [[maybe_unused]] PyObject** argv)

// Construction and lifecycle (db_object.cpp).
// A table-name argument of `method` (edges_between, edge_types_from_collection, schema_ddl):
// a slug there answered [] or None, which reads as "nothing" for a node that may have plenty,
// so it raises OSError "<method> takes <what>, and 'p/a' is a slug: ...". False with the
// error set.
bool arg_table_name(PyObject* obj, const char* name, const char* method, const char* what, std::string_view& out);


// Whether a call on `self` must stop because another process opened its database: a child
// of fork() holds a copy of the parent's engine, whose log, files, lock and caches are the
// parent's, and a write, checkpoint or close through it would overwrite what the parent
// writes. Every call is refused with OSError saying to open the database again; close() and
// the with-block's end drop the copy without touching anything and give `closed` (their
// answer; none for any other call) as `*result`.
bool opened_elsewhere(PyObject* self, PyObject* closed, PyObject** result);
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// DB.open_read_only(path), a static method: a plain DB over the directory, no lock taken,
// nothing written, every write refused.
PyObject* db_open_read_only(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* db_open_paged(PyObject* unused, PyObject* args, PyObject* kwargs);
// DB.open_s3(url, ...), a static method: a read-only DB over a database published to S3.
PyObject* db_open_s3(PyObject* unused, PyObject* args, PyObject* kwargs);
extern const char kOpenS3Doc[];
extern const char kOpenPagedDoc[];
extern const char kOpenReadOnlyDoc[];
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
QD_METHOD(db_put_vector);
QD_METHOD(db_get_vector);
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
QD_METHOD(db_bm25_search);
QD_METHOD(db_compact);
QD_METHOD(db_trim_memory);
QD_METHOD(db_set_hnsw_ef_search);

// Query methods (query_methods.cpp).
QD_METHOD(db_query);
QD_METHOD(db_prepare);
QD_METHOD(db_query_prepared);

// EXPLAIN (explain_methods.cpp).
QD_METHOD(db_explain);

// Statement methods (statement_methods.cpp).
QD_METHOD(db_execute);

// Schema and SHOW methods (schema_methods.cpp).
QD_METHOD(db_show);
QD_METHOD(db_schema_ddl);

// The method table, terminated by a zeroed entry (db_methods.cpp). Made on the first call;
// may throw std::bad_alloc.
PyMethodDef* db_method_table();

}  // namespace qdpy
