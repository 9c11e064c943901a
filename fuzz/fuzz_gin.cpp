// Arbitrary bytes as gin.bin. Whatever decodes must encode and decode to the same index,
// and answer lookups and removals without touching memory it does not own. The stamp
// trailer the open checks first is read from the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "index/gin_index.h"
#include "format/index_stamp.h"
#include "util/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size >= 24) {
    // The stamp the trailer names, so that only its checksum can refuse it.
    if (auto body = qd::stamped_index_bytes(in, qd::load_u64(in, size - 16))) {
      if (body->size() != size - 24) abort();
      (void)qd::decode_gin_file(*body);
    }
  }
  auto decoded = qd::decode_gin_file(in);
  if (!decoded) return 0;
  std::vector<const qd::GinIndex*> all;
  for (const qd::GinIndex& g : *decoded) all.push_back(&g);
  auto bytes = qd::encode_gin_file(all);
  if (!bytes) abort();
  auto again = qd::decode_gin_file(*bytes);
  if (!again || again->size() != decoded->size()) abort();
  for (size_t i = 0; i < decoded->size(); ++i) {
    const qd::GinIndex& g = (*decoded)[i];
    if ((*again)[i].doc_ids() != g.doc_ids()) abort();
    if ((*again)[i].candidates("abc") != g.candidates("abc")) abort();
    qd::GinIndex copy = g;
    if (!g.doc_ids().empty() && !copy.remove(g.doc_ids()[0])) abort();
    copy.candidates("%bc%d");
  }
  return 0;
}
