// Counting the walks of a pattern without building them: per-node walk counts pushed hop
// by hop and depth by depth over the adjacency lists.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/database.h"
#include "match/walk.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class NodeTests;

// (node, number of walks ending there); a node appears once.
using NodeCounts = std::vector<std::pair<NodeId, uint64_t>>;

// For every node a pattern can end on, the number of walks from the start ids (distinct,
// as start_candidates gives them; ids of no node are skipped) that take every hop in order
// and end there, as hop expansion walks them (hop_rule.h): what a walk goes on to do depends
// on the node it is at alone, so a count per node is enough. Walks, not paths: cycles are
// followed again at every depth and parallel edges count apart; depth 0 is never counted. With `tests`, a walk starts and ends each
// hop only on nodes that pass the comparisons of that position, as in hop expansion.
// Empty when there are no starts or no hops. A count past
// 2^64 - 1 stays at 2^64 - 1 (kSaturatedCount) rather than wrap. The nodes come in the order the
// walks meet them; with `places`, they may instead come in storage order, each entry's place in
// that order in `places` (left empty when they come in it already), so that a caller reads the
// nodes where they lie and orders them after.
// With `budget`, every depth takes the walks it steps from it, as hop expansion takes each
// walk it grows: the count stops at the depth where they pass the cap, with its error. With
// `ends_refused` (the caller refuses a node's count of 2^64 - 1), the count stops at the depth
// where one passes it and is refused with count_overflow_error.
Result<NodeCounts> count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                                       std::span<const MatchHop> hops, MatchBudget* budget,
                                       NodeTests* tests = nullptr, std::vector<uint64_t>* places = nullptr,
                                       bool ends_refused = false);

// The sum of count_pattern_paths, without holding the last level's nodes, summed depth by
// depth: it stops at the depth where it passes 2^64 - 1 (kSaturatedCount then), and at the
// one where the walks stepped pass `budget` (its error then).
Result<uint64_t> count_pattern_walks(const Database& db, std::span<const NodeId> starts,
                                     std::span<const MatchHop> hops, MatchBudget* budget, NodeTests* tests = nullptr);

// The cap on the walks a count steps: the max_match_rows a SET statement gave; none before
// one, since a count holds none of its walks and the default cap keeps memory.
std::optional<MatchBudget> counted_walks_budget(const Database& db);

// The row of a query that returns only COUNT(*) over a pattern of hops with no GROUP BY,
// no match filter and no WHERE comparison other than those of single nodes with literals
// (`tests` holds them, nothing residual): each alias mapped to the number of walks. None
// when the query is not of that shape; an error when the number does not fit in 64 bits or
// the walks counted pass counted_walks_budget.
std::optional<Result<JsonValue>> count_only_row(const Database& db, const SelectQuery& q,
                                                std::span<const NodeId> starts, NodeTests& tests);

}  // namespace qd
