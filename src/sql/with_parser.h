// WITH stages of a MATCH select: WITH items MATCH (start) hops [WHERE ...].
//
// Items are plain expressions over the current row's variables and fields, or the
// aggregates SUM, AVG, MIN, MAX and COUNT(*), each under a name. Expressions have the usual
// two precedence levels (* / over + -), each left-associative.
//
// The stage's start node says where the new traversal begins: ('slug') or ($n) or (v) look
// up one node by slug; (v:Label [{map}] [WHERE f op value AND ...]) starts at a collection,
// with conditions on v. An Eq on _key with a string, inside the parentheses or in the stage
// WHERE, turns the start into a lookup of one node.
#pragma once
#include <optional>
#include <vector>

#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// ---- WITH items ----

// The variables and row columns an expression reads, in the order written.
void with_expr_names(const WithExpr& e, std::vector<std::string_view>& out);

// One item or more, separated by commas.
QResult<std::vector<WithItem>> parse_with_items(Parser& p);
// COUNT(*) / COUNT() | SUM|AVG|MIN|MAX "(" expr ")" | expr, then [AS alias]. Without AS a
// plain v.f is named f and a bare name n is named n; anything else fails with
// "expected AS alias (required for aggregate/complex expressions), got `...`".
QResult<WithItem> parse_with_item(Parser& p);
// product { ("+" | "-") product }.
QResult<WithExpr> parse_with_expr(Parser& p);
// primary { ("*" | "/") primary }.
QResult<WithExpr> parse_with_product(Parser& p);
// name [. field] | number | $n (bound to a number) | "(" expr ")". Anything else fails with
// "expected number, identifier, or ( in WITH expression, got `...`" without consuming.
QResult<WithExpr> parse_with_primary(Parser& p);
// "(" expr ")".
QResult<WithExpr> parse_with_call_arg(Parser& p);

// ---- Stage start and stage WHERE ----

// The stage's first node; the cursor stands on "(". Inside a collection start's WHERE the
// values are NULL, TRUE, FALSE, strings, numbers (not finite -> null), $n, or an identifier
// naming a column of the incoming rows; other tokens fail with
// "expected literal or row reference in WHERE, got `...`". OR there is refused.
QResult<StageStart> parse_stage_start(Parser& p);

// The optional stage WHERE (nothing is consumed without WHERE): v.f op (literal | row
// column) or v.f BETWEEN lo AND hi, joined by AND. v._key = 'k' on the start variable
// replaces `lookup` with key_anchor(label, k) and appends k to `keys` instead of adding a
// condition, or replaces it with nothing when another key equality (here or inside the
// start's parentheses) named another node; a non-string literal there is refused; OR is refused.
QResult<std::vector<RowCond>> parse_stage_where(Parser& p, const StageStart& start,
                                                StartAnchor& lookup, std::vector<std::string>& keys);

// One whole stage after the keyword WITH: items, MATCH, start node, hops, stage WHERE.
// Conditions: the stage WHERE's, then the start node's, then the hops' property maps.
QResult<WithStage> parse_with_stage(Parser& p);

}  // namespace qd
