// The DB class: construction, release, representation, closing and the context manager.
#include <new>
#include <string>

#include "core/database.h"
#include "storage/open_dir.h"
#include "db_methods.h"

namespace qdpy {

namespace {

PyObject* alloc_db(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (!o) return nullptr;
  auto* d = reinterpret_cast<DBObject*>(o);
  d->borrow = 0;
  new (&d->db) std::unique_ptr<qd::Database>();
  return o;
}

void db_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* d = reinterpret_cast<DBObject*>(self);
  // A DB dropped without close() releases its engine here, the same way close() does.
  try {
    d->db.reset();
  } catch (...) {
  }
  d->db.~unique_ptr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* db_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto* d = reinterpret_cast<DBObject*>(self);
    Borrow borrow(d->borrow, BorrowKind::Shared);
    if (!borrow.ok()) return nullptr;
    return PyUnicode_FromString(d->db ? "DB(open)" : "DB(closed)");
  });
}

// The constructor DB(path=None); its signature line starts the class docstring.
constexpr const char* kNewNames[] = {"path"};
constexpr Params kNewParams{"DB", "__new__", kNewNames, 1, 0};

const char db_doc[] =
    "An embedded graph + document database.\n"
    "\n"
    "Example::\n"
    "\n"
    "    from quendal import DB\n"
    "\n"
    "    db = DB()              # in-memory\n"
    "    db = DB(\"./data\")      # persistent, backed by the write-ahead log\n"
    "\n"
    "    db.put(\"students/ali\", '{\"_collection\":\"students\",\"name\":\"Ali\"}')\n"
    "    db.link(\"cls/math\", \"lec/ali\", \"taught_by\")\n"
    "\n"
    "    for hit in db.query(\"SELECT * FROM students\"):\n"
    "        print(hit.slug, hit.payload)  # payload is a JSON string\n";

PyTypeObject* g_db = nullptr;

// Takes the engine out of the object, leaving it closed for good, and releases it.
void close_engine(DBObject* obj) {
  std::unique_ptr<qd::Database> taken = std::move(obj->db);
  taken.reset();
}

}  // namespace

PyObject* new_db_object(PyTypeObject* type, std::unique_ptr<qd::Database> db) {
  PyObject* o = alloc_db(type);
  if (!o) return nullptr;  // `db` is released on return
  reinterpret_cast<DBObject*>(o)->db = std::move(db);
  return o;
}

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(kNewParams, args, kwargs, argv)) return nullptr;
    if (argv[0] && argv[0] != Py_None) {
      std::string_view path;
      if (!arg_text(argv[0], kNewNames[0], path)) return nullptr;
      auto opened = qd::open_database_dir(std::string(path), qd::writable_open_options());
      if (!opened) return raise_engine_error(opened.error());
      // Writes wait for their disk flush after the call lets go of the database and the
      // interpreter lock, so threads writing through one DB share flushes.
      (*opened)->set_defer_forces(true);
      return new_db_object(type, std::move(*opened));
    }
    return new_db_object(type, std::make_unique<qd::Database>());
  });
}

const char kOpenReadOnlyDoc[] =
    "open_read_only(path)\n--\n\n"
    "Opens the database directory at path for reading beside a live writer: no lock is taken,\n"
    "no file is created or written, the write-ahead log is replayed into memory, and every\n"
    "write raises OSError.";

const char kOpenPagedDoc[] =
    "open_paged(path)\n--\n\n"
    "Opens the database directory at path without loading its nodes and edges: after a\n"
    "checkpoint they are read in place from the data files, and writes are kept in memory in\n"
    "front of them until the next checkpoint writes them into the files.";

namespace {

PyObject* open_static(const char* name, PyObject* args, PyObject* kwargs, const qd::OpenDirOptions& options) {
  static constexpr const char* kNames[] = {"path"};
  const Params params{"DB", name, kNames, 1, 1};
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(params, args, kwargs, argv)) return nullptr;
    std::string_view path;
    if (!arg_text(argv[0], kNames[0], path)) return nullptr;
    auto opened = qd::open_database_dir(std::string(path), options);
    if (!opened) return raise_engine_error(opened.error());
    if (!options.read_only) (*opened)->set_defer_forces(true);
    PyTypeObject* type = db_type();
    if (!type) return nullptr;
    return new_db_object(type, std::move(*opened));
  });
}

}  // namespace

PyObject* db_open_read_only(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_static("open_read_only", args, kwargs, qd::read_only_open_options());
}

PyObject* db_open_paged(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_static("open_paged", args, kwargs, qd::paged_open_options());
}

QD_METHOD(db_close) {
  if (call.db()) close_engine(call.object());
  Py_RETURN_NONE;
}

QD_METHOD(db_enter) {
  return Ref::borrowed(reinterpret_cast<PyObject*>(call.object())).release();
}

QD_METHOD(db_exit) {
  if (call.db()) close_engine(call.object());
  Py_RETURN_FALSE;  // never swallows the with-block's exception
}

QD_METHOD(db_memory_report) {
  if (!call.db()) return raise_closed();
  std::vector<qd::MemoryReportEntry> entries = call.db()->memory_report();
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& e : entries) {
    Ref value(PyLong_FromUnsignedLongLong(e.bytes));
    if (!value || PyDict_SetItemString(dict.get(), e.label.c_str(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyTypeObject* db_type() {
  if (g_db) return g_db;
  static const std::string doc = text_signature("DB", kNewParams, false) + db_doc;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(db_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
      {Py_tp_methods, db_method_table()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quendal.DB", int(sizeof(DBObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                             slots};
  g_db = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_db;
}

}  // namespace qdpy
