// JSON form of Step and step lists, both directions. Each step is externally tagged by its
// variant name: "All", {"One":17}, {"WhereEq":["status","active"]},
// {"HopsTyped":{"type_hash":77,"min_depth":1,"max_depth":3}}; a list is a JSON array.
// The log's Update records hold step lists in this form.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/step.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace qd {

// Appends the compact text of one step. Non-finite floats are written as null.
void step_to_json(const Step& s, std::string& out);
// "[" steps separated by "," "]".
std::string steps_to_json(const StepList& steps);

// Reads one step at the reader's position and leaves the reader after it.
JsonResult<Step> step_from_json(JsonReader& r);
// Reads a JSON array of steps.
JsonResult<StepList> steps_from_json(JsonReader& r);
// Whole-text read: one step list within a nesting budget of 128 arrays and objects, then
// nothing but white space.
JsonResult<StepList> steps_from_json_text(std::string_view text);

// True when the written text of `steps` reads back with steps_from_json_text as the same
// steps. It does not for lists holding a non-finite f64/f32 (written as null), nesting 128
// levels or more, or a geometry test naming a member (the text has no place for it);
// a caller that must log the steps can refuse or log otherwise rather than write a record
// that replay would have to skip.
bool steps_json_reads_back(const StepList& steps);

}  // namespace qd
