// A one-hop pattern whose end node is pinned by its key (WHERE b._key = 'ali' with b
// labelled people): its walks come from the pinned node's incoming list instead of from
// the outgoing lists of every start.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "core/database.h"
#include "match/walk.h"
#include "sql/parsed_query.h"
#include "util/result.h"

namespace qd {

class NodeTests;

// Whether bind_hop_by_target_key serves `hops` with `conditions` on `db`: the roads that
// count or list the ends of such a hop by walking the starts' lists give way to it, so that
// an aggregate walks what the listing walks.
bool hop_end_pinned_by_key(const Database& db, std::span<const MatchHop> hops, const std::vector<RowCond>& conditions);

// The walks hop expansion would give, in the same order, when `hops` is one directed hop
// of one edge whose labelled end node has a `_key` equality with a string among
// `conditions`: the incoming edges from the start ids of every row of the label's table
// with that key (table_members_keyed) that `tests` let through at the end, each walk passing
// `tests` at the start as well. None when the pattern is not of that shape (the fast
// path is kept for labelled end nodes) or the database is paged. With a `limit`, only the
// first `limit` walks (as the expansion's limit gives them). Fails only when the budget runs
// out.
std::optional<Result<WalkSet>> bind_hop_by_target_key(const Database& db, std::span<const NodeId> starts,
                                                      std::span<const MatchHop> hops,
                                                      const std::vector<RowCond>& conditions, NodeTests& tests,
                                                      MatchBudget& budget,
                                                      std::optional<uint64_t> limit = std::nullopt);

}  // namespace qd
