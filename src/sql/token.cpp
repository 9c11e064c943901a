/*
 * Provides the SQL tokenizer's keyword table and token helpers: case-insensitive keyword lookup,
 * token equality, debug display and number formatting. Keyword lookup upper-cases an ASCII word
 * and compares it only with keywords of the same length, using a by-length index built at compile
 * time. Both float formatters use shortest_digits, which takes std::to_chars' shortest round-trip
 * scientific form. They then use plain_notation to place the decimal point, or write an exponent.
 */
#include "sql/token.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/ascii.h"
#include "util/unicode.h"

namespace qd {

namespace {

struct KeywordInfo {
  std::string_view name;     // variant name, as displayed
  std::string_view text;     // lower-case spelling
  std::string_view written;  // upper-case spelling in SQL text
};

// Entries must follow the Keyword enum's order, because keyword_text and keyword_name index by
// size_t(kw) and keyword_from_word returns Keyword(id).
constexpr std::array<KeywordInfo, kKeywordCount> kKeywords = {{
    {"Select", "select", "SELECT"},
    {"From", "from", "FROM"},
    {"Where", "where", "WHERE"},
    {"And", "and", "AND"},
    {"Order", "order", "ORDER"},
    {"By", "by", "BY"},
    {"Asc", "asc", "ASC"},
    {"Desc", "desc", "DESC"},
    {"Limit", "limit", "LIMIT"},
    {"Offset", "offset", "OFFSET"},
    {"All", "all", "ALL"},
    {"Between", "between", "BETWEEN"},
    {"In", "in", "IN"},
    {"Like", "like", "LIKE"},
    {"ILike", "ilike", "ILIKE"},
    {"Null", "null", "NULL"},
    {"True", "true", "TRUE"},
    {"False", "false", "FALSE"},
    {"Insert", "insert", "INSERT"},
    {"Into", "into", "INTO"},
    {"Values", "values", "VALUES"},
    {"Delete", "delete", "DELETE"},
    {"Update", "update", "UPDATE"},
    {"Set", "set", "SET"},
    {"Match", "match", "MATCH"},
    {"Return", "return", "RETURN"},
    {"Union", "union", "UNION"},
    {"Create", "create", "CREATE"},
    {"Table", "table", "TABLE"},
    {"Index", "index", "INDEX"},
    {"On", "on", "ON"},
    {"Using", "using", "USING"},
    {"Primary", "primary", "PRIMARY"},
    {"Key", "key", "KEY"},
    {"With", "with", "WITH"},
    {"VectorNear", "vector_near", "VECTOR_NEAR"},
    {"Not", "not", "NOT"},
    {"Or", "or", "OR"},
    {"Is", "is", "IS"},
    {"As", "as", "AS"},
    {"Count", "count", "COUNT"},
    {"Sum", "sum", "SUM"},
    {"Avg", "avg", "AVG"},
    {"Min", "min", "MIN"},
    {"Max", "max", "MAX"},
    {"Distinct", "distinct", "DISTINCT"},
    {"Group", "group", "GROUP"},
    {"Having", "having", "HAVING"},
    {"Show", "show", "SHOW"},
    {"Drop", "drop", "DROP"},
    {"If", "if", "IF"},
    {"Exists", "exists", "EXISTS"},
    {"Alter", "alter", "ALTER"},
    {"Column", "column", "COLUMN"},
    {"Rename", "rename", "RENAME"},
    {"To", "to", "TO"},
    {"Add", "add", "ADD"},
    {"Default", "default", "DEFAULT"},
    {"Reindex", "reindex", "REINDEX"},
    {"Case", "case", "CASE"},
    {"When", "when", "WHEN"},
    {"Then", "then", "THEN"},
    {"Else", "else", "ELSE"},
    {"End", "end", "END"},
    {"Explain", "explain", "EXPLAIN"},
    {"Analyze", "analyze", "ANALYZE"},
    {"Any", "any", "ANY"},
    {"None_", "none", "NONE"},
    {"Single", "single", "SINGLE"},
    {"Begin", "begin", "BEGIN"},
    {"Commit", "commit", "COMMIT"},
    {"Rollback", "rollback", "ROLLBACK"},
    {"Compact", "compact", "COMPACT"},
}};

// Keywords are 2 to 8 or 11 bytes long; index the table by length so a word is compared
// only with keywords of its own length.
constexpr size_t kMaxKeywordLen = 11;
// ids[len] holds the indexes of the keywords of byte length len, and count[len] says how many are
// filled. The uint8_t entries limit the table to 256 keywords.
struct ByLength {
  std::array<std::array<uint8_t, kKeywordCount>, kMaxKeywordLen + 1> ids{};
  std::array<uint8_t, kMaxKeywordLen + 1> count{};
};
constexpr ByLength make_by_length() {
  ByLength t;
  for (size_t i = 0; i < kKeywordCount; ++i) {
    size_t len = kKeywords[i].written.size();
    // For example, "SELECT" has 6 bytes, so its index goes into the next free slot of ids[6].
    t.ids[len][t.count[len]++] = uint8_t(i);
  }
  return t;
}
constexpr ByLength kByLength = make_by_length();

// The names must follow the TokenKind order, since token_kind_name indexes by size_t(k).
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Kw", "Ident", "Str", "Num", "Star", "Comma", "Eq", "Neq", "Gt", "Lt",
    "Gte", "Lte", "LParen", "RParen", "LBrace", "RBrace", "Arrow", "LongArrow", "BackArrow", "Colon",
    "LBracket", "RBracket", "Dot", "DotDot", "Dash", "Plus", "Slash", "Concat", "VecCosineOp", "VecL2Op",
    "VecDotOp", "VecL1Op", "ArrayContains", "Param", "Eof",
};

// Shortest round-trip digits of a finite, non-zero |d| with the decimal exponent of the
// first digit: |d| = 0.d1d2... * 10^(exp+1), i.e. d1.d2... * 10^exp.
void shortest_digits(double d, std::string& digits, int& exp) {
  // to_chars with no precision gives the shortest digits that round-trip; for example, 1234.5
  // becomes "1.2345e+03", giving digits "12345" and exp 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));  // "d.ddde±XX"
  size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  exp = 0;
  // A leading '+' is skipped because from_chars does not accept it, while '-' is kept, so
  // "1.2e-04" gives exp -4.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
}

// Plain notation of digits d1d2... * 10^exp; `force_fraction` appends ".0" to a whole value.
std::string plain_notation(const std::string& digits, int exp, bool force_fraction) {
  // The value must be non-zero, so digits is non-empty.
  std::string out;
  // For a negative exponent, -exp-1 zeros follow "0."; for example, digits "12" with exp -4 give
  // "0.00012".
  if (exp < 0) {
    out = "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
    return out;
  }
  // With int_len digits before the point, digits "12" and exp 3 give "1200" (or "1200.0" when
  // forced), and digits "12345" with exp 3 give "1234.5".
  size_t int_len = size_t(exp) + 1;
  if (digits.size() <= int_len) {
    out = digits;
    out.append(int_len - digits.size(), '0');
    if (force_fraction) out += ".0";
  } else {
    out = digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace

std::string_view keyword_text(Keyword kw) { return kKeywords[size_t(kw)].text; }
std::string_view keyword_name(Keyword kw) { return kKeywords[size_t(kw)].name; }

std::optional<Keyword> keyword_from_word(std::string_view word) {
  size_t len = word.size();
  // Words outside 2 to 11 bytes return early, which also keeps writes inside the up buffer.
  if (len < 2 || len > kMaxKeywordLen) return std::nullopt;
  char up[kMaxKeywordLen];
  for (size_t i = 0; i < len; ++i) {
    // Any non-ASCII byte means the word is not a keyword.
    if (static_cast<unsigned char>(word[i]) >= 0x80) return std::nullopt;
    up[i] = ascii_upper(word[i]);
  }
  std::string_view w(up, len);
  for (size_t k = 0; k < kByLength.count[len]; ++k) {
    uint8_t id = kByLength.ids[len][k];
    if (kKeywords[id].written == w) return Keyword(id);
  }
  return std::nullopt;
}

std::string_view token_kind_name(TokenKind k) { return kKindNames[size_t(k)]; }

// Matches an identifier against an already upper-case spelling, ignoring the case of ASCII letters
// only.
bool Token::is_ident_upper(std::string_view upper) const {
  if (kind != TokenKind::Ident || text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (ascii_upper(text[i]) != upper[i]) return false;
  return true;
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Kw: return a.kw == b.kw;
    case TokenKind::Ident:
    case TokenKind::Str: return a.text == b.text;
    case TokenKind::Num:
      // Numbers compare by bit pattern, so 0.0 and -0.0 differ while two NaNs with the same bits
      // are equal. Their source text and whole flag must match too.
      return std::bit_cast<uint64_t>(a.num) == std::bit_cast<uint64_t>(b.num) && a.text == b.text && a.whole == b.whole;
    case TokenKind::Param: return a.param == b.param;
    // Kinds that carry no payload are equal by kind alone.
    default: return true;
  }
}

std::string Token::name_text() const {
  // A keyword token with empty text falls back to the keyword's lower-case spelling.
  if (kind == TokenKind::Kw && text.empty()) return std::string(keyword_text(kw));
  return text;
}

std::string Token::display() const {
  std::string out(token_kind_name(kind));
  switch (kind) {
    case TokenKind::Kw:
      out += '(';
      out += keyword_name(kw);
      out += ')';
      break;
    case TokenKind::Ident:
    case TokenKind::Str:
      out += '(';
      out += debug_quote(text);
      out += ')';
      break;
    case TokenKind::Num:
      out += '(';
      out += format_f64_debug(num);
      out += ')';
      break;
    case TokenKind::Param:
      out += '(';
      out += std::to_string(param);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied as is, with only the quote and backslash escaped.
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out += '\\';
      out += char(b);
      ++i;
      continue;
    }
    // Any other byte starts a UTF-8 sequence, which is decoded whole; i advances by its length.
    Utf8Char u = utf8_decode(s, i);
    i += u.len;
    char32_t c = u.cp;
    switch (c) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
      out += buf;
    } else {
      utf8_append(out, c);
    }
  }
  out += '"';
  return out;
}

std::string format_f64_debug(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The sign comes from signbit, so -0.0 prints as "-0.0".
  std::string sign = std::signbit(d) ? "-" : "";
  if (d == 0.0) return sign + "0.0";
  std::string digits;
  int exp = 0;
  shortest_digits(d, digits, exp);
  double a = std::fabs(d);
  // Very large or very small magnitudes use an exponent with no padding; for example, 1e20 gives
  // "1e20" and 0.000015 gives "1.5e-5".
  if (a >= 1e16 || a < 1e-4) {
    std::string out = sign;
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  // Other values always show a fraction, so 3 prints as "3.0".
  return sign + plain_notation(digits, exp, true);
}

// Formats x in plain notation and passes both the text and the value on to the other overload.
std::string f32_component_refusal(double x) { return f32_component_refusal(format_f64_plain(x), x); }

// Unlike the debug form, this never uses an exponent or forces a fraction; 1e20 gives twenty-one
// digits and 3 gives "3".
std::string format_f64_plain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(d) ? "-" : "";
  if (d == 0.0) return sign + "0";
  std::string digits;
  int exp = 0;
  shortest_digits(d, digits, exp);
  return sign + plain_notation(digits, exp, false);
}

// Returns the UTF-8 encoding of a single code point as its own string.
std::string encode_char_utf8(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

}  // namespace qd
