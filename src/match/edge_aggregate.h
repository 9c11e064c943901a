// Aggregates over the edges of a single hop (SUM(r.w), AVG(r.w), ... over one hop with an
// edge variable r), answered in one pass over the start nodes' adjacency lists: no walk is
// built and no payload read.
#pragma once
#include <optional>
#include <span>

#include "core/database.h"
#include "match/row_shape.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class NodeTests;

// The row of `q` when it has no GROUP BY, one hop of one edge with an edge variable,
// no comparison left for the finished walks and no match filter, and every item is
// COUNT(*), NOW(), or SUM/AVG/MIN/MAX of the edge variable's fields: the same row the
// general path gives. None otherwise.
std::optional<Result<JsonValue>> edge_aggregate_row(const Database& db, const SelectQuery& q,
                                                    std::span<const NodeId> starts, NodeTests& tests,
                                                    const SelectPlan& plan, MatchBudget& budget);

}  // namespace qd
