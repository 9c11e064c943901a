// The WHERE filter functions of a MATCH select, BM25(v.f, 'q') op n and
// ST_DWithin(v.f, POINT(lon lat), metres), tested on the node bound to the column's
// variable. A BM25 of a field without its index is refused before the walk, as on the
// plain road; a node without geometry fails every distance test.
#pragma once
#include <vector>

#include "core/database.h"
#include "query/expr.h"
#include "sql/parsed_query.h"

namespace qd {

// The score tables of the BM25 filters, one per distinct (field, query). No field carries
// a BM25 index yet, so every table is empty and every node scores 0.
Bm25ScoreTables match_filter_scores(const Database& db, const std::vector<MatchFilter>& filters);

// Builds the BM25 indexes that the query's filters and its ORDER BY score read, where not
// built yet. A build reads every payload: done before the walk, over S3 that is one request
// for the whole file, and the walk's steps then find their blocks held by the call.
void build_match_bm25_indexes(const Database& db, const SelectQuery& q);

// Refuses, naming the index to create, a BM25 filter or an ORDER BY score that reads a
// field with no BM25 index (or a search score with no search index): the plain road's rule.
Result<void> require_match_text_indexes(const Database& db, const SelectQuery& q);

// The variable of the node a score that names none scores: each row's own node.
std::optional<std::string> scored_var(const SelectQuery& q);

// The variable whose node filter `f` tests (empty for a bare column).
const std::string& match_filter_var(const MatchFilter& f);

// True when `node` passes filter `f`.
bool match_filter_passes(const Database& db, const MatchFilter& f, NodeId node, const Bm25ScoreTables& scores);

}  // namespace qd
