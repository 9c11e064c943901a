// Member search and splice on the text of a JSON object, without parsing the document.
// Only members of the top-level object are seen: string contents and nested values are
// skipped in one forward scan. A member name matches whatever white space precedes its
// colon; names written with escapes are compared after decoding. When a name occurs more
// than once at the top level, the last occurrence is the one used.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_reader.h"

namespace qd {

// The value text of the top-level member `name` (exactly the bytes of the value), or none
// when the text is no object, the member is absent, or the object is cut short before the
// member's value is complete. `names_unique` says the caller knows that no top-level name
// occurs twice in the text (as member_names_unique tells): the scan then stops at the
// first occurrence instead of reading the rest of the text for a later one.
std::optional<std::string_view> find_json_value_raw(std::string_view text, std::string_view name,
                                                    bool names_unique = false);

// The value texts of several top-level members in one scan: out[k] is what
// find_json_value_raw(text, names[k]) gives. `out` holds at least names.size() entries.
void find_json_values_raw(std::string_view text, std::span<const std::string_view> names,
                          std::span<std::optional<std::string_view>> out, bool names_unique = false);
void find_json_values_raw(std::string_view text, std::span<const std::string> names,
                          std::span<std::optional<std::string_view>> out, bool names_unique = false);

// Whether the text holds `"name"` (the name between quotes, as written) or a backslash
// anywhere: false says no member at any depth is called `name`.
bool json_text_names(std::string_view text, std::string_view name);

// Returns the text with the value of the top-level member `name` replaced by `value_text`
// (white space around the old value stays), or, when the member is absent, with
// `"name":value_text` inserted before the object's closing brace (after a comma unless the
// object is empty). None when the text is not a complete JSON object; the caller keeps its
// text. `value_text` is inserted verbatim; `name` is written without escaping.
std::optional<std::string> find_json_key_raw(std::string_view text, std::string_view name,
                                             std::string_view value_text);

struct RawMemberEdit {
  std::string_view name;
  std::string_view value_text;
};
// The edits applied one after the other as find_json_key_raw would, in a single scan and
// a single output copy (appended to `out`). False when the text is not a complete JSON
// object; `out` is then unchanged.
bool set_json_keys_raw(std::string_view text, std::span<const RawMemberEdit> edits, std::string& out);

// Where a top-level member's value sits in an object text (the last occurrence).
struct RawMemberSpan {
  static constexpr size_t kBeforeClose = size_t(-1);
  size_t begin = 0, end = 0;  // byte range of the value
  bool found = false;
  // For an absent member: the opening quote of the member it goes in before, or
  // kBeforeClose for the end of the object.
  size_t insert_at = kBeforeClose;
};
// The end of an object text: its closing brace, and whether the object has no member.
struct RawObjectEnd {
  size_t close_brace = 0;
  bool empty = true;
};
// Finds the value spans of the top-level members `names` (one span per name) and the
// object's end in one scan. None when the text is not a complete JSON object.
std::optional<RawObjectEnd> find_json_members_raw(std::string_view text, std::span<const std::string_view> names,
                                                  std::span<RawMemberSpan> spans);
// The text of an object with edits of distinct names applied, given where those members
// sit (`spans[k]` for `edits[k]`) and where the object ends: present members get their
// value replaced, absent ones are inserted at their `insert_at`, those going in at one
// place in edit order.
// edited_object_size gives the length that write_edited_object writes to `out`.
size_t edited_object_size(std::string_view text, const RawObjectEnd& end, std::span<const RawMemberEdit> edits,
                          std::span<const RawMemberSpan> spans);
void write_edited_object(std::string_view text, const RawObjectEnd& end, std::span<const RawMemberEdit> edits,
                         std::span<const RawMemberSpan> spans, char* out);

// One top-level member found by scan_plain_json_object: its name as written (no escapes)
// and the byte range of its value.
struct RawMemberSlice {
  std::string_view name;
  size_t begin = 0, end = 0;
};
// Whether no two of the members (as the two passes below list them: names without escapes)
// have the same name.
bool member_names_unique(std::span<const RawMemberSlice> members);

// A fast validating pass for the common payload. True when `text` is a JSON object that
// parse_json accepts; `members` then lists its top-level members in text order and `end`
// tells where it ends. False, with `members` in no useful state, when the text is not an
// object, is not valid JSON, or uses what this pass leaves to the full reader: escaped
// member names, \u escapes, numbers with an exponent or more than 300 integer digits,
// integers of 20 digits or more (the reader tells those within 64 bits from those beyond),
// nesting deeper than 100 levels. The caller then reads the text with the reader
// (scan_json_object), which gives the exact result or error. `nested_names_unique`, when
// given, is set true only when no object inside the top-level one names a member twice (false
// also when the pass could not tell: many or escaped names).
bool scan_plain_json_object(std::string_view text, std::vector<RawMemberSlice>& members, RawObjectEnd& end,
                            bool* nested_names_unique = nullptr);
// The same list for a text known to be a valid JSON object (one the engine wrote itself),
// delimited without validating. False when a member name has escapes or the text is cut.
bool list_written_json_members(std::string_view text, std::vector<RawMemberSlice>& members, RawObjectEnd& end);

// Reads `text` as one JSON value with the same checks, errors and positions as parse_json,
// building nothing itself. When the value is an object, `on_member(name, reader)` is
// called for each top-level member in text order with the reader just before the member's
// value; it must consume that value (skip_value, read_value, ...) and may return an error
// to stop. The result says whether the text is an object and, if so, where it ends.
template <class OnMember>
std::expected<std::optional<RawObjectEnd>, JsonError> scan_json_object(std::string_view text, OnMember&& on_member,
                                                                       bool refuse_wide_integers = false) {
  JsonReader r(text);
  if (refuse_wide_integers) r.refuse_wide_integers();
  if (r.peek_byte() != '{') {
    if (auto v = r.skip_value(); !v) return std::unexpected(v.error());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return std::optional<RawObjectEnd>();
  }
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  RawObjectEnd end;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    end.empty = false;
    if (auto m = on_member(**key, r); !m) return std::unexpected(m.error());
  }
  end.close_brace = r.position() - 1;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return std::optional<RawObjectEnd>(end);
}

// The first name an object of `text`, at any depth, gives a second time (text order); none
// when every object names each member once. Builds nothing. Error: the reader's, for a text
// that is no JSON.
std::expected<std::optional<std::string>, JsonError> repeated_member_name(std::string_view text);

// Whether `text` is one JSON value that parse_json accepts, built into nothing; with
// `object`, whether it is an object. For bytes read back from a file that may be damaged.
bool json_text_valid(std::string_view text, bool* object = nullptr);
inline bool is_json_object_text(std::string_view text) {
  bool object = false;
  return json_text_valid(text, &object) && object;
}

// For each name, the value of the top-level member of that name parsed alone; names that
// are absent or whose value does not parse are left out. A text cut short (the head of a
// large payload) yields the members completed before the cut. Returns a JSON object.
// `names_unique` as for find_json_value_raw.
JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string_view> names,
                                bool names_unique = false);
JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string> names, bool names_unique = false);
std::optional<JsonValue> extract_json_key_raw(std::string_view text, std::string_view name);

}  // namespace qd
