#include "query/vector_scan.h"

#include "core/vector_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

namespace qd {

namespace {

constexpr size_t kPrefetchRows = 16;

// Overflowing sums can give NaN; it ranks after every distance so the heap keeps a strict order.
inline double rank_key(double d) { return std::isnan(d) ? std::numeric_limits<double>::infinity() : d; }

// The k smallest (distance, id) pairs seen, largest on top; ties go by id.
class NearestHeap {
 public:
  explicit NearestHeap(uint64_t k) : k_(k) {}
  bool wants(double d) const { return heap_.size() < k_ || d <= heap_.front().first; }
  void offer(double d, NodeId id) {
    if (k_ == 0) return;
    std::pair<double, NodeId> e{rank_key(d), id};
    if (heap_.size() < k_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (e < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  std::vector<NodeId> take() {
    std::sort_heap(heap_.begin(), heap_.end());
    std::vector<NodeId> out;
    out.reserve(heap_.size());
    for (const auto& e : heap_) out.push_back(e.second);
    return out;
  }

 private:
  uint64_t k_;
  std::vector<std::pair<double, NodeId>> heap_;
};

}  // namespace

VectorScan::VectorScan(const Database& db, std::string_view field, Metric metric, std::span<const float> query)
    : store_(vector_indexes(db).vector_store(field)), metric_(metric), query_(query) {
  if (!store_) return;
  query_zero_ = metric == Metric::Cosine && all_zero(query);
  const size_t dim = store_->dim();
  whole_ = dim > 0 && query.size() >= dim;
  if (whole_) {
    std::span<const float> q = query.first(dim);
    query_root_ = std::sqrt(dot_f32(q, q));
  }
}

double VectorScan::at(uint32_t p) const {
  std::span<const float> v = store_->row(p);
  if (metric_ == Metric::Cosine) return cosine_distance_exact(v, query_);
  if (!whole_) return widen_distance(vector_distance(metric_, v, query_), metric_, v, query_);
  return widen_distance(metric_distance(metric_, v.data(), store_->roots()[p], query_.data(), query_root_, store_->dim()),
                        metric_, v, query_);
}

// The root is zero for a zero vector, and for one whose squares all sink below float's range.
bool VectorScan::measured(uint32_t p) const {
  if (metric_ != Metric::Cosine) return true;
  return !query_zero_ && (store_->roots()[p] != 0.0f || has_measure(metric_, store_->row(p), query_));
}

std::optional<double> VectorScan::distance(NodeId id) const {
  if (!store_) return std::nullopt;
  // An empty vector has no distance to a query: no road ranks or scores it.
  if (std::optional<uint32_t> p = store_->slot_of(id); p && measured(*p)) return at(*p);
  return std::nullopt;
}

// Distances of positions first .. first+count-1, four at a time where the query covers the
// dimension: the four sums share each load of the query.
template <class Emit>
void VectorScan::scan_block(uint32_t first, uint32_t count, Emit&& emit) const {
  const uint32_t end = first + count;
  uint32_t p = first;
  const size_t dim = store_->dim();
  if (whole_ && (metric_ == Metric::Dot || metric_ == Metric::L2)) {
    const float* q = query_.data();
    const float* base = store_->flat();
    float out[4];
    // The rows a few blocks ahead are asked for early: the scan is bound by memory, and the
    // hardware prefetcher alone leaves it waiting.
    const size_t ahead = kPrefetchRows * dim;
    const float* const stop = base + size_t(end) * dim;
    for (; p + 4 <= end; p += 4) {
      const float* rows[4] = {base + size_t(p) * dim, base + size_t(p + 1) * dim, base + size_t(p + 2) * dim,
                              base + size_t(p + 3) * dim};
      for (const float* f = rows[0] + ahead; f < rows[0] + ahead + 4 * dim && f < stop; f += 16)
        __builtin_prefetch(f);
      if (metric_ == Metric::L2) {
        squared_l2_f32_x4(q, rows, dim, out);
      } else {
        dot_f32_x4(q, rows, dim, out);
        for (float& d : out) d = -d;
      }
      for (int i = 0; i < 4; ++i)
        emit(p + uint32_t(i), widen_distance(out[i], metric_, FloatSpan(rows[i], dim), query_.first(dim)));
    }
  }
  for (; p < end; ++p) emit(p, at(p));
}

std::vector<NodeId> VectorScan::nearest(uint64_t k) const {
  if (!store_ || k == 0) return {};
  NearestHeap heap(k);
  const std::span<const NodeId> ids = store_->ids();
  scan_block(0, uint32_t(ids.size()), [&](uint32_t p, double d) {
    if (heap.wants(d) && measured(p)) heap.offer(d, ids[p]);
  });
  return heap.take();
}

std::vector<NodeId> VectorScan::nearest_among(std::span<const NodeId> ids, uint64_t k) const {
  if (!store_ || k == 0 || ids.empty()) return {};
  NearestHeap heap(k);
  const size_t n = store_->slots();
  const std::span<const NodeId> slot_ids = store_->ids();
  std::vector<uint32_t> positions;
  std::vector<uint8_t> marked;
  // A working set much smaller than the store is measured position by position; a large
  // one marks its positions and the array is scanned in order, in runs of marked positions.
  const bool sparse = ids.size() * 16 < n;
  if (!sparse) marked.assign(n, 0);
  for (NodeId id : ids) {
    if (std::optional<uint32_t> p = store_->slot_of(id)) {
      if (sparse) positions.push_back(*p);
      else marked[*p] = 1;
    }
  }
  auto emit = [&](uint32_t p, double d) {
    if (heap.wants(d) && measured(p)) heap.offer(d, slot_ids[p]);
  };
  if (sparse) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (uint32_t p : positions) emit(p, at(p));
  } else {
    for (uint32_t p = 0; p < n;) {
      if (!marked[p]) {
        ++p;
        continue;
      }
      uint32_t run = p;
      while (run < n && marked[run]) ++run;
      scan_block(p, run - p, emit);
      p = run;
    }
  }
  return heap.take();
}

double vector_score_value(Metric metric, std::span<const float> stored, std::span<const float> query) {
  if (!has_measure(metric, stored, query)) return std::numeric_limits<double>::quiet_NaN();
  if (metric == Metric::Cosine) return double(1.0f - cosine_distance_exact(stored, query));
  const double d = widen_distance(vector_distance(metric, stored, query), metric, stored, query);
  switch (metric) {
    case Metric::Cosine: return double(1.0f - float(d));
    case Metric::Dot: return -d;
    case Metric::L2:
    case Metric::L1: break;
  }
  return d;
}

void fill_vector_scores(const Database& db, std::span<const VectorScoreKey> keys, std::span<const NodeId> ids,
                        VectorScoreTables& tables) {
  for (const VectorScoreKey& key : keys) {
    const VectorStore* store = vector_indexes(db).vector_store(key.field);
    if (!store) continue;
    VectorLeafTable& table = tables[key];
    table.reserve(table.size() + ids.size());
    for (NodeId id : ids) {
      if (table.contains(id)) continue;
      if (std::optional<std::span<const float>> v = store->find(id); v && !v->empty())
        if (double value = vector_score_value(key.metric, *v, key.query); !std::isnan(value)) table.emplace(id, value);
    }
  }
}

}  // namespace qd
