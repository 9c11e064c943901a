// A paged database: nodes and edges read in place from the topology files, with the
// in-memory tables in front of them. A write copies what it changes into memory first (a
// node, or one adjacency list of a node), so memory always holds the whole current form of
// whatever it holds, and the files answer for everything else.
#include <algorithm>

#include "core/database.h"
#include "core/field_indexes.h"
#include "core/edge_keys.h"
#include "core/topology_view.h"
#include "core/undo_journal.h"

namespace qd {

void Database::install_topology_view(std::unique_ptr<TopologyView> view) {
  // Whatever memory held is in the new files (the checkpoint that wrote them): it goes, so
  // that the files serve every node and memory starts empty again.
  nodes_.clear();
  collection_members_.clear();
  collection_names_by_hash_.clear();
  forget_prefixes();
  edges_ = EdgeStore{};
  view_hidden_.clear();
  out_lifted_.clear();
  in_lifted_.clear();
  lifted_meta_.clear();
  view_nodes_.reset();
  view_edges_.reset();
  lifted_view_edges_ = 0;
  view_collections_.clear();
  for (const std::string& name : view->collection_names()) {
    view_collections_.push_back(intern_collection(name));
    if (!name.empty()) collection_names_by_hash_.try_emplace(collection_hash_of(name), name);
  }
  const std::vector<std::string>& types = view->edge_type_names();
  for (size_t t = 0; t < types.size(); ++t) edges_.type_names.try_emplace(view->edge_type_hashes()[t], types[t]);
  topology_ = OwnedPart<TopologyView>(view.release(), [](TopologyView* v) { delete v; });
  nodes_.shrink_to_fit();
}

void Database::for_each_view_node(const std::function<void(NodeId, const TopologyNode&)>& f) const {
  if (!topology_) return;
  const uint64_t n = topology_->node_count();
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<TopologyNode> node = topology_->node_at(i);
    if (!node) continue;
    std::optional<NodeId> id = topology_->id_at(i);
    if (!id || view_hidden_.contains(*id)) continue;
    f(*id, *node);
  }
}

std::optional<Error> Database::take_read_failure() const {
  std::optional<std::string> text = payloads_.take_read_failure();
  // Both are taken, so that neither stays behind for the next call.
  std::optional<std::string> damage = topology_ ? topology_->take_damage() : std::nullopt;
  if (!text) text = std::move(damage);
  std::optional<std::string> index_damage = field_indexes(*this).take_damage();
  if (!text) text = std::move(index_damage);
  return text ? std::optional<Error>(Error::io(std::move(*text))) : std::nullopt;
}

NodeData Database::node_data_of(const TopologyNode& n) const {
  const std::string* coll = n.collection_index < view_collections_.size() ? view_collections_[n.collection_index]
                                                                           : nullptr;
  std::unique_ptr<SpatialMeta> spatial;
  if (n.spatial) spatial = std::make_unique<SpatialMeta>(*n.spatial);
  return NodeData(n.slug, coll, std::move(spatial), n.payload_offset, n.payload_len);
}

std::optional<TopologyNode> Database::visible_file_node(NodeId id) const {
  if (!topology_ || view_hidden_.contains(id)) return std::nullopt;
  return topology_->node(id);
}

NodeRef Database::view_node(NodeId id) const {
  std::optional<TopologyNode> n = visible_file_node(id);
  if (!n) return NodeRef();
  return NodeRef(node_data_of(*n));
}

uint64_t Database::node_count() const {
  if (!topology_) return nodes_.size();
  if (!view_nodes_) {
    uint64_t stored = 0;
    for (uint64_t i = 0; i < topology_->node_count(); ++i) stored += topology_->node_at(i).has_value();
    view_nodes_ = stored;
  }
  // Every hidden id is a stored node of the files: memory holds it, or it was removed.
  return nodes_.size() + *view_nodes_ - view_hidden_.size();
}

uint64_t Database::edge_count() const {
  if (!topology_) return edges_.edge_count();
  if (!view_edges_) {
    uint64_t total = 0;
    // What the reads see of each list, so that a lifted list takes off exactly what it added.
    for (uint64_t i = 0; i < topology_->node_count(); ++i) {
      if (auto list = topology_->neighbors_at(true, i)) total += list->size();
    }
    view_edges_ = total;
  }
  return edges_.edge_count() + *view_edges_ - lifted_view_edges_;
}

std::vector<NodeId> Database::edge_sources() const {
  std::vector<NodeId> sources;
  sources.reserve(edges_.out_edges.size());
  for (const auto& [from, list] : edges_.out_edges) sources.push_back(from);
  // A list of the files memory has not lifted is read in place: every node of the files.
  if (topology_) {
    for (uint64_t i = 0; i < topology_->node_count(); ++i) {
      if (auto id = topology_->id_at(i)) sources.push_back(*id);
    }
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  return sources;
}

Status Database::lift_node(NodeId id) {
  if (nodes_.contains(id)) return {};
  std::optional<TopologyNode> rec = visible_file_node(id);
  if (!rec) return {};
  NodeData data = node_data_of(*rec);
  if (undo_) undo_->before_lift_node(*this, id, data.collection_ptr() ? collection_hash_of(data.collection()) : 0);
  uint32_t pos = 0;
  if (const std::string* coll = data.collection_ptr()) {
    CollectionHash h = collection_hash_of(*coll);
    pos = collection_members_[h].join(id, member_moved());
    collection_names_by_hash_.try_emplace(h, *coll);
  }
  nodes_.insert_new(id, std::move(data)).member_pos = pos;
  view_hidden_.emplace(id, rec->collection_index);
  return {};
}

Status Database::lift_edges(NodeId id, bool outgoing) {
  if (!topology_) return {};
  absl::flat_hash_set<NodeId>& lifted = outgoing ? out_lifted_ : in_lifted_;
  if (lifted.contains(id)) return {};
  QD_ASSIGN_OR_RETURN(AdjList list, topology_->neighbors(outgoing, id));
  if (undo_) undo_->before_lift_edges(*this, id, outgoing, list);
  for (AdjEntry& e : list) {
    if (e.ref == kNoMeta) continue;
    uint32_t entry = uint32_t(e.ref) & ~kTopologyRefBit;
    auto it = lifted_meta_.find(entry);
    if (it == lifted_meta_.end()) {
      // Both ends of an edge name one edgemeta entry; the first lift stores its bag and the
      // other end finds it here. The `_key` belongs to the source.
      EdgeRef r = kNoMeta;
      std::optional<JsonValue> value;
      if (auto text = topology_->edge_meta_text(e.ref)) {
        if (auto parsed = parse_json(*text)) value = std::move(*parsed);
      }
      std::optional<std::string_view> type_name = edge_type_name(e.type);
      if (value && type_name) {
        NodeId source = outgoing ? id : e.neighbour;
        QD_ASSIGN_OR_RETURN(std::optional<EdgeRef> stored,
                            store_link_meta(edges_, source, e.type, *type_name, std::move(*value)));
        if (stored) r = *stored;
      }
      it = lifted_meta_.emplace(entry, r).first;
    }
    e.ref = it->second;
  }
  if (outgoing) lifted_view_edges_ += list.size();
  if (!list.empty()) {
    edges_.touch();
    AdjList& dest = (outgoing ? edges_.out_edges : edges_.in_edges)[id];
    const bool held = !dest.empty();
    dest.insert(dest.begin(), list.begin(), list.end());
    if (held) edges_.note_order(outgoing, id);
  }
  lifted.insert(id);
  return {};
}

void Database::forget_file_place(NodeId id) {
  auto it = view_hidden_.find(id);
  if (it == view_hidden_.end() || it->second == kTopologyNone) return;
  if (undo_) undo_->before_hidden_change(*this, id);
  it->second = kTopologyNone;
}

bool Database::has_file_members(CollectionHash collection) const {
  if (!topology_) return false;
  auto ids = topology_->collection_node_ids(collection);
  if (!ids || !*ids) return false;
  return std::any_of((*ids)->begin(), (*ids)->end(), [&](NodeId id) { return !view_hidden_.contains(id); });
}

Status Database::lift_edge_ends(NodeId from, NodeId to) {
  QD_TRY(lift_edges(from, true));
  return lift_edges(to, false);
}

Status Database::lift_meta_link(NodeId from, NodeId to, std::string_view edge_type, const JsonValue& meta) {
  if (!topology_) return {};
  QD_TRY(lift_edge_ends(from, to));
  const JsonValue* key = meta.is_object() ? meta.find("_key") : nullptr;
  if (!key || !key->is_string()) return {};
  for (NodeId t : keyed_targets(edges_, from, edge_type_hash_of(edge_type), key->as_string())) {
    QD_TRY(lift_edges(t, false));
  }
  return {};
}

Status Database::lift_for_remove(NodeId id) {
  if (!topology_) return {};
  QD_TRY(lift_node(id));
  QD_TRY(lift_edges(id, true));
  QD_TRY(lift_edges(id, false));
  // The removal takes the node's edges out of the other ends' lists as well.
  std::vector<NodeId> targets, sources;
  if (auto out = edges_.out_edges.find(id); out != edges_.out_edges.end())
    for (const AdjEntry& e : out->second) targets.push_back(e.neighbour);
  if (auto in = edges_.in_edges.find(id); in != edges_.in_edges.end())
    for (const AdjEntry& e : in->second) sources.push_back(e.neighbour);
  for (NodeId t : targets) QD_TRY(lift_edges(t, false));
  for (NodeId s : sources) QD_TRY(lift_edges(s, true));
  return {};
}

}  // namespace qd
