// The three 64-bit identifiers: SeaHash of the UTF-8 bytes of a slug, collection name or
// edge type name, with no normalisation.
#pragma once
#include <cstdint>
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

// The part of a slug before its first "/", or empty when it has none.
inline std::string_view slug_collection_part(std::string_view slug) {
  size_t p = slug.find('/');
  return p == std::string_view::npos ? std::string_view{} : slug.substr(0, p);
}
// The node key of a slug: the part after its first "/", or the whole slug without one.
inline std::string_view slug_key_part(std::string_view slug) {
  size_t p = slug.find('/');
  return p == std::string_view::npos ? slug : slug.substr(p + 1);
}

}  // namespace qd
