// Scalar SQL functions of SELECT lists (string, date and time, JSON and UUID functions),
// evaluated for one row. They never fail a query: a missing or unsuitable argument gives
// null (0 for a date part of an unparseable timestamp), an unknown name gives null.
#pragma once
#include <span>
#include <string_view>

#include "util/json.h"

namespace qd {

// Evaluates the function `name` (matched case-insensitively) on `args`, in call order, for
// the row `row` (the node's payload object; any value is accepted). The projection step has
// already replaced arguments naming a top-level field of the row by that field's value;
// they are not resolved a second time. SUBSTRING takes (s, start, length); start and length
// may also arrive as decimal digit texts, the form the projection column carries them in.
// Reads the wall clock (NOW, AGE_*) and the OS random source (UUIDV4) afresh on each call.
JsonValue eval_scalar_function(std::string_view name, std::span<const JsonValue> args,
                               const JsonValue& row);

}  // namespace qd
