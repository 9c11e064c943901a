// Which names the database can hold: a table (collection), an edge type, a field. Every road
// that takes such a name (put and put_many's `_collection`, the link calls, put_vector, the
// table, index and ALTER statements, INSERT) asks here, before it logs anything: a name the
// checkpoint cannot write would fail every checkpoint from then on, and one no statement can
// name again is lost to the user.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

enum class NameKind : unsigned char {
  Table,         // a table or `_collection`: dict.bin and collections.bin keep it behind a 16-bit length
  EdgeType,      // dict.bin likewise
  Field,         // a column, a vector field
  IndexedField,  // a field an index is declared on: its field index file is named after it
  Index,         // the name CREATE INDEX gives an index of a table, spelled as a table's
};

// dict.bin writes each table and edge type name behind a 16-bit length.
inline constexpr size_t kMaxDictNameBytes = 0xFFFF;
// "fieldidx_<hash, up to 20 digits>_<two hex digits a byte>.bin", staged with ".tmp", within
// the 255 bytes a file name may have.
inline constexpr size_t kMaxIndexedFieldBytes = (255 - 9 - 20 - 1 - 4 - 4) / 2;

// Why `name` cannot be a name of `kind` ("table name '' is empty: ..."), or none when it can.
std::optional<std::string> name_refusal(NameKind kind, std::string_view name);

// Why `name` cannot be a node's `_collection` (every put's payload, the table INSERT INTO
// names), or none: the empty name, and what name_refusal refuses of a table.
std::optional<std::string> collection_refusal(std::string_view name);

// slug_refusal for a slug it cannot clear at a glance.
std::optional<std::string> slug_refusal_words(std::string_view slug);
// Why `slug` cannot hold a node, or none when it can: the empty slug (the files keep it for an
// edge end never stored) and a slug whose key, the part after its first '/', is empty, which
// no statement could name (INSERT refuses the same key with these words). Every put asks, so
// a slug not ending in '/' (its key has a character) is cleared without a call.
inline std::optional<std::string> slug_refusal(std::string_view slug) {
  if (!slug.empty() && slug.back() != '/') return std::nullopt;
  return slug_refusal_words(slug);
}
// Why `key` cannot be a row's key: the empty key.
std::optional<std::string> key_refusal(std::string_view key);

}  // namespace qd
