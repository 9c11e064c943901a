// The three 64-bit identifiers: SeaHash of the UTF-8 bytes of a slug, collection name or
// edge type name, with no normalisation.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

#include <absl/strings/string_view.h>

#include "util/seahash.h"

namespace qd {

using NodeId = uint64_t;
using CollectionHash = uint64_t;
using EdgeTypeHash = uint64_t;

inline NodeId node_id_of(std::string_view slug) { return seahash(slug); }
inline CollectionHash collection_hash_of(std::string_view name) { return seahash(name); }
// Stands for no table in a key lookup: a node without a label is any node of the key.
inline constexpr CollectionHash kEveryTable = 0;
inline EdgeTypeHash edge_type_hash_of(std::string_view name) { return seahash(name); }

// absl's string_view may be its own type; heterogeneous lookups in string-keyed absl maps
// take it.
inline absl::string_view absl_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// A slug's two parts, found by one search for its first "/": the part before it (empty when
// there is none) and the node key after it (the whole slug without one).
struct SlugParts {
  std::string_view collection;
  std::string_view key;
};
// Every write and key lookup splits a slug: inlined, without the range checks of substr.
[[gnu::always_inline]] inline SlugParts slug_parts(std::string_view slug) {
  const char* at = slug.empty() ? nullptr : static_cast<const char*>(std::memchr(slug.data(), '/', slug.size()));
  if (!at) return {std::string_view{}, slug};
  const size_t p = size_t(at - slug.data());
  return {std::string_view(slug.data(), p), std::string_view(at + 1, slug.size() - p - 1)};
}
[[gnu::always_inline]] inline std::string_view slug_collection_part(std::string_view slug) {
  return slug_parts(slug).collection;
}
[[gnu::always_inline]] inline std::string_view slug_key_part(std::string_view slug) { return slug_parts(slug).key; }

}  // namespace qd
