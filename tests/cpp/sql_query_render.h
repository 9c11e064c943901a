// Test-only one-line text form of parsed queries, so that query tests compare one line of
// text per case. Step pipelines use their JSON form, score expressions and CASE theirs;
// the MATCH records are rendered ad hoc:
//   hop      dir "[" edge_var ":" type " " min ".." max "]" target [":" label]
//            dir is "->" forward, "<-" backward, "--" undirected; type is the hash or 0
//   cond     var "." field " " op " " value-json   (a row reference is "@" name)
//   anchor   Node:<hash> | Coll:<hash> | Keyed:<label hash>/<key> | Any
// Expected texts may write #{text} for the decimal SeaHash of text, expanded by
// expand_hashes.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "query/case_json.h"
#include "query/score_expr_json.h"
#include "query/step_json.h"
#include "sql/lexer.h"
#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/json.h"
#include "util/seahash.h"
#include "sql/query_text.h"
#include "test_support.h"

namespace qd::query_test {

using test::expand_hashes;
using test::make_parser;

// The table is indexed by the enum's underlying value. Its order must therefore follow CmpOp's
// enumerator order, and it covers these seven operators only.
inline const char* op_name(CmpOp op) {
  static const char* const kNames[] = {"Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "ILike"};
  return kNames[size_t(op)];
}

// Renders each item with render and puts sep only between items. An empty vector gives "", and
// three hops give "h0,h1,h2".
template <class T, class F>
std::string join(const std::vector<T>& items, F render, const char* sep = ",") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += render(items[i]);
  }
  return out;
}

// Kinds named in the switch get their own prefix. Keyed appends "/" and the key after the label
// hash, and every other kind prints "Any".
inline std::string render_anchor(const StartAnchor& a) {
  switch (a.kind) {
    case StartAnchor::Kind::Node: return "Node:" + std::to_string(a.value);
    case StartAnchor::Kind::Collection: return "Coll:" + std::to_string(a.value);
    case StartAnchor::Kind::Nothing: return "Nothing";
    case StartAnchor::Kind::Keyed: return "Keyed:" + std::to_string(a.value) + "/" + a.key;
    default: return "Any";
  }
}

// backward is tested before undirected, so a hop with both flags prints "<-". A hop without an
// edge variable leaves the space before the colon empty, e.g. "->[:0 1..1]b".
inline std::string render_hop(const MatchHop& h) {
  std::string out = h.backward ? "<-" : h.undirected ? "--" : "->";
  out += "[" + h.edge_var.value_or("") + ":" + std::to_string(h.type_hash) + " " +
         std::to_string(h.min_hops) + ".." + std::to_string(h.max_hops) + "]" + h.target_var;
  if (h.target_label) out += ":" + *h.target_label;
  return out;
}

// A row reference prints as "@" plus its name, and a literal prints as its JSON. For example,
// b.age = 30 prints "b.age Eq 30".
inline std::string render_cond(const RowCond& c) {
  std::string out = c.var + "." + c.field + " " + op_name(c.op) + " ";
  out += c.value.is_ref() ? "@" + c.value.ref : c.value.literal.to_json();
  return out;
}

// The brackets are always printed, so no conditions renders as "[]".
inline std::string render_conds(const std::vector<RowCond>& cs) {
  return "[" + join(cs, render_cond) + "]";
}

// Rendering is recursive, and every binary node is fully parenthesised, so nesting shows without
// precedence rules. Any alternative other than Field, Num, Mul, Add and Sub is printed with "/",
// so every remaining alternative must have left and right operands.
inline std::string render_arith(const ArithExpr& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, arith::Field>) return x.var + "." + x.field;
        else if constexpr (std::is_same_v<T, arith::Num>) return JsonValue(x.value).to_json();
        else {
          const char* op = std::is_same_v<T, arith::Mul>   ? "*"
                           : std::is_same_v<T, arith::Add> ? "+"
                           : std::is_same_v<T, arith::Sub> ? "-"
                                                           : "/";
          return "(" + render_arith(*x.left) + op + render_arith(*x.right) + ")";
        }
      },
      e.base());
}

// Works the same way as render_arith but also accepts a bare Name, which prints as it stands.
inline std::string render_with_expr(const WithExpr& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, withx::Field>) return x.var + "." + x.field;
        else if constexpr (std::is_same_v<T, withx::Name>) return x.name;
        else if constexpr (std::is_same_v<T, withx::Num>) return JsonValue(x.value).to_json();
        else {
          const char* op = std::is_same_v<T, withx::Mul>   ? "*"
                           : std::is_same_v<T, withx::Add> ? "+"
                           : std::is_same_v<T, withx::Sub> ? "-"
                                                           : "/";
          return "(" + render_with_expr(*x.left) + op + render_with_expr(*x.right) + ")";
        }
      },
      e.base());
}

// Kind name and the variable/field payload; the detail of aggregates and text
// expressions belongs to the SELECT-list tests.
inline std::string render_select_expr(const SelectExpr& e) {
  // The table is indexed by e.expr.index(), so its order must match the order of the SelectExpr
  // variant's alternatives, one name for each.
  static const char* const kKinds[] = {
      "Field", "VarAll", "CountDistinct", "Sum", "Count", "Avg", "Min", "Max",
      "PathAvg", "PathSum", "PathMin", "PathMax", "PathProduct", "PathFirst", "PathLast",
      "Case", "AgeDays", "AgeHours", "Now", "JsonArrayLength", "PathFunction", "TextExpr", "NodeOf",
      "CountValues"};
  std::string args = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Any type derived from sel::VarField prints as var.field, along with Field and
        // CountDistinct.
        if constexpr (std::is_same_v<T, sel::Field> || std::is_same_v<T, sel::CountDistinct> ||
                      std::is_base_of_v<sel::VarField, T>) {
          return x.var + "." + x.field;
        } else if constexpr (std::is_same_v<T, sel::VarAll>) {
          return x.var;
        } else if constexpr (std::is_same_v<T, sel::PathFunction>) {
          // Prints the numeric selector first, then the variable, e.g. "2,p".
          return std::to_string(x.which) + "," + x.var;
        } else if constexpr (std::is_same_v<T, sel::Sum> || std::is_same_v<T, sel::Avg> ||
                             std::is_same_v<T, sel::Min> || std::is_same_v<T, sel::Max>) {
          // Sum, Avg, Min and Max carry an arithmetic argument rather than a variable and field,
          // and print it through render_arith.
          return render_arith(x.arg);
        } else if constexpr (std::is_same_v<T, sel::Case>) {
          std::string out;
          plain_case_to_json(x.expr, out);
          return out;
        } else {
          // Each remaining kind prints an empty argument list, so only its kind name and alias are
          // compared.
          return "";
        }
      },
      e.expr);
  // The overall form is name=Kind(args).
  return e.name + "=" + kKinds[e.expr.index()] + "(" + args + ")";
}

inline std::string render_filter(const MatchFilter& f) {
  if (const auto* b = std::get_if<match_filter::Bm25>(&f)) {
    return "Bm25(" + b->field + "," + JsonValue(b->query).to_json() + "," + op_name(b->op) +
           "," + JsonValue(b->threshold).to_json() + ")";
  }
  // Anything that is not Bm25 is taken as StDWithin. std::get throws std::bad_variant_access if
  // the filter holds any other alternative.
  const auto& d = std::get<match_filter::StDWithin>(f);
  // Latitude prints before longitude, which matches the StDWithin step order seen in the SELECT
  // tests.
  return "StDWithin(" + JsonValue(d.lat).to_json() + "," + JsonValue(d.lon).to_json() + "," +
         JsonValue(d.distance).to_json() + ")";
}

inline std::string render_order_key(const OrderKey& k) {
  return k.key + (k.ascending ? " asc" : " desc");
}

// The branches are tried in order. A non-aggregate item prints its expression bare, and an
// aggregate over an expression wraps it, e.g. "Sum((a.x*b.y)) as total". A Count form prints only
// its variable. Any other form prints as a select expression, and an item without a form prints
// empty parentheses.
inline std::string render_with_item(const WithItem& w) {
  static const char* const kAggs[] = {"", "Sum", "Avg", "Min", "Max", "Count"};
  std::string out = kAggs[size_t(w.agg)];
  // A None item has its expression dereferenced without a check, so it must carry one.
  if (w.agg == WithAgg::None) out += render_with_expr(*w.expr);
  else if (w.expr) out += "(" + render_with_expr(*w.expr) + ")";
  else if (const auto* c = w.form ? std::get_if<sel::Count>(&w.form->expr) : nullptr) out += "(" + c->var + ")";
  else out += "(" + (w.form ? render_select_expr(*w.form) : std::string()) + ")";
  return out + " as " + w.alias;
}

inline std::string render_stage(const WithStage& s) {
  // The stage prints as "{items; anchor var:label [hops] [conds]}", with "-" standing in for a
  // missing variable.
  std::string out = "{" + join(s.items, render_with_item) + "; " + render_anchor(s.anchor);
  out += " " + s.var.value_or("-") + (s.label ? ":" + *s.label : "");
  out += " [" + join(s.hops, render_hop) + "] " + render_conds(s.conditions) + "}";
  return out;
}

inline std::string render_select_query(const SelectQuery& q) {
  std::string out;
  // add inserts a space only between parts. Parts that are absent or empty are left out, while the
  // anchor is always printed.
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += " ";
    out += s;
  };
  if (q.distinct) add("distinct");
  if (q.graph) add("graph");
  if (!q.returns.empty()) add("returns=[" + join(q.returns, render_select_expr) + "]");
  if (q.path_var) add("path=" + *q.path_var);
  if (q.start_var) add("start=" + *q.start_var);
  add("anchor=" + render_anchor(q.anchor));
  if (!q.hops.empty()) add("hops=[" + join(q.hops, render_hop) + "]");
  if (!q.conditions.empty()) add("conds=" + render_conds(q.conditions));
  if (!q.filters.empty()) add("filters=[" + join(q.filters, render_filter) + "]");
  // A present but empty list of WITH stages still prints as "with=[]".
  if (q.with_stages) add("with=[" + join(*q.with_stages, render_stage) + "]");
  if (q.group_by) {
    add("group=[" + join(*q.group_by, [](const GroupByItem& g) { return g.var + "." + g.field; }) +
        "]");
  }
  if (q.order_key) add("order=" + render_order_key(*q.order_key));
  if (q.order_score) {
    // The score ordering uses the JSON form of score expressions, followed by asc or desc.
    add("order_score=" + score_expr_to_json(q.order_score->expr) +
        (q.order_score->ascending ? " asc" : " desc"));
  }
  if (q.limit) add("limit=" + std::to_string(*q.limit));
  return out;
}

inline const char* quantifier_name(Quantifier q) {
  // Indexed by the enum value, so the order must follow Quantifier's enumerators.
  static const char* const kNames[] = {"Any", "All", "None", "Single"};
  return kNames[size_t(q)];
}

inline std::string render_shortest(const ShortestPathQuery& q) {
  std::string out = "returns=[" + join(q.returns, render_select_expr) + "]";
  out += " " + q.start_var + "=" + q.start_slug + " " + q.end_var + "=" + q.end_slug;
  if (q.path_var) out += " path=" + *q.path_var;
  if (!q.path_predicates.empty()) {
    // A predicate's tests are joined with " AND ", and each test is qualified with the predicate's
    // path variable. "rel:" marks a predicate with edges set, e.g. "All(rel:p.w Gt 1)".
    out += " preds=[" + join(q.path_predicates, [](const PathPredicate& p) {
             std::string tests;
             for (const auto& [op, value] : p.tests)
               tests += (tests.empty() ? "" : " AND ") + p.path_var + "." + p.field + " " + op_name(op) + " " +
                        value.to_json();
             return std::string(quantifier_name(p.quantifier)) + "(" + (p.edges ? "rel:" : "") + tests + ")";
           }) + "]";
  }
  if (q.order_by) out += " order=" + render_order_key(*q.order_by);
  if (q.limit) out += " limit=" + std::to_string(*q.limit);
  return out;
}

inline std::string render_from_item(const FromItem& item) {
  // Match and Shortest are checked by pointer. Anything else falls through to std::get of
  // Collection, which throws std::bad_variant_access for any other alternative.
  if (const auto* m = std::get_if<from_item::Match>(&item)) {
    return "Match{" + render_select_query(m->query) + "}";
  }
  if (const auto* s = std::get_if<from_item::Shortest>(&item)) {
    // A Shortest item inside FROM prints only its endpoints and optional path variable, not
    // returns or predicates.
    return "Shortest{" + s->start_var + "=" + s->start_slug + " " + s->end_var + "=" +
           s->end_slug + (s->path_var ? " path=" + *s->path_var : "") + "}";
  }
  const auto& c = std::get<from_item::Collection>(item);
  return "Coll{" + std::to_string(c.hash) + " as " + c.alias + "}";
}

inline std::string render_multi_from(const MultiFromJoinQuery& q) {
  std::string out = "returns=[" + join(q.returns, render_select_expr) + "]";
  out += " items=[" + join(q.items, render_from_item) + "]";
  if (!q.conditions.empty()) out += " conds=" + render_conds(q.conditions);
  if (q.order_by) out += " order=" + render_order_key(*q.order_by);
  if (q.limit) out += " limit=" + std::to_string(*q.limit);
  return out;
}

// "Steps <json>", "Select <...>", "Union <arm> || <arm> [| order=... | limit=...]", "Shortest <...>",
// "Multi <...>".
inline std::string render_parsed(const ParsedQuery& pq) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pq::Steps>) return "Steps " + steps_to_json(x.steps);
        else if constexpr (std::is_same_v<T, pq::Select>) return "Select " + render_select_query(x.query);
        else if constexpr (std::is_same_v<T, pq::Union>) {
          std::string out = "Union " + join(x.arms, render_select_query, " || ");
          if (x.order_by) out += " | order=" + render_order_key(*x.order_by);
          if (x.limit) out += " | limit=" + std::to_string(*x.limit);
          return out;
        } else if constexpr (std::is_same_v<T, pq::ShortestPath>) {
          return "Shortest " + render_shortest(x.query);
        } else {
          // Every alternative other than Steps, Select, Union and ShortestPath lands here and
          // prints as Multi.
          return "Multi " + render_multi_from(x.query);
        }
      },
      pq.base());
}

// One row of a query table: text and parameters -> the rendered parse or "ERR message".
struct QueryCase {
  std::string text;
  std::vector<JsonValue> params;
  std::string want;
};

// A failure becomes "ERR " plus the message, so refused and accepted queries are both checked with
// one string comparison.
inline std::string parse_rendered(const QueryCase& c) {
  auto r = parse_query_text(c.text, c.params);
  if (!r) return "ERR " + r.error().message();
  return render_parsed(*r);
}

}  // namespace qd::query_test
