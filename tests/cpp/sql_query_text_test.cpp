// Query text entry: the nesting limit (bracket scan and the parser's depth budget) and the
// raw-text helpers find_word and match_source_label.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/query_text.h"

namespace qd {
namespace {

// The one message expected from every depth failure, whether it comes from the bracket scan or
// from the parser's nesting budget.
const char* kNestingMessage = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";

// Concatenates n copies of s; n of 0 gives "". The reserve keeps million-copy inputs from
// regrowing the buffer.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct DepthCase {
  std::string text;
  size_t depth;
};

class BracketDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(BracketDepth, Measured) {
  // Tokenizes first, then measures the deepest count of open brackets over the token list.
  auto toks = tokenize_sql(GetParam().text);
  ASSERT_TRUE(toks.has_value());
  EXPECT_EQ(bracket_depth(*toks), GetParam().depth) << GetParam().text;
}

// Parentheses and square brackets share one count: "f(a, (b), [c, (d)])" reaches 3 through f(, [
// and the inner (. "((a)))" peaks at 2, and ")))(((" still reaches 3. "{{{{ }}}}" stays at 0, so
// braces are not counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BracketDepth,
    ::testing::Values(DepthCase{"", 0}, DepthCase{"((a)))", 2},
                      // Surplus closers never go below zero.
                      DepthCase{")))(((", 3}, DepthCase{"[([x])]", 3},
                      // Braces and brackets inside strings do not count.
                      DepthCase{"{{{{ }}}}", 0}, DepthCase{"'((([[['", 0},
                      DepthCase{"f(a, (b), [c, (d)])", 3}));

TEST(NestingLimit, BracketScanAcceptsExactly256) {
  // Both bracket kinds are checked the same way: 256 levels pass and 257 are refused.
  for (std::string_view open : {"(", "["}) {
    std::string close = open == "(" ? ")" : "]";
    auto ok = tokenize_checked(repeat(open, 256) + "x" + repeat(close, 256));
    EXPECT_TRUE(ok.has_value());

    auto deep = tokenize_checked(repeat(open, 257) + "x" + repeat(close, 257));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), kNestingMessage);
  }
  // Mixed kinds add up; a lexer error still wins over the depth check.
  auto mixed = tokenize_checked(repeat("([", 129));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message(), kNestingMessage);
  // The error is the lexer's even with 300 opens before the "#", so tokens are checked before
  // depth is measured.
  auto lex_error = tokenize_checked(repeat("(", 300) + "#");
  ASSERT_FALSE(lex_error.has_value());
  EXPECT_EQ(lex_error.error().message(), "expected valid SQL token, got `#`");
}

TEST(NestingLimit, HugeBracketRunIsRefusedCleanly) {
  // A million opens end in the same nesting message.
  auto r = tokenize_checked(repeat("(", 1000000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kNestingMessage);
}

// A small recursive reader in the shape the condition and score parsers have: each NOT,
// unary minus or parenthesised group takes one level of the cursor's budget.
QResult<int> read_chain(Parser& p) {
  // Each NOT, dash or "(" takes one level from the parser's budget before recursing. Its guard
  // releases that level when this call returns, on success or failure. The result counts levels,
  // so "NOT NOT 1" gives 2.
  if (p.at_kw(Keyword::Not) || p.at(TokenKind::Dash) || p.at(TokenKind::LParen)) {
    auto guard = p.enter_nesting();
    if (!guard) return std::unexpected(guard.error());
    // This is read before advance, because advance consumes the token that tells a group from a
    // prefix operator.
    bool paren = p.at(TokenKind::LParen);
    p.advance();
    auto inner = read_chain(p);
    if (!inner) return inner;
    if (paren) {
      if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
    }
    return *inner + 1;
  }
  // The innermost item must be a number and counts as level 0.
  auto n = p.expect_number();
  if (!n) return std::unexpected(n.error());
  return 0;
}

QResult<int> read_chain_text(const std::string& text, size_t* depth_after = nullptr) {
  auto toks = tokenize_sql(text);
  if (!toks) return std::unexpected(toks.error());
  Parser p(std::move(*toks));
  auto r = read_chain(p);
  // The depth is read after the read finishes, even on failure, so the tests can check that every
  // guard was released.
  if (depth_after) *depth_after = p.nesting_depth();
  return r;
}

struct ChainCase {
  const char* name;
  std::string unit;  // one level of the chain
  std::string tail;  // closes one level
};

class NestingBudget : public ::testing::TestWithParam<ChainCase> {};

TEST_P(NestingBudget, LimitIs256Levels) {
  const ChainCase& c = GetParam();
  // The 99 sentinel makes it visible if depth_after was never written.
  size_t depth_after = 99;
  auto ok = read_chain_text(repeat(c.unit, 256) + "1" + repeat(c.tail, 256), &depth_after);
  ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message();
  EXPECT_EQ(*ok, 256);
  EXPECT_EQ(depth_after, 0u);  // every guard gave its level back

  // One level past the limit must fail, and the depth must still return to 0, which shows the
  // guards unwind on the error path too.
  auto deep = read_chain_text(repeat(c.unit, 257) + "1" + repeat(c.tail, 257), &depth_after);
  ASSERT_FALSE(deep.has_value()) << c.name;
  EXPECT_EQ(deep.error().message(), kNestingMessage);
  EXPECT_EQ(depth_after, 0u);
}

TEST_P(NestingBudget, VeryLongChainFailsInsteadOfOverflowingTheStack) {
  const ChainCase& c = GetParam();
  // 200000 levels per chain kind must end in the nesting error.
  auto r = read_chain_text(repeat(c.unit, 200000) + "1" + repeat(c.tail, 200000));
  ASSERT_FALSE(r.has_value()) << c.name;
  EXPECT_EQ(r.error().message(), kNestingMessage);
}

INSTANTIATE_TEST_SUITE_P(Chains, NestingBudget,
                         ::testing::Values(ChainCase{"not", "NOT ", ""},
                                           ChainCase{"minus", "- ", ""},
                                           ChainCase{"parens", "(", ")"}));

TEST(NestingBudget, LevelsOfDifferentKindsAddUp) {
  // Each "NOT (" takes two levels, so 128 of them use exactly 256, and the extra "- " makes 257.
  auto ok = read_chain_text(repeat("NOT (", 128) + "1" + repeat(")", 128));
  ASSERT_TRUE(ok.has_value());
  auto deep = read_chain_text(repeat("NOT (", 128) + "- 1" + repeat(")", 128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), kNestingMessage);
}

TEST(NestingBudget, GuardsCanBeHeldAndReleasedInAnyNesting) {
  // An empty token list is enough, because only the budget is used.
  Parser p({});
  {
    auto a = p.enter_nesting();
    ASSERT_TRUE(a.has_value());
    {
      auto b = p.enter_nesting();
      ASSERT_TRUE(b.has_value());
      // moved now holds b's level, so depth stays 2 until moved is destroyed. After that, b's
      // destruction returns nothing, which leaves depth 1.
      NestingGuard moved = std::move(*b);  // a moved-from guard gives nothing back
      EXPECT_EQ(p.nesting_depth(), 2u);
    }
    EXPECT_EQ(p.nesting_depth(), 1u);
  }
  EXPECT_EQ(p.nesting_depth(), 0u);
}

// The whole query entry: brackets, NOT chains and unary minus chains share the limit, and
// input far beyond it fails with the nesting message instead of exhausting the stack.
struct QueryDepthCase {
  const char* name;
  std::string text;
  bool too_deep;
};

class QueryNesting : public ::testing::TestWithParam<QueryDepthCase> {};

TEST_P(QueryNesting, Limit) {
  // A case that is not too deep may still fail for other reasons; it just must not fail with the
  // nesting message.
  const QueryDepthCase& c = GetParam();
  auto r = parse_query_text(c.text, {});
  if (c.too_deep) {
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), kNestingMessage) << c.name;
  } else if (!r.has_value()) {
    EXPECT_NE(r.error().message(), kNestingMessage) << c.name;
  }
}

const std::string kWhere = "SELECT * FROM t WHERE ";
const std::string kOrder = "SELECT * FROM t ORDER BY ";

// 200 "NOT (" units make 400 levels, which is over the limit. "brackets 257" leaves its brackets
// unclosed and still trips the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryNesting,
    ::testing::Values(
        QueryDepthCase{"parens 256", kWhere + repeat("(", 256) + "a = 1" + repeat(")", 256), false},
        QueryDepthCase{"parens 257", kWhere + repeat("(", 257) + "a = 1" + repeat(")", 257), true},
        // The bracket check runs before parsing: the syntax error is never reached.
        QueryDepthCase{"parens 257 then junk", "SELECT FROM FROM " + repeat("(", 257), true},
        QueryDepthCase{"brackets 257", kWhere + "a IN " + repeat("[", 257), true},
        QueryDepthCase{"not 256", kWhere + repeat("NOT ", 256) + "a = 1", false},
        QueryDepthCase{"not 257", kWhere + repeat("NOT ", 257) + "a = 1", true},
        QueryDepthCase{"not 1e6", kWhere + repeat("NOT ", 1000000) + "a = 1", true},
        QueryDepthCase{"not and parens", kWhere + repeat("NOT (", 200) + "a = 1" + repeat(")", 200), true},
        QueryDepthCase{"minus 256", kOrder + repeat("- ", 256) + "BM25(body, 'x')", false},
        QueryDepthCase{"minus 1e6", kOrder + repeat("- ", 1000000) + "BM25(body, 'x')", true}));

struct WordCase {
  std::string text;
  std::string word;
  std::optional<size_t> want;
};

class FindWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(FindWord, Position) {
  // The result is the byte offset of the first whole-word match, or nullopt. Letters and digits
  // next to the word disqualify it, as in "matches", "rematch" and "match2". An underscore does
  // not: "x_match" gives 2 and "match_x" gives 0. "rematch then match(" skips the first hit and
  // gives 13. An empty word gives nullopt.
  EXPECT_EQ(find_word(GetParam().text, GetParam().word), GetParam().want)
      << GetParam().text << " / " << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindWord,
    ::testing::Values(WordCase{"select from match (a)", "match", 12},
                      WordCase{"match", "match", 0},
                      WordCase{"matches rematch match2", "match", std::nullopt},
                      WordCase{"x_match (a)", "match", 2},
                      WordCase{"match_x (a)", "match", 0},
                      WordCase{"rematch then match(", "match", 13},
                      WordCase{"view v as select", "as", 7},
                      WordCase{"view as_of as select", "as", 5},
                      WordCase{"", "match", std::nullopt},
                      WordCase{"abc", "", std::nullopt}));

struct LabelCase {
  std::string text;
  std::optional<std::string> want;
};

class MatchSourceLabel : public ::testing::TestWithParam<LabelCase> {};

// The label is taken from the first node after the word MATCH, with or without a space before "(".
// The text after the node's colon is kept up to a space, "{" or ")", and "MATCH (a:b:c)" keeps
// "b:c". A node with no colon gives its name. A space after "(", an empty node, an empty label or
// a missing "(" gives nullopt. In the last row, the label keeps the bytes before the three-byte
// sequence and drops the sequence and what follows.
TEST_P(MatchSourceLabel, Label) { EXPECT_EQ(match_source_label(GetParam().text), GetParam().want) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchSourceLabel,
    ::testing::Values(
        LabelCase{"SELECT b.name FROM MATCH (a:people)-[:knows]->(b) RETURN b", "people"},
        LabelCase{"MATCH (:people)", "people"},
        LabelCase{"MATCH (a)", "a"},
        LabelCase{"MATCH(a:places)", "places"},
        LabelCase{"MATCH (a:places {name: 'x'})", "places"},
        LabelCase{"match (a:places{name: 'x'})", "places"},
        LabelCase{"MATCH (a:b:c)", "b:c"},
        LabelCase{"MATCH ( a:people)", std::nullopt},
        LabelCase{"MATCH ()", std::nullopt},
        LabelCase{"MATCH (a:)", std::nullopt},
        LabelCase{"MATCH a", std::nullopt},
        LabelCase{"SELECT * FROM people", std::nullopt},
        LabelCase{"SELECT * FROM matches (a:c)", std::nullopt},
        LabelCase{"rematch (a:c)", std::nullopt},
        LabelCase{"match2 (a:c)", std::nullopt},
        LabelCase{"x_match (a:c)", "c"},
        LabelCase{"match_x (a:c)", "c"},
        // The word inside a string literal before the real pattern is found first.
        LabelCase{"SELECT 'match (s:str)' FROM MATCH (a:real)", "str"},
        LabelCase{"MATCH (a:caf\xc3\xa9\xe2\x80\x83x)", "caf\xc3\xa9"}));

}  // namespace
}  // namespace qd
