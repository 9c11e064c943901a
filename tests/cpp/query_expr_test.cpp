/*
 * Checks how expressions parsed from query text evaluate against a MATCH row: arithmetic as
 * numbers, string calls as texts, and WITH items as JSON values. Each helper runs a parser over
 * the text and returns the parse tree, and each test lowers that tree and evaluates it in an
 * ExprScope. The scope's first member is a document read by member expressions, and the second is
 * the VarSource that supplies bound variables. The last test builds a function call directly from
 * a pointer resolved by name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "query/expr.h"
#include "sql/row_expr.h"
#include "sql/select_expr.h"
#include "sql/string_expr.h"
#include "sql/with_parser.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

// A MATCH row: variable name -> bound value.
class Row : public VarSource {
 public:
  explicit Row(std::map<std::string, JsonValue, std::less<>> vars) : vars_(std::move(vars)) {}
  const JsonValue* find(std::string_view name) const override {
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, JsonValue, std::less<>> vars_;
};

// On a parse failure this records a test failure and returns a default ArithExpr, so the remaining
// cases still run.
ArithExpr arith_of(std::string_view text) {
  Parser p = test::make_parser(text);
  auto e = parse_arith_expr(p);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : ArithExpr{};
}

// The function name is the text before the first '('. The parser is advanced once before
// parse_string_call receives that name separately.
StrExpr str_of(std::string_view call) {
  Parser p = test::make_parser(call);
  std::string name(call.substr(0, call.find('(')));
  p.advance();
  auto e = parse_string_call(p, name);
  EXPECT_TRUE(e.has_value()) << call;
  return e ? *e : StrExpr{};
}

// A WITH item needs an alias, so " AS x" is appended. The expression of the first item is
// returned, or a default WithExpr when there is none.
WithExpr with_of(std::string_view text) {
  Parser p = test::make_parser(std::string(text) + " AS x");
  auto items = parse_with_items(p);
  EXPECT_TRUE(items.has_value() && !items->empty() && (*items)[0].expr) << text;
  return items && !items->empty() && (*items)[0].expr ? *(*items)[0].expr : WithExpr{};
}

// A missing member, a text member and an unbound variable each count as 0: "a.missing + 1", "a.s +
// 1" and "b.x + 1" all give 1. "n.x" gives 0 because n holds a bare number, and subtraction and
// division group from the left (8-2-1 is 5, 8/2/2 is 2).
TEST(ExprTest, ArithmeticOverRowVariables) {
  Row row({{"a", J(R"({"x":3,"y":0,"s":"t"})")}, {"n", J("4")}});
  ExprScope scope{nullptr, &row};
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"a.x * 2", 6.0},       {"a.x / 1", 3.0},    {"a.missing + 1", 1.0},
               {"a.s + 1", 1.0},       {"b.x + 1", 1.0},    {"2 + 3 * 4", 14.0},  // * before +
               {"(a.x + 1) / 2", 2.0}, {"n.x", 0.0},        {"8 - 2 - 1", 5.0},   {"8 / 2 / 2", 2.0}};
  for (const Case& c : cases) EXPECT_EQ(eval_number(lower_arith_expr(arith_of(c.text)), scope), c.want) << c.text;
  // A quotient by zero is no number: it sorts last and shows as null.
  EXPECT_TRUE(std::isnan(eval_number(lower_arith_expr(arith_of("a.x / a.y")), scope)));
  // An aggregate argument over an alias that holds a number reads that number.
  EXPECT_EQ(eval_number(lower_arith_expr(arith_of("n.x"), true), scope), 4.0);
  EXPECT_EQ(eval_number(lower_arith_expr(arith_of("n"), true), scope), 4.0);
  EXPECT_EQ(eval_number(lower_arith_expr(arith_of("a.x"), true), scope), 3.0);
  // An aggregate's reading: a leaf without a number leaves the whole argument without one.
  struct Present {
    const char* text;
    std::optional<double> want;
  } present[] = {{"a.x * 2", 6.0}, {"a.x / a.y", std::nullopt}, {"a.missing + 1", std::nullopt},
                 {"a.s + 1", std::nullopt}, {"1 + a.s", std::nullopt}, {"b.x", std::nullopt}, {"n", 4.0}};
  for (const Present& c : present) {
    EXPECT_EQ(eval_number_present(lower_arith_expr(arith_of(c.text), true), scope), c.want) << c.text;
  }
}

// CONCAT_WS skips a missing argument and writes 1.5 as "1.5". COALESCE takes the first argument
// that has a value, and an empty text counts as one. CONCAT writes an object as compact JSON and a
// null as nothing, and LOWER folds the non-ASCII letters À and É.
TEST(ExprTest, StringExpressionsReadTexts) {
  Row row({{"p", J(R"({"a":"Ann","b":"","n":1.5,"z":null,"o":{"k":[1]},"u":"ÀÉ"})")}});
  ExprScope scope{nullptr, &row};
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {{"CONCAT_WS('-', p.a, p.missing, p.n)", "Ann-1.5"},
               {"COALESCE(p.b, p.z, 'none')", ""},  // an empty text is a value
               {"COALESCE(p.z, p.missing, 'none')", "none"},
               {"CONCAT(p.a, p.o, p.z)", "Ann{\"k\":[1]}"},
               {"LOWER(p.u)", "àé"},
               {"CONCAT_WS('-')", ""}};
  for (const Case& c : cases) EXPECT_EQ(eval_text(lower_str_expr(str_of(c.call)), scope), c.want) << c.call;
}

// eval_value returns an optional, and an empty result is compared as "null". Arithmetic yields a
// floating value ("6.0"), while division by zero, a missing member, an unbound name or a member of
// a text yields nothing.
TEST(ExprTest, WithExpressionsGiveValues) {
  Row row({{"a", J(R"({"x":2,"s":"t"})")}, {"v", J(R"("text")")}});
  ExprScope scope{nullptr, &row};
  struct Case {
    const char* text;
    const char* want;  // compact JSON of the value
  } cases[] = {{"a.s", "\"t\""}, {"v", "\"text\""}, {"a.missing", "null"}, {"unbound", "null"},
               {"a.x * 3", "6.0"}, {"a.x / 0", "null"}, {"v.s", "null"}};
  for (const Case& c : cases) {
    std::optional<JsonValue> got = eval_value(lower_with_expr(with_of(c.text)), scope);
    EXPECT_EQ(got ? got->to_json() : "null", c.want) << c.text;
  }
  // Read as a number, a variable that holds a text gives 0.
  EXPECT_EQ(eval_number(lower_with_expr(with_of("v")), scope), 0.0);
}

// The lookup finds "upper" by its lowercase name and returns nullptr for an unknown name. ex::Call
// stores the resolved pointer, so evaluation uses that function and does not look it up again.
TEST(ExprTest, CallsResolveTheirFunctionOnce) {
  const ScalarFunction* upper = find_scalar_function("upper");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(find_scalar_function("NO_SUCH"), nullptr);
  JsonValue doc = J(R"({"name":"ab"})");
  std::vector<Expr> args;
  args.push_back(ex::Member{"name"});
  Expr call = ex::Call{upper, std::move(args)};
  EXPECT_EQ(eval_value(call, ExprScope{&doc})->to_json(), "\"AB\"");
  JsonValue empty = J("{}");
  // A member missing from the document makes the call give null.
  EXPECT_TRUE(eval_value(call, ExprScope{&empty})->is_null());
  // A call whose function pointer is null evaluates to null.
  EXPECT_TRUE(eval_value(Expr(ex::Call{nullptr, {}}), ExprScope{&doc})->is_null());
}

}  // namespace
}  // namespace qd
