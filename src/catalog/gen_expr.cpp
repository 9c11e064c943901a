#include "catalog/gen_expr.h"

namespace qd {

const char* const kGenExprVariantNames[kGenExprVariantCount] = {
    "Field", "Lit", "Concat", "ConcatWs", "Lower", "Upper", "Coalesce"};

}  // namespace qd
