// Parser cursor: the expect-readers' results, exact error texts, whether they move on
// failure, and the $n binding rules.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sql/lexer.h"
#include "sql/parser.h"
#include "test_support.h"

namespace qd {
namespace {

using test::make_parser;

// Flattens any reader's QResult into one comparable string: "ERR " plus the error message on
// failure, otherwise "ok" followed by the value. The branch is picked at compile time from T.
// Doubles go through format_f64_debug, so a bound 5 renders "ok 5.0" and the largest u64 renders
// "ok 1.8446744073709552e19".
template <class T>
std::string result_text(const QResult<T>& r) {
  // The failure check comes first, so no branch below ever dereferences a result that holds an
  // error.
  if (!r) return "ERR " + r.error().message();
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else if constexpr (std::is_same_v<T, double>) {
    return "ok " + format_f64_debug(*r);
  } else if constexpr (std::is_same_v<T, CmpOp>) {
    // Printing the enum as its integer makes the CmpOp table pin the enumerator order: Eq 0, Neq
    // 1, Lt 2, Gt 3, Lte 4, Gte 5, ILike 6.
    return "ok " + std::to_string(int(*r));
  } else {
    // Any other T must have a std::to_string overload. The non-negative integer reader's result is
    // printed here, for example "ok 10".
    return "ok " + std::to_string(*r);
  }
}

// One reader applied to one text: the result (or error) and where the cursor ended.
struct ReadCase {
  // Label streamed into failure messages next to the text, so a failing row can be found in its
  // table.
  const char* name;
  std::string text;
  // Values bound to $1, $2, … in order. $n reads the n-th entry, so "$2" with one value is
  // reported out of range.
  std::vector<JsonValue> params;
  // The reader under test. It must render its own result, which the adapters below do through
  // result_text.
  std::function<std::string(Parser&)> read;
  // Expected rendering, including the "ERR " prefix for failures.
  std::string want;
  // Expected cursor index after the read, counted in tokens. 0 means the reader left the cursor in
  // place; 1 means it consumed the first token.
  size_t want_pos;
};

class ReaderTable : public ::testing::TestWithParam<ReadCase> {};

// Each case builds a fresh parser, so every read starts at position 0. EXPECT (not ASSERT) lets a
// wrong result and a wrong position be reported together.
TEST_P(ReaderTable, ResultAndPosition) {
  const ReadCase& c = GetParam();
  Parser p = make_parser(c.text, c.params);
  EXPECT_EQ(c.read(p), c.want) << c.name << ": " << c.text;
  // Checked after the read. The error rows show that the name, number, non-negative-int and string
  // readers consume a refused token, while the keyword, punctuation and comparison readers leave
  // it.
  EXPECT_EQ(p.position(), c.want_pos) << c.name << ": " << c.text;
}

// Each adapter binds one reader and its arguments, so a table row only names the adapter. The text
// argument is the spelling used in errors, for example "expected FROM".
auto kw_from = [](Parser& p) { return result_text(p.expect_keyword(Keyword::From, "FROM")); };
auto name = [](Parser& p) { return result_text(p.expect_name()); };
auto number = [](Parser& p) { return result_text(p.expect_number()); };
auto uint_ = [](Parser& p) { return result_text(p.expect_non_negative_int()); };
auto cmp = [](Parser& p) { return result_text(p.expect_cmp_op()); };
auto string_ = [](Parser& p) { return result_text(p.expect_string()); };
auto lparen = [](Parser& p) { return result_text(p.expect_lparen()); };
auto rparen = [](Parser& p) { return result_text(p.expect_rparen()); };
auto lbracket = [](Parser& p) { return result_text(p.expect_lbracket()); };
auto rbracket = [](Parser& p) { return result_text(p.expect_rbracket()); };
auto dot = [](Parser& p) { return result_text(p.expect_dot()); };
auto comma = [](Parser& p) { return result_text(p.expect_comma()); };
auto token_eq = [](Parser& p) { return result_text(p.expect_token(TokenKind::Eq, "=")); };

// An identifier that merely starts with the keyword, like from_x, is refused. At the end of input
// the message switches to the "unexpected end of input" form.
INSTANTIATE_TEST_SUITE_P(
    Keyword, ReaderTable,
    ::testing::Values(
        ReadCase{"match", "FROM x", {}, kw_from, "ok", 1},
        ReadCase{"other keyword", "WHERE x", {}, kw_from, "ERR expected FROM, got `Kw(Where)`", 0},
        ReadCase{"identifier", "from_x", {}, kw_from, "ERR expected FROM, got `Ident(\"from_x\")`", 0},
        ReadCase{"end", "", {}, kw_from, "ERR unexpected end of input, expected FROM", 0}));

// Identifiers, double-quoted names and keywords all read as names. A single-quoted text is refused
// with a hint and still consumed, as is every other refused token, except at end of input.
INSTANTIATE_TEST_SUITE_P(
    Name, ReaderTable,
    ::testing::Values(
        ReadCase{"ident", "Age x", {}, name, "ok Age", 1},
        ReadCase{"double-quoted", "\"a b\"", {}, name, "ok a b", 1},
        ReadCase{"single-quoted text", "'a b'", {}, name,
                 "ERR invalid value: a quoted text ('a b') stands where a name is expected: a quoted text is a text, "
                 "not a name; write the name without quotes, or in double quotes (\"a b\")",
                 1},
        ReadCase{"keyword", "COUNT", {}, name, "ok COUNT", 1},
        ReadCase{"keyword spelled with _", "VECTOR_NEAR", {}, name, "ok VECTOR_NEAR", 1},
        ReadCase{"None_", "NONE", {}, name, "ok NONE", 1},
        // The token is consumed even when it is refused.
        ReadCase{"comma", ", x", {}, name, "ERR expected identifier, got `Comma`", 1},
        ReadCase{"number", "3", {}, name, "ERR expected identifier, got `Num(3.0)`", 1},
        ReadCase{"param", "$1", {JsonValue("a")}, name, "ERR expected identifier, got `Param(1)`", 1},
        ReadCase{"end", "", {}, name, "ERR unexpected end of input, expected identifier", 0}));

// Every failure here leaves the cursor at 0. The "comma wrong" row shows the reader sees
// Ident("x") first for ";x", and expect_token names `Eof` instead of using the end-of-input form.
INSTANTIATE_TEST_SUITE_P(
    Punctuation, ReaderTable,
    ::testing::Values(
        ReadCase{"lparen", "(", {}, lparen, "ok", 1},
        ReadCase{"lparen wrong", ")", {}, lparen, "ERR expected (, got `RParen`", 0},
        ReadCase{"lparen end", "", {}, lparen, "ERR unexpected end of input, expected (", 0},
        ReadCase{"rparen", ")", {}, rparen, "ok", 1},
        ReadCase{"rparen wrong", "x", {}, rparen, "ERR expected ), got `Ident(\"x\")`", 0},
        ReadCase{"rparen end", "", {}, rparen, "ERR unexpected end of input, expected )", 0},
        ReadCase{"lbracket wrong", "{", {}, lbracket, "ERR expected [, got `LBrace`", 0},
        ReadCase{"rbracket end", "", {}, rbracket, "ERR unexpected end of input, expected ]", 0},
        ReadCase{"dot", ".", {}, dot, "ok", 1},
        ReadCase{"dot wrong", "..", {}, dot, "ERR expected ., got `DotDot`", 0},
        ReadCase{"comma", ",", {}, comma, "ok", 1},
        ReadCase{"comma wrong", ";x", {}, comma, "ERR expected ,, got `Ident(\"x\")`", 0},
        ReadCase{"comma end", "", {}, comma, "ERR unexpected end of input, expected ,", 0},
        // expect_token quotes the token even at the end.
        ReadCase{"token", "=", {}, token_eq, "ok", 1},
        ReadCase{"token wrong", "os", {}, token_eq, "ERR expected =, got `Ident(\"os\")`", 0},
        ReadCase{"token end", "", {}, token_eq, "ERR expected =, got `Eof`", 0}));

// A minus sign and its literal read as one number. Bound integers convert to double, so u64 max
// rounds to 1.8446744073709552e19. Parameter errors consume the $n token, and the out-of-range
// text states how many values were provided, including 0.
INSTANTIATE_TEST_SUITE_P(
    Number, ReaderTable,
    ::testing::Values(
        ReadCase{"literal", "2.5", {}, number, "ok 2.5", 1},
        ReadCase{"negative", "-4", {}, number, "ok -4.0", 1},
        ReadCase{"param integer", "$1", {JsonValue(5)}, number, "ok 5.0", 1},
        ReadCase{"param negative", "$1", {JsonValue(-7)}, number, "ok -7.0", 1},
        ReadCase{"param float", "$1", {JsonValue(0.5)}, number, "ok 0.5", 1},
        ReadCase{"param big u64", "$1", {JsonValue(uint64_t(18446744073709551615ull))}, number,
                 "ok 1.8446744073709552e19", 1},
        ReadCase{"param text", "$1", {JsonValue("5")}, number, "ERR parameter $1: expected number", 1},
        ReadCase{"param null", "$1", {JsonValue(nullptr)}, number, "ERR parameter $1: expected number", 1},
        ReadCase{"param out of range", "$2", {JsonValue(1)}, number,
                 "ERR parameter $2 out of range (only 1 parameter(s) provided)", 1},
        ReadCase{"param none bound", "$1", {}, number,
                 "ERR parameter $1 out of range (only 0 parameter(s) provided)", 1},
        ReadCase{"ident", "x", {}, number, "ERR expected number, got `Ident(\"x\")`", 1},
        ReadCase{"end", "", {}, number, "ERR unexpected end of input, expected number", 0}));

// Fractions and negatives are refused, while -0.0 reads as 0. A literal written with exact digits
// beyond 2^53 stays exact, but a float value above 2^53 is refused because it names no single
// integer. At end of input the message still says "expected number".
INSTANTIATE_TEST_SUITE_P(
    NonNegativeInt, ReaderTable,
    ::testing::Values(
        ReadCase{"fraction", "3.9", {}, uint_, "ERR invalid value: expected non-negative integer, got 3.9", 1},
        ReadCase{"negative zero", "-0.0", {}, uint_, "ok 0", 1},
        ReadCase{"beyond 64 bits", "1" + std::string(30, '0') + ".0", {}, uint_,
                 "ERR invalid value: expected non-negative integer, got 1" + std::string(30, '0') +
                     ", a float beyond 2^53 that names no one integer",
                 1},
        ReadCase{"exact beyond 2^53", "9007199254740993", {}, uint_, "ok 9007199254740993", 1},
        ReadCase{"bound integer", "$1", {JsonValue(uint64_t(9007199254740993ull))}, uint_, "ok 9007199254740993", 1},
        ReadCase{"float beyond 2^53", "$1", {JsonValue(1e17)}, uint_,
                 "ERR invalid value: expected non-negative integer, got 100000000000000000, a float beyond 2^53 "
                 "that names no one integer",
                 1},
        ReadCase{"negative", "-1", {}, uint_, "ERR invalid value: expected non-negative integer, got -1", 1},
        ReadCase{"negative fraction", "-2.5", {}, uint_,
                 "ERR invalid value: expected non-negative integer, got -2.5", 1},
        ReadCase{"infinite", "$1", {JsonValue(std::numeric_limits<double>::infinity())}, uint_,
                 "ERR invalid value: expected non-negative integer, got inf", 1},
        ReadCase{"param", "$1", {JsonValue(10)}, uint_, "ok 10", 1},
        ReadCase{"param negative", "$1", {JsonValue(-3)}, uint_,
                 "ERR invalid value: expected non-negative integer, got -3", 1},
        ReadCase{"end", "", {}, uint_, "ERR unexpected end of input, expected number", 0}));

// "!=" and "<>" give the same operator. LIKE is not a comparison here. Neither failure moves the
// cursor, and the end case quotes `Eof`.
INSTANTIATE_TEST_SUITE_P(
    CmpOp, ReaderTable,
    ::testing::Values(
        ReadCase{"eq", "=", {}, cmp, "ok 0", 1},
        ReadCase{"neq bang", "!=", {}, cmp, "ok 1", 1},
        ReadCase{"neq angle", "<>", {}, cmp, "ok 1", 1},
        ReadCase{"lt", "<", {}, cmp, "ok 2", 1},
        ReadCase{"gt", ">", {}, cmp, "ok 3", 1},
        ReadCase{"lte", "<=", {}, cmp, "ok 4", 1},
        ReadCase{"gte", ">=", {}, cmp, "ok 5", 1},
        ReadCase{"ilike", "ILIKE", {}, cmp, "ok 6", 1},
        ReadCase{"like", "LIKE", {}, cmp,
                 "ERR expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`", 0},
        ReadCase{"end", "", {}, cmp,
                 "ERR expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`", 0}));

// A bound value must be a string, and an identifier is refused. Both failures consume the token.
INSTANTIATE_TEST_SUITE_P(
    String, ReaderTable,
    ::testing::Values(
        ReadCase{"literal", "'abc'", {}, string_, "ok abc", 1},
        ReadCase{"param", "$2", {JsonValue(1), JsonValue("x")}, string_, "ok x", 1},
        ReadCase{"param number", "$2", {JsonValue(1), JsonValue(5)}, string_,
                 "ERR parameter $2: expected string", 1},
        ReadCase{"param out of range", "$3", {JsonValue(1), JsonValue(2)}, string_,
                 "ERR parameter $3 out of range (only 2 parameter(s) provided)", 1},
        ReadCase{"ident", "name", {}, string_, "ERR expected string literal, got `Ident(\"name\")`", 1},
        ReadCase{"end", "", {}, string_, "ERR unexpected end of input, expected string literal", 0}));

// The list is "a" plus Eof, so position 1 is the last valid index. Extra next_token and advance
// calls, peek_at far ahead, and set_position past the end all stay at or report Eof.
// set_position(0) rewinds so "a" is read again.
TEST(Cursor, NeverMovesPastEof) {
  Parser p = make_parser("a");
  EXPECT_EQ(p.next_token(), Token::ident("a"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.next_token().kind, TokenKind::Eof);
    EXPECT_EQ(p.position(), 1u);
  }
  p.advance();
  EXPECT_EQ(p.position(), 1u);
  EXPECT_EQ(p.peek_at(5).kind, TokenKind::Eof);
  p.set_position(99);
  EXPECT_EQ(p.position(), 1u);
  p.set_position(0);
  EXPECT_EQ(p.peek(), Token::ident("a"));
}

// A parser built from a hand-made token list appends an Eof. So {x} holds two tokens, and an empty
// list is at eof from the start.
TEST(Cursor, HandBuiltListsGainAnEof) {
  Parser empty({});
  EXPECT_TRUE(empty.at_eof());
  EXPECT_EQ(empty.next_token().kind, TokenKind::Eof);

  Parser p({Token::ident("x")});
  EXPECT_EQ(p.tokens().size(), 2u);
  p.advance();
  EXPECT_TRUE(p.at_eof());
}

TEST(Cursor, ParamZeroIsOutOfRange) {
  // The lexer never makes $0, but a hand-built token must not index before the list.
  Parser p({Token::parameter(0)}, {JsonValue(1)});
  auto r = p.expect_number();
  ASSERT_FALSE(r.has_value());
  // $0 gets the same out-of-range text as a number past the end, with the provided count still
  // given as 1.
  EXPECT_EQ(r.error().message(), "parameter $0 out of range (only 1 parameter(s) provided)");
}

// take_name_text returns the text of identifiers and single-quoted strings, advancing past each
// one. For any other token it returns "" and leaves the cursor on that token.
TEST(Cursor, TakeNameText) {
  Parser p = make_parser("key 'k' name , x");
  EXPECT_EQ(take_name_text(p), "key");
  EXPECT_EQ(take_name_text(p), "k");
  EXPECT_EQ(take_name_text(p), "name");
  // Other tokens are neither read nor consumed.
  EXPECT_EQ(take_name_text(p), "");
  EXPECT_TRUE(p.at(TokenKind::Comma));
}

// Only ASCII letters change case; the bytes of multi-byte UTF-8 characters pass through unchanged.
// A prefix never compares equal, and is_ident_upper is false for a string token even when its text
// matches.
TEST(Cursor, AsciiCaseHelpers) {
  EXPECT_EQ(to_ascii_upper("sel\xc3\xa9" "ct_1"), "SEL\xc3\xa9" "CT_1");
  EXPECT_EQ(to_ascii_lower("MATCH \xc3\x84"), "match \xc3\x84");
  EXPECT_TRUE(eq_ignore_ascii_case("Shortest", "SHORTEST"));
  EXPECT_FALSE(eq_ignore_ascii_case("Shortes", "SHORTEST"));
  EXPECT_TRUE(make_parser("graph").peek().is_ident_upper("GRAPH"));
  EXPECT_FALSE(make_parser("'graph'").peek().is_ident_upper("GRAPH"));
}

}  // namespace
}  // namespace qd
