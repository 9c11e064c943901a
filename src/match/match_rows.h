// The MATCH row executor: one SELECT ... FROM MATCH query (without ORDER BY; the SELECT
// driver orders) to result objects.
//
// Paths, in the order they are chosen:
//   1. pipeline (WITH stages, or a pattern without hops): bind the first MATCH to rows,
//      run each WITH stage (projection or grouping, then its continuation MATCH), shape.
//   2. the hop paths that count or group without building walks, each of which declines a
//      query it does not fit: COUNT(*) alone (walks counted hop by hop), COUNT(DISTINCT)
//      of the end of one ranged hop (the nodes reached), aggregates over the edges of one
//      hop, grouped counts.
//   3. general: expand the walks (a one-hop pattern whose end is pinned by its key from
//      that node's incoming list), filter them by the WHERE comparisons and the match
//      filters, then shape them straight from the walks (aggregates stream over the walks,
//      no row is built per walk).
// LIMIT never changes what is counted or found: it is pushed into the expansion only when
// nothing can remove a walk afterwards and nothing aggregates, and otherwise cuts the
// finished objects.
#pragma once
#include <vector>

#include "core/database.h"
#include "match/row_shape.h"
#include "query/pipeline.h"
#include "match/walk.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

// The result objects of `q` (LIMIT applied), one member per SELECT item. Missing nodes,
// collections, payloads, members and indexes give fewer rows, nulls or zero counts. Fails
// only when the budget runs out. `count_order` says how the caller will order and cut the
// rows (it must still do so): the grouped counts then build only the rows it keeps.
Result<std::vector<JsonValue>> run_match_rows(const Database& db, const SelectQuery& q, MatchBudget& budget,
                                              std::optional<CountOrder> count_order = std::nullopt);

// The rows of a lone-node pattern (no hops, no WITH stages) from `starts` in their order,
// before the LIMIT: the rows run_match_rows makes of those starts.
Result<std::vector<JsonValue>> lone_node_rows(const Database& db, const SelectQuery& q, std::span<const NodeId> starts,
                                              MatchBudget& budget);

// The walks of `q`'s pattern from `starts` on which its whole WHERE holds: the comparisons
// (`tests`, made from q's pattern and conditions) and the match filters. The walks keep
// every step they took. Fails only when the budget runs out.
Result<WalkSet> passing_walks(const Database& db, const SelectQuery& q, std::span<const NodeId> starts,
                              NodeTests& tests, MatchBudget& budget);

// The rows run_match_rows gives, as their JSON text (ResultRow::text, no value), for a
// query of hops without WITH stages, GROUP BY or match filters whose every SELECT item is
// a member `v.f` of a node variable. None for any other query. With `whole`, the LIMIT
// only stops the walks where it can: no row they found is cut, and *whole tells whether the
// rows are all the query's rows.
std::optional<Result<std::vector<ResultRow>>> run_match_text_rows(const Database& db, const SelectQuery& q,
                                                                   MatchBudget& budget, bool* whole = nullptr);

}  // namespace qd
