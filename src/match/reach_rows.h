// SELECT DISTINCT of the end node's "_key" or "_id" over one variable-length hop with
// nothing else to test: the set of nodes reachable within the range, found breadth first
// with one visited set instead of expanding and then merging walks.
#pragma once
#include <optional>
#include <vector>

#include "core/database.h"
#include "match/walk.h"
#include "query/pipeline.h"
#include "sql/parsed_query.h"
#include "util/result.h"

namespace qd {

// The rows, DISTINCT and in the order the general path gives them (first appearance in
// walk order: by depth, then list order), without LIMIT; none when the query is not of
// that shape.
//
// The order is the same because a node reached again at a later depth only leads to nodes
// already reached: the first time a node appears at depth d + 1 it is met from a node first
// reached at depth d, and those are visited in the order they were first reached.
std::optional<Result<std::vector<ResultRow>>> reach_key_rows(const Database& db, const SelectQuery& q,
                                                              MatchBudget& budget);

}  // namespace qd
