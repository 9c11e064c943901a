// WHERE filter functions of a MATCH select: BM25(var.field, 'q') op n and
// ST_DWithin(var.field, POINT(lon lat), metres). The MATCH-select parser asks
// peek_is_match_filter_fn before each WHERE condition and reads such a call with
// parse_match_filter; every other condition is a var.field comparison.
#pragma once
#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// True when the current token is an identifier spelling BM25 or ST_DWITHIN in any ASCII
// case. Consumes nothing.
bool peek_is_match_filter_fn(const Parser& p);

// Reads one filter call; the cursor stands on its name (peek_is_match_filter_fn holds).
//   BM25 "(" field-ref "," 'query' ")" cmp-op number -> Bm25 {field, query, threshold, op, var}
//   ST_DWITHIN "(" field-ref "," POINT(lon lat) "," number ")" -> StDWithin {lat, lon, d, var, field}
// Both keep the variable of the column (empty for a bare name); ST_DWithin drops the field.
QResult<MatchFilter> parse_match_filter(Parser& p);

}  // namespace qd
