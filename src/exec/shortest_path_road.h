// The rows of a MATCH SHORTEST query. A SELECT list of only length(p) and the ends' _key
// and _id is answered from the path length alone; anything else (or path predicates)
// binds the path and evaluates the list over it.
#pragma once
#include <vector>

#include "query/pipeline.h"
#include "sql/parsed_query.h"

namespace qd {

class Database;

// No row when an end node is missing (its warning goes to standard error), when no path
// exists or when a path predicate fails; else one row, then ORDER BY and LIMIT.
Result<std::vector<ResultRow>> run_shortest_path_query(const Database& db, const ShortestPathQuery& q);

}  // namespace qd
