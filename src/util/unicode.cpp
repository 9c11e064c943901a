/*
 * Decodes and encodes UTF-8 without ever failing, since each malformed sequence becomes U+FFFD.
 * Validation, sanitizing, counting, white-space scanning and case mapping are all built on
 * utf8_decode. Character properties and case mapping come from ICU, but text of only ASCII bytes
 * takes the to_ascii_* helpers instead. map_case carries text through UTF-16 for ICU's string
 * functions and back.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "util/ascii.h"

namespace qd {

// Needs pos < s.size(). The lead byte sets the count n of continuation bytes, and a narrowed [lo,
// hi] for the first of them only. A failure returns the bytes read so far: "\xE2\x82" at the end
// of s reaches k = 2 >= avail and gives {U+FFFD, 2}.
Utf8Char utf8_decode(std::string_view s, size_t pos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t avail = s.size() - pos;
  unsigned c = p[0];
  if (c < 0x80) return {char32_t(c), 1};
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
    // E0 followed by 80..9F would encode a value below U+0800 in three bytes, an overlong form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementChar, 1};
  }
  for (size_t k = 1; k <= n; ++k) {
    if (k >= avail) return {kReplacementChar, k};
    unsigned b = p[k];
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kReplacementChar, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n + 1};
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && (cp <= 0xDFFF || cp > 0x10FFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    Utf8Char c = utf8_decode(s, i);
    // A decoded U+FFFD means malformed input, unless s really holds the three bytes EF BF BD,
    // which decode to the same code point.
    if (c.cp == kReplacementChar && !(c.len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += c.len;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Each malformed prefix becomes U+FFFD, which takes three bytes, so out can outgrow the
    // reserved size.
    Utf8Char c = utf8_decode(s, i);
    if (c.cp < 0x80) out.push_back(char(c.cp));
    else utf8_append(out, c.cp);
    i += c.len;
  }
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += utf8_decode(s, i).len;
  return n;
}

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view s, CaseFn fn) {
  // UTF-8 -> UTF-16 with U+FFFD for malformed input, map, and back.
  std::u16string src;
  src.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = utf8_decode(s, i);
    i += c.len;
    if (c.cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 gives v = 0xF600, high 0xD800 + 0x3D = 0xD83D, low
      // 0xDC00 + 0x200 = 0xDE00.
      char32_t v = c.cp - 0x10000;
      src.push_back(char16_t(0xD800 + (v >> 10)));
      src.push_back(char16_t(0xDC00 + (v & 0x3FF)));
    } else {
      src.push_back(char16_t(c.cp));
    }
  }
  // Case mapping can lengthen text, so the first call gets 16 units of slack. On overflow ICU
  // returns the needed length in n, and the call is repeated with a buffer of that size.
  std::vector<UChar> dst(src.size() + 16);
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale string selects the root locale.
  int32_t n = fn(dst.data(), int32_t(dst.size()), reinterpret_cast<const UChar*>(src.data()), int32_t(src.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(size_t(n));
    err = U_ZERO_ERROR;
    n = fn(dst.data(), int32_t(dst.size()), reinterpret_cast<const UChar*>(src.data()), int32_t(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return std::string(s);  // only on allocation failure inside ICU
  std::string out;
  out.reserve(size_t(n) + 4);
  for (int32_t i = 0; i < n; ++i) {
    char32_t cp = dst[size_t(i)];
    // Rejoins surrogate pairs from ICU's output; an unpaired unit passes to utf8_append, which
    // writes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && dst[size_t(i) + 1] >= 0xDC00 && dst[size_t(i) + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (char32_t(dst[size_t(i) + 1]) - 0xDC00);
      ++i;
    }
    utf8_append(out, cp);
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return to_ascii_lower(s);
  return map_case(s, u_strToLower);
}

std::string fold_case(std::string_view s) {
  if (is_ascii(s)) return to_ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = utf8_decode(s, i);
    i += c.len;
    // Folds one code point at a time with ICU's simple folding, so the output has as many code
    // points as the input.
    utf8_append(out, char32_t(u_foldCase(UChar32(c.cp), U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) return to_ascii_upper(s);
  return map_case(s, u_strToUpper);
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(UChar32(cp), UCHAR_WHITE_SPACE); }

size_t white_space_at(std::string_view s, size_t i) {
  Utf8Char u = utf8_decode(s, i);
  return is_white_space(u.cp) ? u.len : 0;
}

size_t skip_white_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

size_t skip_word(std::string_view s, size_t i) {
  while (i < s.size()) {
    Utf8Char u = utf8_decode(s, i);
    // Malformed bytes decode to U+FFFD, which is not white space, so they stay part of the word.
    if (is_white_space(u.cp)) break;
    i += u.len;
  }
  return i;
}

std::string_view trim_white_space(std::string_view s) {
  return trim_trailing_white_space(s.substr(skip_white_space(s, 0)));
}

std::string_view trim_trailing_white_space(std::string_view s) {
  // Find the start of the last character and test it.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Utf8Char u = utf8_decode(s, start);
    // Stops unless the decode from there ends exactly at the end of s, so a malformed tail is kept
    // rather than cut.
    if (start + u.len != s.size() || !is_white_space(u.cp)) break;
    s.remove_suffix(u.len);
  }
  return s;
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(UChar32(cp), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t cp) {
  int8_t t = u_charType(UChar32(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace qd
