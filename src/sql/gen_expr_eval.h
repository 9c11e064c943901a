// Evaluation of generated-column expressions against the row being written.
#pragma once
#include <optional>
#include <string>

#include "catalog/str_expr.h"
#include "util/json.h"

namespace qd {

// The value `expr` has over `row` (a JSON object; anything else reads as an empty row) in
// `SELECT expr FROM t`, lowered and evaluated as the select list does, written as a text: a
// string as itself, any other value as its compact JSON text (as CONCAT writes it), none for
// null or no value. May throw TextTooLong; `row` is not changed.
std::optional<std::string> eval_generated(const StrExpr& expr, const JsonValue& row);

}  // namespace qd
