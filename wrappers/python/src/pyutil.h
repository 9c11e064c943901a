// Small helpers over the limited C API: an owning reference, type names, str creation.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace qdpy {

// Whether the interpreter has begun to exit (its atexit callbacks ran; register_exit_mark).
// From then on it ends a daemon thread that takes its lock back, inside a conversion that
// ran Python code, by unwinding it without the lock: what the thread's guards would release
// is left to the ending process, as releasing it (an object's dealloc, a buffer) while the
// main thread tears the objects down crashed the process.
bool interpreter_exiting();
// Registers with atexit the mark interpreter_exiting reads; false with the error raised.
bool register_exit_mark();

// An owned (strong) reference; released on scope exit, so unwinding never leaks, but for
// what the process leaves once the interpreter exits (interpreter_exiting).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) { Py_XDECREF(o_); o_ = std::exchange(r.o_, nullptr); }
    return *this;
  }
  ~Ref() {
    if (o_ && !interpreter_exiting()) Py_DECREF(o_);
  }
  static Ref borrowed(PyObject* o) { Py_XINCREF(o); return Ref(o); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// The type's __name__ ("int", "list"), or "object" when it cannot be read.
std::string type_name(PyObject* obj);

// True for numpy.bool_ / numpy.bool without importing numpy (module and name tested).
bool is_numpy_bool(PyObject* obj);

// A new str from UTF-8 bytes; invalid sequences become U+FFFD, so it cannot fail on content.
PyObject* str_from_utf8(std::string_view s);

// The UTF-8 view of a str (or subclass); valid while the object lives. nullptr data with
// a pending exception when the text cannot be encoded (lone surrogates).
bool str_view(PyObject* obj, std::string_view& out);

}  // namespace qdpy
