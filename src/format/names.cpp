#include "format/names.h"

#include "format/ids.h"

namespace qd {

namespace {

std::string_view kind_text(NameKind kind) {
  switch (kind) {
    case NameKind::Table: return "table name";
    case NameKind::EdgeType: return "edge type";
    case NameKind::Field: return "field name";
    case NameKind::IndexedField: return "indexed field name";
    case NameKind::Index: return "index name";
  }
  return "name";
}

// The name as an error shows it: a long one by its start and length.
std::string shown(std::string_view name) {
  if (name.size() <= 40) return "'" + std::string(name) + "'";
  return "'" + std::string(name.substr(0, 40)) + "...' (" + std::to_string(name.size()) + " bytes)";
}

}  // namespace

std::optional<std::string> name_refusal(NameKind kind, std::string_view name) {
  // Every put asks: the text is made only for a refusal.
  auto what = [&] { return std::string(kind_text(kind)) + " " + shown(name); };
  if (name.empty()) return what() + " is empty: a name has at least one character";
  size_t limit = kind == NameKind::IndexedField ? kMaxIndexedFieldBytes
                 : kind == NameKind::Field || kind == NameKind::Index ? std::string_view::npos
                                                                      : kMaxDictNameBytes;
  if (name.size() > limit) {
    return what() + " is longer than the " + std::to_string(limit) + " bytes " +
           (kind == NameKind::IndexedField ? "an index's file name can hold" : "a checkpoint can hold");
  }
  // A slug's table is the part before its first '/': a table named with one could not be
  // told from it, and no statement could name it. An index is named as its table is.
  if ((kind == NameKind::Table || kind == NameKind::Index) && name.find('/') != std::string_view::npos) {
    return what() + (kind == NameKind::Index ? " holds a '/': an index is named as a table is, without '/'"
                                             : " holds a '/': a table's name is what comes before the first '/' of its rows' slugs");
  }
  return std::nullopt;
}

std::optional<std::string> collection_refusal(std::string_view name) {
  if (name.empty()) return "_collection must be a non-empty string: a node joins a collection by its name";
  if (std::optional<std::string> refused = name_refusal(NameKind::Table, name)) return "_collection: " + *refused;
  return std::nullopt;
}

std::optional<std::string> key_refusal(std::string_view key) {
  if (key.empty()) return "_key must not be empty: a row is stored under a key of at least one character";
  return std::nullopt;
}

std::optional<std::string> slug_refusal_words(std::string_view slug) {
  if (slug.empty()) return "empty slug: a node is stored under a slug of at least one character";
  // A slug without '/' is its own key, and not empty.
  if (std::optional<std::string> refused = key_refusal(slug_key_part(slug))) return "slug " + shown(slug) + ": " + *refused;
  return std::nullopt;
}

}  // namespace qd
