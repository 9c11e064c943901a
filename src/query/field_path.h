// Field paths: turns a column text into the value it names inside a JSON document.
#pragma once
#include <optional>
#include <string_view>

#include "util/json.h"

namespace qd {

// "__JP_TEXT__a__b" (or its counted-keys form): walks objects a then b and returns the member as text (text as is,
// null as null, anything else as its compact JSON text). "__JP_OBJ__a__b": the same walk, returning the
// member as it is. Anything else is one plain top-level member name (not split at dots), an
// escaped one (query/column_text.h `member_column`) by the name after its 0x03 byte.
// Nothing when a step of the walk is not an object or a key is missing; a null member is
// returned as null, not as nothing.
std::optional<JsonValue> lookup_field_path(std::string_view path, const JsonValue& doc);

// Borrowing form for plain names and object paths: a pointer into `doc`, or null when
// nothing is named. Text paths (which build new text) are not served: they return null
// and set `needs_copy`.
const JsonValue* lookup_field_path_ref(std::string_view path, const JsonValue& doc, bool* needs_copy = nullptr);

// The top-level member a path reads first ("address" for "__JP_OBJ__address__city", the
// plain name otherwise): the one member a partial payload read must fetch.
std::string_view field_path_root(std::string_view path);

}  // namespace qd
