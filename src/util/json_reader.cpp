/*
 * A pull-style JSON reader over borrowed text. Callers step through containers with
 * begin_array/next_element/end_array and begin_object/next_key/end_object, read scalars with the
 * read_* calls, skip values with skip_value, or build a whole JsonValue tree through read_value
 * and parse_json. Every call moves one shared cursor pos_ through [begin_, end_). Nesting is
 * bounded by depth_ against max_depth_, and the streaming calls keep one flag byte per open
 * container in first_. Errors carry a message plus a line and column computed from a byte offset;
 * strings are checked as UTF-8 and unescaped, and numbers become unsigned, signed or double
 * values.
 */
#include "util/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/ascii.h"
#include "util/swar.h"
#include "util/unicode.h"

namespace qd {

namespace {

// Flags kept per open container.
constexpr char kFirst = 1;  // before the first element
// Set when the open container is an array rather than an object; skip_value reads it to choose
// between next_element and next_key.
constexpr char kArray = 2;

// Length of the valid UTF-8 prefix of [p, e); stops at the first malformed sequence
// (overlong forms, surrogates and values above U+10FFFF are malformed).
size_t utf8_valid_prefix(const unsigned char* p, const unsigned char* e) {
  const unsigned char* s = p;
  while (p < e) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // A zero length ends the scan, so the returned count is the offset of the first byte not
    // accepted, which callers compare with the run length.
    size_t n = utf8_sequence_length(p, e);
    if (n == 0) break;
    p += n;
  }
  return size_t(p - s);
}

// Used in invalid type messages: appends the word string and then the value in JSON-quoted form,
// so quotes and control bytes in it stay readable.
void append_described_string(std::string& out, std::string_view s) {
  out += "string ";
  write_json_string(out, s);
}

// Builds the closing part of an unknown variant or field message. With no names it returns `none`
// as given; one name gives expected `a`, and several give expected one of `a`, `b`.
std::string list_names(std::initializer_list<std::string_view> names, const char* none) {
  std::string out;
  if (names.size() == 0) return none;
  out = names.size() == 1 ? "expected " : "expected one of ";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    out += n;
    out += '`';
  }
  return out;
}

}  // namespace

// For a number text that from_chars reported out of range, tells too large from too small. It
// takes the decimal exponent of the first nonzero digit and adds the written exponent. For example
// 1e400 gives 0 + 400 > 0, an overflow, while 0.001e-400 gives -3 - 400, an underflow.
bool decimal_overflows(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  int64_t first = INT64_MIN;  // decimal exponent of the first nonzero digit
  int64_t int_digits = 0;
  while (i < t.size() && is_ascii_digit(t[i])) {
    // first holds only a marker here and is replaced once the count of integer digits is known;
    // int_digits counts from the first nonzero digit on.
    if (first == INT64_MIN && t[i] != '0') first = -1;  // fixed up below
    if (first != INT64_MIN) ++int_digits;
    ++i;
  }
  // The leading nonzero integer digit has exponent digit count minus one; for example 0045 counts
  // 2 digits, giving exponent 1 (4.5e1).
  if (first != INT64_MIN) first = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int64_t k = 0;
    while (i < t.size() && is_ascii_digit(t[i])) {
      ++k;
      // The k-th digit after the point has exponent -k, so 0.003 sets first to -3; this applies
      // only if no nonzero integer digit was seen.
      if (first == INT64_MIN && t[i] != '0') first = -k;
      ++i;
    }
  }
  // With no nonzero digit the value is zero, which is never too large whatever its exponent.
  if (first == INT64_MIN) return false;  // all zeros
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    while (i < t.size() && is_ascii_digit(t[i])) {
      // Growth stops once exp reaches a billion, which keeps exp * 10 + 9 far inside int64 on
      // absurdly long exponents.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // A positive sum marks a huge magnitude; zero or below marks a tiny one.
  return first + exp > 0;
}

// Keeps integer width: U64 and I64 return their integer member, and the F64 case falls out of the
// switch to the double f.
JsonValue JsonNumber::to_value() const {
  switch (kind) {
    case Kind::U64: return JsonValue(uint64_t(u));
    case Kind::I64: return JsonValue(int64_t(i));
    case Kind::F64: break;
  }
  return JsonValue(f);
}

// The reader only stores pointers into text, and views it returns may point into it, so text must
// outlive the reader and those views.
JsonReader::JsonReader(std::string_view text, JsonReadOptions opts)
    : begin_(text.data()), end_(text.data() + text.size()), max_depth_(opts.max_depth),
      refuse_repeated_keys_(opts.refuse_repeated_keys), refuse_wide_integers_(opts.refuse_wide_integers) {}

// Shared tail of the wide-integer message; is_wide_integer_error matches on this exact text, so
// the two functions stay in step through it.
constexpr std::string_view kWideIntegerTail =
    " is beyond the 64-bit range (-2^63 to 2^64 - 1); write it with .0 for a float, or as a text";

std::string wide_integer_message(std::string_view digits) {
  return "integer " + std::string(digits) +
         std::string(kWideIntegerTail);
}

// Recognizes a message built by wide_integer_message from its fixed start and tail, letting
// callers tell this refusal apart from other parse errors.
bool is_wide_integer_error(const JsonError& e) {
  return e.message.starts_with("integer ") && e.message.ends_with(kWideIntegerTail);
}

// ---------------------------------------------------------------- positions and errors

JsonError JsonReader::position_error(size_t offset, std::string message) const {
  // Offsets past the end are clamped to the text length.
  size_t len = size_t(end_ - begin_);
  if (offset > len) offset = len;
  size_t line = 1;
  size_t line_start = 0;
  const char* p = begin_;
  const char* e = begin_ + offset;
  while (p < e) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
    if (!nl) break;
    ++line;
    line_start = size_t(nl - begin_) + 1;
    p = nl + 1;
  }
  return JsonError{std::move(message), line, offset - line_start};
}

JsonError JsonReader::error(std::string message) const { return position_error(pos_, std::move(message)); }

JsonError JsonReader::error_at(size_t pos, std::string message) const {
  return position_error(pos, std::move(message));
}

// Reports one past the next non-space byte, the same position that peek and the container calls
// use for an unexpected character.
JsonError JsonReader::peek_error(std::string message) {
  skip_ws();
  return position_error(pos_ + 1, std::move(message));
}

JsonError JsonReader::invalid_length(size_t len, std::string_view expected) const {
  std::string m = "invalid length ";
  m += std::to_string(len);
  m += ", expected ";
  m += expected;
  return error(std::move(m));
}

// found is a described value such as describe returns; the error sits at the cursor, which
// read_uint and read_i64 leave just past the number.
JsonError JsonReader::invalid_value(std::string_view found, std::string_view expected) const {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return error(std::move(m));
}

JsonError JsonReader::unknown_variant(std::string_view variant,
                                      std::initializer_list<std::string_view> expected) const {
  std::string m = "unknown variant `";
  m += variant;
  m += "`, ";
  // With an empty expected list the message ends in there are no variants.
  m += list_names(expected, "there are no variants");
  return error(std::move(m));
}

JsonError JsonReader::unknown_field(std::string_view field,
                                    std::initializer_list<std::string_view> expected) const {
  std::string m = "unknown field `";
  m += field;
  m += "`, ";
  m += list_names(expected, "there are no fields");
  return error(std::move(m));
}

JsonError JsonReader::missing_field(std::string_view field) const {
  std::string m = "missing field `";
  m += field;
  m += '`';
  return error(std::move(m));
}

JsonError JsonReader::duplicate_field(std::string_view field) const {
  std::string m = "duplicate field `";
  m += field;
  m += '`';
  return error(std::move(m));
}

JsonError JsonReader::repeated_member(std::string_view name) const { return error(repeated_member_message(name)); }

// The name is written as a JSON string, so a key holding quotes or control bytes prints escaped.
std::string repeated_member_message(std::string_view name) {
  std::string m = "member ";
  write_json_string(m, name);
  m += " is given twice: a JSON object names each member once";
  return m;
}

// Formats a parsed number for messages; for example I64 -5 gives integer `-5`, and a float is
// printed through write_json_f64.
std::string JsonReader::describe(const JsonNumber& n) {
  std::string s;
  switch (n.kind) {
    case JsonNumber::Kind::U64: s = "integer `" + std::to_string(n.u) + "`"; break;
    case JsonNumber::Kind::I64: s = "integer `" + std::to_string(n.i) + "`"; break;
    case JsonNumber::Kind::F64:
      s = "floating point `";
      write_json_f64(s, n.f);
      s += '`';
      break;
  }
  return s;
}

// Describes the value actually at the cursor by reading it: scalars are consumed, while containers
// are named but not entered. If that scalar is itself malformed, its parse error is returned
// instead of the type error.
JsonError JsonReader::invalid_type(std::string_view expected) {
  skip_ws();
  if (pos_ >= size_t(end_ - begin_)) return position_error(pos_, "EOF while parsing a value");
  std::string found;
  bool container = false;
  switch (begin_[pos_]) {
    case 'n': {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      bool t = begin_[pos_++] == 't';
      if (auto r = parse_ident(t ? "rue" : "alse"); !r) return r.error();
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      std::string_view v;
      if (auto r = parse_string(nullptr, &v); !r) return r.error();
      append_described_string(found, v);
      break;
    }
    case '[': found = "sequence"; container = true; break;
    case '{': found = "map"; container = true; break;
    default: {
      char c = begin_[pos_];
      // A byte that cannot start any value is reported one past itself as expected value.
      if (c != '-' && !is_ascii_digit(c)) return position_error(pos_ + 1, "expected value");
      auto n = parse_number();
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
  }
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  // Scalars are reported at the cursor just past the scalar read; containers one past their
  // opening bracket.
  return position_error(container ? pos_ + 1 : pos_, std::move(m));
}

// ---------------------------------------------------------------- low level

int JsonReader::peek_byte() {
  // Returns -1 at end of input; otherwise the next non-whitespace byte as 0..255, without
  // consuming it.
  skip_ws();
  if (begin_ + pos_ >= end_) return -1;
  return static_cast<unsigned char>(begin_[pos_]);
}

JsonResult<JsonToken> JsonReader::peek() {
  skip_ws();
  // Classifies by the first byte only; literals and numbers are validated later, when read.
  if (begin_ + pos_ >= end_) return JsonToken::End;
  switch (begin_[pos_]) {
    case 'n': return JsonToken::Null;
    case 't':
    case 'f': return JsonToken::Bool;
    case '"': return JsonToken::String;
    case '[': return JsonToken::Array;
    case '{': return JsonToken::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return JsonToken::Number;
    default: return std::unexpected(position_error(pos_ + 1, "expected value"));
  }
}

// Matches the rest of a literal after its first byte was consumed. The cursor advances before each
// compare, so a mismatch error points one past the wrong byte.
JsonResult<void> JsonReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (begin_ + pos_ >= end_) return std::unexpected(error("EOF while parsing a value"));
    if (begin_[pos_++] != *rest) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Scans a string body whose opening quote the caller consumed, and leaves pos_ past the closing
// quote. With out, the decoded text is appended there. With only view, an escape-free string comes
// back as a view into the input, and an escaped one as a view of scratch_ that is valid until
// scratch_ is next reused. With neither, the string is only validated.
JsonResult<void> JsonReader::parse_string(std::string* out, std::string_view* view) {
  const char* p = begin_ + pos_;
  const char* seg = p;  // start of the raw run not yet copied
  std::string* buf = out;
  bool escaped = false;
  // flush validates the run seg..upto and copies it into buf, if any; it runs before each escape
  // and at the closing quote, so each raw run is checked once.
  auto flush = [&](const char* upto) -> JsonResult<void> {
    // Every raw run is checked as UTF-8 on its own: an escape never splits a valid sequence.
    bool ascii = true;
    const char* q = seg;
    // Eight bytes at a time are tested for a high bit; the slower UTF-8 walk runs only when a
    // non-ASCII byte is present.
    for (; q + 8 <= upto; q += 8)
      if (swar::non_ascii(swar::load8(q))) { ascii = false; break; }
    for (; ascii && q < upto; ++q)
      if (static_cast<unsigned char>(*q) >= 0x80) ascii = false;
    if (!ascii) {
      size_t ok = utf8_valid_prefix(reinterpret_cast<const unsigned char*>(seg),
                                    reinterpret_cast<const unsigned char*>(upto));
      if (seg + ok != upto) {
        // The error points one past the first byte of the bad sequence.
        pos_ = size_t(seg + ok - begin_) + 1;
        return std::unexpected(error("invalid unicode code point"));
      }
    }
    if (buf) buf->append(seg, size_t(upto - seg));
    return {};
  };
  for (;;) {
    while (p + 8 <= end_ && !swar::string_special(swar::load8(p))) p += 8;
    while (p < end_) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    if (p >= end_) {
      pos_ = size_t(end_ - begin_);
      return std::unexpected(error("EOF while parsing a string"));
    }
    char c = *p;
    if (c == '"') {
      // No escape seen and only a view wanted: the view points straight into the input and nothing
      // is copied.
      if (!escaped && view && !out) {
        if (auto r = flush(p); !r) return r;
        *view = std::string_view(seg, size_t(p - seg));
      } else {
        if (auto r = flush(p); !r) return r;
        // Otherwise the text was built in buf, so a requested view refers to that buffer.
        if (view && buf) *view = *buf;
      }
      pos_ = size_t(p + 1 - begin_);
      return {};
    }
    if (c != '\\') {
      pos_ = size_t(p + 1 - begin_);
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // An escape: from here on the text is built in a buffer.
    if (!escaped) {
      escaped = true;
      // A view-only call switches to scratch_ at its first escape. Because buf is set before the
      // flush below, the raw run preceding the escape is copied into scratch_ too.
      if (!buf && view) {
        scratch_.clear();
        buf = &scratch_;
      }
    }
    if (auto r = flush(p); !r) return r;
    ++p;
    if (p >= end_) {
      pos_ = size_t(end_ - begin_);
      return std::unexpected(error("EOF while parsing a string"));
    }
    char e = *p++;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        pos_ = size_t(p - begin_);
        return std::unexpected(error("invalid escape"));
    }
    if (simple) {
      if (buf) buf->push_back(simple);
      // Raw copying resumes just after the escape.
      seg = p;
      continue;
    }
    // Reads exactly four hex digits at p into v. Fewer than four bytes left is an EOF error; a
    // non-hex byte is an invalid escape pointing just past it.
    auto hex4 = [&](uint32_t* v) -> JsonResult<void> {
      if (end_ - p < 4) {
        pos_ = size_t(end_ - begin_);
        return std::unexpected(error("EOF while parsing a string"));
      }
      uint32_t n = 0;
      for (int k = 0; k < 4; ++k) {
        int h = hex_value(*p++);
        if (h < 0) {
          pos_ = size_t(p - begin_);
          return std::unexpected(error("invalid escape"));
        }
        n = n * 16 + uint32_t(h);
      }
      *v = n;
      return {};
    };
    uint32_t cp;
    if (auto r = hex4(&cp); !r) return r;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      pos_ = size_t(p - begin_);
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (p >= end_) {
          pos_ = size_t(end_ - begin_);
          return std::unexpected(error("EOF while parsing a string"));
        }
        if (*p++ != want) {
          pos_ = size_t(p - begin_);
          return std::unexpected(error("lone surrogate in hex escape: a \\uD800-\\uDBFF escape is no character "
                                       "unless a \\uDC00-\\uDFFF escape follows it"));
        }
      }
      uint32_t lo;
      if (auto r = hex4(&lo); !r) return r;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        pos_ = size_t(p - begin_);
        return std::unexpected(error("lone leading surrogate in hex escape"));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (buf) utf8_append(*buf, char32_t(cp));
    seg = p;
  }
}

// Parses a number whose first byte the caller saw was '-' or a digit, and leaves pos_ just past
// it. An integer with no fraction or exponent becomes U64 when non-negative or I64 when negative,
// if it fits. Anything else goes through from_chars as a double, or is refused when
// refuse_wide_integers_ is set and the text was an integer.
JsonResult<JsonNumber> JsonReader::parse_number() {
  const char* start = begin_ + pos_;
  const char* p = start;
  JsonNumber n;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
    if (p >= end_) {
      pos_ = size_t(p - begin_);
      return std::unexpected(error("EOF while parsing a value"));
    }
  }
  uint64_t mant = 0;
  bool overflow = false;
  // A leading zero may not be followed by another digit, so 01 is an invalid number.
  if (*p == '0') {
    ++p;
    if (p < end_ && is_ascii_digit(*p)) {
      pos_ = size_t(p - begin_);
      return std::unexpected(position_error(pos_ + 1, "invalid number"));
    }
  } else if (is_ascii_digit(*p)) {
    while (p < end_ && is_ascii_digit(*p)) {
      uint64_t d = uint64_t(*p - '0');
      if (!overflow) {
        // Overflow is caught before it happens. With mant 1844674407370955161, digit 6 gives
        // (UINT64_MAX - 6) / 10 = 1844674407370955160 < mant, so overflow is set and later digits
        // are only skipped; digit 5 still fits, giving UINT64_MAX.
        if (mant > (UINT64_MAX - d) / 10) overflow = true;
        else mant = mant * 10 + d;
      }
      ++p;
    }
  } else {
    // A '-' with no digit after it.
    pos_ = size_t(p + 1 - begin_);
    return std::unexpected(error("invalid number"));
  }
  bool is_float = false;
  if (p < end_ && *p == '.') {
    is_float = true;
    ++p;
    if (p >= end_) {
      pos_ = size_t(p - begin_);
      return std::unexpected(error("EOF while parsing a value"));
    }
    // At least one digit must follow the point; the exponent below has the same rule after its
    // optional sign.
    if (!is_ascii_digit(*p)) {
      pos_ = size_t(p + 1 - begin_);
      return std::unexpected(error("invalid number"));
    }
    while (p < end_ && is_ascii_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p >= end_) {
      pos_ = size_t(p - begin_);
      return std::unexpected(error("EOF while parsing a value"));
    }
    if (!is_ascii_digit(*p)) {
      pos_ = size_t(p + 1 - begin_);
      return std::unexpected(error("invalid number"));
    }
    while (p < end_ && is_ascii_digit(*p)) ++p;
  }
  pos_ = size_t(p - begin_);
  n.text = std::string_view(start, size_t(p - start));
  n.has_fraction_or_exponent = is_float;
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = JsonNumber::Kind::U64;
      n.u = mant;
      return n;
    }
    if (mant == 0) {  // "-0" is the integer 0, as INSERT's -0 is: only a float carries a sign on zero
      n.kind = JsonNumber::Kind::U64;
      n.u = 0;
      return n;
    }
    // Magnitudes up to 2^63 fit. 2^63 itself maps straight to INT64_MIN, since negating it as an
    // int64 would overflow.
    if (mant <= uint64_t(INT64_MAX) + 1) {
      n.kind = JsonNumber::Kind::I64;
      n.i = mant == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(mant);
      return n;
    }
  }
  // Reached by floats and by integers too wide for their kind, such as 18446744073709551616 or
  // -9223372036854775809.
  if (!is_float && refuse_wide_integers_) return std::unexpected(error(wide_integer_message(n.text)));
  n.kind = JsonNumber::Kind::F64;
  double d = 0;
  // from_chars parses the whole scanned text, so the fraction and exponent digits skipped above
  // count here.
  auto [ptr, ec] = std::from_chars(start, p, d);
  // Out of range is split by decimal_overflows: too large is an error, and too small becomes a
  // zero carrying the input's sign.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_overflows(n.text)) return std::unexpected(error("number out of range"));
    d = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p) {
    return std::unexpected(error("invalid number"));
  }
  n.f = d;
  return n;
}

// ---------------------------------------------------------------- scalars

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  // The scalar reads share one pattern: skip whitespace and match the value's first byte. On a
  // mismatch they return invalid_type, which reads and describes the value that is there instead.
  skip_ws();
  if (begin_ + pos_ < end_ && begin_[pos_] == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  return std::unexpected(invalid_type(expected));
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  skip_ws();
  if (begin_ + pos_ < end_) {
    char c = begin_[pos_];
    if (c == 't' || c == 'f') {
      ++pos_;
      QD_TRY(parse_ident(c == 't' ? "rue" : "alse"));
      return c == 't';
    }
  }
  return std::unexpected(invalid_type(expected));
}

// Appends to out rather than replacing it, since parse_string appends.
JsonResult<void> JsonReader::read_string_into(std::string& out, std::string_view expected) {
  skip_ws();
  if (begin_ + pos_ < end_ && begin_[pos_] == '"') {
    ++pos_;
    return parse_string(&out, nullptr);
  }
  return std::unexpected(invalid_type(expected));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  std::string s;
  QD_TRY(read_string_into(s, expected));
  return s;
}

// The view may point into the input or into scratch_; a later escaped string read as a view
// overwrites scratch_, so copy the text before then if it must last.
JsonResult<std::string_view> JsonReader::read_string_view(std::string_view expected) {
  skip_ws();
  if (begin_ + pos_ < end_ && begin_[pos_] == '"') {
    ++pos_;
    std::string_view v;
    QD_TRY(parse_string(nullptr, &v));
    return v;
  }
  return std::unexpected(invalid_type(expected));
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  skip_ws();
  if (begin_ + pos_ < end_) {
    char c = begin_[pos_];
    if (c == '-' || is_ascii_digit(c)) return parse_number();
  }
  return std::unexpected(invalid_type(expected));
}

// Accepts only non-negative integers up to max: a larger U64 or any I64 is an invalid value, and a
// float is an invalid type. For example max UINT32_MAX and 4294967296 give invalid value: integer
// `4294967296`.
JsonResult<uint64_t> JsonReader::read_uint(uint64_t max, std::string_view expected) {
  QD_ASSIGN_OR_RETURN(auto n, read_number(expected));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u <= max) return n.u;
      [[fallthrough]];
    case JsonNumber::Kind::I64:
      return std::unexpected(invalid_value(describe(n), expected));
    case JsonNumber::Kind::F64:
      break;
  }
  return std::unexpected(error("invalid type: " + describe(n) + ", expected " + std::string(expected)));
}

JsonResult<uint32_t> JsonReader::read_u32() {
  QD_ASSIGN_OR_RETURN(auto v, read_uint(UINT32_MAX, "u32"));
  return uint32_t(v);
}

// U64 values up to INT64_MAX convert; a -0 arrives here as U64 0.
JsonResult<int64_t> JsonReader::read_i64() {
  QD_ASSIGN_OR_RETURN(auto n, read_number("i64"));
  switch (n.kind) {
    case JsonNumber::Kind::I64: return n.i;
    case JsonNumber::Kind::U64:
      if (n.u <= uint64_t(INT64_MAX)) return int64_t(n.u);
      return std::unexpected(invalid_value(describe(n), "i64"));
    case JsonNumber::Kind::F64: break;
  }
  return std::unexpected(error("invalid type: " + describe(n) + ", expected i64"));
}

JsonResult<double> JsonReader::read_f64(std::string_view expected) {
  // No kind check happens here; the conversion from any kind is left to as_f64.
  QD_ASSIGN_OR_RETURN(auto n, read_number(expected));
  return n.as_f64();
}

// ---------------------------------------------------------------- containers

JsonResult<void> JsonReader::enter(bool array) {
  // Opens the container at the bracket under the cursor. The depth check comes before the cursor
  // moves, so a too-deep error points one past the bracket and pushes nothing; on success the
  // first-element and kind flags are pushed.
  if (depth_ + 1 >= max_depth_) return std::unexpected(position_error(pos_ + 1, std::string(kJsonTooDeep)));
  ++pos_;
  ++depth_;
  first_.push_back(char(kFirst | (array ? kArray : 0)));
  return {};
}

// Pairs with each successful enter; the close paths of next_element, end_array, next_key and
// end_object call it after consuming the bracket.
void JsonReader::leave() {
  --depth_;
  first_.pop_back();
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  skip_ws();
  if (begin_ + pos_ < end_ && begin_[pos_] == '[') return enter(true);
  return std::unexpected(invalid_type(expected));
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  skip_ws();
  if (begin_ + pos_ < end_ && begin_[pos_] == '{') return enter(false);
  return std::unexpected(invalid_type(expected));
}

// Call before each array element: it returns true when an element follows, consuming a comma
// before every element but the first. It returns false after consuming `]`, which closes the
// array. Callers loop while it returns true and read one value per turn.
JsonResult<bool> JsonReader::next_element() {
  if (first_.empty()) return std::unexpected(error("no open array or object"));
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a list"));
  char c = begin_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  // The first element needs no comma; clearing kFirst makes every later call demand one.
  if (first_.back() & kFirst) {
    first_.back() &= ~kFirst;
    return true;
  }
  if (c != ',') return std::unexpected(position_error(pos_ + 1, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a value"));
  // A comma followed by `]` is refused as a trailing comma.
  if (begin_[pos_] == ']') return std::unexpected(position_error(pos_ + 1, "trailing comma"));
  return true;
}

// Closes an array when the caller stops reading elements early, and succeeds only on `]`. A comma
// there means elements were left: it is reported as a trailing comma when `]` follows it, else as
// trailing characters.
JsonResult<void> JsonReader::end_array() {
  if (first_.empty()) return std::unexpected(error("no open array or object"));
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a list"));
  char c = begin_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (c != ',') return std::unexpected(position_error(pos_ + 1, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (begin_ + pos_ < end_ && begin_[pos_] == ']') return std::unexpected(position_error(pos_ + 1, "trailing comma"));
  return std::unexpected(position_error(pos_ + 1, "trailing characters"));
}

// Object counterpart of next_element. It returns the next key, with the cursor left past the colon
// so the caller reads the value next, or an empty optional after consuming `}`. The key view
// follows parse_string's rules and may live in scratch_.
JsonResult<std::optional<std::string_view>> JsonReader::next_key() {
  if (first_.empty()) return std::unexpected(error("no open array or object"));
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing an object"));
  char c = begin_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string_view>();
  }
  if (first_.back() & kFirst) {
    first_.back() &= ~kFirst;
  } else {
    if (c != ',') return std::unexpected(position_error(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a value"));
    c = begin_[pos_];
    if (c == '}') return std::unexpected(position_error(pos_ + 1, "trailing comma"));
  }
  if (c != '"') return std::unexpected(position_error(pos_ + 1, "key must be a string"));
  ++pos_;
  std::string_view key;
  QD_TRY(parse_string(nullptr, &key));
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing an object"));
  if (begin_[pos_] != ':') return std::unexpected(position_error(pos_ + 1, "expected `:`"));
  ++pos_;
  return std::optional<std::string_view>(key);
}

// Succeeds only when `}` is next; unlike end_array it does not look past a comma.
JsonResult<void> JsonReader::end_object() {
  if (first_.empty()) return std::unexpected(error("no open array or object"));
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing an object"));
  char c = begin_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    return {};
  }
  if (c == ',') return std::unexpected(position_error(pos_ + 1, "trailing comma"));
  return std::unexpected(position_error(pos_ + 1, "trailing characters"));
}

// ---------------------------------------------------------------- whole values

JsonResult<void> JsonReader::skip_value() {
  // Iterative over the container stack this reader already keeps, so deep input costs no
  // native stack.
  size_t base = depth_;
  // Each turn consumes one value. Containers are entered and their first element or key taken at
  // once; after any complete value the inner loop advances the enclosing containers until one has
  // a further element or depth is back at base.
  for (;;) {
    skip_ws();
    if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a value"));
    char c = begin_[pos_];
    switch (c) {
      case '[':
      case '{': {
        bool is_array = c == '[';
        if (auto r = enter(is_array); !r) return r;
        // Descend: the next loop turn reads the first element (or closes an empty one).
        if (is_array) {
          QD_ASSIGN_OR_RETURN(auto more, next_element());
          if (more) continue;
        } else {
          QD_ASSIGN_OR_RETURN(auto key, next_key());
          if (key) continue;
        }
        break;  // empty container closed
      }
      case '"': {
        ++pos_;
        if (auto r = parse_string(nullptr, nullptr); !r) return r;
        break;
      }
      case 'n': ++pos_; if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': ++pos_; if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': ++pos_; if (auto r = parse_ident("alse"); !r) return r; break;
      default:
        if (c == '-' || is_ascii_digit(c)) {
          QD_TRY(parse_number());
          break;
        }
        return std::unexpected(position_error(pos_ + 1, "expected value"));
    }
    // A value ended: close containers until one has a further element.
    for (;;) {
      // base is the depth on entry, so only containers this call opened are closed. For example
      // skipping [1,[2]] enters twice and returns once both brackets have closed.
      if (depth_ == base) return {};
      // kArray decides whether the enclosing container continues with comma and value, or with
      // comma, key and colon.
      bool is_array = (first_.back() & kArray) != 0;
      if (is_array) {
        QD_ASSIGN_OR_RETURN(auto more, next_element());
        if (more) break;
      } else {
        QD_ASSIGN_OR_RETURN(auto key, next_key());
        if (key) break;
      }
    }
  }
}

// Builds a full JsonValue at the cursor; text after it is left for finish to check.
JsonResult<JsonValue> JsonReader::read_value() {
  JsonValue v;
  QD_TRY(parse_into(v));
  return v;
}

// The JsonValue builder keeps its own loops (no per-container flag stack) because it is the
// put path; its messages and positions are those of the streaming calls above. Elements and
// members collect on stacks shared by all levels and move into exactly sized vectors when
// their container closes.
// After an array element or object member: true when a comma brings another, false after
// the closing bracket.
JsonResult<bool> JsonReader::after_element(char close, const char* eof_message, const char* expected_message) {
  // Repeats next_element's checks after a non-first element, with the closing byte and messages
  // supplied by the caller.
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, eof_message));
  char c = begin_[pos_];
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c != ',') return std::unexpected(position_error(pos_ + 1, expected_message));
  ++pos_;
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a value"));
  if (begin_[pos_] == close) return std::unexpected(position_error(pos_ + 1, "trailing comma"));
  return true;
}

JsonResult<void> JsonReader::parse_into(JsonValue& out) {
  // Recurses once per nesting level, bounded by max_depth_ through the same check enter makes.
  // Each container remembers where its items begin on the shared stacks.
  skip_ws();
  if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a value"));
  char c = begin_[pos_];
  switch (c) {
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r;
      out = JsonValue();
      return {};
    case 't':
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return r;
      out = JsonValue(true);
      return {};
    case 'f':
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return r;
      out = JsonValue(false);
      return {};
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = parse_string(&s, nullptr); !r) return r;
      out = JsonValue(std::move(s));
      return {};
    }
    case '[': {
      if (depth_ + 1 >= max_depth_) return std::unexpected(position_error(pos_ + 1, std::string(kJsonTooDeep)));
      ++pos_;
      ++depth_;
      // base marks where this array's elements start; nested arrays push and pop above it before
      // this loop resumes.
      size_t base = elem_stack_.size();
      skip_ws();
      if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing a list"));
      if (begin_[pos_] == ']') {
        ++pos_;
      } else {
        for (;;) {
          JsonValue v;
          if (auto r = parse_into(v); !r) return r;
          elem_stack_.push_back(std::move(v));
          QD_ASSIGN_OR_RETURN(auto more, after_element(']', "EOF while parsing a list", "expected `,` or `]`"));
          if (!more) break;
        }
      }
      --depth_;
      // Moves exactly this array's elements out, then trims the stack back to base.
      JsonArray arr(std::make_move_iterator(elem_stack_.begin() + ptrdiff_t(base)),
                    std::make_move_iterator(elem_stack_.end()));
      elem_stack_.resize(base);
      out = JsonValue(std::move(arr));
      return {};
    }
    case '{': {
      if (depth_ + 1 >= max_depth_) return std::unexpected(position_error(pos_ + 1, std::string(kJsonTooDeep)));
      ++pos_;
      ++depth_;
      size_t base = member_stack_.size();
      skip_ws();
      if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing an object"));
      if (begin_[pos_] == '}') {
        ++pos_;
      } else {
        for (;;) {
          // Each key must start with a quote; after a comma, after_element has already skipped the
          // whitespace before it.
          if (begin_[pos_] != '"') return std::unexpected(position_error(pos_ + 1, "key must be a string"));
          ++pos_;
          std::string key;
          if (auto r = parse_string(&key, nullptr); !r) return r;
          skip_ws();
          if (begin_ + pos_ >= end_) return std::unexpected(position_error(pos_, "EOF while parsing an object"));
          if (begin_[pos_] != ':') return std::unexpected(position_error(pos_ + 1, "expected `:`"));
          ++pos_;
          JsonValue v;
          if (auto r = parse_into(v); !r) return r;
          member_stack_.emplace_back(std::move(key), std::move(v));
          QD_ASSIGN_OR_RETURN(auto more, after_element('}', "EOF while parsing an object", "expected `,` or `}`"));
          if (!more) break;
        }
      }
      --depth_;
      out = JsonValue::empty_object();
      take_members(base, out.as_object());
      // take_members has already kept only the last of each repeated key. With refusal on, the
      // recorded name is reported at the cursor past `}` instead of returning the object.
      if (refuse_repeated_keys_ && repeated_) return std::unexpected(repeated_member(*repeated_));
      return {};
    }
    default:
      if (c == '-' || is_ascii_digit(c)) {
        QD_ASSIGN_OR_RETURN(auto n, parse_number());
        out = n.to_value();
        return {};
      }
      return std::unexpected(position_error(pos_ + 1, "expected value"));
  }
}

// Moves member_stack_[base..] into `obj` sorted by key, the last of equal keys kept; each
// member is moved once.
void JsonReader::take_members(size_t base, JsonObject& obj) {
  // m points into member_stack_, which is not resized until the end, so indices into it stay valid
  // while sorting.
  JsonMember* m = member_stack_.data() + base;
  size_t n = member_stack_.size() - base;
  auto key_less = [m](uint32_t a, uint32_t b) { return m[a].first < m[b].first; };
  order_.resize(n);
  bool sorted = true;
  // order_ holds indices so the sort moves 32-bit numbers, not members. sorted stays true only for
  // strictly increasing keys, so any repeat also forces the sort pass.
  for (size_t i = 0; i < n; ++i) {
    order_[i] = uint32_t(i);
    if (i && !(m[i - 1].first < m[i].first)) sorted = false;
  }
  if (!sorted) {
    // Small objects use an insertion sort, which is stable like stable_sort, so both branches give
    // the same order.
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i) {  // stable insertion sort of indices
        uint32_t x = order_[i];
        size_t j = i;
        for (; j > 0 && key_less(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = x;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), key_less);
    }
  }
  obj.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Equal keys sit together in input order after the stable sort: keep the last.
    if (!sorted && i + 1 < n && m[order_[i]].first == m[order_[i + 1]].first) {
      // Only the first repeated key met is recorded.
      if (!repeated_) repeated_ = m[order_[i]].first;
      continue;
    }
    obj.push_back(std::move(m[order_[i]]));
  }
  // Drops the moved-from members, restoring the stack to its size before this object.
  member_stack_.resize(base);
}

// Parses one whole text as a single value: read_value then finish, so anything other than
// whitespace after the value is an error.
std::expected<JsonValue, JsonError> parse_json(std::string_view text, JsonReadOptions opts) {
  JsonReader r(text, opts);
  auto v = r.read_value();
  if (!v) return v;
  QD_TRY(r.finish());
  return v;
}

// Call after the last value; the error points one past the first leftover byte.
JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (begin_ + pos_ < end_) return std::unexpected(position_error(pos_ + 1, "trailing characters"));
  return {};
}

}  // namespace qd
