// FieldTable: the field names of binary payloads, each object member stored as its index
// in this list. Filled by the data files and the binary encoder; puts never add names (they
// store JSON text). Its file form, the QDFT blob, is what field_table.bin (and its two copies)
// hold:
//
//   "QDFT", version byte 1, u32 LE CRC-32 of everything after byte 9, then the body:
//   LEB128 name count, and per name a LEB128 byte length and that many UTF-8 bytes.
//   Bytes after the last name are covered by the CRC and otherwise ignored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace qd {

struct FieldTable {
  std::vector<std::string> names;                   // by field index
  absl::flat_hash_map<std::string, uint32_t> ids;   // name -> field index; a repeated name maps to its last index
  uint8_t binary_payloads = 0;                      // flag kept across checkpoints

  // Appends `name` (also when it is already listed); returns its index.
  uint32_t add(std::string name);
  // The index `ids` gives for `name`, appending it first when it is missing.
  uint32_t intern(std::string_view name);
  // The index of `name`, or none.
  std::optional<uint32_t> find(std::string_view name) const;
};

// The QDFT blob of the table's names. Cannot fail.
std::string encode_field_table(const FieldTable& table);
// The table a QDFT blob holds; none for a wrong magic, version or CRC, a malformed count
// or length, a name running past the end or a name that is not valid UTF-8.
std::optional<FieldTable> decode_field_table(std::string_view bytes);

}  // namespace qd
