#include "util/json_raw.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <type_traits>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>

#include "util/ascii.h"
#include "util/swar.h"
#include "util/unicode.h"

namespace qd {
namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Bytes of `v` that are '"' or '\\'.
inline uint64_t quote_or_backslash(uint64_t v) { return swar::equal_to(v, '"') | swar::equal_to(v, '\\'); }

// The scanning steps are inlined into the member loops even where the compiler would not.
#define QD_ALWAYS_INLINE inline __attribute__((always_inline))

// i is at an opening quote; returns the index just past the closing quote, or npos. A
// backslash takes the byte after it along, so an escaped quote never closes the string.
// `escaped` is set when the string holds a backslash.
QD_ALWAYS_INLINE size_t skip_string(std::string_view t, size_t i, bool* escaped = nullptr) {
  const char* p = t.data();
  const size_t n = t.size();
  ++i;
  for (;;) {
    for (;;) {
#if defined(__SSE2__)
      // Long string values (document bodies) go 64 bytes a step once 16 have passed quietly.
      if (i + 16 <= n) {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        auto special = [&](size_t at) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
          return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        };
        if (unsigned m = special(i)) {
          i += size_t(__builtin_ctz(m));
          break;
        }
        i += 16;
        while (i + 64 <= n) {
          const unsigned m0 = special(i), m1 = special(i + 16), m2 = special(i + 32), m3 = special(i + 48);
          if (m0 | m1 | m2 | m3) {
            const uint64_t m = uint64_t(m0) | uint64_t(m1) << 16 | uint64_t(m2) << 32 | uint64_t(m3) << 48;
            i += size_t(__builtin_ctzll(m));
            goto found;
          }
          i += 64;
        }
        continue;
      }
#endif
      if (i + 8 <= n) {
        if (uint64_t m = quote_or_backslash(swar::load8(p + i))) {
          i += size_t(__builtin_ctzll(m) >> 3);
          break;
        }
        i += 8;
        continue;
      }
      while (i < n && p[i] != '"' && p[i] != '\\') ++i;
      if (i >= n) return npos;
      break;
    }
#if defined(__SSE2__)
  found:
#endif
    if (p[i] == '"') return i + 1;
    if (escaped) *escaped = true;
    i += 2;
    if (i > n) return npos;
  }
}

// Bytes that matter while skipping a nested value: 1 a quote, 2 an opening bracket,
// 3 a closing one.
constexpr auto kNestedClass = [] {
  std::array<uint8_t, 256> c{};
  c[uint8_t('"')] = 1;
  c[uint8_t('[')] = 2;
  c[uint8_t('{')] = 2;
  c[uint8_t(']')] = 3;
  c[uint8_t('}')] = 3;
  return c;
}();

// i is at '[' or '{'; returns the index just past the matching bracket, or npos. Brackets
// inside string literals do not count.
__attribute__((noinline)) size_t skip_nested(std::string_view t, size_t i) {
  size_t depth = 0;
  const size_t n = t.size();
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  while (i < n) {
    switch (kNestedClass[p[i]]) {
      case 0: ++i; continue;
      case 1:
        i = skip_string(t, i);
        if (i == npos) return npos;
        continue;
      case 2: ++depth; break;
      default:
        if (--depth == 0) return i + 1;
        break;
    }
    ++i;
  }
  return npos;
}

// Bytes that end a number: white space, ',', ']' and '}'.
constexpr auto kNumberEnd = [] {
  std::array<bool, 256> c{};
  for (char x : {' ', '\t', '\n', '\r', ',', ']', '}'}) c[uint8_t(x)] = true;
  return c;
}();

inline bool literal_at(std::string_view t, size_t i, std::string_view lit) {
  return t.size() - i >= lit.size() && t.compare(i, lit.size(), lit) == 0;
}

// i is at the first byte of a value; returns the index just past it, or npos when the value
// cannot be delimited (unknown first byte, unterminated string or bracket, a number that
// runs to the end of the text, a literal that is misspelt).
QD_ALWAYS_INLINE size_t delimit_value(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '-' || is_ascii_digit(c)) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    size_t j = i + 1;
    while (j < t.size()) {
      if (kNumberEnd[p[j]]) return j;
      ++j;
    }
    // A number that reaches the end of the text may have been cut short.
    return npos;
  }
  switch (c) {
    case '[':
    case '{':
      return skip_nested(t, i);
    case 't':
      return literal_at(t, i, "true") ? i + 4 : npos;
    case 'f':
      return literal_at(t, i, "false") ? i + 5 : npos;
    case 'n':
      return literal_at(t, i, "null") ? i + 4 : npos;
    default:
      return npos;
  }
}

struct RawMember {
  std::string_view key;  // raw bytes between the quotes
  bool key_escaped;
  size_t value_begin, value_end;
};

struct ScanResult {
  bool complete = false;    // the object closed properly
  size_t close_brace = 0;   // index of the closing brace when complete
  bool empty = false;       // no member before the closing brace
};

// Walks the members of the top-level object in order, calling f(member) for each whose value
// was delimited. Stops at the first malformed spot.
template <class F>
ScanResult scan_top_level(std::string_view t, F&& f) {
  ScanResult r;
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return r;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    r.complete = true;
    r.close_brace = i;
    r.empty = true;
    return r;
  }
  while (true) {
    if (i >= t.size() || t[i] != '"') return r;
    bool escaped = false;
    size_t key_end = skip_string(t, i, &escaped);
    if (key_end == npos) return r;
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return r;
    i = skip_ws(t, i + 1);
    size_t vend = delimit_value(t, i);
    if (vend == npos) return r;
    if constexpr (std::is_same_v<decltype(f(std::declval<const RawMember&>())), bool>) {
      if (!f(RawMember{key, escaped, i, vend})) return r;  // the caller has all it needs
    } else {
      f(RawMember{key, escaped, i, vend});
    }
    i = skip_ws(t, vend);
    if (i >= t.size()) return r;
    if (t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    if (t[i] == '}') {
      r.complete = true;
      r.close_brace = i;
      return r;
    }
    return r;
  }
}

// Byte equality for the short texts member names are, without a library call.
QD_ALWAYS_INLINE bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool key_matches_escaped(const RawMember& m, std::string_view name);

QD_ALWAYS_INLINE bool key_matches(const RawMember& m, std::string_view name) {
  if (!m.key_escaped) return m.key.size() == name.size() && same_bytes(m.key.data(), name.data(), name.size());
  return key_matches_escaped(m, name);
}

// The name an escaped key writes, or nothing when its escapes are broken.
std::optional<std::string> decoded_key(const RawMember& m) {
  std::string quoted;
  quoted.reserve(m.key.size() + 2);
  quoted.push_back('"');
  quoted.append(m.key);
  quoted.push_back('"');
  auto v = parse_json(quoted);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool key_matches_escaped(const RawMember& m, std::string_view name) {
  std::optional<std::string> key = decoded_key(m);
  return key && *key == name;
}

std::optional<JsonValue> parse_slice(std::string_view slice) {
  switch (slice[0]) {
    case 't': return JsonValue(true);
    case 'f': return JsonValue(false);
    case 'n': return JsonValue(nullptr);
    default: break;
  }
  auto v = parse_json(slice);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// True when `text` holds `"name"` (the name between quotes, as written), or, with
// `any_backslash`, a backslash anywhere.
bool mentions(std::string_view text, std::string_view name, bool any_backslash) {
  const size_t len = name.size() + 2;
  const char* p = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  if (n >= len - 1 + 16) {
    // Candidates have a quote at both ends; only those are compared. Block i tests the
    // candidates starting in [i, i + 16); the last block is moved back to end with the text,
    // so no byte is left to a slower loop.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const size_t last = n - (len - 1) - 16;
    if (any_backslash && len - 1 > 16 && std::memchr(p + last + 16, '\\', len - 1 - 16)) return true;
    unsigned quiet = 0;  // blocks in a row without a quote
    for (size_t i = 0;; i += 16) {
      const bool final = i >= last;
      const size_t at = final ? last : i;
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + len - 1));
      if (any_backslash) {
        __m128i b = _mm_cmpeq_epi8(head, backslash);
        if (final) b = _mm_or_si128(b, _mm_cmpeq_epi8(tail, backslash));
        if (_mm_movemask_epi8(b)) return true;
      }
      // The last block may test some candidates again, which changes no answer.
      const __m128i head_quotes = _mm_cmpeq_epi8(head, quote);
      unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(head_quotes, _mm_cmpeq_epi8(tail, quote))));
      while (mask) {
        const size_t j = at + size_t(__builtin_ctz(mask));
        if (same_bytes(p + j + 1, name.data(), name.size())) return true;
        mask &= mask - 1;
      }
      if (final) return false;
      quiet = _mm_movemask_epi8(head_quotes) ? 0 : quiet + 1;
      if (quiet < 4 || i + 16 >= last) continue;
      // A long string value: no candidate starts before the next quote, and the bytes up to
      // it are only looked at for a backslash. The library's scans cover them faster.
      quiet = 0;
      const size_t from = i + 16;
      const void* q = std::memchr(p + from, '"', last - from);
      const size_t next = q ? size_t(static_cast<const char*>(q) - p) : last;
      if (any_backslash && std::memchr(p + from, '\\', next - from)) return true;
      i = next - 16;
    }
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if (any_backslash && p[i] == '\\') return true;
    if (i + len <= n && p[i] == '"' && p[i + len - 1] == '"' && same_bytes(p + i + 1, name.data(), name.size()))
      return true;
  }
  return false;
}

// From this many names on, a scan for them looks each key up by hash.
constexpr size_t kHashedNamesFrom = 16;

// Whether a member after this point could still be named like one of `names`: its key
// would be written either plainly between quotes or with an escape.
template <class Names>
bool may_name_again(std::string_view rest, const Names& names) {
  for (size_t k = 0; k < names.size(); ++k)
    if (mentions(rest, names[k], k == 0)) return true;
  return false;
}

// Value texts of the named members (the last occurrence of each) in one scan. Once every
// name has a value the scan stops, unless the rest of the text could name one again (which
// a text known to hold each name once cannot).
// find_values for a long list of names: each member's key is looked up by hash, so that n
// names over a document of m members cost n + m steps rather than n * m. The text is read to
// its end unless it holds each name once (a later member may name one again).
template <class Names>
void find_many_values(std::string_view text, const Names& names, std::optional<std::string_view>* found,
                      bool names_unique) {
  constexpr size_t kNone = size_t(-1);
  const size_t count = names.size();
  // Each name's first position; a name listed again chains to its next position.
  absl::flat_hash_map<std::string_view, size_t> first;
  first.reserve(count);
  std::vector<size_t> next(count, kNone);
  for (size_t k = count; k-- > 0;) {
    auto [it, added] = first.try_emplace(std::string_view(names[k]), k);
    if (!added) {
      next[k] = it->second;
      it->second = k;
    }
  }
  size_t missing = count;
  scan_top_level(text, [&](const RawMember& m) {
    std::optional<std::string> decoded;
    if (m.key_escaped && !(decoded = decoded_key(m))) return true;
    auto it = first.find(decoded ? std::string_view(*decoded) : m.key);
    if (it == first.end()) return true;
    for (size_t k = it->second; k != kNone; k = next[k]) {
      if (!found[k]) --missing;
      found[k] = text.substr(m.value_begin, m.value_end - m.value_begin);
    }
    return !(missing == 0 && names_unique);
  });
}

template <class Names>
void find_values(std::string_view text, const Names& names, std::optional<std::string_view>* found,
                 bool names_unique = false) {
  const size_t count = names.size();
  for (size_t k = 0; k < count; ++k) found[k].reset();
  if (count == 0) return;
  if (count > kHashedNamesFrom) return find_many_values(text, names, found, names_unique);
  size_t missing = count;
  bool check_rest = true;
  scan_top_level(text, [&](const RawMember& m) {
    for (size_t k = 0; k < count; ++k) {
      if (key_matches(m, names[k])) {
        if (!found[k]) --missing;
        found[k] = text.substr(m.value_begin, m.value_end - m.value_begin);
      }
    }
    if (missing == 0 && check_rest) {
      if (names_unique || !may_name_again(text.substr(m.value_end), names)) return false;
      check_rest = false;  // a later mention: read to the end, testing only once
    }
    return true;
  });
}

template <class Names>
JsonValue extract_impl(std::string_view text, const Names& names, bool names_unique) {
  JsonObject out;
  const size_t count = names.size();
  if (count == 0) return JsonValue::object(std::move(out));
  constexpr size_t kInline = 16;
  std::optional<std::string_view> inline_found[kInline];
  std::vector<std::optional<std::string_view>> many;
  std::optional<std::string_view>* found = inline_found;
  if (count > kInline) {
    many.resize(count);
    found = many.data();
  }
  find_values(text, names, found, names_unique);
  out.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    if (!found[k]) continue;
    if (auto v = parse_slice(*found[k])) out.emplace_back(std::string(names[k]), std::move(*v));
  }
  // object() sorts and keeps the last of equal names.
  return JsonValue::object(std::move(out));
}

// ---- the plain fast pass ----

constexpr int kPlainMaxDepth = 100;
constexpr size_t kPlainMaxDigits = 300;


class PlainScanner {
 public:
  explicit PlainScanner(std::string_view t) : b_(t.data()), p_(t.data()), e_(t.data() + t.size()) {}

  bool object(std::vector<RawMemberSlice>& members, RawObjectEnd& end) {
    ws();
    if (p_ >= e_ || *p_ != '{') return false;
    ++p_;
    ws();
    if (p_ < e_ && *p_ == '}') {
      end = RawObjectEnd{size_t(p_ - b_), true};
      ++p_;
      return rest_is_ws();
    }
    for (;;) {
      if (p_ >= e_ || *p_ != '"') return false;
      const char* name = p_ + 1;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      std::string_view key(name, size_t(p_ - 1 - name));
      ws();
      if (p_ >= e_ || *p_ != ':') return false;
      ++p_;
      ws();
      size_t begin = size_t(p_ - b_);
      if (!value(1)) return false;
      members.push_back({key, begin, size_t(p_ - b_)});
      ws();
      if (p_ >= e_) return false;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ != '}') return false;
      end = RawObjectEnd{size_t(p_ - b_), false};
      ++p_;
      return rest_is_ws();
    }
  }

 private:
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool rest_is_ws() {
    ws();
    return p_ == e_;
  }
  bool literal(std::string_view lit) {
    if (size_t(e_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    p_ += lit.size();
    return true;
  }

  // p_ at the opening quote; leaves p_ past the closing one. Simple escapes are taken
  // (and reported through `escaped`); \u escapes are left to the reader.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
      swar::skip_plain_string_bytes(p_, e_);
      if (p_ >= e_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (p_ + 1 >= e_) return false;
        switch (p_[1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          default: return false;
        }
        escaped = true;
        p_ += 2;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(e_));
        if (n == 0) return false;
        p_ += n;
      } else {
        ++p_;
      }
    }
  }

  bool number() {
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ >= e_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < e_ && is_ascii_digit(*p_)) return false;
    } else {
      const char* s = p_;
      while (p_ < e_ && is_ascii_digit(*p_)) ++p_;
      // Past this many digits an integer could overflow f64 ("number out of range").
      if (p_ == s || size_t(p_ - s) > kPlainMaxDigits) return false;
      // An integer that may lie beyond -2^63 .. 2^64 - 1 is left to the reader, which
      // decides it exactly: 20 digits, or 19 below -2^63.
      const size_t digits = size_t(p_ - s);
      const bool whole = !(p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'));
      if (whole && (digits >= 20 || (neg && digits == 19 && std::string_view(s, 19) > "9223372036854775808")))
        return false;
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      const char* s = p_;
      while (p_ < e_ && is_ascii_digit(*p_)) ++p_;
      if (p_ == s) return false;
    }
    return !(p_ < e_ && (*p_ == 'e' || *p_ == 'E'));
  }

  bool value(int depth) {
    if (p_ >= e_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        bool closed = false;
        if (!open_nested(depth, ']', closed)) return false;
        if (closed) return true;
        for (;;) {
          if (!value(depth + 1)) return false;
          ws();
          if (p_ >= e_) return false;
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          ws();
        }
      }
      case '{': return object_value(depth);
      default:
        if (*p_ == '-' || is_ascii_digit(*p_)) return number();
        return false;
    }
  }

  // p_ at the opening bracket of a nested list or object: false past the depth limit, else
  // the bracket is consumed, and `closed` tells that `close` followed at once (consumed too).
  bool open_nested(int depth, char close, bool& closed) {
    if (depth >= kPlainMaxDepth) return false;
    ++p_;
    ws();
    closed = p_ < e_ && *p_ == close;
    if (closed) ++p_;
    return true;
  }

  // A nested object, p_ at its '{'. Apart from value(): most values are no object, and their
  // reads keep the small frame.
  __attribute__((noinline)) bool object_value(int depth) {
    bool closed = false;
    if (!open_nested(depth, '}', closed)) return false;
    if (closed) return true;
    const size_t base = held_;
    for (;;) {
      if (p_ >= e_ || *p_ != '"') return false;
      const char* name = p_ + 1;
      bool escaped = false;
      if (!string(escaped)) return false;
      if (nested_names_unique_) note_name(base, name, size_t(p_ - 1 - name), escaped);
      ws();
      if (p_ >= e_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (p_ >= e_) return false;
      if (*p_ == '}') {
        ++p_;
        held_ = base;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      ws();
    }
  }

  // A nested object's name, checked against the names its object gave before (those from
  // `base` on). The names of the objects open at once are held in one fixed stack; past it, or
  // for a name with escapes (two spellings may share it), the text is left to the full check.
  void note_name(size_t base, const char* name, size_t len, bool escaped) {
    if (escaped || held_ == kNamesHeld) {
      nested_names_unique_ = false;
      return;
    }
    for (size_t i = base; i < held_; ++i) {
      const Name& seen = names_[i];
      if (seen.len == len && (len == 0 || seen.at[0] == name[0]) && std::memcmp(seen.at, name, len) == 0) {
        nested_names_unique_ = false;
        return;
      }
    }
    names_[held_++] = {name, len};
  }

  static constexpr size_t kNamesHeld = 64;
  const char* b_;
  const char* p_;
  const char* e_;
  struct Name {
    const char* at;
    size_t len;
  };
  Name names_[kNamesHeld];  // filled up to held_, never read past it
  size_t held_ = 0;

 public:
  // No nested object names a member twice, as far as the scan could tell.
  bool nested_names_unique_ = true;
};

}  // namespace

namespace {

// One value at the reader, its objects' names checked; stops at the first repeat.
JsonResult<void> find_repeated_member(JsonReader& r, std::optional<std::string>& repeated) {
  const int c = r.peek_byte();
  if (c == '[') {
    QD_TRY(r.begin_array());
    for (;;) {
      QD_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return {};
      QD_TRY(find_repeated_member(r, repeated));
      if (repeated) return {};
    }
  }
  if (c != '{') return r.skip_value();
  QD_TRY(r.begin_object());
  std::unordered_set<std::string> seen;
  for (;;) {
    QD_ASSIGN_OR_RETURN(std::optional<std::string_view> key, r.next_key());
    if (!key) return {};
    if (!seen.emplace(*key).second) {
      repeated.emplace(*key);
      return {};
    }
    QD_TRY(find_repeated_member(r, repeated));
    if (repeated) return {};
  }
}

}  // namespace

std::expected<std::optional<std::string>, JsonError> repeated_member_name(std::string_view text) {
  JsonReader r(text);
  std::optional<std::string> repeated;
  QD_TRY(find_repeated_member(r, repeated));
  if (!repeated) QD_TRY(r.finish());
  return repeated;
}

bool json_text_names(std::string_view text, std::string_view name) { return mentions(text, name, true); }

bool scan_plain_json_object(std::string_view text, std::vector<RawMemberSlice>& members, RawObjectEnd& end,
                            bool* nested_names_unique) {
  members.clear();
  PlainScanner scanner(text);
  const bool plain = scanner.object(members, end);
  if (nested_names_unique) *nested_names_unique = scanner.nested_names_unique_;
  return plain;
}

bool list_written_json_members(std::string_view text, std::vector<RawMemberSlice>& members, RawObjectEnd& end) {
  members.clear();
  bool plain = true;
  ScanResult r = scan_top_level(text, [&](const RawMember& m) {
    plain = !m.key_escaped;
    if (plain) members.push_back(RawMemberSlice{m.key, m.value_begin, m.value_end});
    return plain;
  });
  end = RawObjectEnd{r.close_brace, r.empty};
  return plain && r.complete;
}

void find_json_values_raw(std::string_view text, std::span<const std::string_view> names,
                          std::span<std::optional<std::string_view>> out, bool names_unique) {
  find_values(text, names, out.data(), names_unique);
}

void find_json_values_raw(std::string_view text, std::span<const std::string> names,
                          std::span<std::optional<std::string_view>> out, bool names_unique) {
  find_values(text, names, out.data(), names_unique);
}

std::optional<std::string_view> find_json_value_raw(std::string_view text, std::string_view name, bool names_unique) {
  std::optional<std::string_view> found;
  scan_top_level(text, [&](const RawMember& m) {
    if (!key_matches(m, name)) return true;
    found = text.substr(m.value_begin, m.value_end - m.value_begin);
    return !names_unique;
  });
  return found;
}

bool member_names_unique(std::span<const RawMemberSlice> members) {
  // Payloads have a handful of members: comparing pairs beats building a set.
  constexpr size_t kPairwise = 24;
  if (members.size() <= kPairwise) {
    for (size_t i = 1; i < members.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (members[i].name == members[j].name) return false;
    return true;
  }
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const RawMemberSlice& m : members) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

namespace {

using NameSpans = absl::flat_hash_map<std::string_view, std::vector<size_t>>;

[[gnu::noinline]] void mark_member_spans(const RawMember& m, const NameSpans& at, std::span<RawMemberSpan> spans) {
  std::string decoded;
  std::string_view key = m.key;
  if (m.key_escaped) {
    auto v = parse_json("\"" + std::string(m.key) + "\"");
    if (!v || !v->is_string()) return;
    decoded = v->as_string();
    key = decoded;
  }
  if (auto it = at.find(key); it != at.end())
    for (size_t k : it->second) spans[k] = RawMemberSpan{m.value_begin, m.value_end, true};
}

}  // namespace

std::optional<RawObjectEnd> find_json_members_raw(std::string_view text, std::span<const std::string_view> names,
                                                  std::span<RawMemberSpan> spans) {
  for (auto& sp : spans) sp = RawMemberSpan{};
  // A long list of names is found by hash: n names over n members cost n, not n * n. One
  // scan for both, so that the scanner's helpers stay inlined on the short road.
  NameSpans long_list;
  const bool hashed = names.size() > 16;
  if (hashed)
    for (size_t k = 0; k < names.size(); ++k) long_list[names[k]].push_back(k);
  ScanResult r = scan_top_level(text, [&](const RawMember& m) {
    if (hashed) return mark_member_spans(m, long_list, spans);
    for (size_t k = 0; k < names.size(); ++k) {
      if (key_matches(m, names[k])) spans[k] = RawMemberSpan{m.value_begin, m.value_end, true};
    }
  });
  if (!r.complete) return std::nullopt;
  return RawObjectEnd{r.close_brace, r.empty};
}

size_t edited_object_size(std::string_view text, const RawObjectEnd& end, std::span<const RawMemberEdit> edits,
                          std::span<const RawMemberSpan> spans) {
  size_t n = text.size();
  bool need_comma = !end.empty;  // as write_edited_object places them
  for (size_t k = 0; k < edits.size(); ++k) {
    if (spans[k].found) {
      n = n - (spans[k].end - spans[k].begin) + edits[k].value_text.size();
    } else {
      n += edits[k].name.size() + 3 + edits[k].value_text.size();  // "name":value
      if (spans[k].insert_at != RawMemberSpan::kBeforeClose) ++n;  // the comma after it
      else if (need_comma) ++n;                                   // the comma before it
      need_comma = true;
    }
  }
  return n;
}

void write_edited_object(std::string_view text, const RawObjectEnd& end, std::span<const RawMemberEdit> edits,
                         std::span<const RawMemberSpan> spans, char* out) {
  // Replacements and placed insertions in text order, ties in edit order (the spans of
  // distinct members are disjoint).
  auto place = [&](size_t k) { return spans[k].found ? spans[k].begin : spans[k].insert_at; };
  size_t order[16];
  size_t n_placed = 0;
  std::vector<size_t> many;
  size_t* placed = order;
  if (edits.size() > 16) {
    many.resize(edits.size());
    placed = many.data();
  }
  for (size_t k = 0; k < edits.size(); ++k) {
    if (!spans[k].found && spans[k].insert_at == RawMemberSpan::kBeforeClose) continue;
    if (edits.size() > 16) {
      placed[n_placed++] = k;
      continue;
    }
    size_t j = n_placed++;
    for (; j > 0 && place(placed[j - 1]) > place(k); --j) placed[j] = placed[j - 1];
    placed[j] = k;
  }
  // A long list is sorted at once (stable: ties stay in edit order); put in one by one, n
  // edits out of text order moved n * n places.
  if (edits.size() > 16)
    std::stable_sort(placed, placed + n_placed, [&](size_t a, size_t b) { return place(a) < place(b); });
  auto put = [&out](std::string_view s) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  auto put_member = [&](const RawMemberEdit& e) {
    *out++ = '"';
    put(e.name);
    *out++ = '"';
    *out++ = ':';
    put(e.value_text);
  };
  size_t pos = 0;
  for (size_t i = 0; i < n_placed; ++i) {
    size_t k = placed[i];
    put(text.substr(pos, place(k) - pos));
    if (spans[k].found) {
      put(edits[k].value_text);
      pos = spans[k].end;
    } else {
      put_member(edits[k]);
      *out++ = ',';
      pos = spans[k].insert_at;
    }
  }
  put(text.substr(pos, end.close_brace - pos));
  // A comma is needed unless the object was empty and nothing has been inserted yet.
  bool need_comma = !end.empty;
  for (size_t k = 0; k < edits.size(); ++k) {
    if (spans[k].found || spans[k].insert_at != RawMemberSpan::kBeforeClose) continue;
    if (need_comma) *out++ = ',';
    put_member(edits[k]);
    need_comma = true;
  }
  put(text.substr(end.close_brace));
}

bool set_json_keys_raw(std::string_view text, std::span<const RawMemberEdit> edits, std::string& out) {
  // A later edit of the same name overrides an earlier one, in the earlier one's place.
  std::vector<RawMemberEdit> merged;
  merged.reserve(edits.size());
  absl::flat_hash_map<std::string_view, size_t> at;  // a long list's names, found by hash
  for (const RawMemberEdit& e : edits) {
    if (edits.size() > 16) {
      auto [it, added] = at.try_emplace(e.name, merged.size());
      if (!added) merged[it->second].value_text = e.value_text;
      else merged.push_back(e);
      continue;
    }
    auto same = std::find_if(merged.begin(), merged.end(), [&](const RawMemberEdit& m) { return m.name == e.name; });
    if (same != merged.end()) same->value_text = e.value_text;
    else merged.push_back(e);
  }
  std::vector<std::string_view> names;
  names.reserve(merged.size());
  for (const RawMemberEdit& e : merged) names.push_back(e.name);
  std::vector<RawMemberSpan> spans(merged.size());
  auto end = find_json_members_raw(text, names, spans);
  if (!end) return false;
  size_t start = out.size();
  out.resize(start + edited_object_size(text, *end, merged, spans));
  write_edited_object(text, *end, merged, spans, out.data() + start);
  return true;
}

std::optional<std::string> find_json_key_raw(std::string_view text, std::string_view name,
                                             std::string_view value_text) {
  RawMemberEdit e{name, value_text};
  std::string out;
  if (!set_json_keys_raw(text, std::span<const RawMemberEdit>(&e, 1), out)) return std::nullopt;
  return out;
}

JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string_view> names, bool names_unique) {
  return extract_impl(text, names, names_unique);
}

JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string> names, bool names_unique) {
  return extract_impl(text, names, names_unique);
}

std::optional<JsonValue> extract_json_key_raw(std::string_view text, std::string_view name) {
  auto slice = find_json_value_raw(text, name);
  if (!slice) return std::nullopt;
  return parse_slice(*slice);
}

}  // namespace qd

namespace qd {

bool json_text_valid(std::string_view text, bool* object) {
  thread_local std::vector<RawMemberSlice> members;
  RawObjectEnd end;
  bool is_object = true;
  if (!scan_plain_json_object(text, members, end)) {
    auto read = scan_json_object(text, [](std::string_view, JsonReader& r) { return r.skip_value(); });
    if (!read) return false;
    is_object = read->has_value();
  }
  if (object) *object = is_object;
  return true;
}

}  // namespace qd
