// Module initialisation: one module object per process, for one interpreter only.
#include "db_methods.h"
#include "objects.h"

namespace qdpy {
namespace {

const char module_doc[] =
    "quendal: an embedded graph + document database that runs inside the Python process.\n"
    "\n"
    "Open one with ``DB()`` and work through its methods: nodes are JSON documents under\n"
    "slugs, edges link them, and ``query`` / ``execute`` take SQL. Results come back as\n"
    ":class:`Hit` and :class:`EdgeHit`; ``prepare`` gives a :class:`PreparedQuery`.\n";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quendal",
    module_doc,
    0,        // no per-module state
    nullptr,  // no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

PyObject* after_fork_in_child(PyObject*, PyObject*) {
  gates_after_fork_in_child();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {"_gates_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// A call of another thread that held or awaited a DB when os.fork() ran never returns in the
// child: its turn is given back there, so the child's calls on a DB in memory do not wait
// for it forever.
bool register_fork_handler() {
  Ref os(PyImport_ImportModule("os"));
  if (!os) return false;
  Ref hook(PyObject_GetAttrString(os.get(), "register_at_fork"));
  Ref fn(PyCFunction_NewEx(&after_fork_def, nullptr, nullptr));
  Ref args(PyTuple_New(0));
  Ref kwargs(PyDict_New());
  if (!hook || !fn || !args || !kwargs || PyDict_SetItemString(kwargs.get(), "after_in_child", fn.get()) < 0)
    return false;
  return Ref(PyObject_Call(hook.get(), args.get(), kwargs.get())) ? true : false;
}
int64_t g_interpreter = -1;

bool add_class(PyObject* module, PyObject* all, const char* name, PyTypeObject* type) {
  if (!type) return false;
  Ref n(PyUnicode_FromString(name));
  if (!n || PyList_Append(all, n.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
  if (id < 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  if (g_interpreter < 0) {
    g_interpreter = id;
  } else if (g_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quendal does not support sub-interpreters: it is already loaded in another interpreter");
    return nullptr;
  }
  if (g_module) return Ref::borrowed(g_module).release();

  if (!init_panic_exception() || !init_gates() || !register_fork_handler() || !register_exit_mark()) return nullptr;
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  Ref all(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  if (!add_class(module.get(), all.get(), "DB", db_type()) ||
      !add_class(module.get(), all.get(), "Hit", hit_type()) ||
      !add_class(module.get(), all.get(), "EdgeHit", edge_hit_type()) ||
      !add_class(module.get(), all.get(), "PreparedQuery", prepared_query_type()))
    return nullptr;
  // Outside __all__, yet named, so that a caller can catch it alone.
  if (PyModule_AddObjectRef(module.get(), "PanicException", panic_exception()) < 0) return nullptr;
  g_module = Ref::borrowed(module.get()).release();
  return module.release();
}

}  // namespace
}  // namespace qdpy

PyMODINIT_FUNC PyInit_quendal(void) {
  return qdpy::guarded([] { return qdpy::init(); });
}
