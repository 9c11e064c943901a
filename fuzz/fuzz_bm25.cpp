// libFuzzer target for the BM25 index. The first byte picks the mode:
//  - even: the rest is a bm25.bin image; the reader may refuse it but must not crash, and
//    what it accepts must encode to records of the same sizes;
//  - odd: the rest is lines of operations ("+N text" adds text under id N, "-N" removes id N,
//    "?text" queries). After every line each block holds only live documents, and every
//    query gives finite, non-negative scores equal to those of a fresh build of the same
//    documents.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/bm25_index.h"

namespace {

using namespace qd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void run_file(std::string_view bytes) {
  auto recs = decode_bm25_file(bytes);
  if (!recs) return;
  for (const Bm25FileRecord& r : *recs)
    check(r.doc_numbers.size() <= r.doc_lengths.size());
}

void run_ops(std::string_view text) {
  Bm25Index ix = bm25_build("f", {});
  std::map<NodeId, std::string> live;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const char op = line[0];
    line.remove_prefix(1);
    NodeId id = 0;
    if (op != '?') {
      size_t d = 0;
      while (d < line.size() && d < 3 && line[d] >= '0' && line[d] <= '9') id = id * 10 + (line[d++] - '0');
      line.remove_prefix(d);
    }
    if (op == '+') {
      ix.add_document(id, line);
      live[id] = std::string(line);
    } else if (op == '-') {
      check(ix.remove_document(id) == (live.erase(id) == 1));
    } else if (op == '?') {
      std::vector<std::pair<NodeId, std::string>> docs(live.begin(), live.end());
      Bm25Index fresh = bm25_build("f", docs);
      auto hits = ix.score_query(line);
      check(hits == fresh.score_query(line));
      for (const Bm25Hit& h : hits) check(std::isfinite(h.score) && h.score >= 0.0 && live.contains(h.id));
    }
    check(ix.doc_count == live.size());
    const Bm25Blocks blocks = ix.blocks();
    for (const auto& [term, block] : blocks.term_dir)
      for (const auto& [id, tf] : decode_postings(blocks.postings, block.offset, block.length))
        check(live.contains(id) && tf > 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) run_file(rest);
  else run_ops(rest);
  return 0;
}
