/*
 * Orders field-index key literals: by kind number first, then by value within the kind, with
 * numbers compared through their f64 total-order key.
 */
#include "query/plan_types.h"

#include "core/field_index.h"

namespace qd {

bool literal_less(const Literal& a, const Literal& b) {
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  switch (a.kind()) {
    // Two nulls tie, so neither is less.
    case Literal::Kind::Null: return false;
    case Literal::Kind::Bool: return a.as_bool() < b.as_bool();
    case Literal::Kind::Number: return f64_total_order_key(a.as_number()) < f64_total_order_key(b.as_number());
    case Literal::Kind::Str: return a.as_str() < b.as_str();  // unsigned bytes, a proper prefix first
  }
  return false;
}

}  // namespace qd
