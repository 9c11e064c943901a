// WHERE / HAVING conditions: the readers that turn a clause into Condition values, and the
// small readers other parsers share (field references, points, string and vector
// arguments, hop ranges).
//
// Precedence, tightest first: a primary condition; NOT on the primary after it; AND joining
// primaries into an alternative; OR joining alternatives. Parentheses group a whole clause.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/condition.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// Most values an IN / NOT IN list may hold ("IN list too large (> 1000000)").
inline constexpr size_t kMaxInListValues = 1'000'000;
// Largest k of VECTOR_NEAR ("VECTOR_NEAR k too large (> 1000000)").
inline constexpr uint64_t kMaxVectorNearK = 1'000'000;

// ---- Clauses ----

// The body of a WHERE or HAVING clause (cursor after the keyword): AND-groups joined by
// OR. Without OR the result is the one AND-group (all must hold); with OR it is a list
// holding a single Or whose groups are the alternatives in source order.
QResult<ConditionList> parse_condition_list(Parser& p);
// The body of a WHERE: as above, refusing an aggregate (a WHERE tests one document, and an
// aggregate is known only for a group).
QResult<ConditionList> parse_where_conditions(Parser& p);

// The first field that a condition in `conds` (at any depth) reads and that `pred` takes,
// or null.
const std::string* find_condition_field(const ConditionList& conds,
                                        const std::function<bool(const std::string&)>& pred);

// How an aggregate column text reads in the query: "COUNT(*)", "MAX(b)".
std::string aggregate_display(std::string_view aggregate_text);

// Conditions joined by the keyword AND (at least one); stops before any other token.
QResult<ConditionList> parse_and_conditions(Parser& p);
inline QResult<ConditionList> parse_and_group(Parser& p) { return parse_and_conditions(p); }

// Refuses a quoted text or a constant (TRUE, NULL, a number) where a condition names its
// member (WHERE, HAVING, CASE WHEN, a graph condition): to
// SQL `'x' = 'x'` tests two texts, which no road reads as such. A double-quoted name is SQL's
// quoted member name (`"unit price"`) and passes.
QResult<void> refuse_quoted_member(const Parser& p);
// The quoted-text half of refuse_quoted_member alone.
QResult<void> refuse_quoted_text_member(const Parser& p);
// The member after a qualifier's dot (`a.name`, `a."unit price"`): a single-quoted text is
// refused as refuse_quoted_member refuses it; a keyword-spelled member passes.
QResult<std::string> read_qualified_member(Parser& p);
// The member a function argument or condition names: refuse_quoted_member, then the name
// (bare, or double-quoted). `ST_DWithin('home', ...)` is refused, not read as `home`.
QResult<std::string> read_member_name(Parser& p);
// The alias after AS, on every road that names a column by one: an empty alias and one holding
// the byte 0x01 (which ends an alias in a column's text) are refused, as no column name may be
// empty or hold that byte.
QResult<std::string> read_alias(Parser& p);
// Refuses a quoted empty name (`""`) where a select list names a column: no column is named so,
// and no write could name it.
QResult<void> refuse_empty_column_name(const Parser& p);
// Refuses an ORDER BY or GROUP BY key that is a constant, on every road that reads one: a
// single-quoted text, TRUE/FALSE/NULL or a $n, each one value for every row to SQL, where they
// were read as a member name or a column position. A double-quoted name is SQL's quoted member
// name. `clause` names the place in the message. A repeated ORDER BY is refused as given twice.
QResult<void> refuse_constant_order_key(const Parser& p, std::string_view clause = "ORDER BY");
// Refuses a GROUP BY key that is more than a member's name (`YEAR(date)`, `n + 1`, `(n)`, `2`),
// on the plain and MATCH roads alike, where a bare parse error would not say what is taken.
// Called with an empty `key` before the key, and with the name read so far after it.
QResult<void> refuse_group_key_expression(const Parser& p, std::string_view key);
// The refusal of a constant key as `written` in `clause` (a constant expression too).
QueryError constant_key_error(std::string_view clause, std::string_view written);
// A number token in the form it was written in: a whole number without a fraction, any other
// with one ("1.0" for 1e0), so a refusal quotes what the reader sees.
std::string number_as_written(const Token& t);
// ORDER BY n: the index of the n-th of `count` columns. Refused when the list has no columns a
// position can name (`listed` false: *, score items, SELECT graph) or n is no whole position.
QResult<size_t> order_position(double n, size_t count, bool listed);
// Words no road reads where a query ends: NULLS FIRST/LAST after an ORDER BY key, a WHERE
// after a later clause or a second WHERE, a second ORDER BY, `LIMIT a, b`, and a comma after a
// WHERE or HAVING (see refuse_comma_item). `offset_hint` tells how the road skips rows. Refused
// in words; nothing else is consumed or refused.
QResult<void> refuse_misplaced_words(const Parser& p, std::string_view offset_hint);
// What follows a comma that no list reads (`ahead` tokens on from the cursor): a condition, which
// was meant to join the others with AND, or, after a WHERE (`after_where`), a FROM item, which
// only a FROM-list MATCH's own WHERE may stand before. Refused in those words; anything else is
// left to the caller.
QResult<void> refuse_comma_item(const Parser& p, size_t ahead, bool after_where);

// One condition: NOT c, ( clause ), field IS [NOT] NULL, an aggregate or date-part
// comparison, DATE_TRUNC, BM25(...) > t, SEARCH(...), VECTOR_NEAR(...), a spatial ST_ call,
// or a field (with JSON path) followed by a comparison (parse_comparison).
// An ordered comparison (>, <, >=, <=, BETWEEN) with a non-numeric bound is refused with
// InvalidValue rather than compared with 0.
QResult<Condition> parse_condition(Parser& p);

// The comparison that follows `field`: BETWEEN, [NOT] IN, LIKE, ILIKE, IS [NOT] NULL,
// = ANY(...), = != <> > < >= <=, @>.
QResult<Condition> parse_comparison(Parser& p, std::string field);
// An ordered comparison (<, >, <=, >=) keeps only a number, and a text where `texts_order`
// (the graph roads order texts with texts): any other bound would silently compare with 0 or
// match nothing, so it is refused with InvalidValue naming the condition. ILIKE keeps only a
// text pattern. Eq/Neq pass.
// BETWEEN takes two numbers or two texts, as the member reads them: a TIMESTAMPTZ column or a
// clock member reads a number and a time text as one kind, so that check waits for the binder
// (bind_compared_values), which knows the member.
QResult<void> check_between_bounds(const std::string& field, const JsonValue& low, const JsonValue& high);
// The same for a member's tests (read_member_tests): two are a BETWEEN's bounds.
QResult<void> check_between_tests(const std::string& field, std::span<const MemberTest> tests);
// The bounds of `field BETWEEN low AND high` (cursor after BETWEEN), on every road that takes
// BETWEEN: each bound orders (a number or a text); whether both are of one kind is judged once
// the member has read them (check_between_bounds).
QResult<std::pair<JsonValue, JsonValue>> read_between_bounds(Parser& p, const std::string& field);
QResult<void> check_ordered_bound(const std::string& field, CmpOp op, const JsonValue& v, bool texts_order = false);

// "(" field "," 'query' ")" after the word BM25.
QResult<cond::Bm25Func> parse_bm25_call(Parser& p);
// "> t" or ">= t" after a BM25 call in a WHERE, as the threshold a score must exceed; any
// other comparison is refused.
QResult<double> read_bm25_threshold(Parser& p);

// "(" field "," vector "," k ")" after the word VECTOR_NEAR.
QResult<Condition> parse_vector_near(Parser& p);

// ---- Shared small readers ----

// A name with an optional qualifier: `d.body` and `body` both give "body"; only one
// qualifier level is read. A quoted text is refused as read_member_name refuses it.
QResult<std::string> parse_field_ref(Parser& p);

// POINT(a b) -> (a, b) in the order written (longitude first); callers store latitude
// first. A position off the globe (|longitude| > 180 or |latitude| > 90) is refused.
QResult<std::pair<double, double>> parse_point(Parser& p);
// The "(a b)" of a POINT, the name read already; checked as parse_point checks it.
QResult<std::pair<double, double>> parse_point_coords(Parser& p);
// Refuses a query position off the globe, naming it as `what`(lon lat).
QResult<void> check_on_globe(std::string_view what, double lon, double lat);

// The distance of ST_DWithin (metres). A negative one is refused: "within" a negative
// distance holds for nothing, so the filter read as a typo that gave no rows.
QResult<double> parse_distance(Parser& p);

// Consumes the current token in every case: a string literal gives its text, $n a bound
// string; else ParamOutOfRange / ParamType "string" / "expected string literal, got ...".
QResult<std::string> parse_string_literal(Parser& p);

// Vector argument of VECTOR_NEAR and the vector score functions: a bracketed vector
// literal, or $n bound to an array of numbers (ParamType "array of numbers" otherwise).
QResult<std::vector<float>> parse_vector_arg(Parser& p);
// The numbers of a JSON array as a bound query vector takes them; none when some element
// is not a number.
std::optional<std::vector<float>> list_as_floats(const JsonValue& list);
// A list read as a vector: each number must fit a 32-bit float, as a literal vector's must.
// Error: f32_component_refusal's text, after "parameter $n: " for the bound parameter `param`.
QResult<void> check_f32_components(const JsonValue& list, uint64_t param = 0);

// One hop count of a range: a whole non-negative number (expect_non_negative_int), clamped
// to 0 .. 4294967295.
QResult<uint32_t> read_hop_bound(Parser& p);

// Hop range of a MATCH hop, cursor on "{": {m,n}, {m}, {m,} -> (min, max); a missing min
// ({,n}, {}) is refused. A missing max after a comma is kMaxHopDepth. Returned unchecked; the
// pattern reader checks the bounds.
QResult<std::pair<uint32_t, uint32_t>> parse_hop_range(Parser& p);

// Hop range in a hop's brackets, cursor on "*": `*n`, `*n..m`, and without an upper bound
// (`*`, `*n..`) up to kMaxHopDepth; `*..m` is refused. The one reading of `*` for a MATCH hop
// and a SHORTEST's brackets. Returned unchecked, as parse_hop_range.
QResult<std::pair<uint32_t, uint32_t>> read_star_range(Parser& p);
inline QResult<std::pair<uint32_t, uint32_t>> parse_hop_quantifier(Parser& p) {
  return parse_hop_range(p);
}

}  // namespace qd
