// vecidx.bin: the compact vector indexes of a database, replaced as a whole.
#pragma once
#include <string>

#include "util/result.h"
#include "vector/compact_index.h"

namespace qd {

// Writes `table` to `dir`/vecidx.bin through vecidx.bin.tmp; an empty table writes and
// touches nothing.
Status save_compact_vector_indexes(const CompactIndexTable& table, const std::string& dir);

}  // namespace qd
