#include "frame.h"

#include <vector>

namespace qdpy {

namespace {
PyObject* g_panic = nullptr;  // lives for the process, like the module and its classes
}

bool init_panic_exception() {
  if (g_panic) return true;
  g_panic = PyErr_NewExceptionWithDoc(
      "quendal.PanicException",
      "The engine stopped inside a call (a failed write or sync of the log or the payload "
      "file; the text names the file). An OSError, like every other error of a call.",
      PyExc_OSError, nullptr);
  return g_panic != nullptr;
}

PyObject* panic_exception() { return g_panic; }

void raise_panic(std::string_view message) {
  Ref text(str_from_utf8(message));
  if (!text) return;  // the failure to make the text is pending instead
  PyErr_SetObject(g_panic ? g_panic : PyExc_SystemError, text.get());
}

PyObject* raise_os_error(std::string_view message) {
  Ref text(str_from_utf8(message));
  if (!text) return nullptr;
  // A single (non-tuple) argument, so OSError leaves errno None.
  PyErr_SetObject(PyExc_OSError, text.get());
  return nullptr;
}

PyObject* raise_engine_error(const qd::Error& e) { return raise_os_error(e.message); }

PyObject* raise_closed() { return raise_os_error("DB is closed"); }

namespace {

PyObject* raise_with_text(PyObject* kind, std::string_view message) {
  Ref text(str_from_utf8(message));
  if (text) PyErr_SetObject(kind, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_type_error(std::string_view message) { return raise_with_text(PyExc_TypeError, message); }
PyObject* raise_overflow_error(std::string_view message) { return raise_with_text(PyExc_OverflowError, message); }

PyObject* raise_arg_error(const char* name, std::string_view message) {
  std::string m = "argument '";
  m += name;
  m += "': ";
  m += message;
  return raise_type_error(m);
}

void prefix_pending_arg_error(const char* name) {
  PyObject* kind = nullptr;
  for (PyObject* k : {PyExc_TypeError, PyExc_OverflowError, PyExc_ValueError}) {
    if (PyErr_ExceptionMatches(k)) {
      kind = k;
      break;
    }
  }
  if (!kind) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  std::string inner;
  if (v) {
    Ref s(PyObject_Str(v.get()));
    std::string_view sv;
    if (s && str_view(s.get(), sv)) inner = sv;
    else PyErr_Clear();
  }
  Ref text(str_from_utf8(std::string("argument '") + name + "': " + inner));
  if (text) PyErr_SetObject(kind, text.get());
}

namespace {

std::string quote_list(const std::vector<const char*>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the host's own wording)
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

std::string prefix(const Params& p) { return std::string(p.owner) + "." + p.name + "() "; }

}  // namespace

std::string text_signature(const char* title, const Params& p, bool receiver) {
  std::string s = title;
  s += "(";
  if (receiver) s += "$self";
  for (int i = 0; i < p.count; ++i) {
    if (i > 0 || receiver) s += ", ";
    s += p.names[i];
    if (i >= p.required) s += std::string("=") + (p.defaults && p.defaults[i] ? p.defaults[i] : "None");
  }
  s += ")\n--\n\n";
  return s;
}

bool match_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (int i = 0; i < p.count; ++i) out[i] = nullptr;
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  if (npos > p.count) {
    std::string m = prefix(p) + "takes ";
    if (p.required < p.count)
      m += "from " + std::to_string(p.required) + " to " + std::to_string(p.count);
    else
      m += std::to_string(p.count);
    m += p.count == 1 && p.required == p.count ? " positional argument" : " positional arguments";
    m += " but " + std::to_string(npos) + (npos == 1 ? " was given" : " were given");
    raise_type_error(m);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_type_error(prefix(p) + "keywords must be strings");
        return false;
      }
      std::string_view k;
      if (!str_view(key, k)) return false;
      int idx = -1;
      for (int i = 0; i < p.count; ++i)
        if (k == p.names[i]) { idx = i; break; }
      if (idx < 0) {
        raise_type_error(prefix(p) + "got an unexpected keyword argument '" + std::string(k) + "'");
        return false;
      }
      if (out[idx]) {
        raise_type_error(prefix(p) + "got multiple values for argument '" + std::string(k) + "'");
        return false;
      }
      out[idx] = value;
    }
  }

  std::vector<const char*> missing;
  for (int i = 0; i < p.required; ++i)
    if (!out[i]) missing.push_back(p.names[i]);
  if (!missing.empty()) {
    std::string m = prefix(p) + "missing " + std::to_string(missing.size()) + " required positional argument";
    if (missing.size() > 1) m += "s";
    m += ": " + quote_list(missing);
    raise_type_error(m);
    return false;
  }
  return true;
}

Borrow::Borrow(BorrowFlag& flag, BorrowKind kind) : kind_(kind) {
  if (kind == BorrowKind::Exclusive) {
    if (flag != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    flag = -1;
  } else {
    if (flag < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++flag;
  }
  flag_ = &flag;
}

Borrow::~Borrow() {
  if (!flag_) return;
  if (kind_ == BorrowKind::Exclusive) *flag_ = 0;
  else --*flag_;
}

}  // namespace qdpy
