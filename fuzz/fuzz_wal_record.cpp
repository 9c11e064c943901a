// Reads arbitrary bytes as a log record payload in both forms; whatever decodes must encode
// in the same form to bytes that decode to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/wal_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (bool binary : {true, false}) {
    auto e = qd::decode_wal_entry(payload, binary);
    if (!e) continue;
    std::string written = qd::encode_wal_entry(*e, binary);
    auto again = qd::decode_wal_entry(written, binary);
    if (!again || !(*again == *e)) abort();
    if (qd::encode_wal_entry(*again, binary) != written) abort();
  }
  return 0;
}
