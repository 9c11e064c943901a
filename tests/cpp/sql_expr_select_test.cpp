// SELECT-list items of the MATCH forms: text -> SelectExpr (through a test-only text
// form), aggregate arguments and string expressions, and the failure messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/case_json.h"
#include "sql/lexer.h"
#include "sql/select_expr.h"
#include "sql/string_expr.h"
#include "util/json.h"
#include "test_support.h"

namespace qd {
namespace {

// ---- Test-only text forms ----

std::string render(const ArithExpr& e) {
  // Fields print as var.field and numbers through the JSON writer. Every binary node is wrapped in
  // parentheses, so the expected strings show grouping: "SUM(a.x - a.y - 1)" gives "((a.x - a.y) -
  // 1)".
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, arith::Field>) return v.var + "." + v.field;
        else if constexpr (std::is_same_v<T, arith::Num>) {
          std::string out;
          v.value.write_json(out);
          return out;
        }
        else {
          // Any alternative other than Field or Num is treated as a binary node with left and
          // right. Any type other than Mul, Add or Sub prints " / ".
          const char* op = std::is_same_v<T, arith::Mul> ? " * "
                           : std::is_same_v<T, arith::Add> ? " + "
                           : std::is_same_v<T, arith::Sub> ? " - "
                                                            : " / ";
          return "(" + render(*v.left) + op + render(*v.right) + ")";
        }
      },
      e.base());
}

// Declared ahead because render_list and render(StrExpr) call each other for nested arguments.
std::string render(const StrExpr& e);
// Prints the items in brackets, separated by ", ". An empty list prints "[]", as CONCAT_WS('-')
// shows.
std::string render_list(const std::vector<StrExpr>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + render(items[i]);
  return out + "]";
}
std::string render(const StrExpr& e) {
  // Text literals print in single quotes; other literals print as JSON. Any alternative not
  // handled by name prints its function name and argument list, e.g. "UPPER[a.b]".
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, strx::Field>) return v.var + "." + v.field;
        else if constexpr (std::is_same_v<T, strx::Lit>) {
          // The quotes set texts apart from numbers. "SUBSTRING(a.b, 1, 2)" prints "SUBSTRING[a.b,
          // 1, 2]", while a text argument prints as 'x'.
          if (v.value.is_string()) return "'" + v.value.as_string() + "'";
          std::string out;
          v.value.write_json(out);
          return out;
        }
        else if constexpr (std::is_same_v<T, strx::Concat>) return "Concat" + render_list(v.items);
        else if constexpr (std::is_same_v<T, strx::ConcatWs>) return "ConcatWs('" + v.sep + "', " + render_list(v.items) + ")";
        else if constexpr (std::is_same_v<T, strx::Lower>) return "Lower(" + render(*v.arg) + ")";
        else if constexpr (std::is_same_v<T, strx::Coalesce>) return "Coalesce" + render_list(v.items);
        else return v.name + render_list(v.items);
      },
      e.base());
}

// Names indexed by SelectExprForm's variant index. The entries must follow the order of the
// variant's alternatives, or every render prints the wrong kind.
constexpr const char* kKindNames[] = {
    "Field",   "VarAll",      "CountDistinct", "Sum",       "Count",    "Avg",
    "Min",     "Max",         "PathAvg",       "PathSum",   "PathMin",  "PathMax",
    "PathProduct", "PathFirst", "PathLast",    "Case",      "AgeDays",  "AgeHours",
    "Now",     "JsonArrayLength", "PathFunction", "TextExpr", "NodeOf", "CountValues"};
// Catches a count mismatch at compile time, but not a reordering of the alternatives.
static_assert(std::size(kKindNames) == std::variant_size_v<SelectExprForm>);

// "Kind(payload) as name".
std::string render(const SelectExpr& s) {
  // Builds the payload that goes inside the parentheses from the alternative's data. Kinds without
  // data print an empty payload, e.g. "Count()".
  std::string payload = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Besides Field and CountDistinct, any type derived from sel::VarField prints as
        // "var,field".
        if constexpr (std::is_same_v<T, sel::Field> || std::is_same_v<T, sel::CountDistinct> ||
                      std::is_base_of_v<sel::VarField, T>) {
          return v.var + "," + v.field;
        } else if constexpr (std::is_same_v<T, sel::VarAll>) {
          return v.var;
        } else if constexpr (std::is_same_v<T, sel::Sum> || std::is_same_v<T, sel::Avg> ||
                             std::is_same_v<T, sel::Min> || std::is_same_v<T, sel::Max>) {
          // Numeric aggregates print their arithmetic argument through render(ArithExpr). A bare
          // variable therefore shows as "a.*", as in "Min(a.*)".
          return render(v.arg);
        } else if constexpr (std::is_same_v<T, sel::Case>) {
          std::string out;
          plain_case_to_json(v.expr, out);
          return out;
        } else if constexpr (std::is_same_v<T, sel::PathFunction>) {
          // which is printed as a number. The cases show length as 0, nodes as 1 and relationships
          // as 2.
          return std::to_string(v.which) + "," + v.var;
        } else if constexpr (std::is_same_v<T, sel::TextExpr>) {
          return render(v.expr);
        } else {
          return "";
        }
      },
      s.expr);
  // The kind name comes from the variant index, then the payload, then the item's result name,
  // which may be an alias or a default.
  return std::string(kKindNames[s.expr.index()]) + "(" + payload + ") as " + s.name;
}

using test::make_parser;
using test::outcome;

// Input text, expected rendering or error string, and optional $n values.
struct Case {
  std::string text;
  std::string want;
  std::vector<JsonValue> params = {};
};

// ---- Items ----

class SqlExprMatchItem : public ::testing::TestWithParam<Case> {};
// make_parser and outcome come from test_support. The expected strings use the same "ERR " and " |
// next" shapes as the other files here.
TEST_P(SqlExprMatchItem, Parses) {
  Parser p = make_parser(GetParam().text, GetParam().params);
  std::string got = outcome(p, parse_match_select_item(p), [](SelectExpr& s) { return render(s); });
  EXPECT_EQ(got, GetParam().want) << GetParam().text;
}

// The token list that parse_match_select_item names when no item can start. Empty input and
// DISTINCT both report it.
const std::string kItemExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
    "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)";

// Default names differ by kind: aggregates take their lower-case name, AGE_DAYS and similar take a
// "__FUNC__" text, and fields keep "var.field". COUNT(x) counts rows, but COUNT(x.y) counts
// values. COUNT(DISTINCT *) falls back to a plain count.
INSTANTIATE_TEST_SUITE_P(
    SqlForms, SqlExprMatchItem,
    ::testing::Values(
        Case{"a", "Field(a,*) as a"},
        Case{"a.*", "VarAll(a) as a"},
        Case{"a.name", "Field(a,name) as a.name"},
        Case{"a.name AS n", "Field(a,name) as n"},
        Case{"a.name AS \"my col\"", "Field(a,name) as my col"},
        Case{"a.name AS 'my col'", "ERR invalid value: a quoted text ('my col') stands where a name is expected: a quoted text is a text, not a name; write the name without quotes, or in double quotes (\"my col\")"},
        Case{"a.name, b", "Field(a,name) as a.name | next Comma"},
        Case{"count(*)", "Count() as count"},
        Case{"COUNT(x)", "Count() as count"},
        Case{"COUNT(x.y)", "CountValues(x,y) as count"},
        Case{"COUNT(DISTINCT x.y)", "CountDistinct(x,y) as count"},
        Case{"COUNT(DISTINCT x)", "CountDistinct(x,*) as count"},
        Case{"COUNT(DISTINCT *)", "Count() as count"},
        Case{"SUM(a.x + a.y * 2)", "Sum((a.x + (a.y * 2))) as sum"},
        Case{"SUM((a.x + a.y) * 2)", "Sum(((a.x + a.y) * 2)) as sum"},
        Case{"SUM(a.x - a.y - 1)", "Sum(((a.x - a.y) - 1)) as sum"},
        Case{"avg(e.w) AS w", "Avg(e.w) as w"},
        Case{"MIN(a)", "Min(a.*) as min"},
        Case{"MAX(2)", "ERR invalid value: MAX(2): an aggregate of a constant is not supported; a number is a value, not a member: name the member"},
        Case{"path_sum(r.w)", "PathSum(r,w) as path_sum"},
        Case{"PATH_AVG(r.w)", "PathAvg(r,w) as path_avg"},
        Case{"path_min(r.w)", "PathMin(r,w) as path_min"},
        Case{"path_max(r.w)", "PathMax(r,w) as path_max"},
        Case{"PATH_PRODUCT(r.w)", "PathProduct(r,w) as path_product"},
        Case{"PATH_FIRST(r.w)", "PathFirst(r,w) as path_first"},
        Case{"PATH_LAST(r.w) AS l", "PathLast(r,w) as l"},
        Case{"age_days(u.created)", "AgeDays(u,created) as __FUNC__AGE_DAYS__u.created"},
        Case{"AGE_HOURS(u.created)", "AgeHours(u,created) as __FUNC__AGE_HOURS__u.created"},
        Case{"json_array_length(u.tags)", "JsonArrayLength(u,tags) as __FUNC__JSON_ARRAY_LENGTH__u.tags"},
        Case{"now()", "Now() as __FUNC__NOW__"},
        Case{"length(p)", "PathFunction(0,p) as length"},
        Case{"nodes(p) AS ns", "PathFunction(1,p) as ns"},
        Case{"RELATIONSHIPS(p)", "PathFunction(2,p) as relationships"},
        Case{"CASE END", "ERR invalid value: CASE requires at least one WHEN branch"},
        Case{"CASE WHEN a.x = 1 THEN 'one' ELSE 'x' ELSE 'y' END",
             "ERR invalid value: CASE takes one ELSE; a second ELSE is not supported"},
        Case{"CASE ELSE 0 WHEN a.x ILIKE 'b%' THEN 1 END AS k",
             "ERR invalid value: CASE takes its WHEN branches before its ELSE"},
        Case{"CASE WHEN a.x ILIKE 'b%' THEN 1 ELSE 0 END AS k",
             R"(Case({"branches":[[{"var":"a","field":"x","op":"ILike","val":"b%"},1]],"else_val":0}) as k)"},
        Case{"a.b || 'x' || c.d", "TextExpr(Concat[a.b, 'x', c.d]) as __FUNC__CONCAT__a.b__'x'__c.d"},
        Case{"a.b || lower.x", "TextExpr(Concat[a.b, lower.x]) as __FUNC__CONCAT__a.b__lower.x"},
        Case{"LOWER(a.b)", "TextExpr(Lower(a.b)) as __FUNC__LOWER__a.b"},
        Case{"LOWER(a.b) || 'x'", "TextExpr(Concat[Lower(a.b), 'x']) as __FUNC__CONCAT__\"__FUNC__LOWER__a.b\"__'x'"},
        // A chain may start with a quoted text, as in a generated column.
        Case{"'x' || a.b", "TextExpr(Concat['x', a.b]) as __FUNC__CONCAT__'x'__a.b"},
        Case{"concat(a.b, 'x') AS t", "TextExpr(Concat[a.b, 'x']) as t"},
        Case{"UPPER(a.b)", "TextExpr(UPPER[a.b]) as __FUNC__UPPER__a.b"},
        Case{"LENGTH(a.b)", "TextExpr(LENGTH[a.b]) as __FUNC__LENGTH__a.b"},
        Case{"COALESCE(a.b, $1)", "TextExpr(Coalesce[a.b, 'x']) as __FUNC__COALESCE__a.b__$1", {JsonValue("x")}},
        Case{"NOSUCH(a.b)", "ERR invalid value: NOSUCH(...) is not supported in the select list of a MATCH, shortest "
                            "path or join (it takes v.f, v, v.*, COUNT, SUM, AVG, MIN, MAX, PATH_*, CASE, NOW, AGE_DAYS, "
                            "AGE_HOURS, JSON_ARRAY_LENGTH, LOWER, UPPER, CONCAT, CONCAT_WS, COALESCE, ||, the other scalar "
                            "functions and length, nodes, relationships of a path)"}));

// Rejected MATCH items. Unknown PATH_ names fail before their argument is read, and a bare edge
// variable in PATH_SUM gets its own message.
INSTANTIATE_TEST_SUITE_P(
    SqlFailures, SqlExprMatchItem,
    ::testing::Values(
        Case{"1", "ERR invalid value: the constant 1 is no select item: a select item reads a member, a function or an aggregate"},
        Case{"", "ERR expected " + kItemExpected + ", got `Eof`"},
        Case{"DISTINCT a", "ERR expected " + kItemExpected + ", got `Kw(Distinct)`"},
        Case{"COUNT()", "ERR expected identifier, got `RParen`"},
        Case{"PATH_FOO(r.w)", "ERR expected known PATH_* or time function, got `PATH_FOO`"},
        Case{"PATH_FOO(r)", "ERR expected known PATH_* or time function, got `PATH_FOO`"},
        Case{"PATH_SUM(r)", "ERR invalid value: PATH_SUM(r) is not supported: PATH_SUM reads a member of an edge "
                            "variable along its hop, as PATH_SUM(r.w) over -[r:TYPE*1..3]->"},
        Case{"path_x.y", "ERR expected (, got `Dot`"},
        Case{"now", "ERR unexpected end of input, expected ("},
        Case{"now.x", "ERR expected (, got `Dot`"},
        Case{"SUM(*)", "ERR expected number, var.field, or (expr), got `Star`"},
        Case{"CASE WHEN a = 1 THEN 2 END",
             "ERR invalid value: a condition on `a` itself is not supported: a condition reads variable.member on its "
             "left (a WITH stage's value column is compared on the right, as in b.v > a)"},
        Case{"CASE WHEN (a.x = 1) THEN 2 END",
             "ERR invalid value: parentheses around a condition are not supported in a CASE WHEN: write the "
             "condition without them"},
        Case{"CASE WHEN a.x = 1 THEN 2", "ERR unexpected end of input, expected END"},
        Case{"a.b || *", "ERR expected string expression (var.field, 'literal', $n, or a function's call), got `Star`"},
        Case{"a.b || NOSUCH(c.d)",
             "ERR invalid value: NOSUCH(...) is not supported as a function's argument: an argument is a member, a "
             "constant or a call of a scalar function (LOWER, UPPER, CONCAT, CONCAT_WS, COALESCE, REPLACE, SUBSTRING, "
             "YEAR ... DOW, DATE_TRUNC)"},
        Case{"a.b || lower", "ERR expected var.field or a string function, got `lower`"}));

// ---- Aggregate arguments: one precedence level, left to right ----

class SqlExprArith : public ::testing::TestWithParam<Case> {};
// Same path as SqlExprMatchItem, through parse_match_select_item. The cases here show that * and /
// bind tighter than + and -, and that each level groups left to right.
TEST_P(SqlExprArith, Parses) {
  Parser p = make_parser(GetParam().text, GetParam().params);
  std::string got = outcome(p, parse_match_select_item(p), [](SelectExpr& s) { return render(s); });
  EXPECT_EQ(got, GetParam().want) << GetParam().text;
}

// A leading minus renders as "0 - x". Any parameter alone as the argument is rejected as a
// constant, whatever its type. This holds even for $3 with two values, which reports the constant
// error rather than a range error.
INSTANTIATE_TEST_SUITE_P(
    SqlArgs, SqlExprArith,
    ::testing::Values(
        Case{"SUM(a.x)", "Sum(a.x) as sum"},
        Case{"SUM(a)", "Sum(a.*) as sum"},
        Case{"SUM(2)", "ERR invalid value: SUM(2): an aggregate of a constant is not supported; a number is a value, not a member: name the member"},
        Case{"SUM(count)", "Sum(count.*) as sum"},
        Case{"SUM(a.x + (a.y * 2))", "Sum((a.x + (a.y * 2))) as sum"},
        Case{"SUM(8 / 2 / 2)", "Sum(((8 / 2) / 2)) as sum"},
        Case{"SUM(a.x - 1)", "Sum((a.x - 1)) as sum"},
        Case{"SUM($1)", "ERR invalid value: SUM($1): an aggregate of a constant is not supported; a parameter binds a value, not a member name: name the member", {JsonValue(2.5)}},
        Case{"SUM($1 * a.x)", "Sum((3 * a.x)) as sum", {JsonValue(3)}},
        Case{"SUM(a.x -1)", "Sum((a.x - 1)) as sum"},
        Case{"SUM(-a.x)", "Sum((0 - a.x)) as sum"},  // a minus sign negates the argument
        Case{"SUM($1)", "ERR invalid value: SUM($1): an aggregate of a constant is not supported; a parameter binds a value, not a member name: name the member", {JsonValue("x")}},
        Case{"SUM($3)", "ERR invalid value: SUM($3): an aggregate of a constant is not supported; a parameter binds a value, not a member name: name the member", {JsonValue(1), JsonValue(2)}},
        Case{"SUM()", "ERR expected number, var.field, or (expr), got `RParen`"},
        Case{"SUM((a.x)", "ERR unexpected end of input, expected )"}));

// ---- String expressions ----

class SqlExprString : public ::testing::TestWithParam<Case> {};
// Calls parse_string_expr directly, so the output is the bare StrExpr rendering, with no kind or
// result name.
TEST_P(SqlExprString, Parses) {
  Parser p = make_parser(GetParam().text, GetParam().params);
  std::string got = outcome(p, parse_string_expr(p), [](StrExpr& e) { return render(e); });
  EXPECT_EQ(got, GetParam().want) << GetParam().text;
}

// CONCAT_WS takes its separator only as a text literal or a text parameter, and REPLACE's later
// arguments must be literals. LOWER takes exactly one argument, and function names match in any
// letter case.
INSTANTIATE_TEST_SUITE_P(
    SqlExprs, SqlExprString,
    ::testing::Values(
        Case{"a.b || 'x' || c.d", "Concat[a.b, 'x', c.d]"},
        Case{"'x'", "'x'"},
        Case{"a.b", "a.b"},
        Case{"CONCAT(a.b)", "Concat[a.b]"},
        Case{"CONCAT(a.b, 'x')", "Concat[a.b, 'x']"},
        Case{"COALESCE(a.nick, a.name, 'anon')", "Coalesce[a.nick, a.name, 'anon']"},
        Case{"CONCAT_WS('-')", "ConcatWs('-', [])"},
        Case{"CONCAT_WS('-', a.x || a.y, b.z)", "ConcatWs('-', [Concat[a.x, a.y], b.z])"},
        Case{"CONCAT_WS($1, a.x)", "ConcatWs('/', [a.x])", {JsonValue("/")}},
        Case{"lower(a.name)", "Lower(a.name)"},
        Case{"LoWeR(concat(a.x, lower(b.y)))", "Lower(Concat[a.x, Lower(b.y)])"},
        Case{"CONCAT_WS(a.x, 'b')", "ERR expected string literal, got `Ident(\"a\")`"},
        Case{"CONCAT_WS($1, a.x)", "ERR parameter $1: expected string", {JsonValue(1)}},
        Case{"LOWER(a.x, a.y)", "ERR expected ), got `Comma`"},
        Case{"LOWER a.x", "ERR expected var.field or a string function, got `LOWER`"},
        Case{"CONCAT()", "ERR invalid value: CONCAT() of no argument is not supported: name one or more members or texts"},
        Case{"a.b || UPPER(c.d)", "Concat[a.b, UPPER[c.d]]"},
        Case{"SUBSTRING(a.b, 1, 2)", "SUBSTRING[a.b, 1, 2]"},
        Case{"REPLACE(a.b, a.c, 'x')", "ERR expected string literal, got `Ident(\"a\")`"},
        Case{"", "ERR expected string expression (var.field, 'literal', $n, or a function's call), got `Eof`"}));

// 300 nested LOWER calls, over the 256-level limit, since each call takes a nesting level like a
// parenthesis.
TEST(SqlExprStringLimits, NestedCallsTakeNestingLevels) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "LOWER(";
  text += "a.b";
  for (int i = 0; i < 300; ++i) text += ")";
  Parser p = make_parser(text, {});
  auto r = parse_string_expr(p);
  // ASSERT ends the test on success, so error() below is only read when parsing has failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
}

}  // namespace
}  // namespace qd
