// SELECT graph FROM MATCH: the matched subgraph as one row instead of rows of columns.
#pragma once
#include "core/database.h"
#include "match/walk.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

// {"edges": [...], "nodes": [...]} of the walks of `q`'s pattern on which its whole WHERE
// holds, each node (by slug) and each edge listed once in order of first appearance: an
// edge with metadata by its reference, one without by (from, type, to). LIMIT counts the
// walks, as it counts the rows of a select of the same pattern; the SELECT list, grouping
// and ordering do not apply. Fails only when the walks pass the budget.
Result<JsonValue> run_graph_mode(const Database& db, const SelectQuery& q, MatchBudget& budget);

}  // namespace qd
