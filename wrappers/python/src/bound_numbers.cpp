/*
 * Reads bound Python values as numbers into qd::JsonValue, or names the reason they are refused.
 * read_number tries the cheap exact types first (bool, float, int), then NumPy bools and
 * non-numeric dtypes, then __index__, then as_integer_ratio through ratio_number, then a
 * long-double 0-d array, and last float(). int_of and host_double are its shared helpers, and
 * number_refusal turns the NumberRead it returns into message words. NumberBuffer holds a
 * Py_buffer from construction to destruction and reads elements in place through ptr and load,
 * reversing bytes when the format's byte order differs from the host's.
 */
#include "bound_numbers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/numeric.h"

namespace qdpy {

namespace {

// The overflow flag gives the sign of an out-of-range int without raising. For example, 2^63 sets
// overflow to 1 but fits the unsigned read and is kept as unsigned, while 2^64 fails both reads
// and is BeyondInt64.
NumberRead int_of(PyObject* obj, qd::JsonValue& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  // -1 is also a valid value, so only a pending error marks a failed read, such as a non-int
  // argument.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return NumberRead::NotNumber;
  }
  if (overflow < 0) return NumberRead::BeyondInt64;
  if (overflow > 0) {
    // 2^63 to 2^64 - 1 is an unsigned integer, as a literal or a put reads those digits.
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return NumberRead::BeyondInt64;
    }
    out = qd::JsonValue(u);
    return NumberRead::Ok;
  }
  out = qd::JsonValue(v);
  return NumberRead::Ok;
}

// float(obj): NotNumber, nothing raised, for an object of no such reading; Raised, its
// exception pending, when the object's own __float__ or __index__ raised another.
NumberRead host_double(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  // -1.0 is a real float too; it counts as a failure only when an error is pending.
  if (out != -1.0 || !PyErr_Occurred()) return NumberRead::Ok;
  // A TypeError means the object has no float reading and is cleared; any other error stays
  // pending as Raised.
  return own_raise() ? NumberRead::Raised : NumberRead::NotNumber;
}

// A Decimal or Fraction (anything with as_integer_ratio that is no float): its float() rounds,
// so it binds only where its exact ratio is an integer or a double's.
NumberRead ratio_number(PyObject* obj, qd::JsonValue& out) {
  Ref ratio(PyObject_CallMethod(obj, "as_integer_ratio", nullptr));
  double d = 0;
  if (!ratio) {
    // A NaN or an infinite Decimal has no ratio: its double tells the caller what it is. Any
    // other object's raise is its own, passed on.
    PyObject *type, *value, *tb;
    // The ratio error is set aside while float() is tried, so host_double does not run with an
    // error already pending.
    PyErr_Fetch(&type, &value, &tb);
    const NumberRead read = host_double(obj, d);
    // A non-finite double (Decimal NaN or Infinity) replaces the set-aside error and is returned
    // as an F64 value.
    if (read == NumberRead::Ok && !std::isfinite(d)) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      out = qd::JsonValue(d);
      return NumberRead::Ok;
    }
    // float()'s own raise is dropped so that the ratio error is the one restored and judged below.
    if (read == NumberRead::Raised) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return own_raise() ? NumberRead::Raised : NumberRead::NotNumber;
  }
  if (!PyTuple_Check(ratio.get()) || PyTuple_Size(ratio.get()) != 2) return NumberRead::NotNumber;
  PyObject* den = PyTuple_GetItem(ratio.get(), 1);
  // A non-int or overflowing denominator reads as 0 or -1, never 1, so it takes the fractional
  // path.
  const long den_value = PyLong_Check(den) ? PyLong_AsLong(den) : 0;
  if (den_value == -1 && PyErr_Occurred()) PyErr_Clear();
  if (den_value == 1) {
    PyObject* num = PyTuple_GetItem(ratio.get(), 0);
    NumberRead read = int_of(num, out);
    if (read != NumberRead::BeyondInt64) return read;
    // A whole number past 64 bits that a double holds exactly (Decimal('1E+20')) is that
    // double, as the literal 1e20 is; any other stays refused.
    if (const NumberRead f = host_double(obj, d); f != NumberRead::Ok) {
      PyErr_Clear();  // past a double's range too: the refusal says so
      return read;
    }
    if (!std::isfinite(d)) return read;
    // Round trip: the double is turned back into an int and compared exactly with the numerator.
    // Decimal('1E+20') gives 1e20, whose int equals the numerator, so it is kept as that double.
    Ref back(PyLong_FromDouble(d));
    const int same = back ? PyObject_RichCompareBool(back.get(), num, Py_EQ) : -1;
    if (same < 0) PyErr_Clear();
    if (same != 1) return read;
    out = qd::JsonValue(d);
    return NumberRead::Ok;
  }
  // The fractional path keeps the double only if its own ratio equals the object's. Fraction(1,2)
  // gives 0.5, whose ratio is (1,2), so it is Ok. Fraction(1,3) gives a double whose ratio is not
  // (1,3), so it is Inexact.
  if (const NumberRead f = host_double(obj, d); f != NumberRead::Ok) return f;
  Ref as_float(PyFloat_FromDouble(d));
  Ref float_ratio(as_float ? PyObject_CallMethod(as_float.get(), "as_integer_ratio", nullptr) : nullptr);
  const int same = float_ratio ? PyObject_RichCompareBool(ratio.get(), float_ratio.get(), Py_EQ) : -1;
  if (same < 0) PyErr_Clear();
  if (same != 1) return NumberRead::Inexact;
  out = qd::JsonValue(d);
  return NumberRead::Ok;
}

// A NumPy object's dtype kind and item size; false for any other object.
bool numpy_dtype(PyObject* obj, char& kind, long& itemsize) {
  // The module name is read from the type, so NumPy need not be imported to recognise its objects.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  std::string_view m;
  if (!module || !PyUnicode_Check(module.get()) || !str_view(module.get(), m) || !m.starts_with("numpy")) {
    PyErr_Clear();
    return false;
  }
  Ref dtype(PyObject_GetAttrString(obj, "dtype"));
  Ref k(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
  Ref size(dtype ? PyObject_GetAttrString(dtype.get(), "itemsize") : nullptr);
  std::string_view ks;
  if (!k || !size || !PyUnicode_Check(k.get()) || !str_view(k.get(), ks) || ks.size() != 1) {
    PyErr_Clear();
    return false;
  }
  kind = ks[0];
  // An unreadable itemsize stays -1; callers compare the size, so -1 never passes as a wide float.
  itemsize = PyLong_AsLong(size.get());
  if (itemsize == -1 && PyErr_Occurred()) PyErr_Clear();
  return true;
}

const char* kind_name(char kind) {
  switch (kind) {
    case 'c': return "complex";
    case 'm': return "timedelta";
    case 'M': return "datetime";
    case 'V': return "void";
    case 'O': return "object";
    case 'S': return "bytes";
    case 'U': return "str";
    default: return "non-numeric";
  }
}

}  // namespace

bool own_raise() {
  // Precondition: an exception is pending.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return true;
  PyErr_Clear();
  return false;
}

char numpy_foreign_kind(PyObject* obj) {
  if (PyUnicode_Check(obj)) return 0;
  char kind = 0;
  long size = 0;
  if (!numpy_dtype(obj, kind, size)) return 0;
  // 'b', 'i', 'u' and 'f' are NumPy's bool, signed, unsigned and float kinds; any other kind
  // letter is returned as foreign.
  return std::string_view("biuf").find(kind) == std::string_view::npos ? kind : 0;
}

NumberRead read_number(PyObject* obj, qd::JsonValue& out) {
  // bool is an int subclass, so it must be tested before PyLong_Check.
  if (PyBool_Check(obj)) return NumberRead::Bool;
  if (PyFloat_Check(obj)) {
    out = qd::JsonValue(PyFloat_AsDouble(obj));
    return NumberRead::Ok;
  }
  if (PyLong_Check(obj)) return int_of(obj, out);
  if (is_numpy_bool(obj)) return NumberRead::Bool;
  if (numpy_foreign_kind(obj) != 0) return NumberRead::NumpyKind;
  // A TypeError from __index__ falls through to the ratio and float readings; any other error
  // stays pending as Raised.
  if (PyIndex_Check(obj)) {
    Ref idx(PyNumber_Index(obj));
    if (idx) return int_of(idx.get(), out);
    if (own_raise()) return NumberRead::Raised;
  }
  if (PyObject_HasAttrString(obj, "as_integer_ratio")) return ratio_number(obj, out);
  // A 0-d array of a float wider than a double (longdouble) is read as its one scalar, so
  // its exactness is checked as the scalar's is rather than rounded through float().
  char kind = 0;
  long size = 0;
  // Only a float wider than 8 bytes takes this path. Indexing with an empty tuple is arr[()],
  // which yields the scalar, and item != obj guards a scalar that returns itself.
  if (numpy_dtype(obj, kind, size) && kind == 'f' && size > 8) {
    Ref empty(PyTuple_New(0));
    Ref item(empty ? PyObject_GetItem(obj, empty.get()) : nullptr);
    if (item && item.get() != obj && PyObject_HasAttrString(item.get(), "as_integer_ratio")) return ratio_number(item.get(), out);
    PyErr_Clear();
  }
  double d;
  if (const NumberRead f = host_double(obj, d); f != NumberRead::Ok) return f;
  out = qd::JsonValue(d);
  return NumberRead::Ok;
}

std::string number_refusal(PyObject* obj, NumberRead why) {
  std::string written = "the value";
  // If repr fails, the words fall back to "the value"; the clear below drops repr's error.
  if (Ref r{PyObject_Repr(obj)}) {
    std::string_view s;
    if (str_view(r.get(), s)) written.assign(s);
  }
  PyErr_Clear();
  switch (why) {
    case NumberRead::Bool: return "a boolean is not a number; a list holds numbers only";
    case NumberRead::BeyondInt64:
      // For a Python int the message says "int" instead of echoing a repr that may run to many
      // digits.
      return (PyLong_Check(obj) ? std::string("int") : written) +
             " is beyond the 64-bit range (-2^63 to 2^64 - 1); bind it as a float or a str";
    case NumberRead::NumpyKind: {
      const char kind = numpy_foreign_kind(obj);
      const std::string what = type_name(obj) == "ndarray" ? "a NumPy array" : written;
      return what + " is of NumPy " + kind_name(kind) + " dtype (kind '" + std::string(1, kind) +
             "'), which binds as no number; only bool, int and float dtypes bind";
    }
    case NumberRead::Inexact:
      return qd::inexact_number_words(written) + "; bind float(x) to round it, or str(x)";
    default: return written + " is not a number";
  }
}

NumberBuffer::NumberBuffer(PyObject* obj) {
  // bytes and bytearray expose buffers but are text to the caller, so they are left unread, with
  // ok false and nothing refused.
  if (!PyObject_CheckBuffer(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return;
  // A datetime scalar's buffer is its raw bytes, format 'B': its dtype says what it is.
  if (numpy_foreign_kind(obj) != 0) {
    refused_ = NumberRead::NumpyKind;
    return;
  }
  if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return;
  }
  // held_ is set before the format checks, so a buffer that is not ok is still released by the
  // destructor.
  held_ = true;
  // Indexing needs shape and strides for any dimension above 0.
  if (view_.ndim > 0 && (!view_.shape || !view_.strides)) return;
  std::string_view f = view_.format ? view_.format : "B";
  char order = '@';
  // A leading order character is stripped. Without one the order is '@', native. For example, '<f'
  // on a big-endian host sets swap_.
  if (!f.empty() && std::string_view("@=<>!").find(f[0]) != std::string_view::npos) {
    order = f[0];
    f.remove_prefix(1);
  }
  if (f.size() != 1 || view_.ndim < 0) return;
  constexpr bool little = std::endian::native == std::endian::little;
  swap_ = (order == '<' && !little) || ((order == '>' || order == '!') && little);
  const Py_ssize_t w = view_.itemsize;
  switch (f[0]) {
    case 'f': type_ = Type::F32; if (w != 4) return; break;
    case 'd': type_ = Type::F64; if (w != 8) return; break;
    case '?': type_ = Type::Bool; if (w != 1) return; break;
    // The integer letters have platform-dependent widths, so the width is checked once below
    // rather than per letter.
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': type_ = Type::Signed; break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': type_ = Type::Unsigned; break;
    default: return;  // read element by element
  }
  if (w != 1 && w != 2 && w != 4 && w != 8) return;
  ndim_ = view_.ndim;
  // A 0-d buffer holds one element. Two or more dimensions give size 0 with ok_ still true, so
  // callers must check ndim.
  size_ = ndim_ == 0 ? 1 : ndim_ == 1 ? size_t(view_.shape[0]) : 0;
  ok_ = true;
}

NumberBuffer::~NumberBuffer() {
  // The release is skipped while the interpreter is exiting.
  if (held_ && !interpreter_exiting()) PyBuffer_Release(&view_);
}

const char* NumberBuffer::ptr(size_t i) const {
  const char* base = static_cast<const char*>(view_.buf);
  // A stride may be negative or non-contiguous; a 0-d buffer always reads its base.
  return ndim_ == 0 ? base : base + Py_ssize_t(i) * view_.strides[0];
}

void NumberBuffer::load(size_t i, void* dst) const {
  const size_t w = size_t(view_.itemsize);
  std::memcpy(dst, ptr(i), w);
  // Reversing the copied bytes converts between byte orders; it runs after the copy, so the buffer
  // itself is never changed.
  if (swap_) std::reverse(static_cast<char*>(dst), static_cast<char*>(dst) + w);
}

int64_t NumberBuffer::signed_at(size_t i) const {
  switch (view_.itemsize) {
    case 1: { int8_t x; load(i, &x); return x; }
    case 2: { int16_t x; load(i, &x); return x; }
    case 4: { int32_t x; load(i, &x); return x; }
    // Only widths 1, 2, 4 and 8 reach ok_, so the default case reads 8 bytes.
    default: { int64_t x; load(i, &x); return x; }
  }
}

uint64_t NumberBuffer::unsigned_at(size_t i) const {
  switch (view_.itemsize) {
    case 1: { uint8_t x; load(i, &x); return x; }
    case 2: { uint16_t x; load(i, &x); return x; }
    case 4: { uint32_t x; load(i, &x); return x; }
    default: { uint64_t x; load(i, &x); return x; }
  }
}

double NumberBuffer::f64_at(size_t i) const {
  switch (type_) {
    case Type::F32: { float x; load(i, &x); return x; }
    case Type::F64: { double d; load(i, &d); return d; }
    case Type::Bool: { uint8_t b; load(i, &b); return b != 0 ? 1.0 : 0.0; }
    case Type::Signed: return double(signed_at(i));
    case Type::Unsigned: return double(unsigned_at(i));
  }
  // Reached only if type_ holds a value outside the enum.
  return 0.0;
}

NumberRead NumberBuffer::at(size_t i, qd::JsonValue& out) const {
  switch (type_) {
    case Type::F32:
    case Type::F64: out = qd::JsonValue(f64_at(i)); return NumberRead::Ok;
    // A bool buffer gives a JSON bool, not 1 or 0.
    case Type::Bool: out = qd::JsonValue(f64_at(i) != 0.0); return NumberRead::Ok;
    case Type::Signed: out = qd::JsonValue((long long)signed_at(i)); return NumberRead::Ok;
    case Type::Unsigned: {
      out = qd::JsonValue((unsigned long long)unsigned_at(i));
      return NumberRead::Ok;
    }
  }
  return NumberRead::NotNumber;
}

bool NumberBuffer::all_f32() const {
  if (type_ == Type::F32) return true;
  if (type_ != Type::F64) return false;
  bool all = true;
  if (!swap_) {
    // Read in place: the common case, a vector a caller passes on every run.
    const char* p = ptr(0);
    const Py_ssize_t stride = ndim_ == 0 ? 0 : view_.strides[0];
    for (size_t i = 0; i < size_; ++i, p += stride) {
      double d;
      std::memcpy(&d, p, 8);
      // The double is narrowed and widened back, then compared: 0.5 survives and 0.1 does not. NaN
      // never compares equal, so it makes the result false.
      all &= double(float(d)) == d;
    }
    return all;
  }
  // The swapped path stops at the first element that does not survive.
  for (size_t i = 0; i < size_ && all; ++i) all = double(float(f64_at(i))) == f64_at(i);
  return all;
}

void NumberBuffer::copy_f32(std::vector<float>& out) const {
  out.resize(size_);
  // A bulk copy is used only for a native-order, contiguous, one-dimensional float32 buffer; every
  // other buffer goes element by element through f64_at.
  if (type_ == Type::F32 && !swap_ && ndim_ == 1 && view_.strides[0] == Py_ssize_t(sizeof(float))) {
    if (!out.empty()) std::memcpy(out.data(), view_.buf, out.size() * sizeof(float));
    return;
  }
  for (size_t i = 0; i < size_; ++i) out[i] = float(f64_at(i));
}

}  // namespace qdpy
