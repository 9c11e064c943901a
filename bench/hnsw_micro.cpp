// Times the HNSW batch build and single-threaded queries over a raw float32 file, for a
// side-by-side run with hnswlib on the same vectors (bench/hnsw_micro.py).
//   hnsw_micro <vectors.f32> <n> <dim> <queries.f32> <nq> <k> <ef,ef,...> [metric 0..3] [parallel_from]
// prints the build time, then per breadth: ef, queries per second (best of three runs), recall@k.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <algorithm>

#include "vector/hnsw_build.h"

namespace {

// Reads exactly count floats in host byte order straight into the vector; a missing or short file
// ends the run with exit status 2, so no timing is ever taken over partly filled vectors.
std::vector<float> load(const char* path, size_t count) {
  std::vector<float> v(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(count * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu floats from %s\n", count, path);
    std::exit(2);
  }
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: hnsw_micro vectors n dim queries nq k ef [metric]\n");
    return 2;
  }
  size_t n = std::strtoull(argv[2], nullptr, 10), dim = std::strtoull(argv[3], nullptr, 10);
  size_t nq = std::strtoull(argv[5], nullptr, 10), k = std::strtoull(argv[6], nullptr, 10);
  std::vector<uint64_t> efs;
  // Splits the breadth list on commas: strtoull moves p past each number and the loop steps over
  // one comma, so "10,50,200" yields {10, 50, 200}.
  for (char* p = argv[7]; *p;) {
    efs.push_back(std::strtoull(p, &p, 10));
    if (*p == ',') ++p;
  }
  // The metric argument is cast directly to qd::Metric with no range check; without it the default
  // is cosine.
  qd::Metric metric = argc > 8 ? qd::Metric(std::atoi(argv[8])) : qd::Metric::Cosine;
  size_t parallel_from = argc > 9 ? std::strtoull(argv[9], nullptr, 10) : qd::kHnswParallelFrom;
  std::vector<float> flat = load(argv[1], n * dim), queries = load(argv[4], nq * dim);
  std::vector<qd::NodeId> ids(n);
  // Ids equal row positions in flat, so ids returned by search compare directly with the
  // brute-force positions below.
  for (size_t i = 0; i < n; ++i) ids[i] = i;

  auto t0 = std::chrono::steady_clock::now();
  qd::HnswGraph g = qd::hnsw_build(metric, flat, dim, ids, 16, 200, parallel_from);
  // Only the build is timed; the exact neighbour pass that follows is not.
  double build = seconds_since(t0);

  std::printf("build_s %.3f\n", build);
  std::vector<std::vector<qd::NodeId>> truth(nq);
  // Exact top k per query by brute force: n distances, then partial_sort puts the k smallest pairs
  // first, ordered by distance and then by id.
  for (size_t q = 0; q < nq; ++q) {
    qd::FloatSpan qv(queries.data() + q * dim, dim);
    std::vector<std::pair<float, qd::NodeId>> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = {qd::vector_distance(metric, qd::FloatSpan(flat.data() + i * dim, dim), qv), i};
    std::partial_sort(all.begin(), all.begin() + long(k), all.end());
    for (size_t t = 0; t < k; ++t) truth[q].push_back(all[t].second);
  }
  for (uint64_t ef : efs) {
    std::vector<std::vector<qd::NodeId>> got(nq);
    double search = 0;
    // Results are cleared on every pass, so recall uses the last pass's answers, while search
    // keeps the fastest pass's time.
    for (int run = 0; run < 3; ++run) {  // the best of three
      for (auto& g_q : got) g_q.clear();
      t0 = std::chrono::steady_clock::now();
      for (size_t q = 0; q < nq; ++q) {
        for (const auto& h : g.search_knn(qd::FloatSpan(queries.data() + q * dim, dim), k, ef)) got[q].push_back(h.first);
      }
      double t = seconds_since(t0);
      search = run == 0 ? t : std::min(search, t);
    }
    // Counts every true neighbour found among the returned ids; with nq 100, k 10 and 950 hits,
    // recall is 0.95.
    double hits = 0;
    for (size_t q = 0; q < nq; ++q)
      for (qd::NodeId t : truth[q])
        for (qd::NodeId id : got[q]) hits += id == t;
    std::printf("ef %llu qps %.0f recall %.4f\n", (unsigned long long)ef, double(nq) / search, hits / double(nq * k));
  }
  return 0;
}
