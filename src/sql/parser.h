// Parser: the token cursor every SQL parser reads through, with the shared expect-readers
// and their exact error texts, the $n parameter binding rules, and a nesting-depth budget
// that keeps recursive parsers off the end of the stack.
//
// Conventions for parse routines built on it: look at the current token with peek()/at(),
// consume with advance()/next_token()/eat()/the expect-readers, and return the first
// QueryError unchanged. The cursor never moves past the final Eof.
#pragma once
#include <algorithm>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/plan_types.h"
#include "sql/token.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// Deepest nesting accepted: 256 levels of brackets, and the same budget for everything a
// parser recurses on (parenthesised groups, NOT chains, unary minus chains) and for the
// levels a chain of binary operators stacks up in the tree it builds.
inline constexpr size_t kMaxNestingDepth = 256;

// InvalidValue "query nesting too deep (> 256 levels of parentheses/brackets)".
QueryError nesting_too_deep_error();
// The same refusal where operators took the levels: "query nesting too deep (> 256 levels
// of operators and parentheses/brackets)".
QueryError operator_nesting_too_deep_error();
// Either of the two: the text's shape alone gives it, whatever values are bound.
bool is_nesting_too_deep(const QueryError& e);

// Bracket depth over a run of tokens: LParen and LBracket add one, RParen and RBracket
// subtract one unless the depth is already 0; braces do not count. The lexer keeps one as
// it goes, so the depth check of tokenize_checked costs no second walk.
struct BracketDepth {
  size_t depth = 0;
  size_t deepest = 0;
  void see(TokenKind k) {
    if (k == TokenKind::LParen || k == TokenKind::LBracket) {
      if (++depth > deepest) deepest = depth;
    } else if ((k == TokenKind::RParen || k == TokenKind::RBracket) && depth > 0) {
      --depth;
    }
  }
};

// Greatest bracket depth over a token list.
size_t bracket_depth(const std::vector<Token>& tokens);

// Holds one level of the parser's nesting budget; gives it back when destroyed.
// Obtained from Parser::enter_nesting; must not outlive the Parser.
class [[nodiscard]] NestingGuard {
 public:
  NestingGuard(NestingGuard&& o) noexcept : depth_(std::exchange(o.depth_, nullptr)) {}
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  NestingGuard& operator=(NestingGuard&&) = delete;
  ~NestingGuard() {
    if (depth_) --*depth_;
  }

 private:
  friend class Parser;
  explicit NestingGuard(size_t* depth) : depth_(depth) {}
  size_t* depth_;
};

// Refuses a bound value that no $n of `tokens` reads, past the highest $n or below it: a
// value no parameter takes was meant for a test the text does not hold.
QResult<void> check_param_count(std::span<const Token> tokens, size_t given);

// The same rule over the $n numbers a statement reads (any order, repeats allowed).
QResult<void> check_param_numbers(std::span<const uint64_t> used, size_t given);

// A bare ALL where one table is named: after FROM it means every node, so it names no table.
QueryError bare_all_as_table();
// A double-quoted word where a text or a value is taken: it names a member, so it is no
// text there, and the road that cannot read a member there refuses it in these words.
QueryError quoted_name_as_value(std::string_view name);
// `text` between two `quote`s (' for a text, " for a name) as the lexer reads it back: a quote
// inside is written twice.
std::string written_quoted(std::string_view text, char quote);
// The other way round: a single-quoted text where a name is taken (a table, a label, a member,
// a map key, a column). It is a text, so it names nothing there; read as the name it spells,
// one spelling would be a text in a WHERE and a name in a map. Every name reader refuses it so.
QueryError quoted_text_as_name(std::string_view text);

class Parser {
 public:
  // Takes the token list (an Eof is appended when it does not end with one) and the values
  // bound to $1, $2, ... (empty without parameters). The cursor starts at token 0.
  explicit Parser(std::vector<Token> tokens, std::vector<JsonValue> params = {});
  // Reads `tokens` where they are (a prepared query's, parsed again on every run): they
  // must end with Eof and outlive the parser.
  Parser(std::span<const Token> tokens, std::vector<JsonValue> params);

  // ---- Looking ----
  const Token& peek() const { return tokens_[pos_]; }
  // The token `ahead` places after the current one; Eof past the end.
  const Token& peek_at(size_t ahead) const;
  TokenKind peek_kind() const { return peek().kind; }
  bool at(TokenKind k) const { return peek().kind == k; }
  bool at_kw(Keyword kw) const { return peek().is_kw(kw); }
  bool at_eof() const { return peek().kind == TokenKind::Eof; }

  // ---- Moving ----
  // Advances by one unless the current token is Eof.
  void advance() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  // The current token, then advance; at Eof keeps returning Eof. The token lives as long
  // as the parser's list.
  const Token& next_token();
  // Consumes the current token when it has kind `k` (or is keyword `kw`).
  bool eat(TokenKind k);
  bool eat_kw(Keyword kw);
  // Position for look-ahead and backtracking; set_position clamps to the final Eof.
  size_t position() const { return pos_; }
  void set_position(size_t pos) { pos_ = pos < tokens_.size() ? pos : tokens_.size() - 1; }

  std::span<const Token> tokens() const { return tokens_; }
  // From the cursor on, drops the qualifier `name.` before a member (`x.n` reads as `n`): a
  // table's alias names the table in the clauses after FROM as in its select list. Tokens read
  // so far stay where they are.
  void drop_qualifier(std::string_view name);
  const std::vector<JsonValue>& params() const { return params_; }

  // ---- Errors at the current token ----
  // UnexpectedEof(expected) at Eof, else Expected(expected, display of current token).
  QueryError error_expected(std::string_view expected) const;
  // Expected(expected, display of current token), also at Eof ("got `Eof`").
  QueryError error_got(std::string_view expected) const;
  // error_expected where a name may stand: a keyword there is told to be quoted.
  QueryError error_expected_name(std::string_view expected) const;

  // ---- Expect-readers ----
  // Consumes keyword `kw` or fails without moving: "unexpected end of input, expected X" /
  // "expected X, got `...`" with X = `expected` (usually the keyword in capitals).
  QResult<void> expect_keyword(Keyword kw, std::string_view expected);
  // FROM after a SELECT list. An arithmetic operator there means the user wrote an
  // expression over a column, which gets its own message rather than "expected FROM".
  QResult<void> expect_from_after_select_list();
  // "*", "+", "-" or "/" at the current token, else empty.
  std::string_view arithmetic_operator() const;
  // Consumes the current token in every case. Ident and a double-quoted Str give their text,
  // Kw the keyword's lower-case text; a single-quoted Str fails with quoted_text_as_name,
  // anything else with the expected text "identifier".
  QResult<std::string> expect_name();
  // expect_name, but a single-quoted text is taken too: for a word of the statement that is
  // no name (an option's value, `SET WAL_FORMAT = 'json'`; `POINT`). An option's name and an
  // index method are names: a single-quoted text there is refused.
  QResult<std::string> expect_word();
  // quoted_text_as_name when the current token is a single-quoted text; nothing moves.
  QResult<void> refuse_quoted_text_name() const;
  // expect_name() where one table is named (a label, INSERT INTO, SHOW CREATE TABLE ...): a bare ALL,
  // which after FROM means every node, is refused; "ALL" quoted names a table called ALL.
  QResult<std::string> expect_table_name();
  // Consume the token or fail without moving, expected texts "(", ")", "[", "]", ".", ",".
  QResult<void> expect_lparen();
  QResult<void> expect_rparen();
  QResult<void> expect_lbracket();
  QResult<void> expect_rbracket();
  QResult<void> expect_dot();
  QResult<void> expect_comma();
  // Consumes a token of kind `k`; otherwise fails with Expected(expected, display) without
  // moving, also at Eof.
  QResult<void> expect_token(TokenKind k, std::string_view expected);
  // Consumes the current token. Num gives its value; $n gives its bound value when that is
  // a JSON number (integers converted). Errors: ParamOutOfRange, ParamType "number",
  // UnexpectedEof "number", Expected "number".
  QResult<double> expect_number();
  // expect_number, then: not finite or below zero (-0 counts as 0) fails with InvalidValue
  // "expected non-negative integer, got X" (X in plain form), and so does a fraction. An
  // integer literal or a bound integer is read exactly; a float of 2^53 or more fails, naming
  // no one integer. A literal beyond 2^63 - 1, the largest int a parameter binds, fails too,
  // naming `clause` (LIMIT, OFFSET) when given, so a count reads alike written or bound.
  QResult<uint64_t> expect_non_negative_int(std::string_view clause = {});
  QResult<uint64_t> expect_uint() { return expect_non_negative_int(); }
  // = Eq, != and <> Neq, < Lt, > Gt, <= Lte, >= Gte, ILIKE ILike; consumed on success.
  // Anything else, Eof included, fails without moving with Expected "comparison operator
  // (=, !=, <>, <, >, <=, >=, ILIKE)".
  QResult<CmpOp> expect_cmp_op();
  // "(" item ("," item)* ")": read_item() reads one item and returns a QResult; the first
  // failure is returned as it is.
  template <class ReadItem>
  QResult<void> paren_list(ReadItem&& read_item) {
    if (auto r = expect_lparen(); !r) return r;
    do {
      if (auto r = read_item(); !r) return std::unexpected(r.error());
    } while (eat(TokenKind::Comma));
    return expect_rparen();
  }
  // "(" name ("," name)* ")" with expect_name.
  QResult<std::vector<std::string>> paren_name_list();
  // Consumes the current token. Str gives its text; $n gives its bound value when that is a
  // JSON string (ParamOutOfRange / ParamType "string" otherwise); a double-quoted name
  // fails with quoted_name_as_value; Eof fails with
  // UnexpectedEof "string literal", any other token with Expected "string literal".
  QResult<std::string> expect_string();

  // ---- Parameters ----
  // The value bound to $n (n counts from 1); ParamOutOfRange when n is 0 or beyond the
  // bound values.
  QResult<const JsonValue*> param(uint64_t n) const;
  // How many times param() has been asked, successfully or not: a prepared query's
  // template counts on every bound value having gone where it can find it.
  size_t param_reads() const { return param_reads_; }

  // ---- NOW() ----
  // The time texts NOW() gave while the statement was read (written_numbers keeps them).
  void note_now_text(std::string text) { now_texts_.push_back(std::move(text)); }
  const std::vector<std::string>& now_texts() const { return now_texts_; }

  // ---- Nesting budget ----
  // Takes one level of the nesting budget for as long as the returned guard lives. A
  // recursive parser calls it once per level it descends (a parenthesised group, a NOT, a
  // unary minus, a nested call); beyond kMaxNestingDepth levels it fails with
  // nesting_too_deep_error(), so hostile input ends in an error rather than a stack
  // overflow.
  QResult<NestingGuard> enter_nesting();
  size_t nesting_depth() const { return depth_; }

  // ---- Tree height ----
  // A chain of operators is folded in a loop, so the parser's own depth does not show how
  // tall a tree it builds; walking, copying and freeing that tree recurse once per level.
  // The fold measures each operand from mark_height() on (the deepest level held since,
  // above the current one), and hands its own height on to the chain around it.
  size_t mark_height() { return std::exchange(reached_, depth_); }
  size_t height_since_mark() const { return reached_ - depth_; }
  void end_height(size_t mark, size_t height) { reached_ = std::max(mark, depth_ + height); }

 private:
  QResult<void> expect_punct(TokenKind k, std::string_view expected);

  std::vector<Token> owned_;
  std::list<std::vector<Token>> rewritten_;  // drop_qualifier's lists; earlier ones outlive it
  std::span<const Token> tokens_;  // owned_, or the caller's
  std::vector<JsonValue> params_;
  mutable size_t param_reads_ = 0;
  std::vector<std::string> now_texts_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t reached_ = 0;  // deepest level held since the last mark_height()
};

// One precedence level of a binary expression: `operand (op operand)*` with `op` either of
// `a` and `b`, folded from the left as combine(op, left, right). Stops at the first error.
// Each operator raises the tree one level over its taller side; a tree that would stand
// deeper than the nesting budget is refused before it is built.
template <class Operand, class Combine>
auto parse_left_fold(Parser& p, TokenKind a, TokenKind b, Operand operand, Combine combine)
    -> decltype(operand(p)) {
  const size_t mark = p.mark_height();
  auto left = operand(p);
  if (!left) return left;
  size_t height = p.height_since_mark();
  while (p.at(a) || p.at(b)) {
    const TokenKind op = p.next_token().kind;
    p.mark_height();
    auto right = operand(p);
    if (!right) return right;
    height = std::max(height, p.height_since_mark()) + 1;
    if (p.nesting_depth() + height > kMaxNestingDepth) return std::unexpected(operator_nesting_too_deep_error());
    *left = combine(op, std::move(*left), std::move(*right));
  }
  p.end_height(mark, height);
  return left;
}

// A minus sign before an operand, the cursor on the "-": combine(-, zero, operand), so an
// integer stays one and a missing value stays missing.
template <class Operand, class Combine, class E>
auto parse_minus_sign(Parser& p, Operand operand, Combine combine, E zero) -> decltype(operand(p)) {
  QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
  const TokenKind minus = p.next_token().kind;
  auto x = operand(p);
  if (!x) return x;
  return combine(minus, std::move(zero), std::move(*x));
}

// Parser::expect_cmp_op under the name the statement parsers use.
inline QResult<CmpOp> parse_cmp_op(Parser& p) { return p.expect_cmp_op(); }

// The key after "->" or "->>": Ident and Str give their text, Kw its lower-case text, and
// the token is consumed; any other token gives "" and is left. Cannot fail.
std::string take_name_text(Parser& p);

// A clause or target written twice has no single reading (the last one would silently win):
// InvalidValue "<what> is given twice".
QueryError given_twice(std::string_view what);
inline std::string read_path_key(Parser& p) { return take_name_text(p); }

}  // namespace qd
