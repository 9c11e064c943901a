// Evaluation of generated-column expressions against the row being written.
#pragma once
#include <string>

#include "catalog/gen_expr.h"
#include "util/json.h"

namespace qd {

// The text value of `expr` over `row` (a JSON object; anything else reads as an empty
// row). The empty text stands for "no value". Cannot fail; `row` is not changed.
// Field: a string member gives its text, null or absent gives "", any other value its
// compact JSON text. ConcatWs skips empty parts, Coalesce gives the first non-empty one,
// Lower and Upper use full Unicode case mapping.
std::string eval_generated(const GenExpr& expr, const JsonValue& row);

}  // namespace qd
