// Reads arbitrary bytes as an HNSW graph record; whatever the graph accepts must take
// vectors, inserts, searches and removals without a fault, and write back to a record that
// reads to the same graph.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/snapshot_records.h"
#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = qd::read_hnsw_record(text);
  if (!record) return 0;
  for (qd::Metric metric : {qd::Metric::Cosine, qd::Metric::L1}) {
    auto graph = qd::HnswGraph::from_record(*record, metric);
    if (!graph) continue;
    if (!(graph->to_record() == *record)) abort();
    // Vectors for some of the named ids, then a few inserts, searches and removals.
    qd::VectorStore store;
    uint32_t k = 0;
    for (const auto& [id, layers] : record->nodes) {
      if (k++ % 3 != 2) {
        const float v[] = {float(id % 5), float(k % 7), 1.0f};
        store.set(id, v);
      }
      for (const auto& layer : layers)
        for (qd::NodeId x : layer)
          if (x % 2) {
            const float v[] = {float(x % 3), 0.5f, 2.0f};
            store.set(x, v);
          }
    }
    graph->attach_vectors(store);
    for (qd::NodeId id = 0; id < 12; ++id) graph->insert(id * 977, std::vector<float>{float(id), 1.0f, -float(id % 4)}, 8);
    graph->search_knn(std::vector<float>{1.0f, 2.0f}, 5, std::nullopt);
    graph->search_knn(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}, 3, 2);
    if (auto ep = graph->entry_point()) graph->remove_node(ep->first);
    graph->search_knn(std::vector<float>{0.0f, 0.0f, 1.0f}, 4, std::nullopt);
    auto again = qd::HnswGraph::from_record(graph->to_record(), metric);
    if (!again) abort();
  }
  return 0;
}
