/*
 * Encodes the compact vector index table and writes it into the directory as vecidx.bin in one
 * atomic replacement.
 */
#include "storage/vector_index_file.h"

#include "storage/atomic_file.h"

namespace qd {

Status save_compact_vector_indexes(const CompactIndexTable& table, const std::string& dir) {
  QD_ASSIGN_OR_RETURN(std::optional<std::string> bytes, encode_vecidx(table));
  // No bytes from the encoder means success with the directory left untouched.
  if (!bytes) return {};
  return write_file_atomically(dir, "vecidx.bin", *bytes, "vecidx.bin.tmp");
}

}  // namespace qd
