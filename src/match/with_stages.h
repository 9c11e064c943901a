// WITH stages of a MATCH query: the WITH list rebuilds every row (a projection, or one row
// per group when it aggregates), then an optional continuation MATCH extends each row by
// the walks of its pattern.
#pragma once
#include <vector>

#include "core/database.h"
#include "match/bound_vars.h"
#include "match/walk.h"
#include "sql/parsed_query.h"
#include "util/result.h"

namespace qd {

// The rows rebuilt from the WITH list. Without aggregates each row keeps only the listed
// names; with one, rows are grouped by the compact JSON texts of the plain items' values,
// in first-seen order. A plain item that is a bare name keeps that name's node.
Result<std::vector<BoundRow>> apply_with_items(const std::vector<WithItem>& items, std::vector<BoundRow> rows,
                                               MatchBudget& budget);

// The names the last stage binds to values rather than nodes: its aggregates and
// expressions, and bare names that carry an earlier stage's value.
std::vector<std::string> with_value_names(const std::vector<WithStage>& stages);

// The continuation MATCH of a stage. Its first node is the node the row binds to the
// stage's variable (none when that value is no stored node), else each of the stage's own
// start candidates; the hops are expanded with their direction, type and range. Every
// finished walk gives a copy of the row with the walk's variables bound, kept when every
// stage condition holds on it (comparisons with a name use the value the row binds to it).
// Each pairing of a row with a walk counts against the budget, kept or not.
// Whole payloads are read into `payloads`, shared by every stage of the query.
Result<std::vector<BoundRow>> run_with_match(const Database& db, const WithStage& stage, std::vector<BoundRow> rows,
                                             MatchBudget& budget, PayloadTable& payloads);

}  // namespace qd
