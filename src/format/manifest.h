// manifest.json of a remote database: one Manifest with its list of Segment records (the
// data files). Nothing here writes one; a producer writes, members in declared order,
//   {"version":1,"generation":3,"segments":[{"name":"payloads.bin","size":512,"crc32":99}],"created_unix":1}
// Either record may also be given as the array of its values. Every member is required.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace qd {

struct Segment {
  std::string name;  // a data file, such as "payloads.bin"; need not be unique
  uint64_t size = 0;
  uint32_t crc32 = 0;
  bool operator==(const Segment&) const = default;
};

struct Manifest {
  uint32_t version = 0;  // not checked
  uint64_t generation = 0;
  std::vector<Segment> segments;  // in document order
  uint64_t created_unix = 0;

  // Exactly one record with white space around it; nesting bounded at 127 levels. Errors
  // carry the JSON reader's message and position: missing and duplicate fields, "invalid
  // length N, expected struct Manifest with 4 elements", integers out of range or of the
  // wrong kind, "trailing characters", "EOF while parsing a value" for blank input.
  static JsonResult<Manifest> from_slice(std::string_view bytes);
  bool operator==(const Manifest&) const = default;
};

}  // namespace qd
