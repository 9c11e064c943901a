#include "vector/hnsw_build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "util/prefetch.h"
#include "vector/huge_page_alloc.h"
#include "vector/hnsw_search.h"
#include "vector/poison_lock.h"

namespace qd {

namespace {

// Room for a layer-0 list of m 16 and the one link past its limit before a shrink: such a
// list lives beside its lock, so reading it costs no further memory hop.
using LinkList = absl::InlinedVector<uint32_t, 33>;

// One node's lists, its lock and layer-0 list on the first cache lines of its own.
struct alignas(64) NodeLinks {
  PoisonLock lock;
  LinkList layer0;
  std::vector<LinkList> upper;  // layers 1 and up
  size_t layers() const { return upper.size() + 1; }
  LinkList& list(uint64_t layer) { return layer == 0 ? layer0 : upper[layer - 1]; }
};

// Starts fetching a node's lock and layer-0 list.
inline void prefetch_links(const NodeLinks* l) {
  const char* p = reinterpret_cast<const char*>(l);
  for (size_t b = 0; b < sizeof(NodeLinks); b += 64) prefetch_line(p + b);
}

class Builder {
 public:
  // The vectors lie `stride` floats apart from `flat`; `roots` holds each one's root. Both
  // are the graph's, read in place.
  Builder(Metric metric, const float* flat, const float* roots, size_t stride, size_t dim, size_t n, uint64_t m_eff,
          uint64_t efc, bool locked)
      : metric_(metric),
        flat_(flat),
        stride_(stride),
        dim_(dim),
        n_(n),
        m_(m_eff),
        m_max0_(m_eff > UINT64_MAX / 2 ? UINT64_MAX : 2 * m_eff),
        level_mult_(1.0 / std::log(double(m_eff))),
        efc_(std::max<uint64_t>(efc, 1)),
        locked_(locked),
        roots_(roots),
        levels_(n),
        links_(n) {}

  void set_level(uint32_t i, uint64_t level) {
    levels_[i] = level;
    links_[i].upper.resize(level);
  }
  uint64_t level(uint32_t i) const { return levels_[i]; }
  void start(uint32_t first) {
    ep_ = first;
    top_ = levels_[first];
  }

  void insert(uint32_t i, HnswScratch& s);

  void hand_over(HnswGraph& g) {
    for (uint32_t i = 0; i < n_; ++i) {
      links_[i].lock.read(locked_, [&] {
        g.set_level(i, levels_[i]);
        for (size_t layer = 0; layer < links_[i].layers(); ++layer) g.set_list(i, layer, links_[i].list(layer));
      });
    }
    entry_lock_.read(locked_, [&] { g.set_entry(ep_, top_); });
  }

 private:
  const float* vec(uint32_t p) const { return flat_ + size_t(p) * stride_; }
  const float& root(uint32_t p) const { return roots_[p]; }
  float dist(uint32_t a, uint32_t b) const { return metric_distance(metric_, vec(b), root(b), vec(a), root(a), dim_); }
  // Copies p's list on `layer` (nothing when p has no such layer) into `out`.
  void copy_list(uint32_t p, uint64_t layer, std::vector<uint32_t>& out) {
    out.clear();
    if (levels_[p] < layer) return;
    links_[p].lock.read(locked_, [&] {
      const auto& l = links_[p].list(layer);
      out.assign(l.begin(), l.end());
    });
  }
  void search(uint32_t q, uint32_t entry, float d0, uint64_t layer, HnswScratch& s);
  void select(const std::vector<HnswHit>& w, uint64_t limit, std::vector<uint32_t>& chosen,
              std::vector<uint32_t>& aside, bool fill) const;
  void shrink(uint32_t p, LinkList& list, uint64_t limit, HnswScratch& s) const;

  Metric metric_;
  const float* flat_;
  size_t stride_;  // floats from one vector to the next
  size_t dim_;
  size_t n_;
  uint64_t m_, m_max0_;
  double level_mult_;
  uint64_t efc_;
  bool locked_;
  const float* roots_;
  std::vector<uint64_t> levels_;
  std::vector<NodeLinks, HugePageAlloc<NodeLinks>> links_;  // never resized: the locks stay put
  PoisonLock entry_lock_;
  uint32_t ep_ = 0;
  uint64_t top_ = 0;

 public:
  double level_mult() const { return level_mult_; }
};

// Ties go by position.
void Builder::search(uint32_t q, uint32_t entry, float d0, uint64_t layer, HnswScratch& s) {
  // The unvisited neighbours are copied out under the read lock and measured outside it.
  auto expand = [&](uint32_t c, HnswScratch& sc) {
    if (layer > 0 && levels_[c] < layer) return;  // every node has layer 0: no level to fetch
    links_[c].lock.read(locked_, [&] {
      const LinkList& l = links_[c].list(layer);
      for (uint32_t x : l) sc.prefetch_mark(x);
      sc.visit_all({l.data(), l.size()});
    });
  };
  auto measure = [&](HnswScratch& sc) {
    hnsw_measure(
        metric_, vec(q), root(q), dim_, sc.fresh.data(), sc.fresh.size(), sc.fresh_d.data(),
        [this](uint32_t x) { return vec(x); }, [this](uint32_t x) -> const float& { return root(x); });
  };
  auto touch = [&](uint32_t x) { prefetch_links(&links_[x]); };
  hnsw_layer_search(s, n_, entry, d0, efc_, expand, measure, [](uint32_t x) { return x; }, touch, /*touch_all=*/true);
}

// Cuts p's overflowing list back to the limit: the diverse links first, so the long links
// between clusters stay (keeping only the nearest would drop them), then the nearest of the
// set-aside, filling the room that the new nodes' short own lists leave.
void Builder::shrink(uint32_t p, LinkList& list, uint64_t limit, HnswScratch& s) const {
  s.pairs.clear();
  for (uint32_t x : list) s.pairs.emplace_back(x, dist(p, x));
  sort_hnsw_hits(s.pairs);
  select(s.pairs, limit, s.kept, s.kept_aside, /*fill=*/true);
  list.assign(s.kept.begin(), s.kept.end());
}

void Builder::select(const std::vector<HnswHit>& w, uint64_t limit, std::vector<uint32_t>& chosen,
                     std::vector<uint32_t>& aside, bool fill) const {
  auto beaten = [&](uint32_t c, float d, const std::vector<uint32_t>& picked) {
    return hnsw_beaten(
        metric_, dim_, c, d, picked, [this](uint32_t x) { return vec(x); }, [this](uint32_t x) -> const float& { return root(x); });
  };
  hnsw_select(w, limit, chosen, aside, [](uint32_t) { return true; }, beaten, fill);
}

void Builder::insert(uint32_t i, HnswScratch& s) {
  const uint64_t level = levels_[i];
  uint32_t ep = 0;
  uint64_t top = 0;
  entry_lock_.read(locked_, [&] {
    ep = ep_;
    top = top_;
  });
  uint32_t cur = ep;
  float dcur = dist(i, ep);
  for (uint64_t lc = top; lc > level; --lc) {
    for (bool moved = true; moved;) {
      moved = false;
      copy_list(cur, lc, s.copy);
      uint32_t start = cur;
      for (uint32_t p : s.copy) {
        float d = dist(i, p);
        if (d < dcur) {
          cur = p;
          dcur = d;
        }
      }
      moved = cur != start;
    }
  }
  for (int64_t lc = int64_t(std::min(top, level)); lc >= 0; --lc) {
    const uint64_t layer = uint64_t(lc);
    search(i, cur, dist(i, cur), layer, s);
    const uint64_t limit = layer == 0 ? m_max0_ : m_;
    // A new node picks at most m diverse links on every layer, layer 0 too, and none of the
    // set-aside: the rest of its layer-0 room is left to the back-links of later nodes.
    // Picking up to the layer-0 limit measured more distances per hop for less recall on
    // overlapping clusters.
    select(s.res, m_, s.chosen, s.aside, /*fill=*/false);
    links_[i].lock.write(locked_, [&] {
      auto& own = links_[i].list(layer);
      if (own.empty()) {
        own.assign(s.chosen.begin(), s.chosen.end());
        return;
      }
      for (uint32_t c : s.chosen)
        if (std::find(own.begin(), own.end(), c) == own.end()) own.push_back(c);
    });
    for (uint32_t nb : s.chosen) {
      if (layer > 0 && levels_[nb] < layer) continue;
      links_[nb].lock.write(locked_, [&] {
        auto& l = links_[nb].list(layer);
        if (!locked_ || std::find(l.begin(), l.end(), i) == l.end()) l.push_back(i);
        if (l.size() > limit) shrink(nb, l, limit, s);
      });
    }
    if (!s.res.empty()) cur = s.res.front().first;
  }
  if (level > top) {
    entry_lock_.write(locked_, [&] {
      if (level > top_) {
        ep_ = i;
        top_ = level;
      }
    });
  }
}

// What a piece of the pool needs: the builder, the per-thread scratch and the order token.
struct PieceContext {
  Builder* builder;
  tbb::enumerable_thread_specific<HnswScratch>* scratch;
  std::atomic<uint32_t>* handshake;
};

// Inserts positions first to end - 1 in ascending order.
__attribute__((noinline)) void insert_range(uint32_t first, uint32_t end, const PieceContext& ctx) {
  (void)ctx.handshake->load(std::memory_order_acquire);
  HnswScratch& s = ctx.scratch->local();
  for (uint32_t i = first; i != end; ++i) ctx.builder->insert(i, s);
  ctx.handshake->fetch_add(1, std::memory_order_release);
}

// Reads one piece out of the task object the pool passed between threads and runs it; the
// race checker's suppressions name this function, whose only reads are of that object.
__attribute__((noinline)) void hnsw_run_piece(const PieceContext* const& ctx, const tbb::blocked_range<uint32_t>& r) {
  PieceContext c = *ctx;
  insert_range(r.begin(), r.end(), c);
}

}  // namespace

HnswGraph hnsw_build(Metric metric, std::span<const float> flat, size_t dim, std::span<const NodeId> ids, uint64_t m,
                     uint64_t ef_construction, size_t parallel_from) {
  const uint64_t m_eff = std::max<uint64_t>(m, 2);
  size_t n = dim == 0 ? 0 : std::min(ids.size(), flat.size() / dim);
  n = std::min<size_t>(n, HnswGraph::kNone - 1);
  ids = ids.first(n);
  const bool parallel = n >= parallel_from;
  HnswGraph g(HnswGraph::Prepared{}, m_eff, metric, ids, flat.first(n * dim), dim);
  // The build reads the graph's copy of the vectors, laid out for random hops.
  Builder b(metric, g.vector_array(), g.root_array(), g.vector_stride(), dim, n, m_eff, ef_construction, parallel);
  if (n == 0) return g;
  for (uint32_t i = 0; i < n; ++i) b.set_level(i, hnsw_random_level(ids[i], i, b.level_mult()));
  b.start(0);
  if (!parallel) {
    HnswScratch s;
    for (uint32_t i = 1; i < n; ++i) b.insert(i, s);
  } else {
    tbb::enumerable_thread_specific<HnswScratch> scratch;
    // The pool hands pieces over inside libtbb, out of a race checker's sight; this atomic
    // states the order it keeps: the build's setup before every piece, every piece before
    // the hand-over.
    std::atomic<uint32_t> handshake{0};
    handshake.store(1, std::memory_order_release);
    const PieceContext ctx{&b, &scratch, &handshake};
    const PieceContext* ctx_ptr = &ctx;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(1, uint32_t(n), 1),
                      [ctx_ptr](const tbb::blocked_range<uint32_t>& r) { hnsw_run_piece(ctx_ptr, r); });
    (void)handshake.load(std::memory_order_acquire);
  }
  b.hand_over(g);
  return g;
}

}  // namespace qd
