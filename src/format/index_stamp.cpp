/*
 * Appends and checks a 24-byte trailer tying an index file to one snapshot: an 8-byte magic, the
 * snapshot stamp and the SeaHash of the body before the trailer.
 */
#include "format/index_stamp.h"

#include "util/byte_order.h"
#include "util/seahash.h"

namespace qd {

namespace {

constexpr std::string_view kStampMagic = "QDSTAMP1";
constexpr size_t kStampSize = 24;  // magic, snapshot stamp, SeaHash of the bytes before

}  // namespace

uint64_t snapshot_stamp(std::string_view snapshot_bytes) {
  return snapshot_bytes.empty() ? 0 : seahash(snapshot_bytes.data(), snapshot_bytes.size());
}

std::string stamp_index_file(std::string bytes, uint64_t stamp) {
  uint64_t sum = seahash(bytes);
  bytes.append(kStampMagic);
  put_u64(bytes, stamp);
  put_u64(bytes, sum);
  return bytes;
}

std::optional<std::string_view> stamped_index_bytes(std::string_view file, uint64_t stamp) {
  // A file too short for the trailer, a different magic, another snapshot's stamp or a changed
  // body each give none.
  if (file.size() < kStampSize) return std::nullopt;
  size_t at = file.size() - kStampSize;
  if (file.substr(at, kStampMagic.size()) != kStampMagic) return std::nullopt;
  if (load_u64(file, at + 8) != stamp) return std::nullopt;
  std::string_view body = file.substr(0, at);
  if (load_u64(file, at + 16) != seahash(body)) return std::nullopt;
  return body;
}

}  // namespace qd
