/*
 * Implements the shared helpers: a type-name lookup that swallows its own errors, a process-wide
 * exit flag, detection of numpy bools by module and name, and UTF-8 conversion in both directions.
 * The flag is set only by the C function that register_exit_mark hands to atexit, and nothing
 * clears it, so interpreter_exiting stays false until that registration succeeds and the callback
 * runs.
 */
#include "pyutil.h"

#include <atomic>

namespace qdpy {

std::string type_name(PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  std::string_view v;
  if (name && str_view(name.get(), v)) return std::string(v);
  // Clears a failure from either PyType_GetName or str_view, so callers never see a pending
  // exception.
  PyErr_Clear();
  return "object";
}

namespace {

std::atomic<bool> g_exiting{false};

PyObject* mark_exit(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// Static, because the function object made from it keeps a pointer to this definition.
PyMethodDef g_mark_exit_def = {"_quendal_exit_mark", mark_exit, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_exiting() { return g_exiting.load(std::memory_order_relaxed); }

bool register_exit_mark() {
  Ref atexit(PyImport_ImportModule("atexit"));
  Ref mark(atexit ? PyCFunction_New(&g_mark_exit_def, nullptr) : nullptr);
  // Each step runs only when the one before succeeded, so the first failure's exception stays
  // raised.
  Ref done(mark ? PyObject_CallMethod(atexit.get(), "register", "O", mark.get()) : nullptr);
  return done.get() != nullptr;
}

bool is_numpy_bool(PyObject* obj) {
  // PyType_GetModuleName arrives only in 3.13: read __module__ from the type instead.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module) { PyErr_Clear(); return false; }
  std::string_view m;
  if (!PyUnicode_Check(module.get()) || !str_view(module.get(), m)) { PyErr_Clear(); return false; }
  if (m != "numpy") return false;
  std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

PyObject* str_from_utf8(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
}

bool str_view(PyObject* obj, std::string_view& out) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!data) return false;
  out = std::string_view(data, size_t(len));
  return true;
}

}  // namespace qdpy
