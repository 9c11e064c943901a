// Numbers a caller binds, read one way for every road that takes Python values (query
// parameters and their lists, execute, query_prepared, put_vector): a number is kept as
// given (an int as that integer, a float as its double) or refused; only a vector narrows it
// to 32-bit floats, and only where it stores them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pyutil.h"
#include "util/json.h"

namespace qdpy {

enum class NumberRead : uint8_t {
  Ok,
  NotNumber,    // no number (nothing raised)
  Bool,         // a boolean, where only numbers are taken
  BeyondInt64,  // a whole number below -2^63 or above 2^64 - 1, the range of a 64-bit integer
  Inexact,      // a number neither a double nor a 64-bit integer holds exactly (Decimal('0.1'))
  NumpyKind,    // a NumPy value of a dtype that holds no plain number (complex, datetime, ...)
  Raised,       // the object's own conversion (__index__, __float__, as_integer_ratio) raised
                // another error than TypeError: it stays pending, for the caller to pass on
};

// Whether the pending exception, raised by a value's own conversion or iteration, is the
// value's to pass on unchanged; a TypeError says only that the value has no such reading (an
// array's __index__), and is cleared.
bool own_raise();

// The dtype kind letter of a NumPy array or scalar whose dtype is no bool, int or float one
// ('c', 'm', 'M', 'V', 'O', 'S', 'U'), else 0. A NumPy str is a str and binds as one.
char numpy_foreign_kind(PyObject* obj);

// A scalar number: an int (or __index__) as the integer (-2^63 to 2^64 - 1, as a literal's
// digits read); a float (numpy's too) as its double; a Decimal, Fraction or numpy scalar
// through its exact ratio: a whole one as the integer (past 64 bits, the double that holds it
// exactly, as a literal 1e20 is), else the double that equals it; any other object with __float__ as that double. A
// non-finite value comes back as its double (the caller decides). Nothing stays raised but
// what the object's own conversion raised (Raised).
NumberRead read_number(PyObject* obj, qd::JsonValue& out);

// The words for a refused number `obj` (its repr and why), for the caller's message.
std::string number_refusal(PyObject* obj, NumberRead why);

// A buffer of numbers (a NumPy array, array.array, a memoryview of numbers) read in place,
// any strides and byte order. ok() is false, with nothing raised, for any other object and
// for formats read element by element instead (float16, long double, objects, records).
class NumberBuffer {
 public:
  enum class Type : uint8_t { F32, F64, Signed, Unsigned, Bool };
  explicit NumberBuffer(PyObject* obj);
  ~NumberBuffer();
  NumberBuffer(const NumberBuffer&) = delete;
  NumberBuffer& operator=(const NumberBuffer&) = delete;

  bool ok() const { return ok_; }
  // NumpyKind for a NumPy value of a dtype no number binds from (read nothing), else Ok.
  NumberRead refused() const { return refused_; }
  int ndim() const { return ndim_; }
  Type type() const { return type_; }
  // Elements of a one-dimensional buffer; a 0-d buffer has one.
  size_t size() const { return size_; }
  // Element i as a JSON number (Bool for a bool buffer).
  NumberRead at(size_t i, qd::JsonValue& out) const;
  // Element i of a float buffer (or any numeric one) as a double.
  double f64_at(size_t i) const;
  // Whether every element is a 32-bit float widened, so narrowing loses nothing.
  bool all_f32() const;
  // The elements of a one-dimensional buffer narrowed to 32-bit floats into `out` (sized).
  void copy_f32(std::vector<float>& out) const;

 private:
  const char* ptr(size_t i) const;
  void load(size_t i, void* dst) const;
  int64_t signed_at(size_t i) const;
  uint64_t unsigned_at(size_t i) const;
  Py_buffer view_{};
  bool held_ = false, ok_ = false, swap_ = false;
  NumberRead refused_ = NumberRead::Ok;
  int ndim_ = 0;
  Type type_ = Type::F64;
  size_t size_ = 0;
};

}  // namespace qdpy
