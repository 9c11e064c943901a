/*
 * Builds, queries and writes JSON values. Objects keep their members sorted by key with unique
 * keys, so find, set and erase binary-search them and write_json emits keys in order; object()
 * normalizes members given in any order. Floats are written from the shortest digits that
 * std::to_chars gives, in plain or exponent form chosen by a FloatFormat's bounds; non-finite ones
 * become null. Strings are escaped after a scan that skips eight bytes at a time.
 */
#include "util/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/swar.h"

namespace qd {

namespace {

// Powers of ten as the nearest doubles, 10^-330 .. 10^310, for the plain/exponent choice.
constexpr int kPowMin = -330;
constexpr int kPowMax = 310;
const std::array<double, kPowMax - kPowMin + 1>& pow10_table() {
  // Built once, on first use, by parsing "1e<e>", so each entry is the double nearest to that
  // power of ten.
  static const auto table = [] {
    std::array<double, kPowMax - kPowMin + 1> t{};
    for (int e = kPowMin; e <= kPowMax; ++e) {
      char buf[16];
      buf[0] = '1';
      buf[1] = 'e';
      auto r = std::to_chars(buf + 2, buf + sizeof buf, e);
      double d = 0;
      auto fr = std::from_chars(buf, r.ptr, d);
      // from_chars leaves d untouched when the result is out of range, so the powers that
      // underflow or overflow are set here to 0 or infinity.
      if (fr.ec == std::errc::result_out_of_range) d = e < 0 ? 0.0 : HUGE_VAL;
      t[size_t(e - kPowMin)] = d;
    }
    return t;
  }();
  return table;
}

// Writes the digits of a finite nonzero magnitude given in shortest scientific form (as
// std::to_chars makes it: "d[.ddd]e±XX").
void write_scientific(std::string& out, bool neg, const char* sci, size_t len, const FloatFormat& fmt) {
  char digits[40];
  size_t nd = 0;
  size_t i = 0;
  // Collects the significant digits without the point: "1.25e+03" gives the digits 125 and exp 3.
  for (; i < len && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits[nd++] = sci[i];
  int exp = 0;
  if (i < len) {
    ++i;
    bool eneg = false;
    if (i < len && (sci[i] == '+' || sci[i] == '-')) eneg = sci[i++] == '-';
    for (; i < len; ++i) exp = exp * 10 + (sci[i] - '0');
    if (eneg) exp = -exp;
  }
  if (neg) out.push_back('-');
  const auto& pow10 = pow10_table();
  // The bounds are compared with the power of ten of the leading digit, not with the value: 1.25e3
  // is tested as 1000.
  double p = exp < kPowMin ? 0.0 : exp > kPowMax ? HUGE_VAL : pow10[size_t(exp - kPowMin)];
  if (p >= fmt.min_plain && p < fmt.max_plain) {
    if (exp >= 0) {
      // Exponent e puts e + 1 digits before the point: 1.25e3 pads one zero to give "1250.0", and
      // 1.2345e2 gives "123.45".
      size_t int_len = size_t(exp) + 1;
      if (nd <= int_len) {
        out.append(digits, nd);
        out.append(int_len - nd, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, nd - int_len);
      }
    } else {
      // A negative exponent e writes -e - 1 zeros after "0.": 1.5e-3 writes "0.0015".
      out += "0.";
      out.append(size_t(-exp - 1), '0');
      out.append(digits, nd);
    }
    return;
  }
  // Exponent form keeps one digit before the point and adds no ".0". The sign of the exponent is
  // written only when it is negative or exp_plus asks for it: 1e20 gives "1e20" or "1e+20".
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  if (exp < 0) out.push_back('-');
  else if (fmt.exp_plus) out.push_back('+');
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, size_t(r.ptr - eb));
}

template <class F>
void write_float(std::string& out, F v, const FloatFormat& fmt) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  bool neg = std::signbit(v);
  if (v == 0) {
    // Zero keeps its sign and a fraction, so it is written as a float and not as the integer 0.
    out += neg ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // The magnitude is formatted and the sign written apart, so write_scientific only parses digits;
  // a float gets float's own shortest digits.
  auto r = std::to_chars(buf, buf + sizeof buf, neg ? -v : v, std::chars_format::scientific);
  write_scientific(out, neg, buf, size_t(r.ptr - buf), fmt);
}

// Keeps the members ordered by key; of equal keys the last one stays.
void normalize_members(JsonObject& m) {
  bool sorted = true;
  for (size_t i = 1; i < m.size(); ++i) {
    // A strictly increasing order means sorted with no duplicate keys, the common case, so the
    // sort is skipped.
    if (!(m[i - 1].first < m[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(m.begin(), m.end(), [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  // Equal keys are now adjacent in input order: keep the last of each run.
  size_t w = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    // Members "a":1 then "a":2 sort next to each other in that order, and only "a":2 is kept.
    if (i + 1 < m.size() && m[i].first == m[i + 1].first) continue;
    if (w != i) m[w] = std::move(m[i]);
    ++w;
  }
  m.resize(w);
}

JsonObject::iterator lower(JsonObject& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const JsonMember& a, std::string_view k) { return std::string_view(a.first) < k; });
}

}  // namespace

// ---------------------------------------------------------------- JsonValue

JsonValue JsonValue::object(JsonObject members) {
  normalize_members(members);
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

std::optional<double> JsonValue::number() const {
  switch (kind()) {
    // Integers above 2^53 turn into the nearest double and may lose their low digits.
    case Kind::U64: return double(as_u64());
    case Kind::I64: return double(as_i64());
    case Kind::F64: return as_f64();
    default: return std::nullopt;
  }
}

std::optional<int64_t> JsonValue::integer() const {
  switch (kind()) {
    case Kind::U64:
      // A U64 above INT64_MAX has no int64_t, so the result is absent rather than wrapped.
      if (as_u64() <= uint64_t(INT64_MAX)) return int64_t(as_u64());
      return std::nullopt;
    case Kind::I64: return as_i64();
    default: return std::nullopt;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  return const_cast<JsonValue*>(this)->find(key);
}

JsonValue* JsonValue::find(std::string_view key) {
  if (!is_object()) return nullptr;
  auto& m = as_object();
  auto it = lower(m, key);
  if (it != m.end() && it->first == key) return &it->second;
  return nullptr;
}

void JsonValue::set(std::string key, JsonValue value) {
  auto& m = as_object();
  auto it = lower(m, key);
  if (it != m.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // Inserting at the lower bound keeps the members sorted without another sort.
  m.emplace(it, std::move(key), std::move(value));
}

bool JsonValue::erase(std::string_view key) {
  if (!is_object()) return false;
  auto& m = as_object();
  auto it = lower(m, key);
  if (it == m.end() || it->first != key) return false;
  m.erase(it);
  return true;
}

std::string JsonValue::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

std::string shown_json_text(std::string_view text) {
  // Texts over 200 bytes are cut to 197 bytes plus "...". The cut moves back past UTF-8
  // continuation bytes (10xxxxxx), so no character is split.
  if (text.size() <= 200) return std::string(text);
  size_t cut = 197;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string shown_json(const JsonValue& value) { return shown_json_text(value.to_json()); }

void JsonValue::write_json(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += as_bool() ? "true" : "false"; return;
    case Kind::U64:
    case Kind::I64: {
      char buf[24];
      auto r = kind() == Kind::U64 ? std::to_chars(buf, buf + sizeof buf, as_u64())
                                   : std::to_chars(buf, buf + sizeof buf, as_i64());
      out.append(buf, size_t(r.ptr - buf));
      return;
    }
    case Kind::F64: write_json_f64(out, as_f64()); return;
    case Kind::String: write_json_string(out, as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& e : as_array()) {
        if (!first) out.push_back(',');
        first = false;
        e.write_json(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, k);
        out.push_back(':');
        e.write_json(out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string JsonError::full_message() const {
  // A line of 0 means no position is known, so the message stands alone.
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

// ---------------------------------------------------------------- writer pieces

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* e = p + s.size();
  const char* run = p;
  while (p < e) {
    while (p + 8 <= e && !swar::string_special(swar::load8(p))) p += 8;
    while (p < e) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    if (p >= e) break;
    // The bytes since the last escape are copied as one run. Bytes 0x80 and above never stop the
    // scan, so UTF-8 passes through unchanged.
    out.append(run, size_t(p - run));
    unsigned char c = static_cast<unsigned char>(*p++);
    run = p;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(run, size_t(e - run));
  out.push_back('"');
}

void write_json_f64(std::string& out, double d, FloatFormat fmt) { write_float(out, d, fmt); }

void write_json_f32(std::string& out, float f, FloatFormat fmt) { write_float(out, f, fmt); }

std::string format_f64(double d, FloatFormat fmt) {
  std::string s;
  write_float(s, d, fmt);
  return s;
}

}  // namespace qd
