// Member search and splice on the text of a JSON object, without parsing the document.
// Only members of the top-level object are seen: string contents and nested values are
// skipped in one forward scan. A member name matches whatever white space precedes its
// colon; names written with escapes are compared after decoding. When a name occurs more
// than once at the top level, the last occurrence is the one used.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace qd {

// The value text of the top-level member `name` (exactly the bytes of the value), or none
// when the text is no object, the member is absent, or the object is cut short before the
// member's value is complete.
std::optional<std::string_view> find_json_value_raw(std::string_view text, std::string_view name);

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

// For each name, the value of the top-level member of that name parsed alone; names that
// are absent or whose value does not parse are left out. A text cut short (the head of a
// large payload) yields the members completed before the cut. Returns a JSON object.
JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string_view> names);
JsonValue extract_json_keys_raw(std::string_view text, std::span<const std::string> names);
std::optional<JsonValue> extract_json_key_raw(std::string_view text, std::string_view name);

}  // namespace qd
