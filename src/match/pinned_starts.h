// The starts of a MATCH pattern some node of which is pinned: by its key or id, its quoted
// slug, or an equality that an index of its label answers. Such a pattern's walks all pass
// through the pinned nodes, so the starts worth walking are those the pinned nodes reach
// walking the hops before them backwards: a handful, where the label may hold millions.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/database.h"
#include "sql/parsed_query.h"

namespace qd {

// start_candidates(db, anchor) less starts from which no walk of `hops` can reach a pinned
// node at its position, in the same order: every walk of the pattern that passes its
// conditions starts among them, so the walks from them are the walks from all (same walks,
// same order). Every start, when no node is pinned or the pinned nodes reach too many.
std::vector<NodeId> match_starts(const Database& db, const StartAnchor& anchor,
                                 const std::optional<std::string>& start_var,
                                 std::span<const MatchHop> hops, const std::vector<RowCond>& conditions);

}  // namespace qd
