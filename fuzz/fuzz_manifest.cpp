// Reads arbitrary bytes as manifest.json; whatever reads must write (in the producer's
// form) to text that reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/manifest.h"
#include "util/json.h"

namespace {

// Builds the manifest as JSON directly, emitting fields in a fixed order and escaping segment
// names with write_json_string.
std::string write(const qd::Manifest& m) {
  std::string out = "{\"version\":" + std::to_string(m.version) + ",\"generation\":" + std::to_string(m.generation) +
                    ",\"segments\":[";
  for (size_t i = 0; i < m.segments.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    qd::write_json_string(out, m.segments[i].name);
    out += ",\"size\":" + std::to_string(m.segments[i].size) + ",\"crc32\":" + std::to_string(m.segments[i].crc32) + "}";
  }
  return out + "],\"created_unix\":" + std::to_string(m.created_unix) + "}";
}

}  // namespace

// Bytes that from_slice refuses are skipped; a manifest it accepts must be written and read back
// equal, or abort reports a crash to libFuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = qd::Manifest::from_slice(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = qd::Manifest::from_slice(write(*m));
  if (!again || !(*again == *m)) abort();
  return 0;
}
