// Multi-FROM joins: SELECT items FROM source, source, ... [WHERE ...] [ORDER BY column]
// [LIMIT n], where a source is a collection (its alias bound to each member's payload), a
// MATCH pattern (its variables bound per walk) or a MATCH SHORTEST path.
//
// The answer is the cross product of the sources' rows in FROM order (the first source
// varies slowest; a name bound by two sources holds the later one's value), kept where
// every WHERE comparison holds, one object per row, then ordered and cut. Each comparison
// on one variable is applied to the source that binds it last, before the product, where
// the walk engine answers it per node; so is every comparison a MATCH source carries for
// its own nodes and edges (its property maps). A comparison on a name no source binds
// leaves no row.
#pragma once
#include <vector>

#include "core/database.h"
#include "query/pipeline.h"
#include "sql/parsed_query.h"
#include "util/result.h"

namespace qd {

// The rows of the join (empty slug, node id 0, one member per SELECT item; a bare variable's
// member holds its whole value). ORDER BY names an output column, or a var.field that no
// item selects, which is then sorted by without being shown. Missing collections, nodes and
// payloads give fewer rows. Errors: the walks of the MATCH sources and the product rows
// together passing the max_match_rows setting (the product is counted before any of it is
// formed; without ORDER BY only LIMIT rows are formed).
Result<std::vector<ResultRow>> run_multi_from_join(const Database& db, MultiFromJoinQuery q);

}  // namespace qd
