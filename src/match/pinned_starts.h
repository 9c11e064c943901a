// The starts of a MATCH pattern some node of which is pinned: by its key or id, its quoted
// slug, or an equality that an index of its label answers. Such a pattern's walks all pass
// through the pinned nodes, so the starts worth walking are those the pinned nodes reach
// walking the hops before them backwards: a handful, where the label may hold millions.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "sql/parsed_query.h"

namespace qd {

class NodeTests;

// The starts `tests` gives for `anchor` (NodeTests::starts) less those from which no walk of
// `hops` can reach a node pinned at its position, in the same order: every walk of the
// pattern that passes its conditions starts among them, so the walks from them are the walks
// from all (same walks, same order). `start_var` is empty for a start without a name. The
// starts `tests` gives when no later node is pinned or the pinned nodes reach too many.
std::vector<NodeId> match_starts(const Database& db, const NodeTests& tests, const StartAnchor& anchor,
                                 std::string_view start_var, std::span<const MatchHop> hops,
                                 const std::vector<RowCond>& conditions);

}  // namespace qd
