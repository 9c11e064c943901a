#include "util/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/ascii.h"
#include "util/json.h"
#include "util/swar.h"
#include "util/unicode.h"

namespace qd {

namespace {

constexpr int kMaxDepth = 100;
constexpr size_t kMaxIntegerDigits = 18;   // up to here an integer reads as U64/I64 and writes back as it is
constexpr size_t kMaxFloatDigits = 300;    // the reader's limit before "number out of range"
constexpr ptrdiff_t kInsertionSortMembers = 16;

// One member of an object being written: its name as written and where its text went in
// `out`. Kept on one stack for every depth, so a document costs no allocation once warm.
struct Written {
  std::string_view name;
  size_t begin, end;
};

// json_key_less for the short names of a document, without a library call per comparison.
inline bool name_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// The output, written through a pointer into a string sized ahead. Every byte written
// stands for at least one byte read (white space and `\/` shrink, nothing but a float
// grows), so room for the whole input is enough until a float asks for more.
class Sink {
 public:
  Sink(std::string& s, size_t room) : s_(s), mark_(s.size()) {
    s_.resize(mark_ + room);
    w_ = s_.data() + mark_;
    end_ = s_.data() + s_.size();
  }
  void put(char c) { *w_++ = c; }
  void put(const char* p, size_t n) {
    std::memcpy(w_, p, n);
    w_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  size_t pos() const { return size_t(w_ - s_.data()); }
  const char* at(size_t pos) const { return s_.data() + pos; }
  void rewind(size_t pos) { w_ = s_.data() + pos; }
  void ensure(size_t n) {
    if (size_t(end_ - w_) >= n) return;
    const size_t at = pos();
    s_.resize(std::max(s_.size() * 2, at + n));
    w_ = s_.data() + at;
    end_ = s_.data() + s_.size();
  }
  void finish() { s_.resize(pos()); }
  void abandon() { s_.resize(mark_); }

 private:
  std::string& s_;
  size_t mark_;
  char* w_;
  char* end_;
};

class CanonicalWriter {
 public:
  CanonicalWriter(std::string_view t, Sink& out, std::vector<Written>& members, std::string& scratch)
      : p_(t.data()), e_(t.data() + t.size()), out_(out), members_(members), scratch_(scratch) {
    members_.clear();
  }

  bool document() {
    ws();
    if (!value(0)) return false;
    ws();
    return p_ == e_;
  }

 private:
  void ws() {
    // Every white space byte is at most a space: one test for the usual text without any.
    while (p_ < e_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r'))
      ++p_;
  }

  bool literal(std::string_view lit) {
    if (size_t(e_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    out_.put(lit);
    p_ += lit.size();
    return true;
  }

  // p_ at the opening quote; copies the string to `out_` as the canonical writer escapes it
  // and leaves p_ past the closing quote. `name` gets the contents as written, and `escaped`
  // says whether they hold a backslash.
  bool string(std::string_view& name, bool& escaped) {
    const char* start = ++p_;
    const char* run = start;  // the start of the bytes not yet copied
    out_.put('"');
    for (;;) {
      swar::skip_plain_string_bytes(p_, e_);
      if (p_ >= e_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        name = std::string_view(start, size_t(p_ - start));
        out_.put(run, size_t(p_ + 1 - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (p_ + 1 >= e_) return false;
        switch (p_[1]) {
          // The writer escapes these the same way, so they stay as written.
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case '/':
            // A solidus is written bare.
            out_.put(run, size_t(p_ - run));
            out_.put('/');
            run = p_ + 2;
            break;
          default: return false;  // \u escapes are the reader's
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
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= e_) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < e_ && is_ascii_digit(*p_)) return false;
    } else {
      while (p_ < e_ && is_ascii_digit(*p_)) ++p_;
      if (p_ == digits || size_t(p_ - digits) > kMaxFloatDigits) return false;
    }
    const size_t integer_digits = size_t(p_ - digits);
    const char* dot = p_;
    bool fraction = false;
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      const char* s = p_;
      while (p_ < e_ && is_ascii_digit(*p_)) ++p_;
      if (p_ == s) return false;
      fraction = true;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (!fraction) {
      // "-0" is written 0 by the reader; long integers may leave U64 and I64.
      if (integer_digits > kMaxIntegerDigits || (start != digits && *digits == '0')) return false;
      out_.put(start, size_t(p_ - start));
      return true;
    }
    if (short_decimal(start, digits, integer_digits, dot)) return true;
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || ptr != p_) return false;
    float_text_.clear();
    write_json_f64(float_text_, d);
    out_.ensure(float_text_.size() + size_t(e_ - p_));
    out_.put(float_text_);
    return true;
  }

  // A decimal of at most 15 significant digits is the shortest text of its f64 (every
  // 15-digit decimal reads back as itself), so its canonical text is the input less the
  // fraction's trailing zeros, in plain notation while the first significant digit lies
  // between 1e-7 and 1e15. Zero and everything else go through the f64.
  bool short_decimal(const char* start, const char* digits, size_t integer_digits, const char* dot) {
    const char* frac = dot + 1;
    const char* end = p_;
    while (end > frac + 1 && end[-1] == '0') --end;
    const bool whole = end == frac + 1 && *frac == '0';
    size_t significant;
    if (*digits != '0') {
      significant = integer_digits + (whole ? 0 : size_t(end - frac));
    } else {
      const char* first = frac;
      while (first < end && *first == '0') ++first;
      if (first == end || first - frac > 6) return false;
      significant = size_t(end - first);
    }
    if (significant > 15) return false;
    out_.put(start, size_t(end - start));
    return true;
  }

  bool value(int depth) {
    if (p_ >= e_) return false;
    switch (*p_) {
      case '"': {
        std::string_view contents;
        bool escaped = false;
        return string(contents, escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': return array(depth);
      case '{': return object(depth);
      default:
        if (*p_ == '-' || is_ascii_digit(*p_)) return number();
        return false;
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    out_.put('[');
    ws();
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      out_.put(']');
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      ws();
      if (p_ >= e_) return false;
      if (*p_ == ']') {
        ++p_;
        out_.put(']');
        return true;
      }
      if (*p_ != ',') return false;
      out_.put(',');
      ++p_;
      ws();
    }
  }

  // Members are written in text order, each `"name":value` remembered; when the names were
  // not already in order without repeats, the object's text is rewritten in key order
  // keeping the last of equal names, as the value's writer does.
  bool object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    out_.put('{');
    const size_t body = out_.pos();
    const size_t base = members_.size();
    bool in_order = true;
    ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      out_.put('}');
      return true;
    }
    for (;;) {
      if (p_ >= e_ || *p_ != '"') return false;
      const size_t begin = out_.pos();
      std::string_view name;
      bool escaped = false;
      if (!string(name, escaped) || escaped) return false;  // escaped names sort by their decoded text
      ws();
      if (p_ >= e_ || *p_ != ':') return false;
      ++p_;
      out_.put(':');
      ws();
      if (!value(depth + 1)) return false;
      if (members_.size() > base && !name_less(members_.back().name, name)) in_order = false;
      members_.push_back({name, begin, out_.pos()});
      ws();
      if (p_ >= e_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return false;
      out_.put(',');
      ++p_;
      ws();
    }
    if (!in_order) reorder(body, base);
    members_.resize(base);
    out_.put('}');
    return true;
  }

  void reorder(size_t body, size_t base) {
    auto first = members_.begin() + ptrdiff_t(base);
    // Stable, so that of equal names the last stays last. Insertion sort needs no buffer, but
    // costs the square of a wide object's size: only short objects take it.
    if (members_.end() - first <= kInsertionSortMembers) {
      for (auto it = first + 1; it < members_.end(); ++it) {
        Written w = *it;
        auto hole = it;
        for (; hole > first && name_less(w.name, hole[-1].name); --hole) *hole = hole[-1];
        *hole = w;
      }
    } else {
      std::stable_sort(first, members_.end(), [](const Written& a, const Written& b) { return name_less(a.name, b.name); });
    }
    scratch_.assign(out_.at(body), out_.pos() - body);
    out_.rewind(body);
    for (auto it = first; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && it[1].name == it->name) continue;  // a later one of the same name wins
      if (out_.pos() > body) out_.put(',');
      out_.put(scratch_.data() + (it->begin - body), it->end - it->begin);
    }
  }

  const char* p_;
  const char* e_;
  Sink& out_;
  std::vector<Written>& members_;
  std::string& scratch_;
  std::string float_text_;
};

}  // namespace

bool write_canonical_json(std::string_view text, std::string& out) {
  // Kept per thread: a row costs no allocation but its own text.
  thread_local std::vector<Written> members;
  thread_local std::string scratch;
  Sink sink(out, text.size());
  const bool written = CanonicalWriter(text, sink, members, scratch).document();
  if (scratch.capacity() > (size_t(1) << 20)) std::string().swap(scratch);  // a huge document's copy is not kept
  if (written) sink.finish();
  else sink.abandon();
  return written;
}

}  // namespace qd
