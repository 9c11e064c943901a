// MATCH patterns: one node pattern "(" [name] [":" label] ["{" key ":" value ... "}"] ")",
// and the chain of hops that follows a pattern's first node, as in
// (a:students)-[r:taught_by*1..3 {year: 2024}]->(b).
//
// A chain is not stored as nodes and edges: each hop names the node it leads to, and every
// property map of a later node or of a hop becomes Eq conditions on a variable. Unnamed
// later nodes get "__anon_hop<i>", unnamed hops with a property map "__anon_edge<i>", where
// i is the hop's position counted from 0.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// Highest hop count a pattern may ask for.
inline constexpr uint32_t kMaxHopDepth = 100000;

// A property map's entries in written order.
using PropertyMap = std::vector<std::pair<std::string, JsonValue>>;

// How a map reader words its errors: a missing ":" as "expected :" (Expected) or "expected :,
// got ..." (HopGot, Got); the end of input inside the map as such, or, in the Got form, as
// "expected }, got `Eof`".
enum class MapErrors { Expected, HopGot, Got };

// Reads "{" key ":" value {"," key ":" value} "}" from the "{" on; the maps of MATCH nodes
// and hops, a WITH start, and edge INSERT / DELETE / UPDATE all read through it. A key
// given twice is refused.
QResult<PropertyMap> read_property_map(Parser& p, MapErrors style);

// The map as one JSON object (edge members and filters).
JsonValue property_object(PropertyMap props);

// Reads one node pattern; the cursor must stand on "(" and ends after the ")".
//   ()              -> nothing in it
//   ($n[:label])     -> name = the bound text (ParamOutOfRange; ParamType "string")
//   (name[:label] [{...}]), (:label [{...}]), ({...})
// The name is an identifier or a quoted string (a keyword is not a name: (key) fails with
// "expected ), got `Kw(Key)`"); a quoted string and a $n are slugs (`slug`). The label and
// the map keys are read with expect_name.
// Map entries are key ":" literal, a comma between two entries; an end of input inside
// the map fails with "unexpected end of input, expected }" / "... expected :".
QResult<NodePattern> read_node_pattern(Parser& p);

// Reads the hops after a pattern's first node, until the current token is neither "-" nor
// "<-". Hop forms: -[...]->, -[...]-, <-[...]-, -->, <--, each optionally followed by a
// quantifier {m,n}, then the target node. Inside the brackets: [var][:Type][*min[..max]]
// [{map}], anything else up to "]" is skipped. Ranges above kMaxHopDepth or with
// min > max fail with InvalidValue. A target's label and slug stay on its hop
// (`target_label`, `target_node`). Conditions come per hop: the target node's map first,
// then the hop's own map.
QResult<MatchPattern> parse_match_pattern(Parser& p);

// Refuses a pattern that names one variable twice (`(a)-[:t]->(a)`): each name binds one
// node or edge, and binding it again would drop the first. Quoted slugs are no variables.
QResult<void> check_pattern_names(const std::optional<std::string>& start, std::span<const MatchHop> hops);

// Appends one condition; callers add their own conditions to a pattern's list with it.
void push_match_condition(std::vector<RowCond>& list, RowCond c);

// Appends (var, key, Eq, value) for each entry of a property map, in written order.
void push_property_conditions(std::vector<RowCond>& list, const std::string& var,
                              const std::vector<std::pair<std::string, JsonValue>>& props);

// One condition of a MATCH-form WHERE: `var.field BETWEEN lo AND hi` gives two conditions
// (Gte lo, Lte hi), `var.field op value` one (read_member_tests). With `row_refs`, a bare
// identifier as the value names a column of the incoming row instead of being an error.
QResult<std::vector<RowCond>> read_var_condition(Parser& p, bool row_refs);

// When `c` is `var._key = literal` on the node variable `var` (labelled `label`), points
// `anchor` at the node it names and returns true; a literal that is no string is refused.
// An anchor at one slug (an unlabelled `(a)`) is not moved: the comparison stays a test of
// that node, so a WHERE only removes rows.
// `keyed` tells whether an earlier key equality of the same WHERE pinned `anchor`: one that
// names another node pins it to nothing, since no node has two keys. It is set on return.
QResult<bool> take_start_key(const RowCond& c, const std::optional<std::string>& var,
                             const std::optional<std::string>& label, StartAnchor& anchor, bool& keyed);
// A key equality's anchor over `anchor`: `named`, or nothing when `keyed` and another node
// was named before. Sets `keyed`.
void pin_start_key(StartAnchor& anchor, StartAnchor named, bool& keyed);
// Points `anchor` at the node a start's property map names by a string `_key`, if it has one
// and `anchor` is no single slug.
void pin_map_key(const PropertyMap& props, const std::optional<std::string>& label,
                 StartAnchor& anchor);
// The refusal of a slug with a label as the first node of a MATCH, a WITH stage's MATCH or a
// shortest path: the start would have to be that node and of that table.
QueryError labelled_slug_start(std::string_view slug, std::string_view label);
// Where a pattern's first node starts: its label's table; without a label the node its bare
// name, quoted slug or bound $n names (`(b)` is the node "b"); with neither, every node. A
// string `_key` in its map pins a label's or an unnamed start as the WHERE's `_key = 'k'` does.
// A slug with a label is refused.
QResult<StartAnchor> first_node_anchor(const NodePattern& first);
// What `var._key = key` names on a node pattern: the rows of the label's table whose slug's
// key is `key`, or without a label every node whose slug's key is `key` (kEveryTable).
StartAnchor key_anchor(const std::optional<std::string>& label, const std::string& key);

// InvalidValue "graph hop depth exceeds the maximum (100000)",
// "graph hop range invalid: min M > max N" or, for a minimum of 0, "a hop range starts at
// 1: ..."; success otherwise.
QResult<void> check_hop_range(uint32_t min_hops, uint32_t max_hops);

// ---- Conditions a MATCH form cannot apply ----
// They are refused rather than dropped, so a query never silently means less than written.

// InvalidValue: OR between the conditions of a MATCH-form WHERE (`where` names the clause,
// e.g. "a MATCH WHERE").
QueryError match_where_or_error(std::string_view where);
// A function call or NOT at the start of a condition where `where` reads only
// `variable.member` comparisons (and the filter functions named in `also`, if any): refused
// in words, rather than by the token the comparison reader would stop at.
QResult<void> refuse_unread_condition(const Parser& p, std::string_view where, std::string_view also = {});
// "(" at the start of a condition, which these roads read as one comparison: refused in
// words on each of them (`where` names the clause), as refuse_unread_condition does.
QResult<void> refuse_parenthesised_condition(const Parser& p, std::string_view where);
// A name alone before a comparison (`n = 3`, `"n" = 3`) where a condition reads
// variable.member on its left.
QResult<void> refuse_bare_condition_name(Parser& p);

// The condition a road reads, as its refusals name it.
inline constexpr std::string_view kGraphCondition =
    "a graph condition (a comparison of a member with a value, joined by AND)";

// Refuses IS, IN, NOT and LIKE after `left` (the cursor at them): the plain road reads them, a
// graph road's condition (or `where`) does not, and the bare token would read as a misspelt
// operator.
QResult<void> refuse_plain_only_test(const Parser& p, std::string_view left, std::string_view where = kGraphCondition);

// Refuses `left op w.f` with the cursor after the operator: a graph road's condition
// compares a member with a value, never with another variable's member.
QResult<void> refuse_variable_comparison(const Parser& p, std::string_view left);

// The operator of a graph condition on `left` (the cursor after the member): IS, IN and NOT
// before it and another variable's member after it are refused in words.
QResult<CmpOp> read_graph_cmp_op(Parser& p, std::string_view left, std::string_view where = kGraphCondition);

// The tests of a condition on `left` where a road reads a member compared with a value (graph
// conditions, path tests, CASE WHEN; the cursor after the member): `op value` (read_graph_cmp_op),
// or `BETWEEN low AND high` as its two bounds (>= low, <= high), which hold together, read as
// the plain WHERE reads them (read_between_bounds).
// `NOT BETWEEN low AND high` is NOT of the two bounds together (`negated`).
struct MemberTests {
  std::vector<MemberTest> tests;
  bool negated = false;
};
QResult<MemberTests> read_member_tests(Parser& p, const std::string& left, std::string_view where = kGraphCondition);

// The conditions `var.field` `tests` give a graph road: one per test, which hold together, or
// for a NOT BETWEEN one that holds when they do not.
void push_member_tests(std::vector<RowCond>& list, const std::string& var, const std::string& field,
                       MemberTests tests);

// The slug a `_key` comparison on a node pattern names: label "/" key, or the key alone
// without a label.
std::string slug_of(const std::optional<std::string>& label, const std::string& key);

}  // namespace qd
