// DB methods that write and read single nodes, batches and edges.
#include "core/database.h"
#include "core/log_sink.h"
#include "core/vector_index.h"
#include "exec/declared_put.h"
#include "exec/transaction.h"
#include "db_methods.h"

namespace qdpy {

namespace {

// Converts the text arguments of the call, all of its parameters, into views; false on failure.
bool texts(const DbCall& call, PyObject** argv, std::string_view* out) {
  for (int i = 0; i < call.params().count; ++i)
    if (!arg_text(argv[i], call.name(i), out[i])) return false;
  return true;
}

// The engine a write call runs on, or null with the exception raised: a closed DB, and one
// opened read-only, which refuses the call before reading what it names.
qd::Database* writable_engine(const DbCall& call) {
  if (!call.db()) return raise_closed(), nullptr;
  if (auto st = call.db()->check_writable(); !st) return raise_engine_error(st.error()), nullptr;
  return call.db();
}

// The same for a call that writes, also refused while a transaction is open: it would act at
// once, so a ROLLBACK would not undo it and a statement queued before it would run over it
// at COMMIT.
qd::Database* writable_db(const DbCall& call) {
  qd::Database* db = writable_engine(call);
  if (!db) return nullptr;
  if (auto st = qd::refuse_inside_transaction(*db, std::string(call.params().name) + "()"); !st)
    return raise_engine_error(st.error().to_error()), nullptr;
  return db;
}

PyObject* status_result(const qd::Status& s) {
  if (!s) return raise_engine_error(s.error());
  Py_RETURN_NONE;
}

}  // namespace

QD_METHOD(db_put) {
  std::string_view a[2];
  if (!texts(call, argv, a)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(qd::put_node(*db, a[0], a[1]));
}

QD_METHOD(db_get) {
  std::string_view key;
  if (!texts(call, argv, &key)) return nullptr;
  if (!call.db()) return raise_closed();
  std::string scratch;
  std::optional<std::string_view> text = call.db()->get_json_text(key, scratch);
  if (!text) Py_RETURN_NONE;
  return str_from_utf8(*text);
}

QD_METHOD(db_remove) {
  std::string_view key;
  if (!texts(call, argv, &key)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(db->remove(key));
}

QD_METHOD(db_put_vector) {
  std::string_view a[2];
  if (!arg_text(argv[0], call.name(0), a[0]) || !arg_text(argv[1], call.name(1), a[1])) return nullptr;
  std::vector<float> data;
  if (!arg_f32_vector(argv[2], call.name(2), data)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(qd::put_vector_checked(*db, a[0], a[1], data));
}

QD_METHOD(db_get_vector) {
  std::string_view a[2];
  if (!texts(call, argv, a)) return nullptr;
  if (!call.db()) return raise_closed();
  std::optional<std::vector<float>> v = vector_indexes(*call.db()).get_vector(a[0], a[1]);
  if (!v) Py_RETURN_NONE;
  return floats_to_list(*v);
}

QD_METHOD(db_contains) {
  std::string_view key;
  if (!texts(call, argv, &key)) return nullptr;
  if (!call.db()) return raise_closed();
  return PyBool_FromLong(call.db()->contains(key));
}

QD_METHOD(db_put_many) {
  TextRows<qd::PutPair> pairs;
  if (!arg_text_pairs(argv[0], call.name(0), pairs)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  qd::Result<uint64_t> n = qd::put_nodes(*db, pairs.rows);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

QD_METHOD(db_begin_bulk) {
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(db->begin_bulk());
}

QD_METHOD(db_end_bulk) {
  // Ending a scope writes nothing of its own, so it may end one opened before BEGIN.
  qd::Database* db = writable_engine(call);
  if (!db) return nullptr;
  return status_result(db->end_bulk());
}

QD_METHOD(db_link) {
  std::string_view a[3];
  if (!texts(call, argv, a)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(db->link(a[0], a[1], a[2]));
}

QD_METHOD(db_link_meta) {
  std::string_view a[4];
  if (!texts(call, argv, a)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(db->link_meta(a[0], a[1], a[2], a[3]));
}

QD_METHOD(db_unlink) {
  std::string_view a[3];
  if (!texts(call, argv, a)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  qd::Result<uint64_t> n = db->unlink(a[0], a[1], a[2]);
  if (!n) return raise_engine_error(n.error());
  Py_RETURN_NONE;
}

QD_METHOD(db_link_many) {
  TextRows<qd::EdgeTriple> edges;
  if (!arg_text_triples(argv[0], call.name(0), edges)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  return status_result(db->link_many(edges.rows));
}

QD_METHOD(db_unlink_where) {
  std::string_view a[4];
  if (!texts(call, argv, a)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  qd::Result<uint64_t> n = db->unlink_where(a[0], a[1], a[2], a[3]);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

QD_METHOD(db_update_edge) {
  std::string_view a[5];
  if (!texts(call, argv, a)) return nullptr;
  qd::Database* db = writable_db(call);
  if (!db) return nullptr;
  qd::Result<uint64_t> n = db->update_edge(a[0], a[1], a[2], a[3], a[4]);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

}  // namespace qdpy
