// The SELECT driver: the one way into MATCH execution for a SELECT ... FROM MATCH query
// and for each arm of a UNION of them.
//
// Without ORDER BY and DISTINCT the executor's rows are the answer (it applies LIMIT).
// Rows the executor writes as text (no ORDER BY, maybe DISTINCT) are deduplicated on that
// text, which is what the DISTINCT key would be, and cut to the LIMIT.
// Otherwise the LIMIT and ORDER BY are taken out of the query, a hidden column
// (kOrderKeyColumn, row_shape.h) is added where order_column reads the key itself
// (kScoredNodeColumn naming the pattern's last node for ORDER BY a score expression), and
// the rows the executor
// returns are deduplicated (hidden columns take no part), ordered (stable; the kinds in
// sort_rank's order, as on the plain road), cut to the LIMIT and stripped of hidden
// columns.
#pragma once
#include <vector>

#include "core/database.h"
#include "query/pipeline.h"
#include "sql/parsed_query.h"
#include "util/result.h"

namespace qd {

// The result rows of one MATCH select (empty slug, node id 0, an object per row, given as
// its text where the executor writes rows as text: see run_match_text_rows). Errors:
// a query holding more walks or rows than the max_match_rows setting allows. Graph mode
// (SELECT graph) gives its one row of nodes and edges.
Result<std::vector<ResultRow>> run_select(const Database& db, SelectQuery q);

}  // namespace qd
