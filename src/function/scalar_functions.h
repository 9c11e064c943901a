// Scalar SQL functions of SELECT lists (string, date and time, JSON and UUID functions),
// evaluated for one row. They never fail a query: a missing or unsuitable argument gives
// null (0 for a date part of an unparseable timestamp), an unknown name gives null.
//
// One registration table holds a row per function; a query resolves each name to its row
// once, when its columns are decoded, and calls the row's evaluator per document.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "util/json.h"

namespace qd {

// The evaluator of one function. `args` holds at least the row's min_args values (callers
// pad a shorter call with nulls, which is what a missing argument has always read as).
using ScalarEvaluator = JsonValue (*)(std::span<const JsonValue> args);

inline constexpr uint8_t kAnyArity = 255;

struct ScalarFunction {
  std::string_view name;  // upper case
  uint8_t min_args = 0;
  uint8_t max_args = 0;  // kAnyArity for no bound; arguments past it are not read
  ScalarEvaluator eval = nullptr;
  uint8_t time_args = 0;  // bit i: argument i is read as a point in time
  bool joins_args = false;  // builds one text of all its arguments (joined_text_size each)
};

// The bytes an argument adds to a text joined from it (CONCAT's rule: a text as it is, null
// nothing, any other value its JSON text).
size_t joined_text_size(const JsonValue& v);

// The row of `name` (matched case-insensitively, ASCII), or null for an unknown name.
const ScalarFunction* find_scalar_function(std::string_view name);

// Calls `fn` on `args`, padding them with nulls up to its min_args.
JsonValue call_scalar_function(const ScalarFunction& fn, std::span<const JsonValue> args);

// Evaluates the function `name` (matched case-insensitively) on `args`, in call order; an
// unknown name gives null. Arguments arrive as values (a field argument already read from
// the row); they are not resolved a second time. SUBSTRING takes (s, start, length); start
// and length may also arrive as decimal digit texts, the form older column texts carry them
// in. Reads the wall clock (NOW, AGE_*) and the OS random source (UUIDV4) afresh on each call.
JsonValue eval_scalar_function(std::string_view name, std::span<const JsonValue> args);

}  // namespace qd
