// SELECT-list items of plain queries: text -> projection column text or score projection,
// and the failure messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/score_expr_json.h"
#include "sql/lexer.h"
#include "sql/projection.h"

namespace qd {
namespace {

// Column texts with the alias separator shown as <01>; score items as their JSON form.
std::string render(const SelectItem& item) {
  // Each alias separator character is printed as "<01>" so expected strings stay readable: "p.name
  // AS n" renders as "__AS__n<01>name", with the alias first and the column text after the
  // separator.
  if (auto* c = std::get_if<select_item::Column>(&item)) {
    std::string out;
    for (char ch : c->text) {
      if (ch == kAliasSeparator) out += "<01>";
      else out.push_back(ch);
    }
    return out;
  }
  // An unaliased BM25 call prints its field and query as plain words. For example, "BM25(body,
  // 'graph')" gives "BM25 body graph".
  if (auto* b = std::get_if<select_item::UnaliasedBm25>(&item)) return "BM25 " + b->field + " " + b->query;
  // An item that is neither a Column nor an UnaliasedBm25 is read as a Score. std::get throws
  // std::bad_variant_access if the item holds any other alternative.
  const auto& s = std::get<select_item::Score>(item);
  // A score item prints its alias and then the JSON form of its expression, so arithmetic over
  // BM25 or vector calls shows its full tree.
  return "SCORE " + s.alias + " " + score_expr_to_json(s.expr);
}

// Runs the lexer and parse_select_item on one text and folds each outcome into one comparable
// string. A lexer failure gives "LEX ", a parse failure gives "ERR ", and success gives the
// rendering. params supplies the values bound to $n placeholders.
std::string item(std::string_view text, std::vector<JsonValue> params = {}) {
  auto toks = tokenize_sql(text);
  if (!toks) return "LEX " + toks.error().message();
  // The parser takes the tokens and the parameter values by move. Both are used only through p
  // from here on.
  Parser p(std::move(*toks), std::move(params));
  auto r = parse_select_item(p);
  if (!r) return "ERR " + r.error().message();
  std::string out = render(*r);
  // Tokens left after the item are appended as " | next <token>", so a case shows where parsing
  // stopped. For example, "foo(x)" reads "foo" as a column and leaves LParen.
  if (!p.at_eof()) out += " | next " + p.peek().display();
  return out;
}

// One input text and the exact string that item() must return for it.
struct Case {
  std::string text;
  std::string want;
};

// Value-parameterized fixture. Both instantiations below feed their cases to the single Parses
// test.
class SqlExprProjection : public ::testing::TestWithParam<Case> {};
// Streaming the text adds the failing input to the gtest message, since the expected strings alone
// can be hard to tell apart.
TEST_P(SqlExprProjection, Parses) { EXPECT_EQ(item(GetParam().text), GetParam().want) << GetParam().text; }

// In "\x02" "4:meta...", the literal is split so the hex escape stops at 02. Otherwise C++ would
// read the following digit into the escape. A start too large for the range is clamped to the
// value shown rather than rejected, while a length over 100000000 is rejected, as the failure
// cases show.
INSTANTIATE_TEST_SUITE_P(
    SqlColumns, SqlExprProjection,
    ::testing::Values(
        Case{"name", "name"},
        Case{"p.name", "name"},
        Case{"p.'full name'", "ERR invalid value: a quoted text ('full name') stands where a condition names a member: a quoted text is a text, not a member name; name the member without quotes (a test of two texts is not supported)"},
        Case{"p.name AS n", "__AS__n<01>name"},
        Case{"data->'a'", "__JP_OBJ__data__a"},
        Case{"data->>'a'", "__JP_TEXT__data__a"},
        Case{"data->'a'->>b AS v", "__AS__v<01>__JP_TEXT__data__a__b"},
        Case{"data->'a'->'b'", "__JP_OBJ__data__a__b"},
        // Keys the "__" join would not split back into are written counted.
        Case{"meta->>'x__y'", "__JP_TEXT__\x02" "4:meta4:x__y"},
        Case{"\"e_\"->'f'", "__JP_OBJ__\x02" "2:e_1:f"},
        // A double-quoted name is SQL's quoted member name.
        Case{"\"my field\"", "my field"},
        Case{"meta->'_a'->>'b_'", "__JP_TEXT__meta___a__b_"},
        Case{"COUNT(*) AS n", "__AS__n<01>__AGG__COUNT__*"},
        Case{"count(distinct city)", "__AGG__COUNTD__city"},
        Case{"sum(price)", "__AGG__SUM__price"},
        Case{"MAX(price) AS top", "__AS__top<01>__AGG__MAX__price"},
        Case{"lower(name)", "__FUNC__LOWER__name"},
        Case{"lower(name) AS n", "__AS__n<01>__FUNC__LOWER__name"},
        Case{"lower(upper(name))", R"(__FUNC__LOWER[{"call":"__FUNC__UPPER__name"}])"},
        Case{"lower(upper(concat(name, 'x')))",
             R"(__FUNC__LOWER[{"fn":"UPPER","args":[{"fn":"CONCAT","args":[{"field":"name"},{"lit":"x"}]}]}])"},
        Case{"len(name)", "__FUNC__LEN__name"},
        Case{"year(created) AS y", "__AS__y<01>__FUNC__YEAR__created"},
        Case{"json_array_length(tags)", "__FUNC__JSON_ARRAY_LENGTH__tags"},
        Case{"NOW()", "__FUNC__NOW__"},
        Case{"now() AS t", "__AS__t<01>__FUNC__NOW__"},
        Case{"UUIDV4()", "__FUNC__UUIDV4__"},
        Case{"UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x')",
             R"(__FUNC__UUIDV5[{"lit":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},{"lit":"x"}])"},
        Case{"UUIDV5('ns', 'x')", "ERR invalid value: UUIDV5 namespace 'ns' is not a UUID; give one such as "
                                  "'6ba7b810-9dad-11d1-80b4-00c04fd430c8' (DNS)"},
        Case{"CONCAT(a, '-x')", R"(__FUNC__CONCAT[{"field":"a"},{"lit":"-x"}])"},
        Case{"CONCAT('a', 1, -2.5, b)", R"(__FUNC__CONCAT[{"lit":"a"},{"lit":1},{"lit":-2.5},{"field":"b"}])"},
        Case{"CONCAT()", "ERR invalid value: CONCAT() of no argument is not supported: name one or more members or texts"},
        Case{"REPLACE(a, 'x', 'y')", R"(__FUNC__REPLACE[{"field":"a"},{"lit":"x"},{"lit":"y"}])"},
        Case{"DATE_TRUNC('month', created) AS m", R"(__AS__m<01>__FUNC__DATE_TRUNC[{"lit":"month"},{"field":"created"}])"},
        Case{"ST_Centroid(g)", "__ST_Centroid__g"},
        Case{"ST_Centroid(g) AS c", "__AS__c<01>__ST_Centroid__g"},
        Case{"ST_AsGeoJSON(g) AS j", "__AS__j<01>__ST_AsGeoJSON__g"},
        // SUBSTRING carries its three arguments as three "__"-separated pieces.
        Case{"SUBSTRING(title, 0, 5)", R"(__FUNC__SUBSTRING[{"field":"title"},{"lit":0},{"lit":5}])"},
        Case{"SUBSTRING(title, 2.9, 3.2)", "ERR invalid value: SUBSTRING start/length must be whole numbers, got 2.9, 3.2"},
        Case{"SUBSTRING(title, 100000000000000000000000.0, 100000000)", R"(__FUNC__SUBSTRING[{"field":"title"},{"lit":18446744073709551615},{"lit":100000000}])"},
        Case{"CASE WHEN age > 30 THEN 'old' ELSE 'young' END",
             R"(__CASE__{"branches":[[{"var":"","field":"age","op":"Gt","val":30},"old"]],"else_val":"young"})"},
        Case{"CASE WHEN s = 'a' THEN 1 WHEN s ILIKE 'b%' THEN 2 END AS k",
             R"(__AS__k<01>__CASE__{"branches":[[{"var":"","field":"s","op":"Eq","val":"a"},1],)"
             R"([{"var":"","field":"s","op":"ILike","val":"b%"},2]],"else_val":null})"},
        Case{"foo(x)", "foo | next LParen"},
        Case{"BM25(body, 'graph')", "BM25 body graph"},
        Case{"BM25(body, 'graph') AS s", R"(SCORE s {"Bm25":{"field":"body","query":"graph"}})"},
        Case{"BM25(body, 'graph') * 2 AS s",
             R"(SCORE s {"Mul":[{"Bm25":{"field":"body","query":"graph"}},{"Lit":2}]})"},
        Case{"vector_l2(e, [1]) + 1 AS d",
             R"(SCORE d {"Add":[{"VectorL2":{"field":"e","query":[1.0]}},{"Lit":1}]})"}));

// Every input here lexes cleanly, so each expected string starts with "ERR ". The empty text fails
// at end of input, where an identifier is expected.
INSTANTIATE_TEST_SUITE_P(
    SqlFailures, SqlExprProjection,
    ::testing::Values(
        // A single-quoted text is a constant, and a constant is no select item.
        Case{"1", "ERR invalid value: the constant 1 is no select item: a select item reads a member, a function or an aggregate"},
        Case{"'my field'", "ERR invalid value: the constant 'my field' is no select item: a select item reads a member, a function or an aggregate"},
        Case{"", "ERR unexpected end of input, expected identifier"},
        Case{"CASE END", "ERR invalid value: CASE requires at least one WHEN branch"},
        Case{"CASE WHEN a = 1 'x' END", "ERR expected THEN, got `Str(\"x\")`"},
        Case{"CASE WHEN a = 1 THEN 'x'", "ERR unexpected end of input, expected END"},
        Case{"CASE WHEN a LIKE 1 THEN 'x' END",
             "ERR invalid value: LIKE after a is not supported in a CASE WHEN condition (one comparison of a member "
             "with a value): write a ILIKE 'pattern' for a match that ignores case, or the test in a plain WHERE over "
             "the collection"},
        Case{"BM25(body, 'graph') * 2", "ERR invalid value: score expression in SELECT requires AS alias"},
        Case{"BM25_NORM(body, 'graph')", "ERR invalid value: score expression in SELECT requires AS alias"},
        Case{"SUBSTRING(title, -1, 5)",
             "ERR invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
        Case{"SUBSTRING(title, 0, 100000001)",
             "ERR invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
        Case{"SUBSTRING(title, 0)", "ERR expected ,, got `RParen`"},
        Case{"COUNT()", "ERR expected identifier, got `RParen`"},
        Case{"UUIDV5(ns, 'x')", "ERR expected string literal, got `Ident(\"ns\")`"},
        Case{"year(created", "ERR unexpected end of input, expected )"}));

}  // namespace
}  // namespace qd
