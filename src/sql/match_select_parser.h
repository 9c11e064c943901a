// The MATCH query forms of parse_select: SELECT ... FROM MATCH (one UNION arm at a time),
// its ORDER BY reader and clause checks, and the shortest-path and multi-FROM forms.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// ---- SELECT ... FROM MATCH ----

// The select list of the MATCH forms: one item, and one more after each comma.
QResult<std::vector<SelectExpr>> parse_return_list(Parser& p);
inline QResult<std::vector<SelectExpr>> parse_select_list(Parser& p) { return parse_return_list(p); }

// SELECT [DISTINCT] (graph | items) FROM MATCH [p =] pattern [WHERE ...] [WITH ...]*
// [GROUP BY v.f, ...] [ORDER BY ...] [LIMIT n], from the SELECT on; the cursor ends on the
// first token not used (UNION and the end-of-input check are the caller's).
// Beyond the plain grammar: the first node's property map becomes Eq conditions on its
// variable ("__anon_start" when it has none); OR in the WHERE and a non-string
// `start._key =` are refused with InvalidValue.
QResult<SelectQuery> parse_match_select(Parser& p);
// Reads a MATCH pattern into `q` and gives back its first node. The first node anchors `q`:
// its label names the start collection, else a bare name, quoted slug or bound $n names the
// start node; its property map becomes Eq conditions on its variable ("__anon_start" when
// it has none). The pattern's hops and property conditions follow.
QResult<NodePattern> read_anchored_pattern(Parser& p, SelectQuery& q);

// Optional ORDER BY of a MATCH select: a score expression (BM25, BM25_NORM, VECTOR_L2,
// VECTOR_L1, VECTOR_DOT, ST_DISTANCE, SEARCH_SCORE, VECTOR_COSINE ...) or one key
// name[.field] or a position among `returns`, each with a direction. Consumes nothing without ORDER.
QResult<MatchOrder> parse_match_order(Parser& p, const std::vector<SelectExpr>& returns);

// ASC -> true, DESC -> false (consumed); anything else -> true, not consumed.
bool parse_sort_direction(Parser& p);
// An ORDER BY key: name[.field] [ASC|DESC], or n [ASC|DESC], the name of the n-th of
// `returns`. Arithmetic and a repeated ORDER BY are refused in words.
QResult<OrderKey> read_order_key(Parser& p, const std::vector<SelectExpr>& returns);
// The name an ORDER BY key starts with, on every road; a constant there is refused
// (refuse_constant_order_key).
QResult<std::string> read_order_name(Parser& p);
inline bool parse_direction(Parser& p) { return parse_sort_direction(p); }

bool group_by_contains(const std::vector<GroupByItem>& group_by, std::string_view var,
                       std::string_view field);
bool conditions_mention_var(const std::vector<RowCond>& conditions, std::string_view var);
bool group_by_mentions_var(const std::optional<std::vector<GroupByItem>>& group_by,
                           std::string_view var);

// The (variable, field) pairs an item reads, in order: its own for a field reference, those
// inside aggregates, CASE branches and text expressions; field "*" reads the whole value
// (a bare variable, v.*, a path function). Views into `e`.
using FieldRefs = std::vector<std::pair<std::string_view, std::string_view>>;
void select_expr_field_refs(const SelectExpr& e, FieldRefs& out);
// True when the item reads the variable (some field reference names it). Byte-exact.
bool select_expr_mentions_var(const SelectExpr& e, std::string_view var);

// InvalidValue "path variable 'p' is read only via length(p) / nodes(p) /
// relationships(p), not dotted field access".
QueryError path_var_error(std::string_view path_var);
// InvalidValue "unknown variable <name>": a name no pattern, path or WITH stage binds.
QueryError unknown_variable_error(std::string_view name);

// length(v), nodes(v) and relationships(v) read a path: over a node or an edge variable they
// had no value on any row. Refused naming the call unless `is_path` holds for its variable.
// length(v), nodes(v) or relationships(v) (`fn`) over a name that binds no path.
QueryError not_a_path_error(std::string_view fn, std::string_view var);
QResult<void> check_path_functions(const std::vector<SelectExpr>& returns,
                                   const std::function<bool(std::string_view)>& is_path);

// What the names of MATCH patterns bind: nodes, the one edge of a single hop, or the lists of
// a hop over more than one edge.
struct PatternBindings {
  std::vector<std::string_view> nodes, one_edge, ranged;
  // WITH value columns holding a ranged hop's member (`WITH r.w AS rw`): lists too.
  struct ListColumn {
    std::string_view name, var, field;
  };
  std::vector<ListColumn> lists;
  void add(const std::optional<std::string>& start, const std::vector<MatchHop>& hops);
  // The list columns of a stage's items, in place of the stage before's.
  void carry(const std::vector<WithItem>& items);
  const ListColumn* list(std::string_view name) const;
};
// Marks the PATH_* items over a one-edge variable (that edge's value is the walk's one value),
// refuses one over a name no pattern binds as an edge (a node, a WITH column, a table), and
// refuses an ORDER BY of a ranged hop's member, a list no sort reads.
QResult<void> check_edge_reads(const PatternBindings& b, std::vector<SelectExpr>& returns,
                               const std::optional<OrderKey>& order);
// Refuses a condition on a ranged hop's variable, whose members are lists no scalar test reads.
QResult<void> check_ranged_tests(const PatternBindings& b, std::span<const RowCond> conditions);

// The grouping rule (sql/grouped_columns.h) over a MATCH select list: members are "v.f",
// a WITH stage's value column (`with_values`) is a member GROUP BY cannot name.
QResult<void> check_grouped_items(const std::vector<SelectExpr>& returns,
                                  const std::optional<std::vector<GroupByItem>>& group_by,
                                  const std::vector<std::string_view>& with_values = {},
                                  const std::optional<OrderKey>& order = std::nullopt,
                                  const std::optional<OrderScore>& score = std::nullopt);
// The DISTINCT rule (check_distinct_order) over a MATCH select: its ORDER BY key names a
// column, a selected `v.f`, or a member of a bare `v` or `v.*` column; a score is refused.
QResult<void> check_match_distinct_order(const SelectQuery& q);
// The variable an ORDER BY key reads ("var" or "var.field"), or nothing when the key names an
// item of the select list.
std::optional<std::string_view> order_key_var(const OrderKey& key);
// The name a bare ORDER BY key sorts by: the key, or the variable the item it names shows
// whole; empty when that item computes a value.
std::string_view order_column_var(const std::vector<SelectExpr>& returns, const OrderKey& key);
// ORDER BY a bare name (or a column showing one) that holds a node, an edge or a path sorts
// them all alike, which left the rows in walk order: refused, pointing to a member, on every
// road that sorts rows. `is_value` tells the names that hold a value (WITH value columns).
QResult<void> check_order_value(const std::vector<SelectExpr>& returns, const OrderKey& key,
                                const std::function<bool(std::string_view)>& is_value);

// ---- SELECT ... FROM MATCH SHORTEST and multi-FROM joins ----

// SELECT items FROM MATCH SHORTEST (s[:L])-[ [p] ... ]->(e[:L]) WHERE cond AND ...
// [ORDER BY name[.field] [ASC|DESC]] [LIMIT n], from the SELECT on. A cond is
// var._key = 'key' for the start or end node, or ALL|ANY|NONE|SINGLE(x IN NODES(p) WHERE
// v.f op literal); a _key of another kind names no node. Any other comparison and OR are refused.
QResult<ShortestPathQuery> parse_shortest_path(Parser& p);

// SELECT items FROM item, item, ... [WHERE name[.]field op literal AND ...]
// [ORDER BY ...] [LIMIT n], from the SELECT on. Items: collection [AS alias];
// MATCH pattern [WHERE name[.]field op literal AND ...]; MATCH SHORTEST (s)-[p]->(e) WHERE ....
// A `_key` equality on a MATCH item's first node, in its own WHERE or the join's, anchors it;
// the other comparisons are the join's conditions, applied to the joined rows.
QResult<MultiFromJoinQuery> parse_multi_from(Parser& p);

// The names a FROM item binds, in binding order (a name bound twice is listed twice): a
// table's alias, a pattern's start, nodes and edges, a shortest path's ends and path. With
// `named_only`, those a query can name: a pattern's start given by a slug or a bare name is a
// node, not a name of the row, and unnamed nodes have made-up names.
std::vector<std::string_view> item_bindings(const FromItem& item, bool named_only);

}  // namespace qd
