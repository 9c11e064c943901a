// Build time of the compact adjacency on a bench_graph-sized graph (nodes, random edges of
// one type), serial and on the machine's threads: build/compact_micro [nodes] [edges]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/compact_adjacency.h"
#include "core/database.h"

using namespace qd;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 1000000;
  Database db;
  for (int i = 0; i < n; ++i) (void)db.put("people/p" + std::to_string(i), R"({"_collection":"people","age":3})");
  std::mt19937_64 r(1);
  for (int i = 0; i < m; ++i) db.link("people/p" + std::to_string(r() % n), "people/p" + std::to_string(r() % n), "knows");
  for (bool parallel : {false, true}) {
    double best = 1e9;
    for (int k = 0; k < 7; ++k) {
      auto t = std::chrono::steady_clock::now();
      auto c = CompactAdjacency::build(db.nodes(), db.edges(), parallel);
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      if (!c) return 1;
    }
    std::printf("%s build: %.1f ms (best of 7), %d nodes, %d edges\n", parallel ? "parallel" : "serial", best, n, m);
  }
}
