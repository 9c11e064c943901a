// Evaluation of generated-column expressions against the row being written.
#pragma once
#include <optional>
#include <string>

#include "catalog/gen_expr.h"
#include "util/json.h"

namespace qd {

// The text value of `expr` over `row` (a JSON object; anything else reads as an empty
// row), or none when the expression has no value, as SQL's UPPER(NULL) has none: a Field
// whose member is null or absent has none, Lower and Upper of anything but a text have none
// (the select list's LOWER and UPPER answer for them), and Concat,
// ConcatWs and Coalesce have none when none of their parts has one. Otherwise: a string
// member gives its text, any other value its compact JSON text, a part without a value
// reads as ""; ConcatWs skips parts without a value, Coalesce gives the first part with one
// (an empty text is a value), Lower
// and Upper use full Unicode case mapping. Cannot fail; `row` is not changed.
std::optional<std::string> eval_generated(const GenExpr& expr, const JsonValue& row);

}  // namespace qd
