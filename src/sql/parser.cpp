/*
 * The token cursor and shared reading helpers of the SQL parsers: the parser walks a token list
 * that always ends in Eof, and reads names, numbers, strings, comparison operators and bound $n
 * parameters from it, each refusal worded for the token it expected. check_param_count and
 * check_param_numbers set the $n numbers a statement reads against the number of values given, and
 * param counts every read. enter_nesting bounds the depth of nested parentheses, and
 * is_nesting_too_deep recognizes the two depth errors by their text. drop_qualifier rewrites the
 * tokens still unread, and tokens_ then views the list kept in rewritten_.
 */
#include "sql/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "sql/condition.h"
#include "util/numeric.h"

namespace qd {

QueryError nesting_too_deep_error() {
  return QueryError::invalid_value("query nesting too deep (> " + std::to_string(kMaxNestingDepth) +
                                   " levels of parentheses/brackets)");
}

QueryError operator_nesting_too_deep_error() {
  return QueryError::invalid_value("query nesting too deep (> " + std::to_string(kMaxNestingDepth) +
                                   " levels of operators and parentheses/brackets)");
}

// Matches on the message text, not on a separate error kind; both messages come from the two
// builders above, so a change to their wording carries over here.
bool is_nesting_too_deep(const QueryError& e) {
  if (!std::holds_alternative<QueryError::InvalidValue>(e.detail)) return false;
  const std::string m = e.message();
  return m == nesting_too_deep_error().message() || m == operator_nesting_too_deep_error().message();
}

// Feeds every token's kind to a BracketDepth and returns the deepest level it recorded, so a depth
// can be known before any parsing.
size_t bracket_depth(const std::vector<Token>& tokens) {
  BracketDepth d;
  for (const Token& t : tokens) d.see(t.kind);
  return d.deepest;
}

Parser::Parser(std::vector<Token> tokens, std::vector<JsonValue> params)
    : owned_(std::move(tokens)), params_(std::move(params)) {
  // The cursor's invariant (pos always names a token, the last one is Eof) must hold even
  // for hand-built lists.
  if (owned_.empty() || owned_.back().kind != TokenKind::Eof) owned_.push_back(Token::eof());
  tokens_ = owned_;
}

// Tokens that already end in Eof are viewed, not copied, so the caller's storage must outlive the
// parser; otherwise they are copied into owned_ and an Eof is appended.
Parser::Parser(std::span<const Token> tokens, std::vector<JsonValue> params)
    : tokens_(tokens), params_(std::move(params)) {
  if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) {
    owned_.assign(tokens.begin(), tokens.end());
    owned_.push_back(Token::eof());
    tokens_ = owned_;
  }
}

// Tokens before pos_ are kept as they are. From pos_ on, each `name .` that qualifies a member is
// removed and the member token after it is marked qualified: with name t, `t . n` becomes a
// qualified `n`.
void Parser::drop_qualifier(std::string_view name) {
  std::vector<Token> out(tokens_.begin(), tokens_.begin() + ptrdiff_t(pos_));
  for (size_t i = pos_; i < tokens_.size(); ++i) {
    // The bound i + 2 < size leaves a token after the dot, at the least the final Eof.
    const Token& t = tokens_[i];
    // `x.` after another dot is a nested member's part (`m.x.n`), no qualifier.
    // Before a quoted text (`x.'name'`) it stays, for the readers that refuse that text as a member.
    const bool qualifier = t.names_qualifier(name) && i + 2 < tokens_.size() &&
                           tokens_[i + 1].kind == TokenKind::Dot && (i == 0 || tokens_[i - 1].kind != TokenKind::Dot) &&
                           !(tokens_[i + 2].kind == TokenKind::Str && !tokens_[i + 2].double_quoted);
    if (qualifier) {
      ++i;
      if (i + 1 < tokens_.size()) {
        out.push_back(tokens_[++i]);
        out.back().qualified = true;
      }
      continue;
    }
    out.push_back(t);
  }
  tokens_ = rewritten_.emplace_back(std::move(out));
}

// Any read past the end gives the last token, Eof; the i < pos_ test catches pos_ + ahead wrapping
// round, as with ahead = SIZE_MAX.
const Token& Parser::peek_at(size_t ahead) const {
  size_t i = pos_ + ahead;
  if (i >= tokens_.size() || i < pos_) i = tokens_.size() - 1;
  return tokens_[i];
}

// The reference points into tokens_, which advancing does not change, so it stays valid after the
// cursor moves.
const Token& Parser::next_token() {
  const Token& t = tokens_[pos_];
  advance();
  return t;
}

bool Parser::eat(TokenKind k) {
  if (!at(k)) return false;
  advance();
  return true;
}

bool Parser::eat_kw(Keyword kw) {
  if (!at_kw(kw)) return false;
  advance();
  return true;
}

// At Eof this reports an unexpected end rather than showing the Eof token; error_got below always
// names the token it found.
QueryError Parser::error_expected(std::string_view expected) const {
  if (at_eof()) return QueryError::unexpected_eof(std::string(expected));
  return QueryError::expected(std::string(expected), peek().display());
}

// When the token found is a keyword, the message adds a hint to double-quote the name.
QueryError Parser::error_expected_name(std::string_view expected) const {
  QueryError e = error_expected(expected);
  if (!at(TokenKind::Kw)) return e;
  return QueryError::verbatim(e.message() + "; a name spelled like a keyword is written in double quotes: \"" +
                              peek().name_text() + "\"");
}

QueryError Parser::error_got(std::string_view expected) const {
  return QueryError::expected(std::string(expected), peek().display());
}

QResult<void> Parser::expect_keyword(Keyword kw, std::string_view expected) {
  if (eat_kw(kw)) return {};
  return std::unexpected(error_expected(expected));
}

// Returns an empty view for any token that is not one of the four operators.
std::string_view Parser::arithmetic_operator() const {
  switch (peek().kind) {
    case TokenKind::Star: return "*";
    case TokenKind::Plus: return "+";
    case TokenKind::Dash: return "-";
    case TokenKind::Slash: return "/";
    default: return {};
  }
}

// An operator or `||` right after a select item gets its own refusal here; any other token gets
// the plain request for FROM.
QResult<void> Parser::expect_from_after_select_list() {
  if (std::string_view op = arithmetic_operator(); !op.empty()) {
    return std::unexpected(QueryError::invalid_value(
        "expressions are not supported in a select list (`" + std::string(op) +
        "` after a column); select the column and compute the value in Python"));
  }
  if (at(TokenKind::Concat)) {
    return std::unexpected(QueryError::invalid_value(
        "`||` after this select item is not supported: it joins members, texts and calls of scalar functions "
        "(`s || t`, `LOWER(s) || '!'`), not aggregates, CASE, paths or score items"));
  }
  return expect_keyword(Keyword::From, "FROM");
}

// Each quote character inside the text is doubled: it's with ' gives 'it''s'.
std::string written_quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) out.append(c == quote ? 2 : 1, c);
  out.push_back(quote);
  return out;
}

QueryError quoted_text_as_name(std::string_view text) {
  return QueryError::invalid_value("a quoted text (" + written_quoted(text, '\'') +
                                   ") stands where a name is expected: a quoted text is a text, not a name; "
                                   "write the name without quotes, or in double quotes (" +
                                   written_quoted(text, '"') + ")");
}

// Only a single-quoted text is refused; a double-quoted one is a name. The cursor does not move.
QResult<void> Parser::refuse_quoted_text_name() const {
  const Token& t = peek();
  if (t.is(TokenKind::Str) && !t.double_quoted) return std::unexpected(quoted_text_as_name(t.text));
  return {};
}

// On refusal the quoted token is still consumed, so the cursor sits past it.
QResult<std::string> Parser::expect_name() {
  if (auto r = refuse_quoted_text_name(); !r) {
    advance();
    return std::unexpected(r.error());
  }
  return expect_word();
}

// Accepts an identifier, any quoted text and a keyword alike, giving each one's name_text.
QResult<std::string> Parser::expect_word() {
  const Token& t = next_token();
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
    case TokenKind::Kw:
      return t.name_text();
    case TokenKind::Eof:
      return std::unexpected(QueryError::unexpected_eof("identifier"));
    default:
      return std::unexpected(QueryError::expected("identifier", t.display()));
  }
}

QueryError bare_all_as_table() {
  return QueryError::invalid_value(
      "ALL names every node, not one table; quote the name (\"ALL\") for a table called ALL");
}

// Only a bare ALL keyword is refused; a double-quoted "ALL" is a Str token and goes through as a
// name.
QResult<std::string> Parser::expect_table_name() {
  if (at_kw(Keyword::All)) {
    advance();
    return std::unexpected(bare_all_as_table());
  }
  return expect_name();
}

QResult<std::vector<std::string>> Parser::paren_name_list() {
  std::vector<std::string> names;
  QD_TRY(paren_list([&]() -> QResult<void> {
    QD_ASSIGN_OR_RETURN(auto name, expect_name());
    names.push_back(std::move(name));
    return {};
  }));
  return names;
}

QResult<void> Parser::expect_punct(TokenKind k, std::string_view expected) {
  if (eat(k)) return {};
  return std::unexpected(error_expected(expected));
}

QResult<void> Parser::expect_lparen() { return expect_punct(TokenKind::LParen, "("); }
QResult<void> Parser::expect_rparen() { return expect_punct(TokenKind::RParen, ")"); }
QResult<void> Parser::expect_lbracket() { return expect_punct(TokenKind::LBracket, "["); }
QResult<void> Parser::expect_rbracket() { return expect_punct(TokenKind::RBracket, "]"); }
QResult<void> Parser::expect_dot() { return expect_punct(TokenKind::Dot, "."); }
QResult<void> Parser::expect_comma() { return expect_punct(TokenKind::Comma, ","); }

QResult<void> Parser::expect_token(TokenKind k, std::string_view expected) {
  if (eat(k)) return {};
  return std::unexpected(error_got(expected));
}

// With no values given nothing is checked; otherwise every $n number the tokens use is collected.
QResult<void> check_param_count(std::span<const Token> tokens, size_t given) {
  if (given == 0) return {};
  std::vector<uint64_t> used;
  for (const Token& t : tokens)
    if (t.kind == TokenKind::Param) used.push_back(t.param);
  return check_param_numbers(used, given);
}

// Each used number up to `given` is marked once: with fewer than 64 values, one bit in a word (n ≤
// given < 64 keeps the shift inside it); with more, a vector<bool> of given + 1 entries. Numbers
// above `given` are skipped here. Example: 3 values with $1 and $3 used gives highest 3, so the
// loop finds $2 unread and refuses value 2.
QResult<void> check_param_numbers(std::span<const uint64_t> used, size_t given) {
  if (given == 0) return {};
  uint64_t highest = 0;
  // A bit per value; the repeated single-row INSERT passes here on every call.
  uint64_t small = 0;
  std::vector<bool> large(given >= 64 ? given + 1 : 0, false);
  for (uint64_t n : used) {
    highest = std::max(highest, n);
    if (n > given) continue;
    if (given < 64) small |= uint64_t(1) << n;
    else large[n] = true;
  }
  auto read = [&](size_t n) { return given < 64 ? (small >> n & 1) != 0 : bool(large[n]); };
  // Worded only for a refusal: this runs on every call.
  auto values = [&] { return given == 1 ? std::string("1 parameter value") : std::to_string(given) + " parameter values"; };
  // More values than the highest $n: 2 values with only $1 gives "reads $1 to $1".
  if (given > highest) {
    const std::string uses = highest == 0 ? "reads no $n parameter" : "reads $1 to $" + std::to_string(highest);
    return std::unexpected(
        QueryError::invalid_value(values() + " given, but the statement " + uses + "; pass one value per parameter"));
  }
  // Fewer values than the highest $n: the read of the missing one reports it.
  if (given < highest) return {};
  for (size_t n = 1; n <= given; ++n) {
    if (read(n)) continue;
    const std::string k = std::to_string(n);
    return std::unexpected(QueryError::invalid_value(values() + " given, but the statement reads no $" + k +
                                                     ": value " + k + " would be dropped; number the parameters "
                                                     "$1, $2, ... in the order of the values"));
  }
  return {};
}

// Numbers are 1-based; $0 and any number beyond the values given are out of range. param_reads_
// counts every call, failed ones too.
QResult<const JsonValue*> Parser::param(uint64_t n) const {
  ++param_reads_;
  if (n == 0 || n > params_.size()) {
    return std::unexpected(QueryError::param_out_of_range(n, params_.size()));
  }
  return &params_[n - 1];
}

// A parameter passes when its value gives a number.
QResult<double> Parser::expect_number() {
  const Token& t = next_token();
  switch (t.kind) {
    case TokenKind::Num:
      return t.num;
    case TokenKind::Param: {
      QD_ASSIGN_OR_RETURN(auto v, param(t.param));
      if (auto d = v->number()) return *d;
      return std::unexpected(QueryError::param_type(t.param, "number"));
    }
    case TokenKind::Eof:
      return std::unexpected(QueryError::unexpected_eof("number"));
    default:
      return std::unexpected(QueryError::expected("number", t.display()));
  }
}

// Three routes: a whole literal read exactly from its digits, a bound integer, else any number
// accepted only as a finite, non-negative, whole float below 2^53.
QResult<uint64_t> Parser::expect_non_negative_int(std::string_view clause) {
  const Token& t = peek();
  // One largest count, written or bound: 2^63 - 1.
  auto counted = [&](uint64_t u) -> QResult<uint64_t> {
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return u;
    return std::unexpected(QueryError::invalid_value(
        (clause.empty() ? std::string("a count of ") : std::string(clause) + " ") + std::to_string(u) +
        " is beyond 9223372036854775807 (2^63 - 1), the largest count, written or bound"));
  };
  // The digits of a literal beyond 2^53, which its float only rounds: read exactly, or
  // refused beyond 64 bits (a saturated or rounded count is not the one written).
  if (t.is(TokenKind::Num) && t.whole && !t.text.empty()) {
    advance();
    uint64_t u = 0;
    const char* end = t.text.data() + t.text.size();
    // from_chars fails on a value past 64 bits, and a stop short of the end is refused as well.
    auto [ptr, ec] = std::from_chars(t.text.data(), end, u);
    if (ec != std::errc() || ptr != end)
      return std::unexpected(QueryError::invalid_value("expected non-negative integer, got " + t.text +
                                                       ", which is beyond 64 bits"));
    return counted(u);
  }
  if (t.is(TokenKind::Param)) {
    QD_ASSIGN_OR_RETURN(const JsonValue* v, param(t.param));
    if (v->kind() == JsonValue::Kind::U64) {
      advance();
      return counted(v->as_u64());
    }
    // A non-negative signed value is at most 2^63 - 1, so it needs no counted check.
    if (v->kind() == JsonValue::Kind::I64 && v->as_i64() >= 0) {
      advance();
      return uint64_t(v->as_i64());
    }
  }
  // A parameter of any other kind was not consumed above; expect_number reads it again, refusing a
  // non-number.
  QD_ASSIGN_OR_RETURN(auto x, expect_number());
  double d = x;
  // A fraction is refused rather than cut: LIMIT 2.5 has no reading that keeps its words.
  if (!std::isfinite(d) || d < 0.0 || std::trunc(d) != d) {
    return std::unexpected(
        QueryError::invalid_value("expected non-negative integer, got " + format_f64_plain(d)));
  }
  // A float this large stands for many integers: which one the text meant is not known.
  if (d >= 9007199254740992.0) {
    return std::unexpected(QueryError::invalid_value("expected non-negative integer, got " + format_f64_plain(d) +
                                                     ", a float beyond 2^53 that names no one integer"));
  }
  return uint64_t(d);
}

QResult<CmpOp> Parser::expect_cmp_op() {
  std::optional<CmpOp> op = cmp_op_from_token(peek_kind());
  // ILIKE comes as a keyword token, which cmp_op_from_token does not map, so it is matched apart.
  if (!op && at(TokenKind::Kw) && peek().kw == Keyword::ILike) op = CmpOp::ILike;
  if (!op) return std::unexpected(error_got("comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)"));
  advance();
  return *op;
}

QueryError quoted_name_as_value(std::string_view name) {
  return QueryError::invalid_value("\"" + std::string(name) +
                                   "\" is a double-quoted name, which reads a member, and no member is read here; "
                                   "write " + written_quoted(name, '\'') + " for the text");
}

QResult<std::string> Parser::expect_string() {
  // A double-quoted token is refused before it is consumed, so the cursor stays on it.
  if (peek().is(TokenKind::Str) && peek().double_quoted) return std::unexpected(quoted_name_as_value(peek().text));
  const Token& t = next_token();
  switch (t.kind) {
    case TokenKind::Str:
      return std::move(t.text);
    case TokenKind::Param: {
      QD_ASSIGN_OR_RETURN(auto v, param(t.param));
      if (v->is_string()) return v->as_string();
      return std::unexpected(QueryError::param_type(t.param, "string"));
    }
    case TokenKind::Eof:
      return std::unexpected(QueryError::unexpected_eof("string literal"));
    default:
      return std::unexpected(QueryError::expected("string literal", t.display()));
  }
}

// Refused once depth_ reaches kMaxNestingDepth; reached_ keeps the deepest level entered. The
// returned guard is handed the counter's address.
QResult<NestingGuard> Parser::enter_nesting() {
  if (depth_ >= kMaxNestingDepth) return std::unexpected(nesting_too_deep_error());
  if (++depth_ > reached_) reached_ = depth_;
  return NestingGuard(&depth_);
}

// Like expect_word but without an error: on any other token it returns an empty text and leaves
// the cursor where it was.
std::string take_name_text(Parser& p) {
  const Token& t = p.peek();
  std::string out;
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
    case TokenKind::Kw:
      out = t.name_text();
      break;
    default:
      return out;
  }
  p.advance();
  return out;
}

// OrderKeyBinder::seen words its refusal of a repeated ORDER BY key with this.
QueryError given_twice(std::string_view what) {
  return QueryError::invalid_value(std::string(what) + " is given twice");
}

}  // namespace qd
