// Reads arbitrary bytes as snapshot.json, as they stand (a header or none) and behind a
// version 3 header; whatever reads must write a file that reads back equal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/snapshot.h"

namespace {

// Vector values beyond the f32 range read as infinities, which the format cannot write.
bool writable(const qd::Snapshot& s) {
  if (!s.vectors) return true;
  for (const auto& v : *s.vectors)
    for (float f : v.data)
      if (!std::isfinite(f)) return false;
  return true;
}

void round_trip(std::string_view file) {
  auto snap = qd::decode_snapshot_file(file);
  if (!snap) {
    // A refusal names a version only when one was newer.
    if (snap.error().newer_version && *snap.error().newer_version <= qd::kSnapshotFormat) abort();
    return;
  }
  if (!writable(*snap)) return;
  std::string written = snap->to_file_bytes();
  auto again = qd::decode_snapshot_file(written);
  if (!again || !(*again == *snap)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip(bytes);
  std::string with_header;
  qd::write_snapshot_header(with_header);
  with_header += bytes;
  round_trip(with_header);
  return 0;
}
