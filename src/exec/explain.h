// EXPLAIN and EXPLAIN ANALYZE: the engine side of DB.explain. Plan rows are ResultRows with
// an empty slug, node id 0 and a JSON object as value ("step", "detail", "seq", "index";
// the summary row of ANALYZE: "step", "rows", "time_ms").
#pragma once
#include <string_view>
#include <vector>

#include "query/pipeline.h"
#include "query/step.h"
#include "util/result.h"

namespace qd {

class Database;

// The plan of a query text without running it: one row per step of a plain SELECT's
// pipeline, one row for the other query kinds. No parameters and no SHOW detection: text
// the query parser refuses (SHOW, statements, EXPLAIN ...) fails with the parser's error.
// Reads only the collection membership and the field-index tables.
Result<std::vector<ResultRow>> explain_plan(const Database& db, std::string_view text);

// The rows of a step list: {"step", "detail", "seq"} per step, and "index": "btree" on the
// range and equality filters whose field has a field index in the list's first collection.
std::vector<ResultRow> explain_steps(const Database& db, const StepList& steps);

// Runs the query as DB.query would (SHOW included), then returns explain_plan's rows followed
// by the row {"step": "Actual Results", "rows": N, "time_ms": "<ms with three decimals>"}.
// The time covers parsing, planning and the pipeline run. The result rows are dropped.
Result<std::vector<ResultRow>> explain_analyze(const Database& db, std::string_view text);

}  // namespace qd
