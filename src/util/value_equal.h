// The one equality of values that `=`, IN, CASE, attribute filters and every grouping share:
// numbers by f64 value whatever form they were written in (5 equals 5.0; NaN equals
// nothing), also inside arrays and objects, element by element; anything else by kind and
// JSON value. query/value_compare's write_value_key is its hash key.
#pragma once

#include "util/json.h"

namespace qd {

bool values_equal(const JsonValue& a, const JsonValue& b);

}  // namespace qd
