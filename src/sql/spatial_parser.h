// Spatial WHERE predicates (ST_DWITHIN, ST_CONTAINS, ST_WITHIN, ST_INTERSECTS, ST_DISTANCE,
// ST_LENGTH, ST_PERIMETER, ST_AREA) and the POLYGON literal reader. Points and ring
// vertices are written longitude first and held latitude first.
#pragma once
#include <string_view>

#include "query/step.h"
#include "sql/condition.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// Cursor after the function name; `upper_name` is that name in capitals and one of the
// eight above.
QResult<Condition> parse_spatial_predicate(Parser& p, std::string_view upper_name);
// The word POLYGON (any case), then the ring.
QResult<Ring> parse_polygon(Parser& p);
// "((" x y {"," x y} "))" after the word POLYGON.
QResult<Ring> parse_polygon_ring(Parser& p);

}  // namespace qd
