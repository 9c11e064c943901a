// Query entry: the engine side of DB.query and DB.query_prepared. Turns query text, or an
// already parsed query, into a QueryPlan for run_pipeline: a step pipeline, or ready rows.
// Everything here only reads the database.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "match/node_edges.h"
#include "query/pipeline.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class Database;

// True when the first word of `text` (after leading Unicode white space, up to the next
// white space) is exactly the four bytes "show" in any ASCII case.
bool starts_with_show_word(std::string_view text);

// DB.query without parameters. A text whose first word is SHOW goes to the SHOW handler
// with the whole text; any other text is parsed with no parameters and planned by
// run_prepared_query. Errors: the SHOW handler's, the parser's QueryError (rendered), or
// those of run_prepared_query (below).
Result<QueryPlan> run_query(const Database& db, std::string_view text);

// DB.query with a parameter list ($1, $2, ... in order). No SHOW detection: the text always
// goes to the parser.
Result<QueryPlan> run_query_with_params(const Database& db, std::string_view text,
                                        std::vector<JsonValue> params);

// The plan of a parsed query (consumed): a Steps query becomes a plan holding its steps and
// no ready rows; every other kind is answered as ready rows with an empty step list. A
// MATCH select runs through run_select; a UNION runs each arm so and merges them; a
// shortest-path query runs through run_shortest_path_query; a multi-FROM join runs through
// run_multi_from_join. A MATCH query or join that passes the max_match_rows cap fails with
// a message naming it, never with an empty answer.
Result<QueryPlan> run_prepared_query(const Database& db, ParsedQuery query);

// run_query followed by run_pipeline: the rows of a query text, or its error.
Result<std::vector<ResultRow>> query_rows(const Database& db, std::string_view text);

// The union merge: the rows of the arms in order, each distinct row once at its first
// appearance, kept and shown as DISTINCT keeps rows (DistinctRows).
std::vector<ResultRow> merge_union_rows(std::vector<std::vector<ResultRow>> arms);

}  // namespace qd
