// search.bin: every search index of a database, one section per collection.
//
//   "QDSRCH01", u32 N, then N sections:
//   u16 L, collection name (L bytes), "QDSRCH02", u32 version 4, u16 F, F x (u16 n, name),
//   u32 D, D x u64 document node id, D x F x u16 kept-token counts,
//   six u64-length byte blocks (term map keys and postings, field map, position map),
//   u32 M (= D), M x (u64 node id, u32 document), ascending by node id.
//
// Integers are little-endian. The codec can end the sections with a short trailer, "QDSTAMP1"
// and a u64 stamp, and reads one where it finds it; the files a database keeps carry none of
// it: storage wraps the body in the 24-byte trailer of format/index_stamp.h instead, which also
// checks the body's bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/search_index.h"
#include "util/result.h"

namespace qd {

inline constexpr std::string_view kSearchFileMagic = "QDSRCH01";
inline constexpr std::string_view kSearchSectionMagic = "QDSRCH02";
inline constexpr std::string_view kSearchStampMagic = "QDSTAMP1";
// 5: terms of one and two bytes are indexed; a section of 4 or before lacks them and is rebuilt.
inline constexpr uint32_t kSearchSectionVersion = 5;

struct SearchFile {
  std::vector<std::pair<std::string, SearchIndex>> indexes;  // in file order
  std::optional<uint64_t> stamp;                             // none without a trailer
};

// The file's bytes. Indexes are written compacted (a copy is compacted where needed); one
// whose name or field names do not fit the format's u16 lengths is left out.
std::string encode_search_file(const std::vector<std::pair<std::string_view, const SearchIndex*>>& indexes,
                               std::optional<uint64_t> stamp);

// Reads untrusted bytes: every length and count is checked against what remains before it
// is used, and any fault is an error (the messages are for logs and tests). Bytes after the
// last section that are not a whole trailer are ignored.
Result<SearchFile> decode_search_file(std::string_view bytes);

}  // namespace qd
