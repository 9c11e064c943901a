// Arbitrary bytes as search.bin. Whatever decodes must answer queries, fold its delta and
// encode again without touching memory it does not own; the encoded form must decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "index/search_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = qd::decode_search_file(in);
  if (!decoded) return 0;
  for (auto& [name, index] : decoded->indexes) {
    for (const char* q : {"lamp", "chiar desk", "databasez"}) {
      Roaring m = index.match(q, std::nullopt);
      for (uint32_t d : m)
        if (d < index.doc_slots()) (void)index.doc_id(d);
      (void)index.fuzzy_term_postings(q, 2);
      (void)index.position_postings(q);
      (void)index.field_postings(q, 0);
    }
    if (!index.doc_ids().empty()) index.remove_document(index.doc_ids()[0]);
    index.compact();
    auto again = qd::decode_search_file(qd::encode_search_file({{name, &index}}, decoded->stamp));
    if (!again || again->indexes.size() > 1) abort();
  }
  return 0;
}
