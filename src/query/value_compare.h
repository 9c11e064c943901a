// Comparison rules of JSON values shared by filters, CASE and row expressions, WHERE on rows
// and sorting. None of these functions fails: values that cannot be compared give false.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/plan_types.h"
#include "util/json.h"
#include "util/value_equal.h"

namespace qd {

// f64 view of a number (integers rounded to the nearest double); nothing for non-numbers.
std::optional<double> numeric_value(const JsonValue& v);

// values_equal (util/value_equal.h) is the one equality of values that `=`, IN, CASE and every
// grouping share.

// Appends the key that GROUP BY, DISTINCT, COUNT(DISTINCT) and UNION hash a value by: two
// values have one key exactly when values_equal holds. It is the compact JSON text with
// each number written as its f64 value (a whole one below 1e15 as its digits, -0 as 0).
void write_value_key(const JsonValue& v, std::string& out);
std::string value_key(const JsonValue& v);

// The key of one number, for readers that hold the f64 without a JsonValue (exact below
// 2^53), and of an exact one.
void write_number_key(double d, std::string& out);
void write_number_key(const ExactNumber& n, std::string& out);

// An IN list as a lookup by value key, so a probe costs one hash of its own key, not one
// comparison per listed value. Holds what values_equal holds; NaN is in no list.
class ValueKeySet {
 public:
  explicit ValueKeySet(const std::vector<JsonValue>& values);
  bool contains(const JsonValue& v) const;
  bool contains_text(std::string_view text) const;
  bool contains_number(const ExactNumber& n) const;

 private:
  bool contains_key(std::string& key) const;
  // Short lists compare directly; keys of non-finite numbers are not to be trusted.
  const std::vector<JsonValue>* linear_ = nullptr;
  absl::flat_hash_set<std::string> keys_;
};

// The value an index key of number `d` stands for, where the stored numbers of its member
// are integers (an INTEGER column): a whole one a 64-bit integer holds as that integer, -0 as
// 0, any other as the float.
JsonValue number_key_form(double d);

// The kinds in the order ORDER BY puts them on every road, ascending: a missing value (null
// pointer), null, booleans, numbers, texts, arrays, then objects.
enum class SortRank : uint8_t { Absent, Null, Bool, Number, Text, Array, Object };
SortRank sort_rank(const JsonValue* v);

// ORDER BY's total order of two values on every road: the kinds in sort_rank's order; false
// before true, numbers as sort_numbers, texts as text_compare, arrays item by item and objects
// member by member (names in their stored order, each name before its value), a proper prefix
// first. Returns <0, 0, >0.
int sort_compare(const JsonValue& a, const JsonValue& b);

// Numbers in ORDER BY's total order on every road: by exact value, NaN after every number.
// Returns <0, 0, >0.
int sort_numbers(const ExactNumber& a, const ExactNumber& b);

// Text order: unsigned bytes over the common length, then the shorter first. Returns <0, 0, >0.
int text_compare(std::string_view a, std::string_view b);

// `value op bound` in text order (Eq to Gte; ILike is false).
bool text_order_holds(std::string_view value, CmpOp op, std::string_view bound);

// CASE / row-expression comparison: Eq is values_equal; Neq is its exact negation; order operators only between two numbers or two
// texts; ILike only between texts (right side is the pattern).
bool eval_compare_op(const JsonValue& left, CmpOp op, const JsonValue& right);

// WHERE comparison on rows, decided by the kind of `left` first: null only equals null and
// is Neq to anything else; bools, numbers and texts compare with their own kind only;
// arrays and objects are never Eq (Neq only against null).
bool compare_values(CmpOp op, const JsonValue& left, const JsonValue& right);

// A member (null when the document has none) against a value, by the rule of WHERE on
// documents, which every road's comparison of a member with a value calls (plain and graph
// WHERE, joins, path tests, CASE WHEN): = holds for equal values (numbers by value, arrays
// and objects member by member), != is its negation and so also keeps a missing member, a
// null and a value of another kind; the order operators and ILIKE need a member of the
// value's own kind. A missing member is no null: `= NULL` keeps only a stored null.
bool member_holds(CmpOp op, const JsonValue* member, const JsonValue& value);

}  // namespace qd
