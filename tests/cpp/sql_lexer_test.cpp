// Lexer: SQL text -> token display forms, and every lexer error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/lexer.h"
#include "sql/token.h"

namespace qd {
namespace {

// The tokens' display forms joined by spaces, or "ERR " and the error message.
std::string lex(std::string_view text) {
  // tokenize_sql gives either the token list or an error. On failure only the message is kept, so
  // each table row compares one string whether it expects tokens or an error.
  auto r = tokenize_sql(text);
  if (!r) return "ERR " + r.error().message();
  std::string out;
  for (const Token& t : *r) {
    // A space goes before every token except the first, so two names give `Ident("a") Ident("b")
    // Eof` with no leading or trailing space.
    if (!out.empty()) out += ' ';
    out += t.display();
  }
  return out;
}

// One table row: the SQL text and the exact string lex must return for it, either display forms
// ending in Eof or "ERR " and the message.
struct LexCase {
  std::string text;
  std::string want;
};

// A parameterized fixture. Each INSTANTIATE_TEST_SUITE_P below gives it a list of LexCase rows
// under its own prefix.
class LexTable : public ::testing::TestWithParam<LexCase> {};

// The streamed text names the failing input in the report, because gtest labels parameterized rows
// only by their index.
TEST_P(LexTable, Tokens) { EXPECT_EQ(lex(GetParam().text), GetParam().want) << "text: " << GetParam().text; }

// White space (form feed included), semicolons and both comment forms give no tokens, so such
// input lexes to a lone Eof. Keywords match in any ASCII case but only as whole words, so
// "selectx" stays an identifier. The SQL time words are refused in any case, while a longer word
// such as "current_timestamps", or the quoted text, passes.
INSTANTIATE_TEST_SUITE_P(
    Basics, LexTable,
    ::testing::Values(
        LexCase{"", "Eof"},
        LexCase{" \t\r\n\f;;; -- only a comment\n /* and a block */ ;", "Eof"},
        LexCase{"select * FROM t;", "Kw(Select) Star Kw(From) Ident(\"t\") Eof"},
        LexCase{"SeLeCt", "Kw(Select) Eof"},
        LexCase{"selectx _a a_1", "Ident(\"selectx\") Ident(\"_a\") Ident(\"a_1\") Eof"},
        // Slugs are one word; a slash standing alone is Slash.
        LexCase{"students/ali", "Ident(\"students/ali\") Eof"},
        LexCase{"a / b", "Ident(\"a\") Slash Ident(\"b\") Eof"},
        LexCase{"classroom/C1/x", "Ident(\"classroom/C1/x\") Eof"},
        // SQL's words for the time read no member; quoted, a name is a text as any other.
        LexCase{"ts < current_Timestamp", "ERR current_Timestamp is not supported: write NOW() for the time of the statement"},
        LexCase{"LOCALTIME", "ERR LOCALTIME is not supported: write NOW() for the time of the statement"},
        LexCase{"current_timestamps localtimes 'CURRENT_DATE'",
                "Ident(\"current_timestamps\") Ident(\"localtimes\") Str(\"CURRENT_DATE\") Eof"}));

// Among operators that share a first byte, the longest one wins: "<=>" is VecCosineOp, not Lte
// then Gt, and "->>" is LongArrow. "..." becomes DotDot then Dot, because no three-dot token
// exists.
INSTANTIATE_TEST_SUITE_P(
    Operators, LexTable,
    ::testing::Values(
        LexCase{"( ) { } [ ] : , * + =",
                "LParen RParen LBrace RBrace LBracket RBracket Colon Comma Star Plus Eq Eof"},
        LexCase{"a != b <> c", "Ident(\"a\") Neq Ident(\"b\") Neq Ident(\"c\") Eof"},
        LexCase{"< <= > >= <>", "Lt Lte Gt Gte Neq Eof"},
        LexCase{"a<b", "Ident(\"a\") Lt Ident(\"b\") Eof"},
        LexCase{"x->y->>z", "Ident(\"x\") Arrow Ident(\"y\") LongArrow Ident(\"z\") Eof"},
        LexCase{". .. ...", "Dot DotDot DotDot Dot Eof"},
        LexCase{"a || b", "Ident(\"a\") Concat Ident(\"b\") Eof"},
        LexCase{"tags @> x", "Ident(\"tags\") ArrayContains Ident(\"x\") Eof"},
        LexCase{"p <=> q <-> r <#> s <+> t",
                "Ident(\"p\") VecCosineOp Ident(\"q\") VecL2Op Ident(\"r\") VecDotOp Ident(\"s\") "
                "VecL1Op Ident(\"t\") Eof"},
        LexCase{"<-", "BackArrow Eof"},
        LexCase{"<=", "Lte Eof"},
        LexCase{"- x", "Dash Ident(\"x\") Eof"}));

// Pattern arrows are plain punctuation: "->" is Arrow, "<-" is BackArrow and a lone "-" is Dash.
// Trace "(a)--(b)" without MATCH: the "--" starts a line comment, so nothing after the first
// RParen survives. "(a)-->(b)" instead reads Dash then Arrow.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LexTable,
    ::testing::Values(
        LexCase{"(a)-[:R]->(b)",
                "LParen Ident(\"a\") RParen Dash LBracket Colon Ident(\"R\") RBracket Arrow LParen "
                "Ident(\"b\") RParen Eof"},
        LexCase{"(a)<-[:R]-(b)",
                "LParen Ident(\"a\") RParen BackArrow LBracket Colon Ident(\"R\") RBracket Dash LParen "
                "Ident(\"b\") RParen Eof"},
        // "-->" is never a comment, "<--" is BackArrow then Dash.
        LexCase{"(a)-->(b)", "LParen Ident(\"a\") RParen Dash Arrow LParen Ident(\"b\") RParen Eof"},
        LexCase{"(a)<--(b)", "LParen Ident(\"a\") RParen BackArrow Dash LParen Ident(\"b\") RParen Eof"},
        // "--" after MATCH tight between two parentheses is an undirected hop, anywhere else a
        // comment.
        LexCase{"MATCH (a)--(b)", "Kw(Match) LParen Ident(\"a\") RParen Dash Dash LParen Ident(\"b\") RParen Eof"},
        LexCase{"MATCH (a) --(b)", "Kw(Match) LParen Ident(\"a\") RParen Eof"},
        LexCase{"MATCH (a)-- (b)", "Kw(Match) LParen Ident(\"a\") RParen Eof"},
        LexCase{"MATCH x--(b)", "Kw(Match) Ident(\"x\") Eof"},
        LexCase{"(a)--(b)", "LParen Ident(\"a\") RParen Eof"},
        LexCase{"[*1..3]", "LBracket Star Num(1.0) DotDot Num(3.0) RBracket Eof"}));

INSTANTIATE_TEST_SUITE_P(
    Comments, LexTable,
    ::testing::Values(
        LexCase{"x --comment\ny", "Ident(\"x\") Ident(\"y\") Eof"},
        LexCase{"x -- to the end", "Ident(\"x\") Eof"},
        LexCase{"x --", "Ident(\"x\") Eof"},
        LexCase{"x ---> y", "Ident(\"x\") Eof"},
        LexCase{"a/**/ b /* x /* y */ c", "Ident(\"a/\") Star Star Slash Ident(\"b\") Ident(\"c\") Eof"},
        LexCase{"a /* */ -- \n /**/ b", "Ident(\"a\") Ident(\"b\") Eof"},
        // A comment left open is refused where it opens, as an open quote is.
        LexCase{"x /* never closed", "ERR unterminated block comment: the /* at offset 2 is never closed"},
        LexCase{"x /* a */ y /*/", "ERR unterminated block comment: the /* at offset 12 is never closed"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, LexTable,
    ::testing::Values(
        LexCase{"'hello world'", "Str(\"hello world\") Eof"},
        LexCase{"\"double\"", "Str(\"double\") Eof"},
        // A quote written twice is one quote of the text.
        LexCase{"'it''s'", "Str(\"it's\") Eof"},
        LexCase{"'it''s' 'b'", "Str(\"it's\") Str(\"b\") Eof"},
        LexCase{"'a\"b' \"c'd\"", "Str(\"a\\\"b\") Str(\"c'd\") Eof"},
        // A quote left open is refused, at the offset (in characters) where it opens.
        LexCase{"'open", "ERR unterminated string literal: the ' at offset 0 is never closed"},
        LexCase{"x '", "ERR unterminated string literal: the ' at offset 2 is never closed"},
        LexCase{"a = \"b", "ERR unterminated string literal: the \" at offset 4 is never closed"},
        LexCase{"'it''s", "ERR unterminated string literal: the ' at offset 0 is never closed"},
        LexCase{"'caf\xc3\xa9' '\xe6\x97\xa5", "ERR unterminated string literal: the ' at offset 7 is never closed"},
        LexCase{"\"it's", "ERR unterminated string literal: the \" at offset 0 is never closed"},
        LexCase{"'((('", "Str(\"(((\") Eof"},
        LexCase{"'-- not a comment'", "Str(\"-- not a comment\") Eof"},
        // Display escapes: quote, backslash, control characters.
        LexCase{"'back\\slash'", "Str(\"back\\\\slash\") Eof"},
        LexCase{"'tab\there\nnl\rcr'", "Str(\"tab\\there\\nnl\\rcr\") Eof"},
        LexCase{std::string("'\x1b\x7f") + std::string(1, '\0') + "'", "Str(\"\\u{1b}\\u{7f}\\0\") Eof"},
        LexCase{"'\xc2\x85'", "Str(\"\\u{85}\") Eof"},
        LexCase{"'caf\xc3\xa9 \xe6\x97\xa5'", "Str(\"caf\xc3\xa9 \xe6\x97\xa5\") Eof"},
        // Malformed UTF-8 inside a string reads as U+FFFD.
        LexCase{"'a\xffz'", "Str(\"a\xef\xbf\xbdz\") Eof"}));

// A dash becomes a sign only when a digit or a dot followed by a digit comes right after it, and
// the previous token cannot end an operand. After a name, ")", "]", a parameter or a string it
// stays Dash. After a number, as in "1 -2", it becomes a sign. "<-2" splits into Lt and Num(-2.0),
// while "<-[" stays BackArrow. The exponent is taken only when digits follow it, so "1e-" gives
// Num(1.0) Ident("e") Dash. Values at or above 1e16 display in exponent form, as the NumberForms
// table shows.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LexTable,
    ::testing::Values(
        LexCase{"42 0.25 2.", "Num(42.0) Num(0.25) Num(2.0) Eof"},
        LexCase{"a-1", "Ident(\"a\") Dash Num(1.0) Eof"},
        LexCase{"f(x)-1 [1]-2 $1-3 't'-4", "Ident(\"f\") LParen Ident(\"x\") RParen Dash Num(1.0) LBracket Num(1.0) RBracket Dash Num(2.0) Param(1) Dash Num(3.0) Str(\"t\") Dash Num(4.0) Eof"},
        LexCase{"1 -2", "Num(1.0) Num(-2.0) Eof"},
        LexCase{"n<-2 n<-.5 (a)<-[", "Ident(\"n\") Lt Num(-2.0) Ident(\"n\") Lt Num(-0.5) LParen Ident(\"a\") RParen BackArrow LBracket Eof"},
        LexCase{"a - 1", "Ident(\"a\") Dash Num(1.0) Eof"},
        LexCase{"-0.0", "Num(-0.0) Eof"},
        LexCase{"-1..3", "Num(-1.0) DotDot Num(3.0) Eof"},
        LexCase{"1...5", "Num(1.0) DotDot Dot Num(5.0) Eof"},
        LexCase{"1e5 1.5E-3 -2e+2 1e", "Num(100000.0) Num(0.0015) Num(-200.0) Num(1.0) Ident(\"e\") Eof"},
        // Below the float range a literal would read as 0; a zero written small stays one.
        LexCase{"-1e-400", "ERR invalid number: `-1e-400` is held exactly by no float or 64-bit integer (it would read "
                           "as 0); write 0, or quote it as a text"},
        LexCase{"0e-400 5e-324", "Num(0.0) Num(5e-324) Eof"},
        LexCase{"1e-", "Num(1.0) Ident(\"e\") Dash Eof"},
        LexCase{".5 -.5 (.25) 1. .5", "Num(0.5) Num(-0.5) LParen Num(0.25) RParen Num(1.0) Num(0.5) Eof"},
        // After a name a dot reaches into it, as in a.b.
        LexCase{"a.5 f(x).5 'a'.5", "Ident(\"a\") Dot Num(5.0) Ident(\"f\") LParen Ident(\"x\") RParen Dot Num(5.0) "
                                     "Str(\"a\") Dot Num(5.0) Eof"},
        LexCase{"+5", "Plus Num(5.0) Eof"},
        LexCase{"10000000000000000 9999999999999998", "Num(1e16) Num(9999999999999998.0) Eof"},
        LexCase{"0.0001 0.00001 0.000015", "Num(0.0001) Num(1e-5) Num(1.5e-5) Eof"},
        LexCase{"123456789012345678901234567890", "ERR integer literal `123456789012345678901234567890` is beyond the "
                                                  "64-bit range; write `123456789012345678901234567890.0` for a float, "
                                                  "or quote it as a text"},
        LexCase{"-9223372036854775809", "ERR integer literal `-9223372036854775809` is beyond the 64-bit range; write "
                                        "`-9223372036854775809.0` for a float, or quote it as a text"},
        LexCase{"18446744073709551615 -9223372036854775808", "Num(1.8446744073709552e19) Num(-9.223372036854776e18) Eof"},
        LexCase{"123456789012345678901234567890.0 1.2e29", "Num(1.2345678901234568e29) Num(1.2e29) Eof"},
        LexCase{"0.1 0.30000000000000004", "Num(0.1) Num(0.30000000000000004) Eof"},
        // Beyond the float range a literal is refused, written as it stands; below it, zero.
        LexCase{"1e400", "ERR invalid number: `1e400` is beyond the range of a 64-bit float"},
        LexCase{"a = -1.5E+999 ", "ERR invalid number: `-1.5E+999` is beyond the range of a 64-bit float"},
        LexCase{"1" + std::string(400, '0'),
                "ERR invalid number: `1" + std::string(400, '0') + "` is beyond the range of a 64-bit float"},
        LexCase{"0." + std::string(400, '0') + "1",
                "ERR invalid number: `0." + std::string(400, '0') + "1` is held exactly by no float or 64-bit integer "
                "(it would read as 0); write 0, or quote it as a text"},
        LexCase{"1.5.2", "ERR invalid number: `1.5.2`"},
        LexCase{"-1.2.3", "ERR invalid number: `-1.2.3`"}));

// The digits after "$" are read as an unsigned 64-bit index with leading zeros dropped. "$007" is
// Param(7), "$00" counts as $0 and is refused, and 2^64 is refused as an invalid number. A "$"
// that no digit follows fails, and the message quotes only the "$".
INSTANTIATE_TEST_SUITE_P(
    Parameters, LexTable,
    ::testing::Values(
        LexCase{"$1 $2 $007", "Param(1) Param(2) Param(7) Eof"},
        LexCase{"$18446744073709551615", "Param(18446744073709551615) Eof"},
        LexCase{"$0", "ERR invalid value: parameter index starts at $1, not $0"},
        LexCase{"$00", "ERR invalid value: parameter index starts at $1, not $0"},
        LexCase{"$18446744073709551616", "ERR invalid number: `18446744073709551616`"},
        LexCase{"$x", "ERR expected parameter index after $, got `$`"},
        LexCase{"a $", "ERR expected parameter index after $, got `$`"}));

// A keyword matches its lowercase text in any ASCII case, so "VECTOR_NEAR" is a keyword.
// "VectorNear", the enum spelling, is not. Display shows the enum spelling, which is why "none"
// displays as Kw(None_).
INSTANTIATE_TEST_SUITE_P(
    Keywords, LexTable,
    ::testing::Values(
        LexCase{"vector_near VECTOR_NEAR VectorNear",
                "Kw(VectorNear) Kw(VectorNear) Ident(\"VectorNear\") Eof"},
        LexCase{"none NONE ilike ILike", "Kw(None_) Kw(None_) Kw(ILike) Kw(ILike) Eof"},
        LexCase{"KEY key Key", "Kw(Key) Kw(Key) Kw(Key) Eof"},
        LexCase{"rollback compact analyze explain", "Kw(Rollback) Kw(Compact) Kw(Analyze) Kw(Explain) Eof"},
        // Words the parsers recognise themselves are identifiers.
        LexCase{"TEXT BM25 ST_DWithin SHORTEST", "Ident(\"TEXT\") Ident(\"BM25\") Ident(\"ST_DWithin\") Ident(\"SHORTEST\") Eof"}));

// Non-ASCII letters can start or continue an identifier, and the word keeps its bytes as written.
// A byte that starts no token is reported as the character found. An invalid byte is reported as
// the UTF-8 form of U+FFFD, the same replacement the Strings rows show.
INSTANTIATE_TEST_SUITE_P(
    Unicode, LexTable,
    ::testing::Values(
        LexCase{"\xc3\x84RGER", "Ident(\"\xc3\x84RGER\") Eof"},
        LexCase{"na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac", "Ident(\"na\xc3\xafve\") Ident(\"\xe6\x97\xa5\xe6\x9c\xac\") Eof"},
        // Numeric characters continue a word but cannot start one.
        LexCase{"x\xc2\xb2 x\xd9\xa3", "Ident(\"x\xc2\xb2\") Ident(\"x\xd9\xa3\") Eof"},
        LexCase{"\xd9\xa3", "ERR expected valid SQL token, got `\xd9\xa3`"},
        // A word with a non-ASCII letter is never a keyword.
        LexCase{"s\xc3\xa9lect", "Ident(\"s\xc3\xa9lect\") Eof"},
        LexCase{"\xc2\xa0", "ERR expected valid SQL token, got `\xc2\xa0`"},
        LexCase{"a\xff", "ERR expected valid SQL token, got `\xef\xbf\xbd`"}));

// "!" must be followed by "=" and "@" by ">". The message quotes the next character, or `end` at
// the end of input. "<#" without ">" fails naming the "#". A vertical tab is not white space here,
// though a form feed is.
INSTANTIATE_TEST_SUITE_P(
    Errors, LexTable,
    ::testing::Values(
        LexCase{"a ! b", "ERR expected =, got ` `"},
        LexCase{"a !x", "ERR expected =, got `x`"},
        LexCase{"a !\xc3\xa9", "ERR expected =, got `\xc3\xa9`"},
        LexCase{"a !", "ERR expected =, got `end`"},
        LexCase{"@x", "ERR expected > after @, got `x`"},
        LexCase{"@", "ERR expected > after @, got `end`"},
        LexCase{"a | b", "ERR expected valid SQL token, got `|`"},
        LexCase{"p <# q", "ERR expected valid SQL token, got `#`"},
        LexCase{"#", "ERR expected valid SQL token, got `#`"},
        LexCase{"%", "ERR expected valid SQL token, got `%`"},
        LexCase{"&", "ERR expected valid SQL token, got `&`"},
        LexCase{"?", "ERR expected valid SQL token, got `?`"},
        LexCase{"^", "ERR expected valid SQL token, got `^`"},
        LexCase{"~", "ERR expected valid SQL token, got `~`"},
        LexCase{"\\", "ERR expected valid SQL token, got `\\`"},
        LexCase{"`", "ERR expected valid SQL token, got ```"},
        LexCase{"a\vb", "ERR expected valid SQL token, got `\v`"},
        // The first error ends lexing; nothing partial is returned.
        LexCase{"select # 'x' $0", "ERR expected valid SQL token, got `#`"}));

// Every input here, including empty and comment-only text, must give exactly one Eof, and it must
// be last.
TEST(Lexer, EndsWithExactlyOneEof) {
  for (std::string_view text : {"", "a", "a b c", "-- c", "'x'"}) {
    auto r = tokenize_sql(text);
    // ASSERT rather than EXPECT, so a failure stops before r is dereferenced or back() is called
    // on an empty list.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().kind, TokenKind::Eof);
    // Every token except the last is checked. The bound is written as i + 1 < size so the unsigned
    // size is never decremented.
    for (size_t i = 0; i + 1 < r->size(); ++i) EXPECT_NE((*r)[i].kind, TokenKind::Eof);
  }
}

// Whole tokens are compared, not display strings, so the payloads are checked exactly. "Where" in
// mixed case becomes Keyword::Where, while "Name" stays an identifier with its case kept.
TEST(Lexer, PayloadsAreKept) {
  auto r = tokenize_sql("Name 'Txt' 2.5 $3 Where");
  ASSERT_TRUE(r.has_value());
  // Five tokens plus Eof. The Eof at index 5 is left to the test above.
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0], Token::ident("Name"));
  EXPECT_EQ((*r)[1], Token::str("Txt"));
  EXPECT_EQ((*r)[2], Token::number(2.5));
  EXPECT_EQ((*r)[3], Token::parameter(3));
  EXPECT_EQ((*r)[4], Token::keyword(Keyword::Where));
}

TEST(Lexer, LongInputsStayLinear) {
  // A large statement (and a long run of one operator) lexes without trouble.
  std::string text = "INSERT INTO t (a) VALUES ";
  // Each "(1)," adds four tokens. With the seven-token prefix, the last row and Eof, the total is
  // 400011.
  for (int i = 0; i < 100000; ++i) text += "(1),";
  text += "(2)";
  auto r = tokenize_sql(text);
  ASSERT_TRUE(r.has_value());
  // 7 tokens before VALUES' rows, 4 per "(1),", 3 for "(2)", and Eof.
  EXPECT_EQ(r->size(), 7u + 4u * 100000u + 3u + 1u);
}

// keyword_text is the lowercase SQL word. keyword_name is the enum spelling that Kw(...) displays.
TEST(Keywords, TextAndNameTables) {
  EXPECT_EQ(keyword_text(Keyword::Select), "select");
  EXPECT_EQ(keyword_text(Keyword::VectorNear), "vector_near");
  EXPECT_EQ(keyword_text(Keyword::None_), "none");
  EXPECT_EQ(keyword_text(Keyword::Compact), "compact");
  EXPECT_EQ(keyword_name(Keyword::None_), "None_");
  EXPECT_EQ(keyword_name(Keyword::ILike), "ILike");
  // Every keyword's text lexes back to that keyword, in any ASCII case.
  for (size_t i = 0; i < kKeywordCount; ++i) {
    // Casting each index below kKeywordCount visits the keywords by their underlying value.
    Keyword kw = Keyword(i);
    std::string text(keyword_text(kw));
    auto r = tokenize_sql(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ((*r)[0], Token::keyword(kw)) << text;
    EXPECT_EQ(keyword_from_word(text), kw);
  }
  // keyword_from_word matches whole words only. A keyword with extra letters, and the empty word,
  // both give nullopt.
  EXPECT_EQ(keyword_from_word("SELECTS"), std::nullopt);
  EXPECT_EQ(keyword_from_word(""), std::nullopt);
  EXPECT_EQ(keyword_from_word("VECTOR_NEARX"), std::nullopt);
}

// format_f64_debug is the form shown inside Num(...), as Num(3.0) below confirms. format_f64_plain
// never uses an exponent.
TEST(TokenDisplay, NumberForms) {
  struct Case {
    double value;
    const char* debug;
    const char* plain;
  };
  // In these rows the debug form switches to an exponent from 1e16 up and below 1e-4 (compare 1e15
  // with 1e16, and 1e-4 with 1e-5). Whole values keep ".0" in debug and drop it in plain. Negative
  // zero keeps its sign in both.
  const Case cases[] = {
      {3.0, "3.0", "3"},
      {0.25, "0.25", "0.25"},
      {-2.5, "-2.5", "-2.5"},
      {-1.0, "-1.0", "-1"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e16, "1.5e16", "15000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "1e-5", "0.00001"},
      {-1.25e-7, "-1.25e-7", "-0.000000125"},
      {1e300, "1e300", nullptr},
      {5e-324, "5e-324", nullptr},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64_debug(c.value), c.debug);
    // A null plain form skips the check. 1e300 is checked on its own below, and 5e-324 is not
    // checked.
    if (c.plain != nullptr) {
      EXPECT_EQ(format_f64_plain(c.value), c.plain);
    }
  }
  // In the plain form, 1e300 is its shortest digits padded with zeros: "1" and 300 zeros.
  EXPECT_EQ(format_f64_plain(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(Token::number(3).display(), "Num(3.0)");
  EXPECT_EQ(Token::parameter(2).display(), "Param(2)");
  EXPECT_EQ(Token::keyword(Keyword::From).display(), "Kw(From)");
  EXPECT_EQ(Token::punct(TokenKind::VecCosineOp).display(), "VecCosineOp");
}

// The encoding grows from one to four bytes with the code point. 0xD800 is a surrogate, not a
// scalar value, so it comes out as the bytes of U+FFFD.
TEST(TokenDisplay, EncodeChar) {
  EXPECT_EQ(encode_char_utf8(U'a'), "a");
  EXPECT_EQ(encode_char_utf8(0xE9), "\xc3\xa9");
  EXPECT_EQ(encode_char_utf8(0x65E5), "\xe6\x97\xa5");
  EXPECT_EQ(encode_char_utf8(0x1F600), "\xf0\x9f\x98\x80");
  EXPECT_EQ(encode_char_utf8(0xD800), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace qd
