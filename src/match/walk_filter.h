// The WHERE comparisons of a MATCH pattern applied to its walks.
#pragma once
#include <vector>

#include "core/database.h"
#include "match/bound_vars.h"
#include "match/walk.h"
#include "sql/parsed_query.h"

namespace qd {

// Keeps, in order, the walks on which every condition holds (row_condition_holds over the
// walk's variables). The payloads of the conditions' node variables must be loaded.
void filter_walks_by_conditions(const Database& db, WalkSet& walks, const WalkBinding& binding,
                                const std::vector<RowCond>& conditions);

}  // namespace qd
