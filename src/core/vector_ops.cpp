// The vector store of a database and the HNSW graphs over it: writes, reads, builds and the
// vector part of node removal.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <cmath>
#include <cstring>
#include <string>


#include "core/database.h"
#include "core/write_unit.h"
#include "core/vector_index.h"
#include "format/names.h"
#include "util/numeric.h"
#include "format/system_members.h"
#include "format/wal_entry.h"
#include "vector/hnsw_build.h"

namespace qd {

namespace {

// The parameters rebuild_field_hnsw builds with. They equal HnswParams' defaults, so a field with
// no recorded parameters gets the same values from hnsw_params.
constexpr uint64_t kDefaultM = 16;
constexpr uint64_t kDefaultEfConstruction = 200;

// The tables' hash takes absl's view, which is not std's in every build.
absl::string_view key(std::string_view field) { return {field.data(), field.size()}; }

// Equal vectors (-0 as 0) hash alike.
uint64_t vector_hash(FloatSpan v) {
  // Each component's 32-bit pattern is xored in and then multiplied, so order matters: [1, 2] and
  // [2, 1] land in different buckets. The hash only picks a bucket, and same_vector confirms
  // equality, because different vectors can share a hash.
  uint64_t h = 0xcbf29ce484222325ull;
  for (float x : v) {
    // -0.0f compares equal to 0.0f, so this assignment swaps -0's bit pattern for +0's. [-0, 1]
    // then hashes like [0, 1], matching same_vector, which compares with ==.
    if (x == 0.0f) x = 0.0f;
    uint32_t bits;
    // memcpy reads the float's bits as an integer without breaking aliasing rules.
    std::memcpy(&bits, &x, sizeof bits);
    h = (h ^ bits) * 0x100000001b3ull;
  }
  return h;
}

// The four-iterator std::equal returns false when the lengths differ, so a 3-vector never equals a
// 4-vector whose first three components match.
bool same_vector(FloatSpan a, FloatSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

// The result of get is dereferenced unchecked: these accessors rely on the Database being created
// with a VectorIndexes installed.
const VectorIndexes& vector_indexes(const Database& db) { return *db.indexes().get<VectorIndexes>(); }
VectorIndexes& vector_indexes(Database& db) { return *db.indexes().get<VectorIndexes>(); }

// Each float widens exactly to a double. A non-finite component becomes null, so {1.5, inf} gives
// [1.5, null].
JsonValue vector_member(std::span<const float> data) {
  JsonArray values;
  values.reserve(data.size());
  for (float x : data) {
    if (std::isfinite(x)) values.emplace_back(double(x));
    else values.emplace_back(nullptr);
  }
  return JsonValue(std::move(values));
}

// 0 when the field has no store, the same as a store with no non-empty vector.
size_t VectorIndexes::vector_dimension(std::string_view field) const {
  const VectorStore* store = vector_store(field);
  return store ? store->dim() : 0;
}

size_t VectorIndexes::vector_dimension_beside(std::string_view field, NodeId id) const {
  const VectorStore* store = vector_store(field);
  return store ? store->dim_beside(id) : 0;
}

// The rows a graph answers for: one per graph node plus one per copy in node_of. For example, 3
// graph nodes where one stands for 2 more rows gives 5. searchable_hnsw_graph compares this count
// with the store's slots.
uint64_t VectorIndexes::hnsw_rows(std::string_view field) const {
  const HnswGraph* g = hnsw_graph(field);
  if (!g) return 0;
  auto c = copies_.find(key(field));
  return g->node_count() + (c == copies_.end() ? 0 : c->second.node_of.size());
}

void VectorIndexes::graph_insert(const std::string& field, HnswGraph& graph, NodeId id, FloatSpan v) {
  // A row written again leaves first: re-inserted in place it would keep no lists of its own,
  // and as the entry point it would cut the graph off from every search.
  graph_remove(field, graph, id);
  // An empty vector ends with the removal above and never enters the graph.
  if (v.empty()) return;
  HnswCopies& c = copies_[field];
  // This reference into the bucket is kept so that a new graph node can be added to it after the
  // scan.
  std::vector<NodeId>& same_hash = c.nodes_by_hash[vector_hash(v)];
  // An equal vector already in the graph makes id a copy of that node. The graph is not touched,
  // so no distance-0 links form.
  for (NodeId n : same_hash) {
    std::optional<FloatSpan> held = graph.vector_of(n);
    if (!held || !same_vector(*held, v)) continue;
    c.copies[n].insert(id);
    c.node_of[id] = n;
    return;
  }
  // graph.insert may refuse. The id is then in no bucket and graph_holds reports it missing, which
  // makes complete_hnsw_graphs rebuild the field.
  if (graph.insert(id, v, hnsw_params(field).ef_construction)) same_hash.push_back(id);
}

void VectorIndexes::graph_remove(const std::string& field, HnswGraph& graph, NodeId id) {
  auto cit = copies_.find(key(field));
  // With no copy table for the field there are no copies to keep in step, so this is a plain
  // removal.
  if (cit == copies_.end()) {
    graph.remove_node(id);
    return;
  }
  HnswCopies& c = cit->second;
  // A copy owns no graph node. Leaving only drops it from its node's set, and the set goes once it
  // is empty.
  if (auto o = c.node_of.find(id); o != c.node_of.end()) {
    auto cp = c.copies.find(o->second);
    cp->second.erase(id);
    if (cp->second.empty()) c.copies.erase(cp);
    c.node_of.erase(o);
    return;
  }
  // An id that is no graph node has no vector to hash, so only the graph is told.
  std::optional<FloatSpan> held = graph.vector_of(id);
  if (!held) {
    graph.remove_node(id);
    return;
  }
  // The vector is copied because it is still needed after the node is gone, to insert a copy in
  // its place.
  const std::vector<float> v(held->begin(), held->end());
  const uint64_t h = vector_hash(v);
  if (auto b = c.nodes_by_hash.find(h); b != c.nodes_by_hash.end()) {
    std::erase(b->second, id);
    if (b->second.empty()) c.nodes_by_hash.erase(b);
  }
  graph.remove_node(id);
  auto cp = c.copies.find(id);
  if (cp == c.copies.end()) return;
  // A copy takes the node's place, and the others stay behind it.
  absl::flat_hash_set<NodeId> rest = std::move(cp->second);
  c.copies.erase(cp);
  // A removed node with copies hands its place on. For example, node 7 with copies {9, 12}: one of
  // them, whichever the set yields first (say 9), is inserted with the same vector, and 12 becomes
  // a copy of 9.
  const NodeId next = *rest.begin();
  rest.erase(next);
  // The promoted row stops being a copy before it becomes a graph node.
  c.node_of.erase(next);
  if (!graph.insert(next, v, hnsw_params(field).ef_construction)) return;
  c.nodes_by_hash[h].push_back(next);
  for (NodeId x : rest) c.node_of[x] = next;
  if (!rest.empty()) c.copies.emplace(next, std::move(rest));
}

// A row counts as held when it has its own graph node or stands as a copy of one.
bool VectorIndexes::graph_holds(const std::string& field, const HnswGraph& graph, NodeId id) const {
  if (graph.holds_vector(id)) return true;
  auto c = copies_.find(key(field));
  return c != copies_.end() && c->second.node_of.contains(id);
}

void VectorIndexes::build_graph(const std::string& field, Metric metric, std::span<const float> flat, size_t dim,
                                std::span<const NodeId> ids, uint64_t m, uint64_t ef) {
  HnswCopies c;
  std::vector<NodeId> nodes;
  std::vector<float> distinct;
  absl::flat_hash_map<uint64_t, std::vector<size_t>> by_hash;  // hash -> indexes into nodes
  // Only whole vectors count. With dim 3, 12 floats and 5 ids, 4 rows are read. A dim of 0 reads
  // none.
  const size_t n = dim == 0 ? 0 : std::min(ids.size(), flat.size() / dim);
  for (size_t i = 0; i < n; ++i) {
    const FloatSpan v = flat.subspan(i * dim, dim);
    std::vector<size_t>& same_hash = by_hash[vector_hash(v)];
    bool copied = false;
    // The bucket holds indexes into nodes. The candidate is compared with its stored distinct
    // vector, since the hash alone does not prove equality.
    for (size_t j : same_hash) {
      if (!same_vector(FloatSpan(distinct.data() + j * dim, dim), v)) continue;
      c.copies[nodes[j]].insert(ids[i]);
      c.node_of[ids[i]] = nodes[j];
      copied = true;
      break;
    }
    if (copied) continue;
    // The index nodes.size() is taken before the push, so it names the slot this vector gets in
    // nodes and in distinct.
    same_hash.push_back(nodes.size());
    nodes.push_back(ids[i]);
    distinct.insert(distinct.end(), v.begin(), v.end());
  }
  // The buckets are turned from indexes into node ids, the form graph_insert and graph_remove look
  // up.
  for (const auto& [h, at] : by_hash)
    for (size_t j : at) c.nodes_by_hash[h].push_back(nodes[j]);
  // The graph is built over the distinct vectors only. The graph and its copy table replace the
  // old ones together.
  graphs_.insert_or_assign(field, hnsw_build(metric, distinct, dim, nodes, m, ef));
  copies_.insert_or_assign(field, std::move(c));
}

// Both maps go together so a copy table never outlives its graph.
void VectorIndexes::drop_graph(std::string_view field) {
  graphs_.erase(key(field));
  copies_.erase(key(field));
}

const VectorStore* VectorIndexes::vector_store(std::string_view field) const {
  auto it = stores_.find(key(field));
  return it == stores_.end() ? nullptr : &it->second;
}

Status VectorIndexes::check_vector_values(std::string_view field, std::span<const float> data) {
  // Checked before anything is logged: a snapshot cannot write a non-finite value, and graph
  // distances over it would not order.
  for (size_t i = 0; i < data.size(); ++i) {
    // The first bad component is named by its index: [1, NaN] fails as "component 1 is NaN".
    if (!std::isfinite(data[i]))
      return fail(Error::text("vector field '" + std::string(field) + "': component " + std::to_string(i) + " is " +
                              (std::isnan(data[i]) ? "NaN" : "infinite or beyond the 32-bit float range") +
                              ", not a finite 32-bit float"));
  }
  return {};
}

Status VectorIndexes::check_vector(std::string_view field, std::span<const float> data, NodeId id) const {
  QD_TRY(check_vector_values(field, data));
  // The length is fixed by the other nodes' vectors only, so the vector being replaced does not
  // pin it. An empty vector skips the length test.
  size_t dim = vector_dimension_beside(field, id);
  if (dim != 0 && !data.empty() && data.size() != dim)
    return fail(Error::text("vector field '" + std::string(field) + "' holds vectors of length " +
                            std::to_string(dim) + "; a vector of length " + std::to_string(data.size()) +
                            " does not fit"));
  return {};
}

Status Database::check_vector_field(std::string_view field, std::string_view road) {
  const std::string prefix = std::string(road) + ": ";
  // A name refusal is reported before the system-member rule, each prefixed with the calling road.
  if (std::optional<std::string> refused = name_refusal(NameKind::Field, field)) return fail(Error::text(prefix + *refused));
  // A query naming the field (`VECTOR_NEAR(_key, ...)`) would read the member the system writes.
  if (is_system_member(field)) return fail(Error::text(system_field_refusal(prefix + "field", field)));
  return {};
}

Status check_vector_write(const Database& db, std::string_view slug, std::string_view field,
                          std::span<const float> data) {
  // Checks run in this order: the field name, then the data, then whether the slug holds a node.
  QD_TRY(Database::check_vector_field(field));
  QD_TRY(vector_indexes(db).check_vector(field, data, node_id_of(slug)));
  // A vector belongs to a node: the snapshot keeps vectors by their node's slug, so one for a
  // slug without a node could not outlive a checkpoint.
  if (!db.contains_id(node_id_of(slug)))
    return fail(Error::text("put_vector: no node '" + std::string(slug) + "' to hold vector field '" +
                            std::string(field) + "'"));
  return {};
}

Status Database::put_vector(std::string_view slug, std::string_view field, std::span<const float> data) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    QD_TRY(check_writable());
    QD_TRY(check_vector_write(*this, slug, field, data));
    VectorIndexes& vectors = vector_indexes(*this);
    NodeId id = node_id_of(slug);
    // The log comes first. If wal_append fails, QD_TRY returns before the store changes, so the
    // log and the memory state agree.
    QD_TRY(wal_append(wal::PutVector{std::string(slug), std::string(field), std::vector<float>(data.begin(), data.end())}));
    vectors.store_vector(*this, id, field, std::vector<float>(data.begin(), data.end()));
    after_write();
    return {};
  }());
}

void VectorIndexes::apply_put_vector(NodeId id, std::string_view field, std::vector<float> data) {
  // A refused vector is passed over silently: replay and snapshot load have no caller to report
  // to.
  if (!check_vector(field, data, id)) return;
  ensure_vector_index(field);
  // The find cannot miss, because ensure_vector_index made the entry just before.
  stores_.find(key(field))->second.set(id, data);
}

void VectorIndexes::store_vector(Database& db, NodeId id, std::string_view field, std::vector<float> data) {
  std::optional<std::vector<float>> before;
  // The old vector is captured before the store changes, so the undo can put it back. None means
  // the node had no vector.
  if (db.undo_running()) before = get_vector_by_id(id, field);
  apply_put_vector(id, field, std::move(data));
  // A vector the checks refused may have left the field without a store or the node without
  // a vector: nothing changed, nothing to undo.
  const VectorStore* store = vector_store(field);
  std::optional<FloatSpan> found = store ? store->find(id) : std::nullopt;
  if (!found) return;
  const FloatSpan stored = *found;
  if (db.catalog().field_declared_anywhere(IndexMethod::Hnsw, field)) {
    HnswParams p = hnsw_params(field);
    auto it = graphs_.find(key(field));
    if (it == graphs_.end())
      it = graphs_.emplace(std::string(field), HnswGraph(std::max<uint64_t>(p.m, 2), hnsw_metric(field))).first;
    graph_insert(it->first, it->second, id, stored);
  }
  if (db.undo_running()) {
    // The restore runs at rollback among the journal's restores, after its records.
    db.on_undo([id, f = std::string(field), before = std::move(before)](Database& d) {
      vector_indexes(d).restore_vector(id, f, before);
    });
  }
}

void VectorIndexes::restore_vector(NodeId id, const std::string& field, const std::optional<std::vector<float>>& v) {
  auto store = stores_.find(key(field));
  // With no store for the field there is nothing to restore into.
  if (store == stores_.end()) return;
  auto graph = graphs_.find(key(field));
  if (!v) {
    store->second.erase(id);
    if (graph != graphs_.end()) graph_remove(field, graph->second, id);
    return;
  }
  // graph_insert removes the row first, so a restored vector does not leave a second graph node or
  // copy behind.
  store->second.set(id, *v);
  if (graph != graphs_.end()) graph_insert(field, graph->second, id, *v);
}

std::optional<std::vector<float>> VectorIndexes::get_vector_by_id(NodeId id, std::string_view field) const {
  const VectorStore* store = vector_store(field);
  std::optional<FloatSpan> v = store ? store->find(id) : std::nullopt;
  if (!v) return std::nullopt;
  // A copy is returned, so the caller keeps it even if the store later changes.
  return std::vector<float>(v->begin(), v->end());
}

std::optional<std::vector<float>> VectorIndexes::get_vector(std::string_view slug, std::string_view field) const {
  return get_vector_by_id(node_id_of(slug), field);
}

void VectorIndexes::ensure_vector_index(std::string_view field) {
  if (!stores_.contains(key(field))) stores_.emplace(std::string(field), VectorStore{});
}

const HnswGraph* VectorIndexes::hnsw_graph(std::string_view field) const {
  auto it = graphs_.find(key(field));
  return it == graphs_.end() ? nullptr : &it->second;
}

VectorIndexes::HnswParams VectorIndexes::hnsw_params(std::string_view field) const {
  auto it = params_.find(key(field));
  return it == params_.end() ? HnswParams{} : it->second;
}

Metric VectorIndexes::hnsw_metric(std::string_view field) const {
  auto it = metrics_.find(key(field));
  return it == metrics_.end() ? Metric::Cosine : it->second;
}

namespace {
// The reference vector used to ask whether the query has any measure under the metric. If it has
// none, the search answers nothing.
constexpr float kOne = 1.0f;
}  // namespace

HnswHits VectorIndexes::hnsw_search(std::string_view field, std::span<const float> query, uint64_t k) const {
  const HnswGraph* g = hnsw_graph(field);
  if (!g) return {};
  const Metric metric = hnsw_metric(field);
  const VectorStore* store = vector_store(field);
  if (!store || !has_measure(metric, FloatSpan(&kOne, 1), query)) return {};
  // Vectors the metric gives no value (a zero one under Cosine) are no neighbours: the search
  // widens until k others are found or the graph has no more.
  for (uint64_t want = k;; want *= 2) {
    HnswHits hits = g->search_knn(query, want, settings_.hnsw_ef_search);
    if (auto c = copies_.find(key(field)); c != copies_.end() && !c->second.copies.empty()) {
      // Each node's copies lie at its distance; among them ids ascend, as ties fall.
      HnswHits rows;
      for (const auto& [id, d] : hits) {
        const size_t from = rows.size();
        rows.emplace_back(id, d);
        if (auto cp = c->second.copies.find(id); cp != c->second.copies.end())
          for (NodeId x : cp->second) rows.emplace_back(x, d);
        // Pairs sort by id and then distance, and all in this range share d, so the node and its
        // copies come out in ascending id order.
        std::sort(rows.begin() + ptrdiff_t(from), rows.end());
      }
      hits = std::move(rows);
    }
    // The count is taken before filtering, so the stop test sees what the graph yielded, copies
    // included.
    const size_t found = hits.size();
    std::erase_if(hits, [&](const auto& h) {
      std::optional<std::span<const float>> v = store->find(h.first);
      return !v || !has_measure(metric, *v, query);
    });
    if (hits.size() >= k || found < want) {
      // Expanding copies can yield more than k hits, so the list is cut back to k.
      if (hits.size() > k) hits.resize(size_t(k));
      return hits;
    }
  }
}

namespace {

// The build input of a subset of a store: the picked nodes' non-empty vectors in one flat array.
struct FlatVectors {
  // These run in parallel: ids[i]'s vector is flat[i*dim, (i+1)*dim).
  std::vector<NodeId> ids;
  std::vector<float> flat;
};

template <class Pick>
FlatVectors gather(const VectorStore& store, Pick pick) {
  FlatVectors out;
  // Only slots are walked, so empty vectors, which hold none, never reach the build.
  for (uint32_t s = 0; s < store.slots(); ++s) {
    if (!pick(store.ids()[s])) continue;
    out.ids.push_back(store.ids()[s]);
    FloatSpan v = store.row(s);
    out.flat.insert(out.flat.end(), v.begin(), v.end());
  }
  return out;
}

}  // namespace

Status VectorIndexes::build_hnsw_index(std::string_view field, uint64_t m, uint64_t ef_construction, Metric metric) {
  auto store = stores_.find(key(field));
  // With no store the graph, parameters and metric all stay as they were.
  if (store == stores_.end())
    return fail(Error::text("no vectors stored for field '" + std::string(field) + "'"));
  // Empty vectors hold no slot, so they stay out of the graph.
  const VectorStore& vs = store->second;
  build_graph(std::string(field), metric, FloatSpan(vs.flat(), vs.slots() * vs.dim()), vs.dim(), vs.ids(), m,
              ef_construction);
  params_.insert_or_assign(std::string(field), HnswParams{m, ef_construction});
  metrics_.insert_or_assign(std::string(field), metric);
  return {};
}

void VectorIndexes::drop_undeclared_graphs(const Database& db) {
  const std::vector<std::string> declared = db.catalog().declared_fields(IndexMethod::Hnsw);
  std::vector<std::string> stale;
  for (const auto& [field, graph] : graphs_)
    if (std::find(declared.begin(), declared.end(), field) == declared.end()) stale.push_back(field);
  for (const std::string& field : stale) drop_graph(field);
}

void VectorIndexes::follow_hnsw_declarations(const Database& db) {
  drop_undeclared_graphs(db);
  build_missing_hnsw_indexes(db);
}

void VectorIndexes::rebuild_all_hnsw_indexes(const Database& db) {
  drop_undeclared_graphs(db);
  for (const std::string& field : db.catalog().declared_fields(IndexMethod::Hnsw)) {
    HnswParams p = hnsw_params(field);
    (void)build_hnsw_index(field, p.m, p.ef_construction, Metric::Cosine);
  }
}

void VectorIndexes::build_missing_hnsw_indexes(const Database& db) {
  for (const std::string& field : db.catalog().declared_fields(IndexMethod::Hnsw)) {
    // Only fields that are declared, have vectors and lack a graph are built, with their recorded
    // metric.
    if (graphs_.contains(key(field)) || !stores_.contains(key(field))) continue;
    HnswParams p = hnsw_params(field);
    (void)build_hnsw_index(field, p.m, p.ef_construction, hnsw_metric(field));
  }
}

void VectorIndexes::save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const {
  (void)db, (void)how;
  if (group != IndexFileGroup::Beside) return;
  // A table the format refuses (arrays that disagree, a name too long) writes no file, as an
  // empty one: nothing reads vecidx.bin back.
  Result<std::optional<std::string>> bytes = encode_vecidx(compact_);
  // An encode error and an empty result alike write no file.
  if (bytes && *bytes) out.files.push_back(IndexFile{"vecidx.bin", std::move(**bytes)});
}

void VectorIndexes::complete_hnsw_graphs() {
  for (auto& [field, graph] : graphs_) {
    auto store = stores_.find(key(field));
    if (store == stores_.end()) continue;
    const VectorStore& vs = store->second;
    bool complete = true;
    // The loop stops at the first row an insert fails to place. The field is then rebuilt whole
    // from its store.
    for (uint32_t s = 0; s < vs.slots() && complete; ++s) {
      const NodeId id = vs.ids()[s];
      if (graph_holds(field, graph, id)) continue;
      graph_insert(field, graph, id, vs.row(s));
      complete = graph_holds(field, graph, id);
    }
    if (complete) continue;
    build_graph(field, hnsw_metric(field), FloatSpan(vs.flat(), vs.slots() * vs.dim()), vs.dim(), vs.ids(),
                hnsw_params(field).m, hnsw_params(field).ef_construction);
  }
}

void VectorIndexes::rebuild_field_hnsw(const Database& db, std::string_view field) {
  std::vector<CollectionHash> collections;
  for (const auto& [name, schema] : db.catalog().tables()) {
    // The collections whose tables declare an hnsw index on this field.
    if (db.catalog().index_declared(name, IndexMethod::Hnsw, field)) collections.push_back(collection_hash_of(schema.collection));
  }
  auto store = stores_.find(key(field));
  if (collections.empty() || store == stores_.end()) {
    drop_graph(field);
    return;
  }
  absl::flat_hash_set<NodeId> members;
  for (CollectionHash c : collections) {
    // A collection with no member list adds nobody.
    if (IdListRef ids = db.collection_node_ids(c)) members.insert(ids->begin(), ids->end());
  }
  FlatVectors in = gather(store->second, [&](NodeId id) { return members.contains(id); });
  // No declaring member holds a vector, so the field keeps no graph.
  if (in.ids.empty()) {
    drop_graph(field);
    return;
  }
  build_graph(std::string(field), hnsw_metric(field), in.flat, store->second.dim(), in.ids, kDefaultM,
              kDefaultEfConstruction);
}

const HnswGraph* VectorIndexes::searchable_hnsw_graph(std::string_view field) const {
  const HnswGraph* g = hnsw_graph(field);
  const VectorStore* store = vector_store(field);
  // A graph is searchable only if it has an entry point and answers for every stored row. For
  // example, 10 slots against 8 graph nodes and 1 copy gives null, and the caller ranks exactly.
  if (!g || !g->entry_point() || !store || hnsw_rows(field) != store->slots()) return nullptr;
  return g;
}

void VectorIndexes::install_hnsw_graph(std::string field, HnswGraph graph, uint64_t m, uint64_t ef_construction,
                                  Metric metric) {
  if (auto store = stores_.find(key(field)); store != stores_.end()) {
    graph.attach_vectors(store->second);
    // A graph whose lists name vectors the store lacks is replaced by a fresh build.
    if (graph.links_vectors_it_lacks()) {
      (void)build_hnsw_index(field, m, ef_construction, metric);
      return;
    }
  }
  params_.insert_or_assign(field, HnswParams{m, ef_construction});
  metrics_.insert_or_assign(field, metric);
  // The stored graph's nodes stand for their vectors; the copies join as the graph is completed.
  HnswCopies c;
  // The copy table starts with the graph's own nodes bucketed and no copies. Rows still missing
  // are added later through graph_insert, which makes them copies of an equal vector.
  if (auto store = stores_.find(key(field)); store != stores_.end()) {
    for (uint32_t s = 0; s < store->second.slots(); ++s) {
      const NodeId id = store->second.ids()[s];
      if (std::optional<FloatSpan> v = graph.vector_of(id)) c.nodes_by_hash[vector_hash(*v)].push_back(id);
    }
  }
  copies_.insert_or_assign(field, std::move(c));
  graphs_.insert_or_assign(std::move(field), std::move(graph));
}

void VectorIndexes::drop_vector(Database& db, NodeId id, const std::string& field, VectorStore& store) {
  std::optional<FloatSpan> v = store.find(id);
  if (!v) return;
  if (db.undo_running()) {
    // The vector is copied into the closure before the erase, so the restore holds its own data.
    db.on_undo([id, f = field, v = std::vector<float>(v->begin(), v->end())](Database& d) {
      vector_indexes(d).restore_vector(id, f, v);
    });
  }
  store.erase(id);
}

void VectorIndexes::on_remove(Database& db, NodeId id, const NodeData* old) {
  (void)old;
  // The node's vector goes from every field's store, and its graph node or copy goes from every
  // graph.
  for (auto& [field, store] : stores_) drop_vector(db, id, field, store);
  // Also while replaying: a graph that the open does not rebuild must not keep the node.
  for (auto& [field, graph] : graphs_) graph_remove(field, graph, id);
}

void VectorIndexes::add_member_names(std::vector<std::string_view>& names) const {
  for (const auto& [field, store] : stores_) {
    // A name already present is not added twice.
    if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(field);
  }
}

namespace {

// Whether the member holds the stored vector: a list of its numbers, each the same 32-bit
// value (a list a write made the vector of, or the member a VECTOR column keeps beside it).
// A number no 32-bit float holds (1e-50 beside a stored 0) makes the list no vector's.
bool member_holds(const JsonValue* member, FloatSpan stored) {
  // A member holds the vector only if it has the same length and every element is a number that,
  // converted to float, equals the stored component.
  if (!member || !member->is_array() || member->as_array().size() != stored.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    std::optional<double> n = member->as_array()[i].number();
    if (!n || !fits_f32_component(*n) || float(*n) != stored[i]) return false;
  }
  return true;
}

}  // namespace

void VectorIndexes::on_put(Database& db, const IndexPut& put) {
  // A node written anew has no vectors yet, and a rewrite that leaves the vector fields'
  // members as they were hands no value.
  if (!put.old || !put.value) return;
  // The old payload is read at most once, and only when a field actually holds a vector for this
  // node.
  std::optional<JsonValue> read;
  const std::optional<JsonValue>* old_value = put.old_value;
  for (auto& [field, store] : stores_) {
    std::optional<FloatSpan> stored = store.find(put.id);
    if (!stored) continue;
    if (!old_value) {
      read = db.payloads().read_value(put.old->payload_offset, put.old->payload_len);
      old_value = &read;
    }
    const JsonValue* was = *old_value && (*old_value)->is_object() ? (*old_value)->find(field) : nullptr;
    // A vector given beside the node (put_vector) is no member's, and stays.
    if (!member_holds(was, *stored)) continue;
    const JsonValue* now = put.value->is_object() ? put.value->find(field) : nullptr;
    if (member_holds(now, *stored)) continue;
    drop_vector(db, put.id, field, store);
    // The graph row goes with the stored vector, so searches do not return a node whose vector is
    // gone.
    if (auto graph = graphs_.find(key(field)); graph != graphs_.end()) graph_remove(graph->first, graph->second, put.id);
  }
}

void VectorIndexes::report_memory(std::vector<MemoryReportEntry>& report) const {
  uint64_t vectors = 0;
  for (const auto& [field, store] : stores_) vectors += field.capacity() + store.memory_bytes();
  uint64_t graphs = 0;
  for (const auto& [field, graph] : graphs_) {
    // An estimate: each graph node counts an id and a pointer, each link an id, plus dim floats
    // per node.
    graphs += field.capacity() + graph.node_count() * (sizeof(NodeId) + sizeof(void*)) +
              graph.link_count() * sizeof(NodeId) + graph.node_count() * graph.dim() * sizeof(float);
  }
  report_bytes(report, "vector_store (id index + mmap)", vectors);
  report_bytes(report, "hnsw_graph (fat)", graphs);
}

void VectorIndexes::trim() {
  // Only the stores are trimmed. The graphs and copy tables keep their memory.
  for (auto& [field, store] : stores_) store.trim();
}

}  // namespace qd
