// Token and Keyword: the lexical units of the SQL dialect, with the display forms that
// parse errors quote (`Kw(From)`, `Ident("x")`, `Num(3.0)`, `Param(2)`, `Comma`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/numeric.h"

namespace qd {

// Reserved words. The order is the keyword's code (0 to 72) and must not change.
enum class Keyword : uint8_t {
  Select, From, Where, And, Order, By, Asc, Desc, Limit, Offset,
  All, Between, In, Like, ILike, Null, True, False, Insert, Into,
  Values, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On, Using, Primary, Key, With, VectorNear, Not, Or, Is, As,
  Count, Sum, Avg, Min, Max, Distinct, Group, Having, Show, Drop,
  If, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case,
  When, Then, Else, End, Explain, Analyze, Any, None_, Single, Begin,
  Commit, Rollback, Compact,
};
inline constexpr size_t kKeywordCount = 73;

// The keyword's text: its SQL spelling in lower case ("select", "vector_near", "none").
// This is what a keyword yields where a parser accepts it as a name.
std::string_view keyword_text(Keyword kw);
// The variant name as it appears in display forms ("Select", "VectorNear", "None_").
std::string_view keyword_name(Keyword kw);
// The keyword whose spelling equals `word` ignoring ASCII case; nullopt otherwise.
// A word containing any non-ASCII byte is never a keyword.
std::optional<Keyword> keyword_from_word(std::string_view word);

// Token kinds. The order is the kind's number (0 to 34) and must not change:
// Eq..Lte are consecutive, which the comparison readers rely on.
enum class TokenKind : uint8_t {
  Kw, Ident, Str, Num, Star, Comma, Eq, Neq, Gt, Lt,
  Gte, Lte, LParen, RParen, LBrace, RBrace, Arrow, LongArrow, BackArrow, Colon,
  LBracket, RBracket, Dot, DotDot, Dash, Plus, Slash, Concat, VecCosineOp, VecL2Op,
  VecDotOp, VecL1Op, ArrayContains, Param, Eof,
};
inline constexpr size_t kTokenKindCount = 35;

// The kind's name ("Kw", "Comma", "Eof", ...).
std::string_view token_kind_name(TokenKind k);

// One token: a kind plus, for five kinds, a payload. Plain value, copied freely.
//   Kw    -> kw, and text: the word as written (empty for a token made without one)
//   Ident -> text (as written, case kept)
//   Str   -> text (without the quotes), and `double_quoted` for "..." (SQL's quoted name)
//            rather than '...' (SQL's text constant)
//   Num   -> num (a number in a query is always a 64-bit float), and text: the digits of an
//            integer beyond 2^53, which the float may not hold (else empty); `whole` when
//            written as digits alone (no dot, no exponent)
//   Param -> param (the n of $n, 1 or more)
struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword kw = Keyword::Select;
  bool double_quoted = false;  // Str
  bool whole = false;          // Num
  bool qualified = false;      // came after a table qualifier the parser dropped: a member, no alias
  std::string text;
  // A token is a number or a parameter, never both; one slot keeps long token lists small.
  union {
    double num = 0.0;  // Num
    uint64_t param;    // Param
  };

  static Token keyword(Keyword k, std::string spelled = {}) {
    Token t;
    t.kind = TokenKind::Kw;
    t.kw = k;
    t.text = std::move(spelled);
    return t;
  }
  static Token ident(std::string s) { Token t; t.kind = TokenKind::Ident; t.text = std::move(s); return t; }
  static Token str(std::string s, bool double_quoted = false) {
    Token t;
    t.kind = TokenKind::Str;
    t.text = std::move(s);
    t.double_quoted = double_quoted;
    return t;
  }
  static Token number(double d) { Token t; t.kind = TokenKind::Num; t.num = d; return t; }
  static Token parameter(uint64_t n) { Token t; t.kind = TokenKind::Param; t.param = n; return t; }
  static Token punct(TokenKind k) { Token t; t.kind = k; return t; }
  static Token eof() { return Token{}; }

  bool is(TokenKind k) const { return kind == k; }
  bool is_kw(Keyword k) const { return kind == TokenKind::Kw && kw == k; }
  // An identifier whose ASCII upper-case form equals `upper` (which must be upper case).
  bool is_ident_upper(std::string_view upper) const;

  // The name an Ident, Str or Kw token gives where a name may stand: a keyword as written
  // (`Order` names Order, not order), or its lower-case spelling when made without one.
  std::string name_text() const;
  // Whether this token, before a dot, is the qualifier `name`: written plain or double-quoted,
  // as the FROM clause may name a table or its alias either way.
  bool is_qualifier_word() const { return kind == TokenKind::Ident || (kind == TokenKind::Str && double_quoted); }
  bool names_qualifier(std::string_view name) const { return is_qualifier_word() && text == name; }

  // The display form quoted in parse errors.
  std::string display() const;

  // Equality by kind and the kind's payload only. Num compares by bit pattern so that a
  // NaN token equals itself.
  friend bool operator==(const Token& a, const Token& b);
};

// Text between double quotes with `"` and `\` escaped by a backslash, \t \r \n \0 as such,
// other control characters as \u{hex} — the form Ident/Str payloads take in display forms.
std::string debug_quote(std::string_view s);

// A float in the form number tokens are displayed in: shortest round-trip digits, always
// with a fractional part or an exponent ("3.0", "0.25", "1e16", "1.5e-5", "-0.0", "NaN",
// "inf", "-inf"). Exponent form for magnitudes of 1e16 and more, or below 1e-4 (not 0).
std::string format_f64_debug(double d);

// A float in plain form: shortest round-trip digits, no exponent, no ".0" on whole
// values ("-1", "-2.5", "3", "NaN", "inf", "-inf").
std::string format_f64_plain(double d);
// The words for a vector component that does not fit a 32-bit float (fits_f32_component).
std::string f32_component_refusal(double x);

// The 1 to 4 UTF-8 bytes of a Unicode scalar value (a surrogate or a value beyond
// U+10FFFF gives U+FFFD), for putting one character into a message.
std::string encode_char_utf8(char32_t c);

}  // namespace qd
