#include "sql/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "sql/parser.h"
#include "util/ascii.h"
#include "util/json_reader.h"
#include "util/numeric.h"
#include "util/unicode.h"

namespace qd {

namespace {

// Non-ASCII word characters: letters from U+00AA on may start and continue a word,
// numeric characters from U+00B2 on may continue one.
bool is_word_start_cp(char32_t c) { return c >= 0xAA && is_alphabetic(c); }
bool is_word_cont_cp(char32_t c) {
  return (c >= 0xAA && is_alphabetic(c)) || (c >= 0xB2 && is_numeric(c));
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s), n_(s.size()) {
    // About one token per three bytes in value-heavy statements; reserving up front spares
    // the repeated moves of a growing list (untouched capacity costs no memory pages). The
    // cap keeps a huge text of few tokens from asking for gigabytes.
    out_.reserve(std::min<size_t>(n_ / 3 + 2, size_t(1) << 22));
  }

  QResult<std::vector<Token>> run(size_t* deepest = nullptr) {
    while (i_ < n_) {
      QD_TRY(step());
    }
    out_.push_back(Token::eof());
    if (deepest) *deepest = depth_.deepest;
    return std::move(out_);
  }

 private:
  // The byte at i, or -1 past the end. Look-ahead compares only against ASCII, and a
  // UTF-8 lead or continuation byte never equals an ASCII byte, so byte look-ahead gives
  // the same answers as character look-ahead.
  int at(size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : -1; }

  // The whole character at i as text, for messages.
  std::string char_text(size_t i) const {
    std::string t;
    utf8_append(t, utf8_decode(s_, i).cp);
    return t;
  }

  void push(TokenKind k, size_t len) {
    out_.push_back(Token::punct(k));
    i_ += len;
    depth_.see(k);
  }

  static std::unexpected<QueryError> fail(std::string expected, std::string got) {
    return std::unexpected(QueryError::expected(std::move(expected), std::move(got)));
  }

  QResult<void> step() {
    const int c = at(i_);
    const int c1 = at(i_ + 1);
    switch (c) {
      case '\t': case '\n': case '\f': case '\r': case ' ': case ';':
        ++i_;
        return {};
      case '\'': case '"':
        return lex_string(char(c));
      case '(': push(TokenKind::LParen, 1); return {};
      case ')': push(TokenKind::RParen, 1); return {};
      case '*': push(TokenKind::Star, 1); return {};
      case '+': push(TokenKind::Plus, 1); return {};
      case ',': push(TokenKind::Comma, 1); return {};
      case ':': push(TokenKind::Colon, 1); return {};
      case '=': push(TokenKind::Eq, 1); return {};
      case '[': push(TokenKind::LBracket, 1); return {};
      case ']': push(TokenKind::RBracket, 1); return {};
      case '{': push(TokenKind::LBrace, 1); return {};
      case '}': push(TokenKind::RBrace, 1); return {};
      case '!':
        if (c1 == '=') { push(TokenKind::Neq, 2); return {}; }
        return fail("=", c1 < 0 ? std::string("end") : char_text(i_ + 1));
      case '|':
        if (c1 == '|') { push(TokenKind::Concat, 2); return {}; }
        return fail("valid SQL token", "|");
      case '@':
        if (c1 == '>') { push(TokenKind::ArrayContains, 2); return {}; }
        return fail("> after @", c1 < 0 ? std::string("end") : char_text(i_ + 1));
      case '.':
        if (c1 == '.') push(TokenKind::DotDot, 2);
        else if (is_ascii_digit(c1) && !after_member()) return lex_number(i_);  // .5
        else push(TokenKind::Dot, 1);
        return {};
      case '>':
        if (c1 == '=') push(TokenKind::Gte, 2);
        else push(TokenKind::Gt, 1);
        return {};
      case '<':
        lex_less();
        return {};
      case '/':
        if (c1 == '*') {
          // Run to the end of the text, an open comment hid the clauses after it as an open
          // quote does (`DELETE FROM t /* WHERE n = 2` emptied t).
          size_t end = s_.find("*/", i_ + 2);
          if (end == std::string_view::npos) return unclosed("block comment", "/*");
          i_ = end + 2;
        } else {
          push(TokenKind::Slash, 1);
        }
        return {};
      case '-':
        return lex_dash();
      case '$':
        return lex_param();
      default:
        break;
    }
    if (is_ascii_digit(c)) return lex_number(i_);
    if (is_ascii_alpha(c) || c == '_') return lex_word();
    if (c >= 0x80) {
      Utf8Char u = utf8_decode(s_, i_);
      if (is_word_start_cp(u.cp)) return lex_word();
    }
    return fail("valid SQL token", char_text(i_));
  }

  void lex_less() {
    const int c1 = at(i_ + 1), c2 = at(i_ + 2);
    if (c2 == '>') {
      switch (c1) {
        case '#': push(TokenKind::VecDotOp, 3); return;
        case '+': push(TokenKind::VecL1Op, 3); return;
        case '-': push(TokenKind::VecL2Op, 3); return;
        case '=': push(TokenKind::VecCosineOp, 3); return;
        default: break;
      }
    }
    // `n<-2` compares with a negative number: no hop's arrow is followed by a digit.
    if (c1 == '-' && (is_ascii_digit(c2) || (c2 == '.' && is_ascii_digit(at(i_ + 3))))) {
      push(TokenKind::Lt, 1);
      return;
    }
    switch (c1) {
      case '-': push(TokenKind::BackArrow, 2); return;
      case '=': push(TokenKind::Lte, 2); return;
      case '>': push(TokenKind::Neq, 2); return;
      default: push(TokenKind::Lt, 1); return;
    }
  }

  // A dot here reaches into what the last token names (a.b, f(x).y, [..].z) or goes on from
  // another dot (1...5 stays a malformed range): it starts no number.
  bool after_member() const {
    if (out_.empty()) return false;
    const TokenKind k = out_.back().kind;
    return k == TokenKind::Ident || k == TokenKind::Str || k == TokenKind::RParen || k == TokenKind::RBracket ||
           k == TokenKind::Dot || k == TokenKind::DotDot;
  }

  bool after_operand() const {
    if (out_.empty()) return false;
    const TokenKind k = out_.back().kind;
    return k == TokenKind::Ident || k == TokenKind::Str || k == TokenKind::RParen || k == TokenKind::RBracket ||
           k == TokenKind::Param;
  }

  QResult<void> lex_dash() {
    const int c1 = at(i_ + 1), c2 = at(i_ + 2);
    if (c1 == '-') {
      if (c2 < 0) {  // "--" ending the text
        i_ = n_;
        return {};
      }
      // "(a)--(b)" after MATCH, written tight between two parentheses, is an undirected hop of
      // any type: read as a comment it hid the rest of the pattern and the clauses after it.
      if (c2 == '(' && i_ > 0 && s_[i_ - 1] == ')' && !out_.empty() && out_.back().kind == TokenKind::RParen &&
          std::any_of(out_.begin(), out_.end(), [](const Token& t) { return t.is_kw(Keyword::Match); })) {
        push(TokenKind::Dash, 1);
        push(TokenKind::Dash, 1);
        return {};
      }
      if (c2 != '>') {  // a line comment; "-->" is Dash then Arrow
        size_t end = s_.find('\n', i_ + 2);
        i_ = end == std::string_view::npos ? n_ : end;
        return {};
      }
    }
    if (c1 == '>') {
      if (c2 == '>') push(TokenKind::LongArrow, 3);
      else push(TokenKind::Arrow, 2);
      return {};
    }
    // After a name, a text, a parameter or a closing bracket a dash subtracts: `n-1` is
    // `n - 1`, where a negative number there left the parser an operand it could not place.
    // After a number and a blank it still starts one, as WKT separates coordinates by a blank
    // alone; written tight to the number (`6-1`) it subtracts.
    const bool tight_to_number = !out_.empty() && out_.back().kind == TokenKind::Num && i_ > 0 &&
                                 (is_ascii_digit(s_[i_ - 1]) || s_[i_ - 1] == '.');
    if ((is_ascii_digit(c1) || (c1 == '.' && is_ascii_digit(c2))) && !after_operand() && !tight_to_number)
      return lex_number(i_ + 1);
    push(TokenKind::Dash, 1);
    return {};
  }

  // Digits and dots from `digits_at` on (the text starts at i_, which may hold a "-"),
  // stopping before a dot that another dot follows; then an exponent ("e", an optional
  // sign, digits) when one follows.
  QResult<void> lex_number(size_t digits_at) {
    size_t j = digits_at;
    while (j < n_) {
      int c = at(j);
      if (is_ascii_digit(c)) {
        ++j;
      } else if (c == '.' && at(j + 1) != '.') {
        ++j;
      } else {
        break;
      }
    }
    if (at(j) == 'e' || at(j) == 'E') {
      size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (is_ascii_digit(at(k))) {
        while (k < n_ && is_ascii_digit(at(k))) ++k;
        j = k;
      }
    }
    std::string_view text = s_.substr(i_, j - i_);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ptr != text.data() + text.size()) {
      return std::unexpected(QueryError::invalid_number(std::string(text)));
    }
    if (ec == std::errc::result_out_of_range) {
      // Refused wherever the literal stands: too large has no JSON form to store or compare,
      // and too small would read as 0, which `n > -1e-400` and `n = 1e-400` then misjudge.
      if (decimal_overflows(text)) {
        return std::unexpected(QueryError::verbatim("invalid number: `" + std::string(text) +
                                                    "` is beyond the range of a 64-bit float"));
      }
      return std::unexpected(QueryError::verbatim("invalid number: " + inexact_number_words("`" + std::string(text) + "`") +
                                                  " (it would read as 0); write 0, or quote it as a text"));
    } else if (ec != std::errc()) {
      return std::unexpected(QueryError::invalid_number(std::string(text)));
    }
    out_.push_back(Token::number(value));
    out_.back().whole = text.find_first_of(".eE") == std::string_view::npos;
    // An integer a float cannot hold keeps its digits, so a value reader can take it exactly.
    if (std::fabs(value) >= 9007199254740992.0 && out_.back().whole) {
      // Digits no 64-bit integer holds would read as a float: the value would change kind and
      // lose digits, where a bound int that size is refused.
      int64_t i = 0;
      uint64_t u = 0;
      const char* end = text.data() + text.size();
      auto [pi, ei] = std::from_chars(text.data(), end, i);
      auto [pu, eu] = std::from_chars(text.data(), end, u);
      if (!(ei == std::errc() && pi == end) && !(eu == std::errc() && pu == end)) {
        return std::unexpected(QueryError::verbatim("integer literal `" + std::string(text) +
                                                    "` is beyond the 64-bit range; write `" + std::string(text) +
                                                    ".0` for a float, or quote it as a text"));
      }
      out_.back().text = std::string(text);
    } else if (!out_.back().whole && more_digits_than_a_float_keeps(text)) {
      out_.back().text = json_number_text(text);
    }
    i_ = j;
    return {};
  }

  // Up to 15 significant digits every double gives back as written; more it may round away
  // (1704067200.123456789), and a time read from the number wants them.
  static bool more_digits_than_a_float_keeps(std::string_view text) {
    int n = 0;
    bool leading = true;
    for (char c : text) {
      if (c == 'e' || c == 'E') break;
      if (!is_ascii_digit(c) || (leading && c == '0')) continue;
      leading = false;
      ++n;
    }
    return n > 15;
  }

  // The number as a JSON text writes it: a digit on each side of the point, no leading zeros.
  static std::string json_number_text(std::string_view text) {
    std::string out;
    size_t i = 0;
    if (i < text.size() && text[i] == '-') out.push_back(text[i++]);
    while (i + 1 < text.size() && text[i] == '0' && is_ascii_digit(text[i + 1])) ++i;
    if (i < text.size() && text[i] == '.') out.push_back('0');
    for (; i < text.size(); ++i) {
      out.push_back(text[i]);
      if (text[i] == '.' && !(i + 1 < text.size() && is_ascii_digit(text[i + 1]))) out.push_back('0');
    }
    return out;
  }

  QResult<void> lex_param() {
    size_t j = i_ + 1;
    while (j < n_ && is_ascii_digit(at(j))) ++j;
    if (j == i_ + 1) return fail("parameter index after $", "$");
    std::string_view digits = s_.substr(i_ + 1, j - i_ - 1);
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return std::unexpected(QueryError::invalid_number(std::string(digits)));
    }
    if (v == 0) return std::unexpected(QueryError::invalid_value("parameter index starts at $1, not $0"));
    out_.push_back(Token::parameter(v));
    i_ = j;
    return {};
  }

  // The offset counts characters, as the caller's text indexes them.
  QResult<void> unclosed(std::string_view what, const std::string& opener) const {
    const size_t offset = utf8_length(s_.substr(0, i_));
    return std::unexpected(QueryError::verbatim("unterminated " + std::string(what) + ": the " + opener +
                                                " at offset " + std::to_string(offset) + " is never closed"));
  }

  // A quote left open is refused: read to the end of the text, it swallowed the clauses
  // after it (`SET name = 'zz WHERE n = 2` rewrote every row).
  // A quote written twice inside is one quote of the text ('it''s', "a""b"), as in SQL: a
  // double-quoted word is a name, so this is how a text holds a single quote.
  QResult<void> lex_string(char quote) {
    size_t start = i_ + 1;
    size_t end = s_.find(quote, start);
    if (end == std::string_view::npos) return unclosed("string literal", std::string(1, quote));
    std::string text(s_.substr(start, end - start));
    while (at(end + 1) == quote) {
      size_t next = s_.find(quote, end + 2);
      if (next == std::string_view::npos) return unclosed("string literal", std::string(1, quote));
      text.push_back(quote);
      text.append(s_.substr(end + 2, next - end - 2));
      end = next;
    }
    out_.push_back(Token::str(utf8_valid(text) ? std::move(text) : utf8_sanitize(text), quote == '"'));
    i_ = end + 1;
    return {};
  }

  // SQL's words for the time name no member: read as one, `WHERE ts < CURRENT_TIMESTAMP`
  // compared with a member of that name.
  static bool is_sql_time_word(std::string_view word) {
    if (word.size() < 9 || (ascii_upper(word[0]) != 'C' && ascii_upper(word[0]) != 'L')) return false;
    for (std::string_view w : {"CURRENT_TIMESTAMP", "CURRENT_DATE", "CURRENT_TIME", "LOCALTIMESTAMP", "LOCALTIME"})
      if (eq_ignore_ascii_case(word, w)) return true;
    return false;
  }

  QResult<void> lex_word() {
    size_t j = i_;
    bool ascii = true;
    while (j < n_) {
      int c = at(j);
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '/') {
        ++j;
        continue;
      }
      if (c < 0x80) break;
      Utf8Char u = utf8_decode(s_, j);
      if (!is_word_cont_cp(u.cp)) break;  // a malformed sequence (U+FFFD) ends the word
      ascii = false;
      j += u.len;
    }
    std::string_view word = s_.substr(i_, j - i_);
    if (ascii && is_sql_time_word(word)) {
      return std::unexpected(
          QueryError::verbatim(std::string(word) + " is not supported: write NOW() for the time of the statement"));
    }
    i_ = j;
    if (ascii) {
      if (auto kw = keyword_from_word(word)) {
        out_.push_back(Token::keyword(*kw, std::string(word)));
        return {};
      }
    }
    out_.push_back(Token::ident(std::string(word)));
    return {};
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
  BracketDepth depth_;  // only punctuation tokens open or close brackets
  std::vector<Token> out_;
};

}  // namespace

QResult<std::vector<Token>> tokenize_sql(std::string_view text) { return Lexer(text).run(); }

QResult<std::vector<Token>> tokenize_checked(std::string_view text) {
  size_t deepest = 0;
  auto tokens = Lexer(text).run(&deepest);
  if (!tokens) return tokens;
  if (deepest > kMaxNestingDepth) return std::unexpected(nesting_too_deep_error());
  return tokens;
}

}  // namespace qd
