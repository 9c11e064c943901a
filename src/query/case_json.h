// JSON form of CASE expressions (PlainCase, CaseCond), both directions. A CASE column of a
// Select step is the marker "__CASE__" followed directly by the PlainCase text:
// {"branches":[[{"var":"","field":"status","op":"Eq","val":"active"},"yes"]],"else_val":"no"}
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/column_text.h"
#include "query/plan_types.h"
#include "util/json_reader.h"

namespace qd {

// Appends {"var":..,"field":..,"op":..,"val":..}.
void case_cond_to_json(const CaseCond& c, std::string& out);
// Appends {"branches":[[cond,then],...],"else_val":v}.
void plain_case_to_json(const PlainCase& pc, std::string& out);
// The projection column text: "__CASE__" + the PlainCase text.
std::string case_column(const PlainCase& pc);

// Reads a whole PlainCase text (the text after the marker): one value within a nesting
// budget of 128, then only white space. Also takes the array form [branches, else_val],
// members in any order and unknown members (skipped).
JsonResult<PlainCase> plain_case_from_json(std::string_view text);
// Reads the branch list (the value of "branches").
JsonResult<std::vector<std::pair<CaseCond, JsonValue>>> read_case_expr(JsonReader& r);

}  // namespace qd
