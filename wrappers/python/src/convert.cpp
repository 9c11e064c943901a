#include "convert.h"

#include "bound_numbers.h"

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

constexpr const char* kParamKinds = "parameter must be str, int, float, bool, None, or list[float]";
constexpr const char* kBoolInList = "a boolean is not a number; a list holds numbers only";

qd::JsonValue finite_or_null(double d) {
  if (!std::isfinite(d)) return qd::JsonValue();
  return qd::JsonValue(d);
}

// A bound value that cannot be kept as given; `why` and `kind` say how it is refused.
// Raised: Python's own error is pending (a str that is no UTF-8: a lone surrogate; what the
// value's own conversion or iteration raised), passed on unchanged.
enum class ParamRead : uint8_t { Ok, WrongKind, Refused, Raised };
struct Refusal {
  PyObject* kind = nullptr;  // the exception class
  std::string why;
};

ParamRead refuse(Refusal& r, NumberRead why, PyObject* obj) {
  r.kind = why == NumberRead::BeyondInt64 ? PyExc_OverflowError : PyExc_TypeError;
  r.why = number_refusal(obj, why);
  if (why == NumberRead::Inexact || why == NumberRead::NumpyKind) r.why += std::string("; ") + kParamKinds;
  return ParamRead::Refused;
}

// A double bound in a list or a 0-d array: a non-finite one is refused, as JSON holds none;
// a finite one is kept as given. Only a vector reads it as a 32-bit float, and refuses one
// no such float holds.
void check_list_double(const qd::JsonValue& v, std::optional<double>& unfit) {
  if (v.kind() == qd::JsonValue::Kind::F64 && !std::isfinite(v.as_f64()) && !unfit) unfit = v.as_f64();
}

// One element of a bound list: a number, kept as given.
ParamRead list_element(PyObject* item, qd::JsonValue& out, std::optional<double>& unfit, Refusal& r) {
  const NumberRead got = PyFloat_CheckExact(item) ? (out = qd::JsonValue(PyFloat_AsDouble(item)), NumberRead::Ok)
                                                  : read_number(item, out);
  if (got == NumberRead::NotNumber) return ParamRead::WrongKind;
  if (got == NumberRead::Raised) return ParamRead::Raised;
  if (got != NumberRead::Ok) return refuse(r, got, item);
  check_list_double(out, unfit);
  return ParamRead::Ok;
}

// A buffer of numbers: a 0-d one is its one value; a 1-d one a list, its elements kept as a
// list's are (float32 widened exactly, integers as integers).
ParamRead buffer_value(const NumberBuffer& buf, qd::JsonValue& out, std::optional<double>& unfit, Refusal& r) {
  if (buf.ndim() > 1) {
    r.kind = PyExc_TypeError;
    r.why = "a " + std::to_string(buf.ndim()) + "-dimensional array is no list of numbers (bind a 1-dimensional one); " +
            kParamKinds;
    return ParamRead::Refused;
  }
  if (buf.ndim() == 0) {
    buf.at(0, out);
    check_list_double(out, unfit);
    if (buf.type() == NumberBuffer::Type::Unsigned && !out.is_number()) {
      r.kind = PyExc_OverflowError;
      r.why = "int does not fit a 64-bit integer; bind it as a float or a str";
      return ParamRead::Refused;
    }
    return ParamRead::Ok;
  }
  if (buf.type() == NumberBuffer::Type::Bool) {
    r.kind = PyExc_TypeError;
    r.why = kBoolInList;
    return ParamRead::Refused;
  }
  qd::JsonArray arr;
  arr.reserve(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) {
    qd::JsonValue v;
    if (buf.at(i, v) != NumberRead::Ok) {
      r.kind = PyExc_OverflowError;
      r.why = "array element " + std::to_string(i) + " does not fit a 64-bit integer; bind it as a float or a str";
      return ParamRead::Refused;
    }
    check_list_double(v, unfit);
    arr.push_back(std::move(v));
  }
  out = qd::JsonValue(std::move(arr));
  return ParamRead::Ok;
}

// A sequence of numbers as a list of them, each kept as given.
ParamRead list_value(PyObject* obj, qd::JsonValue& out, std::optional<double>& unfit, Refusal& r) {
  qd::JsonArray arr;
  arr.reserve(length_hint(obj));
  ParamRead read = ParamRead::Ok;
  bool ok = for_each_item(obj, [&](PyObject* item) {
    qd::JsonValue v;
    read = list_element(item, v, unfit, r);
    if (read != ParamRead::Ok) return false;
    arr.push_back(std::move(v));
    return true;
  });
  if (!ok) {
    // The sequence's own iteration raised (or an item's conversion did): that exception is
    // the caller's to see, unchanged.
    if (read == ParamRead::Raised || (read == ParamRead::Ok && own_raise())) return ParamRead::Raised;
    PyErr_Clear();
    return read == ParamRead::Ok ? ParamRead::WrongKind : read;
  }
  out = qd::JsonValue(std::move(arr));
  return ParamRead::Ok;
}

ParamRead param_value(PyObject* obj, qd::JsonValue& out, std::optional<double>& unfit, Refusal& r) {
  auto number = [&](double d) {
    if (!std::isfinite(d) && !unfit) unfit = d;
    return finite_or_null(d);
  };
  // Exact built-in types first: they need no conversion protocol, and trying float() on a
  // str would cost a raised and cleared exception per parameter.
  if (PyUnicode_CheckExact(obj)) {
    std::string_view s;
    if (!str_view(obj, s)) return ParamRead::Raised;
    out = qd::JsonValue(s);
    return ParamRead::Ok;
  }
  if (PyFloat_CheckExact(obj)) {
    out = number(PyFloat_AsDouble(obj));
    return ParamRead::Ok;
  }
  if (PyLong_CheckExact(obj)) {
    const NumberRead got = read_number(obj, out);
    return got == NumberRead::Ok ? ParamRead::Ok : refuse(r, got, obj);
  }
  // Bytes and tuples are sequences of numbers to Python, but not the vector a list binds.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj) || is_byte_string(obj) || PyTuple_Check(obj)) {
    return ParamRead::WrongKind;
  }
  // A numpy array, array.array or memoryview of numbers: read from its buffer, without an
  // object per element. Tried before the bool test, whose numpy check reads the type's
  // module by name; no bool is such a buffer.
  if (NumberBuffer buf(obj); buf.ok()) return buffer_value(buf, out, unfit, r);
  else if (buf.refused() != NumberRead::Ok) return refuse(r, buf.refused(), obj);
  if (obj == Py_None) { out = qd::JsonValue(); return ParamRead::Ok; }
  // A list is no number: it skips the number protocols, which would raise and clear.
  if (PyList_Check(obj)) return list_value(obj, out, unfit, r);
  if (PyBool_Check(obj) || is_numpy_bool(obj)) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) { PyErr_Clear(); return ParamRead::WrongKind; }
    out = qd::JsonValue(t != 0);
    return ParamRead::Ok;
  }
  if (const NumberRead got = read_number(obj, out); got != NumberRead::NotNumber) {
    if (got == NumberRead::Raised) return ParamRead::Raised;
    if (got != NumberRead::Ok) return refuse(r, got, obj);
    if (out.kind() == qd::JsonValue::Kind::F64) out = number(out.as_f64());
    return ParamRead::Ok;
  }
  if (PyUnicode_Check(obj)) {
    std::string_view s;
    if (!str_view(obj, s)) return ParamRead::Raised;
    out = qd::JsonValue(s);
    return ParamRead::Ok;
  }
  if (PySequence_Check(obj)) return list_value(obj, out, unfit, r);
  return ParamRead::WrongKind;
}

// The pending UnicodeEncodeError of a bound str raised again with `param` in its reason, as
// every other bind refusal names its parameter; any other pending error is left as it is.
void name_param_in_encode_error(const std::string& param) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  auto attr = [&](const char* name) { return Ref(v ? PyObject_GetAttrString(v.get(), name) : nullptr); };
  Ref encoding = attr("encoding"), object = attr("object"), start = attr("start"), end = attr("end"),
      reason = attr("reason");
  std::string_view why;
  if (!encoding || !object || !start || !end || !reason || !str_view(reason.get(), why)) {
    PyErr_Restore(t.release(), v.release(), b.release());
    return;
  }
  Ref text(str_from_utf8(param + ": " + std::string(why)));
  if (!text) return;
  Ref err(PyObject_CallFunctionObjArgs(PyExc_UnicodeEncodeError, encoding.get(), object.get(), start.get(), end.get(),
                                       text.get(), nullptr));
  if (err) PyErr_SetObject(PyExc_UnicodeEncodeError, err.get());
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

// A float buffer whose elements are all 32-bit floats (a float32 array, or a float64 one
// holding such values) as those floats into `out`; false, nothing read, for any other
// object, whose values go the general road and keep their doubles.
bool read_float_buffer(PyObject* obj, std::optional<std::vector<float>>& out, std::optional<double>& unfit) {
  NumberBuffer buf(obj);
  if (!buf.ok() || buf.ndim() != 1 || !buf.all_f32()) return false;
  std::vector<float>& f = out.emplace(buf.size());
  buf.copy_f32(f);
  bool bad = false;
  for (float x : f) bad = bad || !std::isfinite(x);
  if (bad)
    for (float x : f)
      if (!std::isfinite(x)) {
        unfit = x;
        break;
      }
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
    Refusal refusal;
    // A float buffer the caller takes as f32 values leaves a null in its place here.
    const bool as_floats = floats && read_float_buffer(item.get(), (*floats)[values.size()], unfit);
    const ParamRead read = as_floats ? ParamRead::Ok : param_value(item.get(), v, unfit, refusal);
    const std::string param = "parameter $" + std::to_string(values.size() + 1);
    if (read == ParamRead::WrongKind) {
      raise_type_error(kParamKinds);
      return false;
    }
    if (read == ParamRead::Raised) {
      name_param_in_encode_error(param);
      return false;
    }
    if (read == ParamRead::Refused) {
      Ref text(str_from_utf8(param + ": " + refusal.why));
      if (text) PyErr_SetObject(refusal.kind, text.get());
      return false;
    }
    if (unfit) {
      raise_os_error(param + " is NaN or infinite; only finite numbers can be bound");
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

// A finite number no 32-bit float holds: one that is not 0 but narrows to 0 (1e-50), or one
// beyond the float range (3.5e38), refused in the words every road uses for it. (NaN and the
// infinities are refused where the vector is stored, in words of their own.)
bool lost_in_f32(double x) { return std::isfinite(x) && !qd::fits_f32_component(x); }

bool refuse_lost_component(const char* name, double x) {
  raise_os_error("argument '" + std::string(name) + "': " + qd::f32_component_refusal(x));
  return false;
}

// One component of a vector as a double, read as a bound number is; false with the error
// raised (the host's own for what is no number).
bool vector_component(PyObject* item, const char* name, double& out) {
  if (PyFloat_Check(item)) {
    out = PyFloat_AsDouble(item);
    if (out == -1.0 && PyErr_Occurred()) { prefix_pending_arg_error(name); return false; }
    return true;
  }
  // An int goes through the one reading of bound numbers, so an int beyond 64 bits is
  // refused here as in a bound query vector, not stored as the nearest float.
  qd::JsonValue v;
  const NumberRead got = read_number(item, v);
  if (got == NumberRead::Ok) {
    out = *v.number();
    return true;
  }
  if (got == NumberRead::Raised) return false;  // the item's own exception, unchanged
  if (got == NumberRead::NotNumber) {
    (void)PyFloat_AsDouble(item);  // the host's words for it
    if (!PyErr_Occurred()) raise_type_error(number_refusal(item, got));
    prefix_pending_arg_error(name);
  } else if (got == NumberRead::BeyondInt64) {
    PyErr_SetString(PyExc_OverflowError,
                    ("argument '" + std::string(name) + "': " + number_refusal(item, got)).c_str());
  } else {
    raise_arg_error(name, number_refusal(item, got));
  }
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
  if (NumberBuffer buf(obj); buf.refused() != NumberRead::Ok) {
    raise_arg_error(name, number_refusal(obj, buf.refused()));
    return false;
  } else if (buf.ok()) {
    if (buf.ndim() != 1) {
      raise_arg_error(name, "a " + std::to_string(buf.ndim()) + "-dimensional array is no vector; pass a 1-dimensional one");
      return false;
    }
    if (buf.type() == NumberBuffer::Type::Bool) {
      raise_arg_error(name, kBoolInList);
      return false;
    }
    out.resize(buf.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const double d = buf.f64_at(i);
      if (lost_in_f32(d)) return refuse_lost_component(name, d);
      out[i] = float(d);
    }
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
    if (!vector_component(item, name, d)) return false;
    if (!lost && lost_in_f32(d)) lost = d;
    out.push_back(float(d));
    return true;
  });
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
