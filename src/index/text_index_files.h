// The text indexes' files in a database directory (gin.bin, search.bin). Each file belongs to
// the snapshot beside it: it carries that snapshot's stamp (format/index_stamp.h), goes into
// the checkpoint's file set with it, and is read only when the stamps agree.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
#include "util/result.h"

namespace qd {

// One kind's file: the bytes for the set (empty: nothing to hold), and the load (true when
// the file held every declared index of the kind and they went in).
std::string gin_file_bytes(const Database& db, uint64_t snapshot_stamp);
bool load_gin_file(Database& db, const std::string& path, uint64_t snapshot_stamp);
std::string search_file_bytes(const Database& db, uint64_t snapshot_stamp);
bool load_search_file(Database& db, const std::string& path, uint64_t snapshot_stamp);
// The same over a whole file already in memory.
bool load_gin_bytes(Database& db, std::string_view file, uint64_t snapshot_stamp);
bool load_search_bytes(Database& db, std::string_view bytes, uint64_t snapshot_stamp);

}  // namespace qd
