#include "vector/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/prefetch.h"

namespace qd {

namespace {

uint64_t level_from_draw(double u, double level_mult) {
  double level = -std::log(std::max(u, 1e-15)) * level_mult;
  if (!(level > 0)) return 0;  // negative or NaN
  if (level >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(level);
}

// Largest level_mult a record may hold: 1 / ln 2, the scale of the smallest m.
const double kMaxLevelMult = 1.0 / std::log(2.0);

// Inline slots of a list row: the layer's limit and the one link that overflows it before a
// prune, bounded so that a record's huge m or m_max0 cannot blow up every row (longer lists
// move to an overflow map).
uint32_t row_slots(uint64_t limit) { return uint32_t(std::min<uint64_t>(limit, 64) + 1); }

// Words up to the next 64-byte boundary.
size_t line_words(size_t words) { return (words + 15) / 16 * 16; }

}  // namespace

uint64_t hnsw_random_level(NodeId id, uint64_t n, double level_mult) {
  uint64_t x = (id + n * 0x5851f42d4c957f2dull) ^ 0x9e3779b97f4a7c15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  uint64_t r = x * 0x2545f4914f6cdd1dull;
  double u = double(r >> 11) * 0x1.0p-53;
  return level_from_draw(u, level_mult);
}

uint64_t hnsw_max_level(double level_mult) { return level_from_draw(0.0, level_mult); }

// A scratch borrowed from the graph's pool for one call, so searches allocate nothing once
// warm and concurrent readers each get their own.
class HnswGraph::ScratchLease {
 public:
  explicit ScratchLease(ScratchPool& pool) : pool_(pool) {
    std::lock_guard lock(pool_.mu);
    if (!pool_.free.empty()) {
      s_ = std::move(pool_.free.back());
      pool_.free.pop_back();
    }
    if (!s_) s_ = std::make_unique<HnswScratch>();
  }
  ~ScratchLease() {
    std::lock_guard lock(pool_.mu);
    pool_.free.push_back(std::move(s_));
  }
  HnswScratch& operator*() { return *s_; }

 private:
  ScratchPool& pool_;
  std::unique_ptr<HnswScratch> s_;
};

HnswGraph::HnswGraph(uint64_t m, Metric metric)
    : m_(std::max<uint64_t>(m, 2)),
      m_max0_(m_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * m_),
      level_mult_(1.0 / std::log(double(m_))),
      metric_(metric),
      cap0_(row_slots(m_max0_)),
      capu_(row_slots(m_)) {
  set_layout(0);
}

HnswGraph::HnswGraph(const HnswGraph& o)
    : m_(o.m_),
      m_max0_(o.m_max0_),
      level_mult_(o.level_mult_),
      metric_(o.metric_),
      dim_(o.dim_),
      node_count_(o.node_count_),
      ids_(o.ids_),
      pos_(o.pos_),
      level_(o.level_),
      has_vec_(o.has_vec_),
      vectorless_(o.vectorless_),
      cap0_(o.cap0_),
      voff_(o.voff_),
      stride_(o.stride_),
      blocks_(o.blocks_),
      roots_(o.roots_),
      overflow0_(o.overflow0_),
      capu_(o.capu_),
      upper_at_(o.upper_at_),
      upper_rows_(o.upper_rows_),
      upper_words_(o.upper_words_),
      upper_over_(o.upper_over_),
      entry_(o.entry_),
      top_(o.top_) {}

HnswGraph& HnswGraph::operator=(const HnswGraph& o) {
  if (this != &o) *this = HnswGraph(o);
  return *this;
}

HnswGraph::HnswGraph(Prepared, uint64_t m_eff, Metric metric, std::span<const NodeId> ids,
                     std::span<const float> flat, size_t dim)
    : HnswGraph(m_eff, metric) {
  size_t n = ids.size();
  dim_ = dim;
  ids_.assign(ids.begin(), ids.end());
  pos_.reserve(n);
  for (size_t i = 0; i < n; ++i) pos_.emplace(ids[i], uint32_t(i));
  level_.assign(n, -1);
  has_vec_.assign(n, 1);
  set_layout(dim);
  blocks_.assign(n * stride_, 0);
  roots_.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    FloatSpan v(flat.data() + i * dim, dim);
    std::copy(v.begin(), v.end(), vec(uint32_t(i)));
    root(uint32_t(i)) = std::sqrt(dot_f32(v, v));
  }
  upper_at_.assign(n, 0);
  upper_rows_.assign(n, 0);
}

void HnswGraph::set_level(uint32_t p, uint64_t level) {
  if (level_[p] < 0) ++node_count_;
  set_upper_rows(p, int32_t(level));
  level_[p] = int32_t(level);
}

void HnswGraph::set_list(uint32_t p, uint64_t layer, std::span<const uint32_t> list) {
  set_list_positions(p, layer, list);
}

// ---------------------------------------------------------------- positions and lists

uint32_t HnswGraph::position_of(NodeId id) const {
  auto it = pos_.find(id);
  return it == pos_.end() ? kNone : it->second;
}

uint32_t HnswGraph::position_for(NodeId id) {
  auto [it, fresh] = pos_.try_emplace(id, uint32_t(ids_.size()));
  if (!fresh) return it->second;
  ids_.push_back(id);
  level_.push_back(-1);
  has_vec_.push_back(0);
  roots_.push_back(0.0f);
  ++vectorless_;
  blocks_.resize(blocks_.size() + stride_, 0);
  upper_at_.push_back(0);
  upper_rows_.push_back(0);
  return it->second;
}

// Positions that are not nodes keep an empty layer-0 row, so layer 0 needs no level test.
std::span<const uint32_t> HnswGraph::list_outside_row(uint32_t p, uint64_t layer) const {
  if (layer > 0) {
    if (level_[p] < 0 || uint64_t(level_[p]) < layer) return {};
    const uint32_t* base = urow(p, layer);
    if (base[0] != kNone) return {base + 1, base[0]};
    return upper_over_.at(upper_key(p, layer));
  }
  return overflow0_.at(p);
}

HnswGraph::ListRow HnswGraph::list_row(uint32_t p, uint64_t layer) {
  if (layer == 0) return {row(p), cap0_, p};
  return {urow(p, layer), capu_, upper_key(p, layer)};
}

void HnswGraph::set_list_positions(uint32_t p, uint64_t layer, std::span<const uint32_t> list) {
  const ListRow r = list_row(p, layer);
  if (list.size() <= r.cap) {
    if (r.base[0] == kNone) drop_overflow(layer, r.key);
    std::copy(list.begin(), list.end(), r.base + 1);
    r.base[0] = uint32_t(list.size());
  } else {
    overflow(layer, r.key).assign(list.begin(), list.end());
    r.base[0] = kNone;
  }
}

void HnswGraph::append_link(uint32_t p, uint64_t layer, uint32_t x) {
  const ListRow r = list_row(p, layer);
  if (r.base[0] == kNone) {
    overflow(layer, r.key).push_back(x);
  } else if (r.base[0] < r.cap) {
    r.base[1 + r.base[0]] = x;
    ++r.base[0];
  } else {
    std::vector<uint32_t> longer(r.base + 1, r.base + 1 + r.base[0]);
    longer.push_back(x);
    overflow(layer, r.key) = std::move(longer);
    r.base[0] = kNone;
  }
}

void HnswGraph::set_upper_rows(uint32_t p, int32_t level) {
  const size_t words = size_t(capu_) + 1;
  for (uint64_t layer = 1; layer <= upper_rows_[p]; ++layer) {
    uint32_t* base = urow(p, layer);
    if (base[0] == kNone) upper_over_.erase(upper_key(p, layer));
    base[0] = 0;
  }
  const uint8_t need = uint8_t(level > 0 ? level : 0);  // levels stay far below 256
  if (need > upper_rows_[p]) {
    // Rows given up by a shorter old level are left behind: only a re-insert at a higher
    // level than before leaves any, and few nodes have upper layers at all.
    upper_at_[p] = upper_words_.size();
    upper_rows_[p] = need;
    upper_words_.resize(upper_words_.size() + need * words, 0);  // every row empty
  }
}

void HnswGraph::reset_node(uint32_t p, int32_t level) {
  uint32_t* base = row(p);
  if (base[0] == kNone) overflow0_.erase(p);
  base[0] = 0;
  set_upper_rows(p, level);
  level_[p] = level;
}

void HnswGraph::set_layout(size_t dim) {
  dim_ = dim;
  voff_ = line_words(size_t(cap0_) + 1);
  stride_ = voff_ + line_words(dim);
}

// A graph without nodes holds no vector, so no length either, as its field's store: the
// field's next vector may have any length. The parameters stay.
void HnswGraph::forget_dimension() {
  HnswGraph fresh(m_, metric_);
  fresh.m_max0_ = m_max0_;
  fresh.level_mult_ = level_mult_;
  *this = std::move(fresh);
}

// The first vector fixes the dimension: blocks grow a zeroed vector part, rows kept.
void HnswGraph::set_dim(size_t dim) {
  const size_t old = stride_;
  set_layout(dim);
  std::vector<uint32_t, HugePageAlloc<uint32_t>> wider(ids_.size() * stride_, 0);
  for (size_t p = 0; p < ids_.size(); ++p) {
    std::copy(blocks_.begin() + ptrdiff_t(p * old), blocks_.begin() + ptrdiff_t(p * old + cap0_ + 1),
              wider.begin() + ptrdiff_t(p * stride_));
  }
  blocks_ = std::move(wider);
}

void HnswGraph::store_vector(uint32_t p, FloatSpan v) {
  std::copy(v.begin(), v.end(), vec(p));
  root(p) = std::sqrt(dot_f32(v, v));
  mark_vector(p, true);
}

bool HnswGraph::set_vector(NodeId id, FloatSpan v) {
  if (v.empty() || (dim_ != 0 && v.size() != dim_)) return false;
  if (dim_ == 0) set_dim(v.size());
  store_vector(position_for(id), v);
  return true;
}

void HnswGraph::clear_vector(NodeId id) {
  uint32_t p = position_of(id);
  if (p != kNone) mark_vector(p, false);
}

void HnswGraph::attach_vectors(const VectorStore& store) {
  for (uint32_t p = 0; p < ids_.size(); ++p) {
    std::optional<FloatSpan> v = store.find(ids_[p]);
    if (!v || v->empty()) continue;
    if (dim_ == 0) set_dim(v->size());
    if (v->size() == dim_) store_vector(p, *v);
  }
}

bool HnswGraph::links_vectors_it_lacks() const {
  // Positions that are no node are ids the lists name (or removed nodes, whose vectors go).
  for (uint32_t p = 0; p < ids_.size(); ++p)
    if (has_vector(p) && !is_node(p)) return true;
  return false;
}

// ---------------------------------------------------------------- distances

HnswQuery HnswGraph::make_query(FloatSpan q) const {
  HnswQuery out;
  out.q = q.first(std::min(q.size(), dim_));
  out.full = q.size() >= dim_;
  if (out.full) out.root = std::sqrt(dot_f32(out.q, out.q));
  return out;
}

float HnswGraph::distance(const HnswQuery& q, uint32_t p) const {
  if (q.full) return metric_distance(metric_, vec(p), root(p), q.q.data(), q.root, dim_);
  return vector_distance(metric_, FloatSpan(vec(p), dim_), q.q);
}

float HnswGraph::distance_between(uint32_t a, uint32_t b) const {
  return metric_distance(metric_, vec(a), root(a), vec(b), root(b), dim_);
}

// ---------------------------------------------------------------- search

// s.fresh = the neighbours of c on `layer` not yet visited and holding a vector, now marked.
void HnswGraph::gather_fresh(HnswScratch& s, uint32_t c, uint64_t layer) const {
  const std::span<const uint32_t> l = list(c, layer);
  for (uint32_t x : l) s.prefetch_mark(x);
  if (vectorless_ == 0) {
    s.visit_all(l);
    return;
  }
  for (uint32_t x : l)
    if (s.visit(x) && has_vector(x)) s.fresh.push_back(x);
}

// s.fresh_d = the distances from q to the vectors of s.fresh.
void HnswGraph::measure_fresh(HnswScratch& s, const HnswQuery& q) const {
  s.fresh_d.resize(s.fresh.size());
  if (!q.full) {
    for (size_t f = 0; f < s.fresh.size(); ++f) s.fresh_d[f] = distance(q, s.fresh[f]);
    return;
  }
  hnsw_measure(
      metric_, q.q.data(), q.root, dim_, s.fresh.data(), s.fresh.size(), s.fresh_d.data(),
      [this](uint32_t x) { return vec(x); }, [this](uint32_t x) -> const float& { return root(x); });
}

void HnswGraph::search(HnswScratch& s, const HnswQuery& q, uint32_t entry, uint64_t ef, uint64_t layer) const {
  s.res.clear();
  if (!has_vector(entry)) return;
  auto expand = [&](uint32_t c, HnswScratch& sc) { gather_fresh(sc, c, layer); };
  const NodeId* ids = ids_.data();
  auto measure = [&](HnswScratch& sc) { measure_fresh(sc, q); };
  auto touch = [&](uint32_t x) {
    if (layer > 0) {
      if (level_[x] >= int64_t(layer)) prefetch_line(urow(x, layer));
      return;
    }
    const char* links = reinterpret_cast<const char*>(row(x));
    const size_t bytes = (cap0_ + 1) * sizeof(uint32_t);
    for (size_t b = 0; b < bytes; b += 64) prefetch_line(links + b);
    prefetch_line(links + bytes - 1);
  };
  hnsw_layer_search(
      s, ids_.size(), entry, distance(q, entry), ef, expand, measure, [ids](uint32_t x) { return ids[x]; }, touch);
}

// The search of breadth 1 on each layer, as a walk: with one result, a neighbour is taken
// only when strictly nearer than the nearest so far, and the next expansion is the last one
// taken, so the two queues of the layer search reduce to the current node and its distance.
// Visits and distances are those of search(s, q, cur, 1, layer).
uint32_t HnswGraph::greedy_descent(HnswScratch& s, const HnswQuery& q, uint32_t cur, uint64_t from,
                                   uint64_t to) const {
  if (from < to || from == 0 || !has_vector(cur)) return cur;
  float best = distance(q, cur);
  for (uint64_t layer = from; layer >= to && layer > 0; --layer) {
    s.begin(ids_.size());
    s.visit(cur);
    for (uint32_t at = cur;; at = cur) {
      s.fresh.clear();
      gather_fresh(s, at, layer);
      measure_fresh(s, q);
      for (size_t f = 0; f < s.fresh.size(); ++f) {
        if (best > s.fresh_d[f]) {
          best = s.fresh_d[f];
          cur = s.fresh[f];
        }
      }
      if (cur == at) break;
      if (level_[cur] >= int64_t(layer)) prefetch_line(urow(cur, layer));
    }
  }
  return cur;
}

HnswHits HnswGraph::search_layer(FloatSpan query, NodeId entry, uint64_t ef, uint64_t layer) const {
  uint32_t p = position_of(entry);
  if (p == kNone) return {};
  ScratchLease s(*pool_);
  search(*s, make_query(query), p, ef, layer);
  HnswHits out;
  out.reserve((*s).res.size());
  for (auto [pos, d] : (*s).res) out.emplace_back(ids_[pos], d);
  return out;
}

HnswHits HnswGraph::search_knn(FloatSpan query, uint64_t k, std::optional<uint64_t> ef_search) const {
  if (entry_ == kNone || k == 0) return {};
  uint64_t ef = ef_search ? *ef_search : std::max<uint64_t>(k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k, 50);
  ef = std::max(ef, k);
  HnswQuery q = make_query(query);
  ScratchLease s(*pool_);
  uint32_t cur = greedy_descent(*s, q, entry_, top_, 1);
  search(*s, q, cur, ef, 0);
  const auto& hits = (*s).res;
  HnswHits out;
  out.reserve(std::min<size_t>(hits.size(), k));
  for (size_t i = 0; i < hits.size() && i < k; ++i) out.emplace_back(ids_[hits[i].first], hits[i].second);
  return out;
}

// ---------------------------------------------------------------- selection and insert

void HnswGraph::select(const std::vector<HnswHit>& cands, uint64_t limit, std::vector<uint32_t>& chosen,
                       std::vector<uint32_t>& aside) const {
  auto beaten = [&](uint32_t c, float d, const std::vector<uint32_t>& picked) {
    return hnsw_beaten(
        metric_, dim_, c, d, picked, [this](uint32_t x) { return vec(x); }, [this](uint32_t x) -> const float& { return root(x); });
  };
  hnsw_select(cands, limit, chosen, aside, [&](uint32_t p) { return p != kNone && has_vector(p); }, beaten);
}

std::vector<NodeId> HnswGraph::select_neighbors(const HnswHits& candidates, uint64_t limit) const {
  std::vector<NodeId> out;
  if (limit >= candidates.size()) {
    for (const auto& c : candidates) out.push_back(c.first);
    return out;
  }
  std::vector<HnswHit> cands;
  cands.reserve(candidates.size());
  for (const auto& [id, d] : candidates) cands.emplace_back(position_of(id), d);
  std::vector<uint32_t> chosen, aside;
  select(cands, limit, chosen, aside);
  for (uint32_t p : chosen) out.push_back(ids_[p]);
  return out;
}

bool HnswGraph::insert(NodeId id, FloatSpan v, uint64_t ef_construction) {
  if (v.empty() || (dim_ != 0 && v.size() != dim_)) return false;
  if (dim_ == 0) set_dim(v.size());
  // A node added again leaves first, so that it is no longer the entry point of the walks
  // that place it.
  if (contains(id)) remove_node(id);
  uint64_t level = hnsw_random_level(id, node_count_, level_mult_);
  uint32_t p = position_for(id);
  if (!is_node(p)) ++node_count_;
  reset_node(p, int32_t(level));
  store_vector(p, v);
  if (entry_ == kNone) {
    entry_ = p;
    top_ = level;
    return true;
  }
  HnswQuery q = make_query(FloatSpan(vec(p), dim_));
  ScratchLease s(*pool_);
  // Lists a removal did not clear (it clears those p named) may still lead to p: hidden while
  // its walks run, p is neither their end nor its own neighbour, which would leave it linked
  // to itself alone and every search that reached it with one row.
  mark_vector(p, false);
  uint32_t cur = level < top_ ? greedy_descent(*s, q, entry_, top_, level + 1) : entry_;
  HnswScratch& sc = *s;
  for (int64_t lc = int64_t(std::min(level, top_)); lc >= 0; --lc) {
    const uint64_t layer = uint64_t(lc);
    mark_vector(p, false);
    search(sc, q, cur, ef_construction, layer);
    if (!sc.res.empty()) cur = sc.res.front().first;
    const uint64_t limit = layer == 0 ? m_max0_ : m_;
    select(sc.res, limit, sc.chosen, sc.aside);
    mark_vector(p, true);
    set_list_positions(p, layer, sc.chosen);
    for (uint32_t nb : sc.chosen) {
      if (!is_node(nb) || uint64_t(level_[nb]) < layer) continue;
      append_link(nb, layer, p);
      std::span<const uint32_t> links = list(nb, layer);
      if (links.size() <= limit) continue;
      sc.pairs.clear();
      for (uint32_t x : links) {
        if (!has_vector(x)) continue;
        float d = has_vector(nb) ? distance_between(nb, x) : vector_distance(metric_, {}, FloatSpan(vec(x), dim_));
        sc.pairs.emplace_back(x, d);
      }
      sort_hnsw_hits(sc.pairs);
      select(sc.pairs, limit, sc.kept, sc.kept_aside);
      set_list_positions(nb, layer, sc.kept);
    }
  }
  mark_vector(p, true);
  if (level > top_) {
    entry_ = p;
    top_ = level;
  }
  return true;
}

void HnswGraph::remove_node(NodeId id) {
  uint32_t p = position_of(id);
  if (p == kNone) return;
  mark_vector(p, false);
  if (!is_node(p)) return;
  std::vector<std::vector<uint32_t>> lists_p(size_t(level_[p]) + 1);
  std::vector<uint32_t> named;
  for (size_t layer = 0; layer < lists_p.size(); ++layer) {
    std::span<const uint32_t> l = list(p, layer);
    lists_p[layer].assign(l.begin(), l.end());
    named.insert(named.end(), l.begin(), l.end());
  }
  reset_node(p, -1);
  --node_count_;
  if (node_count_ == 0) {
    forget_dimension();
    return;
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  // A neighbour that linked through p takes p's own neighbours as candidates in its place:
  // only dropping p let lists shrink with every rewrite of a vector, until a node (the entry
  // point among them) linked to nothing and searches from it found it alone.
  std::vector<HnswHit> cands;
  std::vector<uint32_t> kept, aside;
  for (uint32_t x : named) {
    if (!is_node(x)) continue;
    for (int64_t layer = 0; layer <= level_[x]; ++layer) {
      std::span<const uint32_t> l = list(x, uint64_t(layer));
      if (std::find(l.begin(), l.end(), p) == l.end()) continue;
      kept.clear();
      for (uint32_t y : l)
        if (y != p) kept.push_back(y);
      if (has_vector(x) && size_t(layer) < lists_p.size()) {
        for (uint32_t y : lists_p[size_t(layer)])
          if (y != x && y != p && std::find(kept.begin(), kept.end(), y) == kept.end()) kept.push_back(y);
        cands.clear();
        for (uint32_t y : kept)
          if (has_vector(y)) cands.emplace_back(y, distance_between(x, y));
        sort_hnsw_hits(cands);
        select(cands, layer == 0 ? m_max0_ : m_, kept, aside);
      }
      set_list_positions(x, uint64_t(layer), kept);
    }
  }
  if (entry_ != p) return;
  entry_ = kNone;
  top_ = 0;
  for (uint32_t x = 0; x < ids_.size(); ++x) {
    if (is_node(x) && (entry_ == kNone || level_[x] >= level_[entry_])) entry_ = x;
  }
  if (entry_ != kNone) top_ = uint64_t(level_[entry_]);
}

// ---------------------------------------------------------------- accessors and record

bool HnswGraph::contains(NodeId id) const {
  uint32_t p = position_of(id);
  return p != kNone && is_node(p);
}

bool HnswGraph::holds_vector(NodeId id) const {
  uint32_t p = position_of(id);
  return p != kNone && is_node(p) && has_vector(p);
}

std::optional<std::pair<NodeId, uint64_t>> HnswGraph::entry_point() const {
  if (entry_ == kNone) return std::nullopt;
  return std::pair<NodeId, uint64_t>(ids_[entry_], top_);
}

std::optional<std::vector<std::vector<NodeId>>> HnswGraph::lists_of(NodeId id) const {
  uint32_t p = position_of(id);
  if (p == kNone || !is_node(p)) return std::nullopt;
  std::vector<std::vector<NodeId>> layers(size_t(level_[p]) + 1);
  for (size_t layer = 0; layer < layers.size(); ++layer) {
    // Links left to a removed node (one that did not link back) lead nowhere: the record
    // names nodes only.
    for (uint32_t x : list(p, layer))
      if (is_node(x)) layers[layer].push_back(ids_[x]);
  }
  return layers;
}

size_t HnswGraph::link_count() const {
  size_t n = 0;
  for (uint32_t p = 0; p < ids_.size(); ++p) {
    if (!is_node(p)) continue;
    for (int64_t layer = 0; layer <= level_[p]; ++layer) n += list(p, uint64_t(layer)).size();
  }
  return n;
}

HnswRecord HnswGraph::to_record() const {
  HnswRecord r;
  r.m = m_;
  r.m_max0 = m_max0_;
  r.level_mult = level_mult_;
  r.nodes.reserve(node_count_);
  for (uint32_t p = 0; p < ids_.size(); ++p) {
    if (is_node(p)) r.nodes.emplace(ids_[p], *lists_of(ids_[p]));
  }
  r.entry_point = entry_point();
  return r;
}

Result<HnswGraph> HnswGraph::from_record(const HnswRecord& record, Metric metric) {
  auto refuse = [](std::string why) { return fail(Error::invalid_data("HNSW graph record: " + why)); };
  if (record.m < 2) return refuse("m is " + std::to_string(record.m) + ", below 2");
  if (record.m_max0 < record.m) {
    return refuse("m_max0 " + std::to_string(record.m_max0) + " is below m " + std::to_string(record.m));
  }
  double lm = record.level_mult;
  if (!std::isfinite(lm) || !(lm > 0) || lm > kMaxLevelMult) {
    return refuse("level_mult " + std::to_string(lm) + " is not in (0, 1/ln 2]");
  }
  uint64_t max_level = hnsw_max_level(lm);
  for (const auto& [id, layers] : record.nodes) {
    if (layers.empty()) return refuse("node " + std::to_string(id) + " has no layers");
    if (layers.size() - 1 > max_level) {
      return refuse("node " + std::to_string(id) + " has " + std::to_string(layers.size()) +
                    " layers, more than the level rule gives");
    }
  }
  // A list names nodes: an id that is none (a damaged or hostile record) cut searches short
  // of vectors the graph holds.
  for (const auto& [id, layers] : record.nodes) {
    for (const std::vector<NodeId>& list : layers) {
      for (NodeId x : list) {
        if (!record.nodes.contains(x)) {
          return refuse("node " + std::to_string(id) + " links " + std::to_string(x) + ", which is no node");
        }
      }
    }
  }
  if (record.entry_point) {
    auto [ep, top] = *record.entry_point;
    if (!record.nodes.contains(ep)) return refuse("entry point " + std::to_string(ep) + " is not a node");
    if (top > max_level) return refuse("entry level " + std::to_string(top) + " is above what the level rule gives");
  }
  HnswGraph g(record.m, metric);
  g.m_ = record.m;
  g.m_max0_ = record.m_max0;
  g.level_mult_ = lm;
  g.cap0_ = row_slots(g.m_max0_);
  g.capu_ = row_slots(g.m_);
  g.set_layout(0);
  for (const auto& [id, layers] : record.nodes) {
    uint32_t p = g.position_for(id);
    g.reset_node(p, int32_t(layers.size() - 1));
    ++g.node_count_;
  }
  std::vector<uint32_t> positions;
  for (const auto& [id, layers] : record.nodes) {
    for (size_t layer = 0; layer < layers.size(); ++layer) {
      positions.clear();
      for (NodeId x : layers[layer]) positions.push_back(g.position_for(x));
      g.set_list_positions(g.position_of(id), layer, positions);
    }
  }
  if (record.entry_point) g.set_entry(g.position_of(record.entry_point->first), record.entry_point->second);
  return g;
}

}  // namespace qd
