// JSON form of GenExpr, both directions: a one-member object keyed by the variant name,
// {"Field":"a"}, {"Lit":" "}, {"Concat":[..]}, {"ConcatWs":["-",[..]]}, {"Lower":E},
// {"Upper":E}, {"Coalesce":[..]}.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "catalog/gen_expr.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace qd {

// Appends the compact text of `e`.
void gen_expr_to_json(const GenExpr& e, std::string& out);
std::string gen_expr_to_json(const GenExpr& e);

// Reads one GenExpr at the reader's position and leaves the reader after it; the caller
// checks what follows. Nesting counts against the reader's budget.
JsonResult<GenExpr> gen_expr_from_json(JsonReader& r);
// The same reader under the names used by the schema and snapshot readers (text held as a
// string or as bytes reads the same way).
inline JsonResult<GenExpr> gen_expr_from_json_str(JsonReader& r) { return gen_expr_from_json(r); }
inline JsonResult<GenExpr> gen_expr_from_json_slice(JsonReader& r) { return gen_expr_from_json(r); }

// Reads a GenExpr from a value already read whole (the add_column case). Errors carry no
// position.
JsonResult<GenExpr> gen_expr_from_content(const JsonValue& v);

// The variant position of a name (exact, case-sensitive), or nullopt.
std::optional<size_t> gen_expr_variant_from_name(std::string_view name);

}  // namespace qd
