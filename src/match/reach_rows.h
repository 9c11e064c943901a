// One variable-length hop from a pattern's start whose end node alone is read: the set of
// nodes reachable within the range, found breadth first with one visited set instead of
// expanding and then merging walks. Two queries take it: SELECT DISTINCT of the end node's
// "_key" or "_id", and COUNT(DISTINCT) of the end node or one of its members.
//
// The hop is directed, with a minimum of at most one and no edge variable; the start may
// carry a label (its start set) and the end a label or quoted slug, and both WHERE
// comparisons of their fields with literals, answered per node: a start that fails does
// not expand, and an end that fails is passed through but not counted.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "core/database.h"
#include "match/walk.h"
#include "query/pipeline.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class NodeTests;

// The rows, DISTINCT and in the order the general path gives them (first appearance in
// walk order: by depth, then list order), without LIMIT; none when the query is not of
// that shape.
//
// The order is the same because a node reached again at a later depth only leads to nodes
// already reached: the first time a node appears at depth d + 1 it is met from a node first
// reached at depth d, and those are visited in the order they were first reached.
std::optional<Result<std::vector<ResultRow>>> reach_key_rows(const Database& db, const SelectQuery& q,
                                                              MatchBudget& budget);

// The one row of a query whose only item is COUNT(DISTINCT v) or COUNT(DISTINCT v.f) of
// the hop's end node `v`, counted as the aggregate over the walks counts it; none when the
// query is not of that shape. `starts` as start_candidates gives them, `tests` holding the
// query's comparisons.
std::optional<Result<JsonValue>> reach_count_row(const Database& db, const SelectQuery& q,
                                                 std::span<const NodeId> starts, NodeTests& tests,
                                                 MatchBudget& budget);

}  // namespace qd
