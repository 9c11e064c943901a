/*
 * Resolves a field path string against a parsed JSON document. A path starting with the text or
 * object marker is split into keys after the marker, and walk descends through objects one key at
 * a time. Any other path names one top-level member, unescaped when escaped_member recognizes it.
 * lookup_field_path returns an owned value, lookup_field_path_ref a pointer into doc, and
 * field_path_root only the first key.
 */
#include "query/field_path.h"

#include <string>

#include "query/column_text.h"

namespace qd {
namespace {

constexpr std::string_view kTextPath = kJsonPathTextMarker;
constexpr std::string_view kObjPath = kJsonPathObjMarker;
// Walks the keys of `keys` (the text after a path marker) from `doc`; null when a step fails.
const JsonValue* walk(std::string_view keys, const JsonValue& doc) {
  JsonPathKeys path(keys);
  const JsonValue* cur = &doc;
  std::string_view key;
  while (path.next(key)) {
    if (!cur->is_object()) return nullptr;
    cur = cur->find(key);
    if (!cur) return nullptr;
  }
  // A key list that fails to parse yields null, even when every key read so far matched.
  return path.ok() ? cur : nullptr;
}

}  // namespace

std::optional<JsonValue> lookup_field_path(std::string_view path, const JsonValue& doc) {
  if (path.size() >= kTextPath.size() && path.starts_with(kTextPath)) {
    const JsonValue* v = walk(path.substr(kTextPath.size()), doc);
    if (!v) return std::nullopt;
    // A null member reads as null, not as the text "null" a string member may hold.
    if (v->is_string() || v->is_null()) return *v;
    // Numbers, booleans, arrays and objects come back as their compact JSON text, so the number 5
    // becomes the string "5".
    return JsonValue(v->to_json());
  }
  if (path.size() >= kObjPath.size() && path.starts_with(kObjPath)) {
    const JsonValue* v = walk(path.substr(kObjPath.size()), doc);
    if (!v) return std::nullopt;
    return *v;
  }
  if (!doc.is_object()) return std::nullopt;
  const JsonValue* v = doc.find(escaped_member(path).value_or(path));
  if (!v) return std::nullopt;
  return *v;
}

const JsonValue* lookup_field_path_ref(std::string_view path, const JsonValue& doc, bool* needs_copy) {
  if (needs_copy) *needs_copy = false;
  // Text paths build new strings that cannot point into doc, so the caller must fall back to
  // lookup_field_path.
  if (path.starts_with(kTextPath)) {
    if (needs_copy) *needs_copy = true;
    return nullptr;
  }
  if (path.starts_with(kObjPath)) return walk(path.substr(kObjPath.size()), doc);
  return doc.is_object() ? doc.find(escaped_member(path).value_or(path)) : nullptr;
}

std::string_view field_path_root(std::string_view path) {
  std::string_view rest;
  if (path.starts_with(kTextPath)) rest = path.substr(kTextPath.size());
  else if (path.starts_with(kObjPath)) rest = path.substr(kObjPath.size());
  else return escaped_member(path).value_or(path);
  std::string_view root;
  // With no first key, the whole remainder after the marker is returned as the root.
  return JsonPathKeys(rest).next(root) ? root : rest;
}

}  // namespace qd
