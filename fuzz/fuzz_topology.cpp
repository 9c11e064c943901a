// Opens arbitrary bytes as the nine topology files and runs every lookup over what they
// list. The input is the files in TopologyFile order, each a u32 little-endian length and
// that many bytes; a file the input does not reach is empty. Opening may refuse; nothing
// may crash, read outside an image or reserve beyond what the images hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/topology_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qd::TopologyImageSet images;
  size_t at = 0;
  for (auto& image : images) {
    if (size - at < 4) break;
    uint32_t len;
    std::memcpy(&len, data + at, 4);
    at += 4;
    size_t take = std::min<size_t>(len, size - at);
    image = qd::ByteImage(std::string(reinterpret_cast<const char*>(data + at), take));
    at += take;
  }
  auto opened = qd::TopologyView::open(std::move(images));
  if (!opened) return 0;
  const qd::TopologyView& view = **opened;
  // Records beyond these are read the same way; the cap keeps each run short.
  uint64_t n = std::min<uint64_t>(view.node_count() + 1, 512);
  for (uint64_t i = 0; i < n; ++i) {
    auto rec = view.node_record(i);
    if (rec && i >= view.node_count()) abort();
    (void)view.slug_at(i);
    (void)view.spatial_meta(i);
    for (bool outgoing : {true, false}) (void)view.adjacency_list(outgoing, i);
    if (!rec) continue;
    if (auto node = view.node(rec->id)) {
      if (node->index >= view.node_count()) abort();
    }
    for (bool outgoing : {true, false}) {
      auto list = view.neighbors(outgoing, rec->id);
      if (!list) continue;
      for (const qd::AdjEntry& e : *list) {
        (void)view.edge_meta_text(e.ref);
        (void)view.find_node_index(e.neighbour);
      }
    }
  }
  for (const auto& name : view.collection_names()) (void)view.collection_node_ids(qd::collection_hash_of(name));
  return 0;
}
