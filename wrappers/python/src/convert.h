// Conversions between Python values and engine values. Argument conversions raise
// TypeError "argument '<name>': ..." (other exception classes pass unchanged) and return
// false / nullopt; result builders return a new reference or nullptr.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objects.h"
#include "util/json.h"

namespace qd {
struct PutPair;
struct EdgeTriple;
struct ResultRow;
}  // namespace qd

namespace qdpy {

// ---- arguments ----

// A str (or subclass) as a UTF-8 view, valid while the argument object lives.
bool arg_text(PyObject* obj, const char* name, std::string_view& out);
// A file system path: a str without NUL characters (ValueError "argument '<name>':
// embedded null byte", as the os module refuses one).
bool arg_path(PyObject* obj, const char* name, std::string_view& out);
// A database directory: such a str, or an os.PathLike (pathlib.Path) whose path is one.
bool arg_dir_path(PyObject* obj, const char* name, std::string& out);
// An int (or object with __index__) in 0 .. 2^64-1; None or absent gives nullopt when
// `allow_none`. Negative or larger values raise OverflowError "argument '<name>': ...".
bool arg_u64(PyObject* obj, const char* name, std::optional<uint64_t>& out, bool allow_none);
// True / False (NumPy booleans too); absent gives `dflt`; None is refused.
bool arg_flag(PyObject* obj, const char* name, bool dflt, bool& out);

// `params`: absent or None gives nullopt; a str or a non-sequence is refused; every
// element becomes one JsonValue (bool, int, float, str, None, list of floats), anything
// else raises TypeError "parameter must be str, int, float, bool, None, or list[float]".
// A NaN or infinite float (alone or in a list) raises OSError naming the parameter ("$2"),
// and so does a list element beyond the range of a 32-bit float, with the number as written.
bool arg_params(PyObject* obj, const char* name, std::optional<std::vector<qd::JsonValue>>& out);
// As arg_params, except that a float buffer (a NumPy vector) lands in `floats[i]` as its
// f32 values, with a null in its place among the values; PreparedTemplates::parse takes
// both and builds the JSON list only where the statement reads it as a value.
bool arg_params_split(PyObject* obj, const char* name, std::optional<std::vector<qd::JsonValue>>& out,
                      std::vector<std::optional<std::vector<float>>>& floats);
// A sequence (not a str) of numbers, each narrowed to a 32-bit float.
bool arg_f32_vector(PyObject* obj, const char* name, std::vector<float>& out);

// A list of str tuples ("pairs", "edges") as rows of UTF-8 views (qd::PutPair or
// qd::EdgeTriple). The views stay valid while this object lives, whatever Python code
// does to the list afterwards: an exact list or tuple is held (and holds its tuples, which
// hold their str items); the tuples of any other sequence are held one by one.
template <class Row>
struct TextRows {
  Ref container;
  std::vector<Ref> keep;
  std::vector<Row> rows;
  size_t size() const { return rows.size(); }
};
bool arg_text_pairs(PyObject* obj, const char* name, TextRows<qd::PutPair>& out);
bool arg_text_triples(PyObject* obj, const char* name, TextRows<qd::EdgeTriple>& out);

// ---- results ----

PyObject* hits_to_list(std::vector<HitValue>&& hits);
// The rows of a query as a list of Hit (payload: the row's text, or its value written as
// compact JSON; None when it has neither).
PyObject* rows_to_hits(std::vector<qd::ResultRow>&& rows);
PyObject* edge_hits_to_list(std::vector<EdgeHitValue>&& hits);
PyObject* strings_to_list(const std::vector<std::string>& items);
PyObject* triples_to_list(const std::vector<std::array<std::string, 3>>& items);
PyObject* floats_to_list(const std::vector<float>& items);
PyObject* scored_to_list(const std::vector<std::pair<std::string, double>>& items);

}  // namespace qdpy
