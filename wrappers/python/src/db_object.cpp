// The DB class: construction, release, representation, closing and the context manager.
#include <new>
#include <unistd.h>
#include <string>

#include "core/database.h"
#include "remote/remote_open.h"
#include "storage/open_dir.h"
#include "db_methods.h"

namespace qdpy {

namespace {

// Allocates through the type's own tp_alloc slot, or PyType_GenericAlloc when that slot is null.
// It then sets what raw memory lacks: an empty gate, and owner 0, which means no process is bound.
// The unique_ptr is built in place with placement new, so the later assignment and the explicit
// destructor in db_dealloc act on a live object. Returns null with the allocator's error pending.
PyObject* alloc_db(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (!o) return nullptr;
  auto* d = reinterpret_cast<DBObject*>(o);
  init_gate(d->gate);
  d->owner = 0;
  new (&d->db) std::unique_ptr<qd::Database>();
  return o;
}

// Lets go of the engine a process other than its opener holds (a child of fork()) without
// running any of it: no flush, cut, checkpoint or unlock may reach the parent's files. The
// copy's memory goes with the process.
bool drop_if_foreign(DBObject* d) {
  // Owner 0 marks a DB not bound to files, so a forked child may keep using its in-memory copy.
  // For example, a DB opened in process 100 and seen from a child 101 has owner 100, which is not
  // 101, so the copy is dropped.
  if (d->owner == 0 || d->owner == long(::getpid())) return false;
  (void)d->db.release();
  return true;
}

// The type is read before the memory is freed, because self cannot be touched after free_fn. The
// Py_DECREF at the end returns the reference each instance of a heap type made by PyType_FromSpec
// holds on its type.
void db_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* d = reinterpret_cast<DBObject*>(self);
  // A DB dropped without close() releases its engine here, the same way close() does.
  try {
    // The foreign check comes first so that a forked child never destroys the parent's engine.
    // Exceptions are swallowed because a dealloc slot has no way to report them to Python.
    if (!drop_if_foreign(d)) d->db.reset();
  } catch (...) {
  }
  // This pairs with the placement new in alloc_db; the pointer is already empty after reset() or
  // release().
  d->db.~unique_ptr();
  // Deletes the gate's room if a waiting call ever created one.
  free_gate(d->gate);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Takes a shared turn so the pointer is not read while an exclusive call such as close() may be
// emptying it. Returns null when the gate refuses, for instance on a same-thread re-entry.
PyObject* db_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto* d = reinterpret_cast<DBObject*>(self);
    GateTurn turn(d->gate, BorrowKind::Shared, "__repr__");
    if (!turn.ok()) return nullptr;
    return PyUnicode_FromString(d->db ? "DB(open)" : "DB(closed)");
  });
}

// The constructor DB(path=None); its signature line starts the class docstring.
constexpr const char* kNewNames[] = {"path"};
// One parameter, none required, so the signature line reads DB(path=None).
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

// Cached by db_type(); stays null until the type is first built.
PyTypeObject* g_db = nullptr;

// Takes the engine out of the object, leaving it closed for good, and releases it.
// Closes the engine, the lock released whatever happens; the closing checkpoint's refusal is
// returned after, the log keeping every write for the next open.
qd::Status close_engine(DBObject* obj) {
  // The engine is moved out first, so db() reads null and the DB stays closed even when the
  // checkpoint fails. reset() then destroys the engine whatever the checkpoint's status, and that
  // status is returned after.
  std::unique_ptr<qd::Database> taken = std::move(obj->db);
  qd::Status st = taken->close_checkpoint();
  taken.reset();
  return st;
}

}  // namespace

// on_files binds the DB to the current process id for the fork checks; an in-memory DB keeps owner
// 0. On a failed allocation, `db` is destroyed as the parameter goes out of scope.
PyObject* new_db_object(PyTypeObject* type, std::unique_ptr<qd::Database> db, bool on_files) {
  PyObject* o = alloc_db(type);
  if (!o) return nullptr;  // `db` is released on return
  auto* d = reinterpret_cast<DBObject*>(o);
  d->db = std::move(db);
  if (on_files) d->owner = long(::getpid());
  return o;
}

// Returns true when the caller must stop, with *result set. For close() and exit, this is a new
// reference to `closed` after the copy is dropped. For any other call, it is null with the OSError
// pending.
bool opened_elsewhere(PyObject* self, PyObject* closed, PyObject** result) {
  auto* d = reinterpret_cast<DBObject*>(self);
  if (d->owner == 0 || d->owner == long(::getpid())) return false;
  if (closed) {
    drop_if_foreign(d);
    Py_INCREF(closed);
    *result = closed;
    return true;
  }
  *result = raise_os_error("quendal: this DB was opened in process " + std::to_string(d->owner) +
                           " and cannot be used in process " + std::to_string(long(::getpid())) +
                           " (a child of fork() shares the opener's log, files and lock): open the database again "
                           "in this process");
  return true;
}

// A missing or None path gives an in-memory engine with owner 0. A string path opens that
// directory writable, and the DB is bound to this process.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(kNewParams, args, kwargs, argv)) return nullptr;
    if (argv[0] && argv[0] != Py_None) {
      std::string path;
      if (!arg_dir_path(argv[0], kNewNames[0], path)) return nullptr;
      auto opened = qd::open_database_dir(path, qd::writable_open_options());
      if (!opened) return raise_engine_error(opened.error());
      // Writes wait for their disk flush after the call lets go of the database and the
      // interpreter lock, so threads writing through one DB share flushes.
      (*opened)->set_defer_forces(true);
      return new_db_object(type, std::move(*opened), /*on_files=*/true);
    }
    return new_db_object(type, std::make_unique<qd::Database>(), /*on_files=*/false);
  });
}

const char kOpenReadOnlyDoc[] =
    "open_read_only(path)\n--\n\n"
    "Open an existing database read-only (no lock contention with a writer).\n\n"
    "No lock is taken and no file is created or written: the data files and the write-ahead\n"
    "log are read into memory as they stand, so the database can be read beside a live writer.\n"
    "Every write raises OSError.\n\n"
    "Args:\n"
    "    path: the database directory, as given to ``DB(path)``.\n\n"
    "Example::\n\n"
    "    db = DB.open_read_only(\"/data/mydb\")";

const char kOpenPagedDoc[] =
    "open_paged(path)\n--\n\n"
    "Opens the database directory at path without loading its nodes and edges: after a\n"
    "checkpoint they are read in place from the data files, and writes are kept in memory in\n"
    "front of them until the next checkpoint writes them into the files. A path that is no\n"
    "directory raises OSError and creates nothing.";

namespace {

// Shared by open_read_only and open_paged: one required path. Deferred flushes are switched on
// only when the options allow writes. db_type() may return null if the class could not be built.
PyObject* open_static(const char* name, PyObject* args, PyObject* kwargs, const qd::OpenDirOptions& options) {
  static constexpr const char* kNames[] = {"path"};
  const Params params{"DB", name, kNames, 1, 1};
  return guarded([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(params, args, kwargs, argv)) return nullptr;
    std::string path;
    if (!arg_dir_path(argv[0], kNames[0], path)) return nullptr;
    auto opened = qd::open_database_dir(path, options);
    if (!opened) return raise_engine_error(opened.error());
    if (!options.read_only) (*opened)->set_defer_forces(true);
    PyTypeObject* type = db_type();
    if (!type) return nullptr;
    return new_db_object(type, std::move(*opened), /*on_files=*/true);
  });
}

}  // namespace

PyObject* db_open_read_only(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_static("open_read_only", args, kwargs, qd::read_only_open_options());
}

PyObject* db_open_paged(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_static("open_paged", args, kwargs, qd::paged_open_options());
}

const char kOpenS3Doc[] =
    "open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
    "endpoint=None, allow_http=False)\n--\n\n"
    "Open a read-only database backed by S3.\n\n"
    "The bucket holds a compacted database directory with a manifest.json beside it. Payloads\n"
    "are fetched on demand with ranged S3 GET requests (64 KiB blocks) and kept in an LRU cache\n"
    "bounded by ``cache_budget_bytes``; with ``cache_dir``, evicted blocks are spilled to disk\n"
    "(bounded by the same budget, RAM then keeps 256 MiB), otherwise blocks are cached in RAM\n"
    "only. Every write raises OSError.\n\n"
    "Args:\n"
    "    url: ``\"s3://bucket/prefix\"`` (``\"s3://bucket\"`` for the bucket root).\n"
    "    access_key_id: the AWS access key ID.\n"
    "    secret_access_key: the AWS secret access key.\n"
    "    region: the bucket's region, such as ``\"ap-southeast-1\"``.\n"
    "    cache_budget_bytes: the block cache's size in bytes.\n"
    "    cache_dir: optional directory for the disk cache of blocks.\n"
    "    endpoint: optional custom endpoint for S3-compatible services (MinIO, R2, ...),\n"
    "        with path-style addressing.\n"
    "    allow_http: allow a plain ``http://`` endpoint (default False).\n\n"
    "Examples::\n\n"
    "    # 256 MB RAM cache\n"
    "    db = DB.open_s3(\"s3://my-bucket/mydb\", key_id, secret, \"us-east-1\", 256 * 1024 * 1024)\n"
    "    # 10 GB disk cache\n"
    "    db = DB.open_s3(\"s3://my-bucket/mydb\", key_id, secret, \"us-east-1\", 10 * 1024**3,\n"
    "                    cache_dir=\"/var/cache/quendal\")";

PyObject* db_open_s3(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"url",         "access_key_id", "secret_access_key",
                                           "region",      "cache_budget_bytes", "cache_dir",
                                           "endpoint",    "allow_http"};
  static constexpr const char* kDefaults[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "False"};
  // Eight parameters, the first five required. Only allow_http has a default text, so its
  // signature shows False and the others show None.
  const Params params{"DB", "open_s3", kNames, 8, 5, kDefaults};
  return guarded([&]() -> PyObject* {
    PyObject* argv[8];
    if (!match_args(params, args, kwargs, argv)) return nullptr;
    std::string_view url, key_id, secret, region;
    // A NUL would cut the object names and the host short where C strings carry them, and
    // the requests would go elsewhere: refused as path arguments are.
    if (!arg_path(argv[0], kNames[0], url) || !arg_text(argv[1], kNames[1], key_id) ||
        !arg_text(argv[2], kNames[2], secret) || !arg_text(argv[3], kNames[3], region))
      return nullptr;
    std::optional<uint64_t> budget;
    if (!arg_u64(argv[4], kNames[4], budget, false)) return nullptr;
    std::optional<std::string> cache_dir, endpoint;
    // Slots 5 and 6 are cache_dir and endpoint; absent or None leaves the matching optional empty.
    // The index picks which optional receives the text.
    for (int i : {5, 6}) {
      if (!argv[i] || argv[i] == Py_None) continue;
      std::string_view text;
      if (!arg_path(argv[i], kNames[i], text)) return nullptr;
      (i == 5 ? cache_dir : endpoint) = std::string(text);
    }
    bool allow_http = false;
    if (!arg_flag(argv[7], kNames[7], false, allow_http)) return nullptr;
    // A URL that does not parse raises OSError echoing the URL, before any client is made.
    std::optional<qd::S3Location> where = qd::parse_s3_url(url);
    if (!where) return raise_os_error("expected s3:// URL, got: " + std::string(url));
    qd::S3Config config{where->bucket, std::string(region), std::string(key_id), std::string(secret), endpoint,
                        allow_http};
    std::string init_error;
    // An empty result means the client could not be built, and init_error then holds the reason.
    auto client = qd::S3Client::make(std::move(config), init_error, qd::retry_policy_from_environment());
    if (!client) return raise_os_error("S3 init: " + init_error);
    auto opened = qd::open_remote(std::move(*client), where->prefix, budget.value_or(0), cache_dir,
                                  qd::ram_tier_from_environment());
    if (!opened) return raise_engine_error(opened.error());
    PyTypeObject* type = db_type();
    if (!type) return nullptr;
    return new_db_object(type, std::move(*opened), /*on_files=*/true);
  });
}

QD_METHOD(db_close) {
  // An already-closed DB answers None, so a second close() is a no-op.
  if (!call.db()) Py_RETURN_NONE;
  // A failed checkpoint raises, but the DB is closed anyway, since close_engine has already taken
  // the engine out.
  if (qd::Status st = close_engine(call.object()); !st) return raise_engine_error(st.error());
  Py_RETURN_NONE;
}

QD_METHOD(db_enter) {
  // __enter__ returns the DB itself as a new reference, so `with DB(p) as db` binds the same
  // object.
  return Ref::borrowed(reinterpret_cast<PyObject*>(call.object())).release();
}

QD_METHOD(db_exit) {
  // Exiting a block whose DB was already closed inside it does nothing and does not suppress the
  // exception.
  if (!call.db()) Py_RETURN_FALSE;
  qd::Status st = close_engine(call.object());
  // The with-block's own exception goes on as it is; without one the refusal is raised.
  if (!st && argv[0] == Py_None) return raise_engine_error(st.error());
  Py_RETURN_FALSE;  // never swallows the with-block's exception
}

// Builds a dict mapping label to byte count. A repeated label keeps the last entry's count. On
// failure, Ref frees the partial dict and null is returned.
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

// Built once: the docstring, slots and spec are statics, so they outlive the type that points into
// them. If PyType_FromSpec fails, g_db stays null and a later call tries again. BASETYPE lets
// Python code subclass DB.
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
