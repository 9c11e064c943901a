#include "util/json_raw.h"

#include <algorithm>
#include <cstring>

namespace qd {
namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// i is at an opening quote; returns the index just past the closing quote, or npos.
inline size_t skip_string(std::string_view t, size_t i) {
  const char* p = t.data();
  size_t n = t.size();
  ++i;
  while (i < n) {
    const void* q = std::memchr(p + i, '"', n - i);
    if (!q) return npos;
    size_t j = static_cast<const char*>(q) - p;
    // The quote closes the string unless an odd run of backslashes precedes it.
    size_t k = j;
    while (k > i && p[k - 1] == '\\') --k;
    if (((j - k) & 1) == 0) return j + 1;
    i = j + 1;
  }
  return npos;
}

// i is at '[' or '{'; returns the index just past the matching bracket, or npos. Brackets
// inside string literals do not count.
inline size_t skip_nested(std::string_view t, size_t i) {
  size_t depth = 0;
  size_t n = t.size();
  while (i < n) {
    char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return npos;
}

inline bool literal_at(std::string_view t, size_t i, std::string_view lit) {
  return t.size() - i >= lit.size() && t.compare(i, lit.size(), lit) == 0;
}

// i is at the first byte of a value; returns the index just past it, or npos when the value
// cannot be delimited (unknown first byte, unterminated string or bracket, a number that
// runs to the end of the text, a literal that is misspelt).
inline size_t delimit_value(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  char c = t[i];
  switch (c) {
    case '"':
      return skip_string(t, i);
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
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t j = i + 1;
    while (j < t.size()) {
      char d = t[j];
      if (is_ws(d) || d == ',' || d == ']' || d == '}') return j;
      ++j;
    }
    // A number that reaches the end of the text may have been cut short.
    return npos;
  }
  return npos;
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
    size_t key_end = skip_string(t, i);
    if (key_end == npos) return r;
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    bool escaped = key.find('\\') != npos;
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return r;
    i = skip_ws(t, i + 1);
    size_t vend = delimit_value(t, i);
    if (vend == npos) return r;
    f(RawMember{key, escaped, i, vend});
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

bool key_matches(const RawMember& m, std::string_view name) {
  if (!m.key_escaped) return m.key == name;
  // Decode the escaped name; compare the decoded text.
  std::string quoted;
  quoted.reserve(m.key.size() + 2);
  quoted.push_back('"');
  quoted.append(m.key);
  quoted.push_back('"');
  auto v = parse_json(quoted);
  return v && v->is_string() && v->as_string() == name;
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

template <class Names>
JsonValue extract_impl(std::string_view text, const Names& names) {
  JsonObject out;
  if (names.size() == 0) return JsonValue::object(std::move(out));
  std::vector<std::string_view> found(names.size());
  std::vector<bool> has(names.size(), false);
  scan_top_level(text, [&](const RawMember& m) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (key_matches(m, names[k])) {
        found[k] = text.substr(m.value_begin, m.value_end - m.value_begin);
        has[k] = true;
      }
    }
  });
  for (size_t k = 0; k < names.size(); ++k) {
    if (!has[k]) continue;
    if (auto v = parse_slice(found[k])) out.emplace_back(std::string(names[k]), std::move(*v));
  }
  // object() sorts and keeps the last of equal names.
  return JsonValue::object(std::move(out));
}

}  // namespace

std::optional<std::string_view> find_json_value_raw(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  scan_top_level(text, [&](const RawMember& m) {
    if (key_matches(m, name)) found = text.substr(m.value_begin, m.value_end - m.value_begin);
  });
  return found;
}

bool set_json_keys_raw(std::string_view text, std::span<const RawMemberEdit> edits, std::string& out) {
  // Where each edit's member sits now (last occurrence), if it does.
  struct Hit {
    size_t begin = 0, end = 0;
    bool found = false;
  };
  std::vector<Hit> hits(edits.size());
  ScanResult r = scan_top_level(text, [&](const RawMember& m) {
    for (size_t k = 0; k < edits.size(); ++k) {
      if (key_matches(m, edits[k].name)) hits[k] = Hit{m.value_begin, m.value_end, true};
    }
  });
  if (!r.complete) return false;

  // A later edit of the same name overrides an earlier one, in the earlier one's place.
  std::vector<bool> superseded(edits.size(), false);
  std::vector<std::string_view> value(edits.size());
  for (size_t k = 0; k < edits.size(); ++k) value[k] = edits[k].value_text;
  for (size_t k = 0; k < edits.size(); ++k) {
    if (superseded[k]) continue;
    for (size_t j = k + 1; j < edits.size(); ++j) {
      if (!superseded[j] && edits[j].name == edits[k].name) {
        superseded[j] = true;
        value[k] = edits[j].value_text;
      }
    }
  }

  // Replacements in text order, then insertions before the closing brace.
  std::vector<size_t> repl;
  for (size_t k = 0; k < edits.size(); ++k)
    if (!superseded[k] && hits[k].found) repl.push_back(k);
  std::sort(repl.begin(), repl.end(), [&](size_t a, size_t b) { return hits[a].begin < hits[b].begin; });

  size_t extra = 0;
  for (size_t k = 0; k < edits.size(); ++k) extra += value[k].size() + edits[k].name.size() + 4;
  size_t start = out.size();
  out.reserve(start + text.size() + extra);
  size_t pos = 0;
  for (size_t k : repl) {
    // Two edits resolving to one member cannot happen (names are deduplicated), so the
    // ranges are disjoint.
    out.append(text.substr(pos, hits[k].begin - pos));
    out.append(value[k]);
    pos = hits[k].end;
  }
  out.append(text.substr(pos, r.close_brace - pos));
  // A comma is needed unless everything before the brace is white space or the opening
  // brace: the object was empty and nothing has been inserted yet.
  bool need_comma = !r.empty;
  for (size_t k = 0; k < edits.size(); ++k) {
    if (superseded[k] || hits[k].found) continue;
    if (need_comma) out.push_back(',');
    out.push_back('"');
    out.append(edits[k].name);
    out.append("\":");
    out.append(value[k]);
    need_comma = true;
  }
  out.append(text.substr(r.close_brace));
  (void)start;
  return true;
}

std::optional<std::string> find_json_key_raw(std::string_view text, std::string_view name,
                                             std::string_view value_text) {
  RawMemberEdit e{name, value_text};
  std::string out;
  if (!set_json_keys_raw(text, std::span<const RawMemberEdit>(&e, 1), out)) return std::nullopt;
  return out;
}

JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string_view> names) {
  return extract_impl(text, names);
}

JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string> names) {
  return extract_impl(text, names);
}

std::optional<JsonValue> extract_json_key_raw(std::string_view text, std::string_view name) {
  auto slice = find_json_value_raw(text, name);
  if (!slice) return std::nullopt;
  return parse_slice(*slice);
}

}  // namespace qd
