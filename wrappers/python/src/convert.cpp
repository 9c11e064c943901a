#include "convert.h"

#include "core/database.h"
#include "query/pipeline.h"
#include "sql/token.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qdpy {

namespace {

std::string cannot_convert(PyObject* obj, std::string_view target) {
  return "'" + type_name(obj) + "' object cannot be converted to '" + std::string(target) + "'";
}

// A sequence's length as a capacity hint; errors are dropped.
size_t length_hint(PyObject* obj) {
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) { PyErr_Clear(); return 0; }
  return size_t(n);
}

// Iterates `obj`, calling f(item) -> bool for each element; an iterator error passes on.
template <class F>
bool for_each_item(PyObject* obj, F&& f) {
  Ref it(PyObject_GetIter(obj));
  if (!it) return false;
  while (true) {
    Ref item(PyIter_Next(it.get()));
    if (!item) return !PyErr_Occurred();
    if (!f(item.get())) return false;
  }
}

// Bytes iterate as their byte values, which are no vector anyone wrote.
bool is_byte_string(PyObject* obj) {
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) return true;
  if (!PyMemoryView_Check(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view f = view.format ? view.format : "B";
  bool bytes = f == "B" || f == "b" || f == "c";
  PyBuffer_Release(&view);
  return bytes;
}

// A sequence that is not a str or bytes, as pairs, edges, params and vectors want.
bool check_sequence(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) {
    raise_arg_error(name, "a str is not accepted as a sequence");
    return false;
  }
  if (is_byte_string(obj)) {
    raise_arg_error(name, "bytes are not accepted as a sequence of values");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_arg_error(name, cannot_convert(obj, "Sequence"));
    return false;
  }
  return true;
}

// Host conversion to double; false with no exception pending when it does not apply.
bool as_double(PyObject* obj, double& out) {
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) { PyErr_Clear(); return false; }
  out = d;
  return true;
}

// One element of a list of numbers (a bound list, a vector). A bool is refused, though
// float() takes it: True would be stored as the number 1. False with a TypeError raised.
constexpr const char* kBoolInList = "a boolean is not a number; a list holds numbers only";
bool list_number(PyObject* item, double& out) {
  if (PyBool_Check(item) || (!PyFloat_Check(item) && !PyLong_Check(item) && is_numpy_bool(item))) {
    raise_type_error(kBoolInList);
    return false;
  }
  out = PyFloat_AsDouble(item);
  return !(out == -1.0 && PyErr_Occurred());
}

qd::JsonValue finite_or_null(double d) {
  if (!std::isfinite(d)) return qd::JsonValue();
  return qd::JsonValue(d);
}

// A one-dimensional float32 or float64 buffer (a numpy array), read in place without an
// object per element. ok() is false, with nothing raised, for any other object.
class FloatBuffer {
 public:
  explicit FloatBuffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    std::string_view format = view_.format ? view_.format : "B";
    if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                            (format[0] == '<' && std::endian::native == std::endian::little)))
      format.remove_prefix(1);
    f32_ = format == "f" && view_.itemsize == 4;
    bool f64 = format == "d" && view_.itemsize == 8;
    ok_ = view_.ndim == 1 && (f32_ || f64);
  }
  ~FloatBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;

  bool ok() const { return ok_; }
  size_t size() const { return size_t(view_.shape[0]); }
  // The elements as f32 values into `out` (replacing what it held); a contiguous f32 buffer
  // is copied whole.
  void copy_to(std::vector<float>& out) const {
    out.resize(size());
    if (f32_ && view_.strides[0] == Py_ssize_t(sizeof(float))) {
      if (!out.empty()) std::memcpy(out.data(), view_.buf, out.size() * sizeof(float));
      return;
    }
    size_t i = 0;
    each([&](float x) { out[i++] = x; });
  }
  // Element i as written (a float32 element widened).
  double at(size_t i) const {
    const char* p = static_cast<const char*>(view_.buf) + Py_ssize_t(i) * view_.strides[0];
    if (f32_) {
      float x;
      std::memcpy(&x, p, 4);
      return x;
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  // The first element that is no finite 32-bit float, as written, when `unfit` holds none yet.
  void find_unfit(std::optional<double>& unfit) const {
    for (size_t i = 0; i < size() && !unfit; ++i)
      if (!std::isfinite(float(at(i)))) unfit = at(i);
  }
  // Calls f(float) for each element in order.
  template <class F>
  void each(F&& f) const {
    const char* p = static_cast<const char*>(view_.buf);
    const Py_ssize_t n = view_.shape[0], stride = view_.strides[0];
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
      if (f32_) {
        float x;
        std::memcpy(&x, p, 4);
        f(x);
      } else {
        double d;
        std::memcpy(&d, p, 8);
        f(float(d));
      }
    }
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool ok_ = false;
  bool f32_ = false;
};

// `unfit` gets the first number that cannot be bound, as written: a NaN or infinite float, or
// an element of a list of floats that is one or lies beyond the range of a 32-bit float. Such a
// value has no JSON form, and binding it as null would change what the statement means.
// A bound value that cannot be kept as given.
enum class ParamRead : uint8_t { Ok, WrongKind, BeyondInt64, BoolInList };

// An int is bound as a 64-bit integer; one beyond that is refused, for a float would round it.
ParamRead int_param(PyObject* obj, qd::JsonValue& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return ParamRead::WrongKind;
  }
  if (overflow != 0) return ParamRead::BeyondInt64;
  out = qd::JsonValue(v);
  return ParamRead::Ok;
}

ParamRead param_value(PyObject* obj, qd::JsonValue& out, std::optional<double>& unfit) {
  auto number = [&](double d) {
    if (!std::isfinite(d) && !unfit) unfit = d;
    return finite_or_null(d);
  };
  // Exact built-in types first: they need no conversion protocol, and trying float() on a
  // str would cost a raised and cleared exception per parameter.
  if (PyUnicode_CheckExact(obj)) {
    std::string_view s;
    if (!str_view(obj, s)) { PyErr_Clear(); return ParamRead::WrongKind; }
    out = qd::JsonValue(s);
    return ParamRead::Ok;
  }
  if (PyFloat_CheckExact(obj)) {
    out = number(PyFloat_AsDouble(obj));
    return ParamRead::Ok;
  }
  if (PyLong_CheckExact(obj)) return int_param(obj, out);
  // Bytes and tuples are sequences of numbers to Python, but not the vector a list binds.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj) || PyMemoryView_Check(obj) || PyTuple_Check(obj)) {
    return ParamRead::WrongKind;
  }
  // A numpy vector: read from its buffer, without an object per element. Tried before the
  // bool test, whose numpy check reads the type's module by name; no bool is such a buffer.
  if (FloatBuffer buf(obj); buf.ok()) {
    qd::JsonArray arr;
    arr.reserve(buf.size());
    bool bad = false;
    buf.each([&](float f) {
      bad = bad || !std::isfinite(f);
      arr.push_back(finite_or_null(double(f)));
    });
    if (bad) buf.find_unfit(unfit);
    out = qd::JsonValue(std::move(arr));
    return ParamRead::Ok;
  }
  if (PyBool_Check(obj) || is_numpy_bool(obj)) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) { PyErr_Clear(); return ParamRead::WrongKind; }
    out = qd::JsonValue(t != 0);
    return ParamRead::Ok;
  }
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    Ref idx(PyNumber_Index(obj));
    if (idx) return int_param(idx.get(), out);
    PyErr_Clear();
  }
  double d;
  if (as_double(obj, d)) { out = number(d); return ParamRead::Ok; }
  if (PyUnicode_Check(obj)) {
    std::string_view s;
    if (!str_view(obj, s)) { PyErr_Clear(); return ParamRead::WrongKind; }
    out = qd::JsonValue(s);
    return ParamRead::Ok;
  }
  if (obj == Py_None) { out = qd::JsonValue(); return ParamRead::Ok; }
  if (PySequence_Check(obj)) {
    qd::JsonArray arr;
    bool boolean = false;
    bool beyond = false;
    bool ok = for_each_item(obj, [&](PyObject* item) {
      // A whole number keeps its exact value, as put() keeps it; a vector column narrows it
      // when it stores it.
      if (PyLong_CheckExact(item)) {
        qd::JsonValue v;
        const ParamRead r = int_param(item, v);
        beyond = r == ParamRead::BeyondInt64;
        if (r != ParamRead::Ok) return false;
        arr.push_back(std::move(v));
        return true;
      }
      double x;
      if (!list_number(item, x)) {
        boolean = PyBool_Check(item) || is_numpy_bool(item);
        return false;
      }
      // An element beyond the f32 range is refused, as a vector column would store it as
      // infinite; the number itself is kept, for a Geo column stores it as given.
      if (!std::isfinite(float(x)) && !unfit) unfit = x;
      arr.push_back(finite_or_null(x));
      return true;
    });
    if (!ok) {
      PyErr_Clear();
      return beyond ? ParamRead::BeyondInt64 : boolean ? ParamRead::BoolInList : ParamRead::WrongKind;
    }
    out = qd::JsonValue(std::move(arr));
    return ParamRead::Ok;
  }
  return ParamRead::WrongKind;
}

// One (key, json) or (from, to, edge_type) item into `row`; false with the argument error
// raised.
template <size_t N>
bool text_tuple(PyObject* item, const char* name, std::array<std::string_view, N>& row) {
  if (!PyTuple_Check(item)) {
    raise_arg_error(name, cannot_convert(item, "PyTuple"));
    return false;
  }
  Py_ssize_t n = PyTuple_Size(item);
  if (n != Py_ssize_t(N)) {
    raise_arg_error(name, "expected tuple of length " + std::to_string(N) + ", but got tuple of length " +
                              std::to_string(n));
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    PyObject* e = PyTuple_GetItem(item, Py_ssize_t(i));
    if (!PyUnicode_Check(e)) {
      raise_arg_error(name, cannot_convert(e, "PyString"));
      return false;
    }
    if (!str_view(e, row[i])) return false;
  }
  return true;
}

template <size_t N, class Row>
bool text_rows(PyObject* obj, const char* name, TextRows<Row>& out) {
  if (PyUnicode_Check(obj)) {
    raise_arg_error(name, "a str is not accepted as a list");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_arg_error(name, cannot_convert(obj, "Sequence"));
    return false;
  }
  out.container = Ref();
  out.keep.clear();
  out.rows.clear();
  auto add = [&](const std::array<std::string_view, N>& v) {
    if constexpr (N == 2) out.rows.push_back(Row{v[0], v[1]});
    else out.rows.push_back(Row{v[0], v[1], v[2]});
  };
  std::array<std::string_view, N> row;
  // An exact list or tuple is read in place: nothing here runs Python code, so it cannot
  // change under the loop, and holding it holds every item.
  bool is_list = PyList_CheckExact(obj);
  if (is_list || PyTuple_CheckExact(obj)) {
    Py_ssize_t n = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
    out.rows.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
      if (!text_tuple<N>(item, name, row)) return false;
      add(row);
    }
    out.container = Ref::borrowed(obj);
    return true;
  }
  size_t hint = length_hint(obj);
  out.keep.reserve(hint);
  out.rows.reserve(hint);
  return for_each_item(obj, [&](PyObject* item) {
    if (!text_tuple<N>(item, name, row)) return false;
    out.keep.push_back(Ref::borrowed(item));
    add(row);
    return true;
  });
}

// Builds a list of exactly items.size() elements, converting each in order.
template <class Vec, class F>
PyObject* build_list(Vec& items, F&& make) {
  Ref list(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* o = make(items[i]);
    if (!o) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), o);  // steals o
  }
  return list.release();
}

}  // namespace

bool arg_text(PyObject* obj, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    raise_arg_error(name, cannot_convert(obj, "PyString"));
    return false;
  }
  return str_view(obj, out);
}

bool arg_path(PyObject* obj, const char* name, std::string_view& out) {
  if (!arg_text(obj, name, out)) return false;
  // The system would read the path only up to the NUL, which names another file.
  if (out.find('\0') != std::string_view::npos) {
    Ref text(str_from_utf8(std::string("argument '") + name + "': embedded null byte"));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return false;
  }
  return true;
}

bool arg_dir_path(PyObject* obj, const char* name, std::string& out) {
  // A pathlib.Path names the directory as its str does; a bytes path is refused as before.
  Ref fs(PyUnicode_Check(obj) || !PyObject_HasAttrString(obj, "__fspath__") ? Ref::borrowed(obj) : Ref(PyOS_FSPath(obj)));
  if (!fs) return false;
  std::string_view text;
  if (!arg_path(fs.get(), name, text)) return false;
  out.assign(text);
  return true;
}

bool arg_u64(PyObject* obj, const char* name, std::optional<uint64_t>& out, bool allow_none) {
  out.reset();
  if (!obj || (allow_none && obj == Py_None)) return true;
  // A bool is an int to Python; taken as a count, True read as 1.
  if (PyBool_Check(obj) || (!PyLong_Check(obj) && is_numpy_bool(obj))) {
    raise_arg_error(name, "a boolean is not a count; pass an int");
    return false;
  }
  Ref idx(PyNumber_Index(obj));
  if (!idx) { prefix_pending_arg_error(name); return false; }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_pending_arg_error(name);
    return false;
  }
  out = uint64_t(v);
  return true;
}

bool arg_flag(PyObject* obj, const char* name, bool dflt, bool& out) {
  if (!obj) { out = dflt; return true; }
  if (!PyBool_Check(obj) && !is_numpy_bool(obj)) {
    raise_arg_error(name, cannot_convert(obj, "PyBool"));
    return false;
  }
  int t = PyObject_IsTrue(obj);
  if (t < 0) return false;
  out = t != 0;
  return true;
}

namespace {

// The f32 values of a float buffer (a NumPy vector) into `out`; false, nothing read, for
// any other object.
bool read_float_buffer(PyObject* obj, std::optional<std::vector<float>>& out, std::optional<double>& unfit) {
  FloatBuffer buf(obj);
  if (!buf.ok()) return false;
  std::vector<float>& f = out.emplace();
  buf.copy_to(f);
  // All exponent bits set is an infinity or a NaN; tested by bits so the loop vectorises.
  uint32_t bad = 0;
  for (float x : f) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    bad |= uint32_t((u & 0x7f800000u) == 0x7f800000u);
  }
  if (bad) buf.find_unfit(unfit);
  return true;
}

bool read_params(PyObject* obj, const char* name, std::optional<std::vector<qd::JsonValue>>& out,
                 std::vector<std::optional<std::vector<float>>>* floats) {
  out.reset();
  if (floats) floats->clear();
  if (!obj || obj == Py_None) return true;
  if (!check_sequence(obj, name)) return false;
  std::vector<Ref> keep;
  // An exact list or tuple is copied by index, as its iterator would read it: nothing runs
  // Python code before the items are held.
  bool is_list = PyList_CheckExact(obj);
  if (is_list || PyTuple_CheckExact(obj)) {
    Py_ssize_t n = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
    keep.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) keep.push_back(Ref::borrowed(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i)));
  } else {
    keep.reserve(length_hint(obj));
    if (!for_each_item(obj, [&](PyObject* item) {
          keep.push_back(Ref::borrowed(item));
          return true;
        }))
      return false;
  }
  std::vector<qd::JsonValue> values;
  values.reserve(keep.size());
  if (floats) floats->resize(keep.size());
  for (const Ref& item : keep) {
    qd::JsonValue v;
    std::optional<double> unfit;
    // A float buffer the caller takes as f32 values leaves a null in its place here.
    const bool as_floats = floats && read_float_buffer(item.get(), (*floats)[values.size()], unfit);
    const ParamRead read = as_floats ? ParamRead::Ok : param_value(item.get(), v, unfit);
    if (read == ParamRead::WrongKind) {
      raise_type_error("parameter must be str, int, float, bool, None, or list[float]");
      return false;
    }
    if (read == ParamRead::BoolInList) {
      raise_type_error("parameter $" + std::to_string(values.size() + 1) + ": " + kBoolInList);
      return false;
    }
    if (read == ParamRead::BeyondInt64) {
      raise_overflow_error("parameter $" + std::to_string(values.size() + 1) +
                           ": int does not fit a 64-bit integer; bind it as a float or a str");
      return false;
    }
    if (unfit) {
      const std::string name = "parameter $" + std::to_string(values.size() + 1);
      // A finite number that overflows a vector element is refused as the literal's is.
      raise_os_error(std::isfinite(*unfit) ? name + ": vector component " + qd::format_f64_plain(*unfit) +
                                                 " does not fit a 32-bit float"
                                           : name + " is NaN or infinite; only finite numbers can be bound");
      return false;
    }
    values.push_back(std::move(v));
  }
  out = std::move(values);
  return true;
}

}  // namespace

bool arg_params(PyObject* obj, const char* name, std::optional<std::vector<qd::JsonValue>>& out) {
  return read_params(obj, name, out, nullptr);
}

bool arg_params_split(PyObject* obj, const char* name, std::optional<std::vector<qd::JsonValue>>& out,
                      std::vector<std::optional<std::vector<float>>>& floats) {
  return read_params(obj, name, out, &floats);
}


namespace {

// A number that is not 0 but narrows to a 32-bit 0 (1e-50): stored, it reads back as 0.
bool lost_in_f32(double x) { return x != 0.0 && float(x) == 0.0f; }

bool refuse_lost_component(const char* name, double x) {
  raise_os_error("argument '" + std::string(name) + "': vector component " + qd::format_f64_plain(x) +
                 " does not fit a 32-bit float (it would be stored as 0)");
  return false;
}

}  // namespace

bool arg_f32_vector(PyObject* obj, const char* name, std::vector<float>& out) {
  out.clear();
  if (PyUnicode_Check(obj)) {
    raise_arg_error(name, "a str is not accepted as a sequence");
    return false;
  }
  if (is_byte_string(obj)) {
    raise_arg_error(name, "bytes are not accepted as a vector; pass numbers");
    return false;
  }
  if (FloatBuffer buf(obj); buf.ok()) {
    buf.copy_to(out);
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i] == 0.0f && lost_in_f32(buf.at(i))) return refuse_lost_component(name, buf.at(i));
    return true;
  }
  if (!PySequence_Check(obj)) {
    raise_arg_error(name, cannot_convert(obj, "Sequence"));
    return false;
  }
  out.reserve(length_hint(obj));
  std::optional<double> lost;
  bool ok = for_each_item(obj, [&](PyObject* item) {
    double d;
    if (!list_number(item, d)) return false;
    if (!lost && lost_in_f32(d)) lost = d;
    out.push_back(float(d));
    return true;
  });
  if (!ok) prefix_pending_arg_error(name);
  if (ok && lost) return refuse_lost_component(name, *lost);
  return ok;
}

bool arg_text_pairs(PyObject* obj, const char* name, TextRows<qd::PutPair>& out) {
  return text_rows<2>(obj, name, out);
}
bool arg_text_triples(PyObject* obj, const char* name, TextRows<qd::EdgeTriple>& out) {
  return text_rows<3>(obj, name, out);
}

PyObject* hits_to_list(std::vector<HitValue>&& hits) {
  return build_list(hits, [](HitValue& h) { return new_hit(std::move(h)); });
}

PyObject* rows_to_hits(std::vector<qd::ResultRow>&& rows) {
  return build_list(rows, [](qd::ResultRow& r) {
    if (!r.text && r.value) r.text = r.value->to_json();
    return new_hit(std::move(r.slug), std::move(r.text));
  });
}

PyObject* edge_hits_to_list(std::vector<EdgeHitValue>&& hits) {
  return build_list(hits, [](EdgeHitValue& h) { return new_edge_hit(std::move(h)); });
}

PyObject* strings_to_list(const std::vector<std::string>& items) {
  return build_list(items, [](const std::string& s) { return str_from_utf8(s); });
}

PyObject* triples_to_list(const std::vector<std::array<std::string, 3>>& items) {
  return build_list(items, [](const std::array<std::string, 3>& t) -> PyObject* {
    Ref a(str_from_utf8(t[0])), b(str_from_utf8(t[1])), c(str_from_utf8(t[2]));
    if (!a || !b || !c) return nullptr;
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
  });
}

PyObject* floats_to_list(const std::vector<float>& items) {
  return build_list(items, [](float f) { return PyFloat_FromDouble(double(f)); });
}

PyObject* scored_to_list(const std::vector<std::pair<std::string, double>>& items) {
  return build_list(items, [](const std::pair<std::string, double>& p) -> PyObject* {
    Ref s(str_from_utf8(p.first)), f(PyFloat_FromDouble(p.second));
    if (!s || !f) return nullptr;
    return PyTuple_Pack(2, s.get(), f.get());
  });
}

}  // namespace qdpy
