// Comparison rules of JSON values shared by filters, CASE and row expressions, WHERE on rows
// and sorting. None of these functions fails: values that cannot be compared give false.
#pragma once
#include <optional>
#include <string_view>

#include "query/plan_types.h"
#include "util/json.h"

namespace qd {

// f64 view of a number (integers rounded to the nearest double); nothing for non-numbers.
std::optional<double> numeric_value(const JsonValue& v);

// Strict JSON equality: same kind and same stored number form (1 and 1.0 differ; NaN never
// equals itself), arrays and objects element-wise.
bool json_equal(const JsonValue& a, const JsonValue& b);

// Text order: unsigned bytes over the common length, then the shorter first. Returns <0, 0, >0.
int text_compare(std::string_view a, std::string_view b);

// `value op bound` in text order (Eq to Gte; ILike is false).
bool text_order_holds(std::string_view value, CmpOp op, std::string_view bound);

// CASE / row-expression comparison: Eq is JSON equality, else equal numeric values, else
// equal texts; Neq is its exact negation; order operators only between two numbers or two
// texts; ILike only between texts (right side is the pattern).
bool eval_compare_op(const JsonValue& left, CmpOp op, const JsonValue& right);

// WHERE comparison on rows, decided by the kind of `left` first: null only equals null and
// is Neq to anything else; bools, numbers and texts compare with their own kind only;
// arrays and objects are never Eq (Neq only against null).
bool compare_values(CmpOp op, const JsonValue& left, const JsonValue& right);

}  // namespace qd
