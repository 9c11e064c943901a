// JSON form of ScoreExpr, both directions. An expression is a one-member object keyed by
// its variant name: {"Lit":2.0}, {"Field":"price"}, {"Bm25":{"field":"body","query":"q"}},
// {"Add":[E,E]}, {"Neg":E}.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "query/score_expr.h"
#include "util/json_reader.h"

namespace qd {

// Appends the compact text of `e` to `out`. Non-finite numbers are written as null.
void score_expr_to_json(const ScoreExpr& e, std::string& out);
std::string score_expr_to_json(const ScoreExpr& e);

// Reads one expression at the reader's position (white space first allowed) and leaves
// the reader after it. Besides the written form it takes the array form of struct
// payloads, members in any order and unknown members (skipped).
JsonResult<ScoreExpr> score_expr_from_json(JsonReader& r);

// The variant position of a name (exact, case-sensitive), or nullopt.
std::optional<size_t> score_expr_variant_from_name(std::string_view name);

}  // namespace qd
