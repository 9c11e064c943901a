// GROUP BY queries that only count: every item is COUNT(*), NOW() or a plain field of a
// node variable, grouped by node fields. Walks that bind the same nodes to those variables
// are merged into one entry with a count, each needed node is read once, and one row is
// built per group. When the variables read are the last node's alone (or the start's
// alone) the counts come from per-node walk counting, with no walk built.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "core/database.h"
#include "match/row_shape.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class NodeTests;

// The rows of `q` (before LIMIT, groups in no fixed order), equal to the general path's
// as sets, when it has a GROUP BY, hops, no match filter, no comparison left for the
// finished walks (`tests` holds them all) and reads only node variables of its pattern
// with the items above. With `top`, only the groups that order keeps, in that order. None
// otherwise. Fails when the walks or the merged entries pass
// the budget.
std::optional<Result<std::vector<JsonValue>>> grouped_count_rows(const Database& db, const SelectQuery& q,
                                                                 std::span<const NodeId> starts, NodeTests& tests,
                                                                 const SelectPlan& plan, MatchBudget& budget,
                                                                 std::optional<CountOrder> top);

}  // namespace qd
