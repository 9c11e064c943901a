// Edge mutations (link, link_meta, unlink, unlink_where, update_edge), neighbour and
// metadata reads, and the edge listings.
#include <algorithm>

#include "core/database.h"
#include "core/write_unit.h"
#include "core/edge_keys.h"
#include "core/topology_view.h"
#include "core/undo_journal.h"
#include "format/names.h"
#include "format/system_members.h"
#include "util/seahash.h"
#include "util/value_equal.h"

namespace qd {

namespace {

// The members of a props or sets text, from a caller or the log alike. Invalid JSON gives
// the reader's error; any value other than an object is refused too, since reading it as {}
// would select every edge.
Result<JsonObject> members_of(std::string_view text, std::string_view what) {
  QD_ASSIGN_OR_RETURN(JsonValue v, parse_stored_json(text));
  if (!v.is_object()) return fail(Error::json(std::string(what) + " must be a JSON object"));
  return std::move(v.as_object());
}

// The equality of `=` on every road: numbers by exact value across kinds (1 matches 1.0, and
// 2^53 + 1 never matches the float 2^53), also inside lists and objects.
bool props_match(const EdgeStore& store, EdgeRef r, const JsonObject& props) {
  for (const auto& [name, wanted] : props) {
    auto actual = store.property(r, name);
    if (!actual || !values_equal(*actual, wanted)) return false;
  }
  return true;
}

// The reference of the new edge; none for a keyed replacement, which adds no entry.
Result<std::optional<EdgeRef>> apply_link_meta_value(EdgeStore& edges, NodeId from_id, NodeId to_id,
                                                     EdgeTypeHash type, std::string_view edge_type, JsonValue value) {
  QD_ASSIGN_OR_RETURN(std::optional<EdgeRef> r, store_link_meta(edges, from_id, type, edge_type, std::move(value)));
  if (r) edges.add_with_ref(from_id, to_id, type, *r);
  return r;
}

}  // namespace

// An edge end of no character could never be a node (put refuses the empty slug), and an
// edge type is a name the checkpoint can hold (the empty one no MATCH hop names). Every link
// call, the removing and updating ones too, refuses the same.
Status check_link_names(std::string_view from, std::string_view to, std::string_view edge_type, bool adds) {
  if (from.empty() || to.empty()) return fail(Error::text("empty slug: an edge joins slugs of at least one character"));
  if (adds) {
    for (std::string_view end : {from, to}) {
      if (std::optional<std::string> refused = slug_refusal(end)) return fail(Error::text(std::move(*refused)));
    }
  }
  return check_edge_type(edge_type);
}

Status check_edge_type(std::string_view edge_type) {
  if (std::optional<std::string> refused = name_refusal(NameKind::EdgeType, edge_type)) return fail(Error::text(*refused));
  return {};
}

Status check_edge_attributes(std::string_view verb, const JsonObject& attributes, bool key_taken) {
  for (const auto& [name, value] : attributes) {
    if (std::optional<std::string> refused = edge_attribute_refusal(verb, name, key_taken))
      return fail(Error::text(std::move(*refused)));
  }
  return {};
}

Status check_edge_meta(const JsonValue& meta) {
  // No read gives back metadata that is not an object (edges_from, MATCH and the sets of
  // update_edge see attributes only), so taking it would lose it silently.
  if (!meta.is_object()) return fail(Error::json("meta_json must be a JSON object"));
  QD_TRY(check_edge_attributes("INSERT", meta.as_object(), /*key_taken=*/true));
  // A key of another kind would pass by the check of the keys edges hold.
  if (const JsonValue* key = meta.find("_key"); key && !key->is_string())
    return fail(Error::text("an edge's _key must be a string: it names the edge among its source's edges of the type"));
  return {};
}

Status check_link_meta(std::string_view from, std::string_view to, std::string_view edge_type, const JsonValue& meta) {
  QD_TRY(check_edge_meta(meta));
  return check_link_names(from, to, edge_type, /*adds=*/true);
}

std::vector<NodeId> keyed_targets(const EdgeStore& edges, NodeId from, EdgeTypeHash type, std::string_view key) {
  std::vector<NodeId> targets;
  auto src = edges.key_index.find(EdgeStore::SourceType{from, type});
  if (src == edges.key_index.end()) return targets;
  auto hit = src->second.find(seahash(key));
  if (hit == src->second.end()) return targets;
  if (auto out = edges.out_edges.find(from); out != edges.out_edges.end()) {
    for (const AdjEntry& e : out->second) {
      if (e.type == type && e.ref == EdgeRef(hit->second)) targets.push_back(e.neighbour);
    }
  }
  return targets;
}

Status check_edge_key_free(const Database& db, std::string_view from, std::string_view to, std::string_view edge_type,
                           const JsonValue& meta) {
  const JsonValue* key = meta.find("_key");
  if (!key || !key->is_string()) return {};  // check_link_meta refused a key of another kind
  const NodeId from_id = node_id_of(from), to_id = node_id_of(to);
  const EdgeTypeHash type = edge_type_hash_of(edge_type);
  const EdgeStore& edges = db.edges();
  auto src = edges.key_index.find(EdgeStore::SourceType{from_id, type});
  if (src == edges.key_index.end()) return {};
  auto hit = src->second.find(seahash(key->as_string()));
  if (hit == src->second.end()) return {};
  // The usual case, the key's edge joins the same pair: found among the pair's entries, not
  // by walking the source's list.
  db.settle_edges();
  for (const AdjEntry& e : edges.pair_entries(true, from_id, to_id)) {
    if (e.type == type && e.ref == EdgeRef(hit->second)) return {};
  }
  for (NodeId held : keyed_targets(edges, from_id, type, key->as_string())) {
    if (held == to_id) continue;
    NodeRef end = db.node_data(held);
    const std::string end_name = end ? "'" + std::string(end->slug()) + "'" : "a slug with no node";
    return fail(Error::text("edge key '" + key->as_string() + "' is held by the edge '" + std::string(from) + "' -[" +
                            std::string(edge_type) + "]-> " + end_name +
                            ": link_meta would write these attributes onto it and make no edge to '" + std::string(to) +
                            "'; unlink that edge or choose another _key"));
  }
  return {};
}

Status Database::link_meta_value(NodeId from, NodeId to, std::string_view edge_type, JsonValue value) {
  const EdgeTypeHash type = edge_type_hash_of(edge_type);
  if (undo_) undo_->before_link_meta(*this, from, type, value);
  QD_ASSIGN_OR_RETURN(std::optional<EdgeRef> added,
                      apply_link_meta_value(edges_, from, to, type, edge_type, std::move(value)));
  if (undo_ && added) undo_->after_link_meta(from, to, type, *added);
  note_edge_ends(from, to);
  return {};
}

void Database::apply_link(std::string_view from, std::string_view to, std::string_view edge_type) {
  (void)lift_edge_ends(node_id_of(from), node_id_of(to));
  if (undo_) undo_->before_link(*this, node_id_of(from), node_id_of(to), edge_type_hash_of(edge_type), edge_type);
  edges_.add(node_id_of(from), node_id_of(to), edge_type_hash_of(edge_type), edge_type);
  note_edge_ends(node_id_of(from), node_id_of(to));
}

size_t Database::apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  (void)lift_edge_ends(node_id_of(from), node_id_of(to));
  if (undo_) undo_->before_edges(*this, from, to, edge_type);
  return edges_.remove(node_id_of(from), node_id_of(to), edge_type_hash_of(edge_type));
}

Status Database::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    QD_TRY(check_link_names(from, to, edge_type, /*adds=*/true));
    QD_TRY(lift_edge_ends(node_id_of(from), node_id_of(to)));
    QD_TRY(wal_append(wal::Link{std::string(from), std::string(to), std::string(edge_type)}));
    note_edge_type(edge_type);
    apply_link(from, to, edge_type);
    after_write();
    return {};
  }());
}

Status Database::link_many(std::span<const EdgeTriple> triples) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    QD_TRY(check_writable());
    // Refused before the first link, so that the batch changes nothing.
    for (size_t i = 0; i < triples.size(); ++i) {
      if (auto st = check_link_names(triples[i].from, triples[i].to, triples[i].edge_type, /*adds=*/true); !st) {
        st.error().message = "edges[" + std::to_string(i) + "]: " + st.error().message;
        return st;
      }
    }
    bool outer_bulk = bulk_;
    bulk_ = true;
    Status held;
    try {
      for (const EdgeTriple& t : triples) {
        if (held = link(t.from, t.to, t.edge_type); !held) break;
      }
    } catch (...) {
      bulk_ = outer_bulk;
      throw;
    }
    bulk_ = outer_bulk;
    if (!bulk_) wal_sync();
    after_write();
    return held;
  }());
}

Status Database::apply_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                                 std::string_view meta_json) {
  note_edge_type(edge_type);
  QD_ASSIGN_OR_RETURN(JsonValue parsed, parse_stored_json(meta_json));
  QD_TRY(lift_meta_link(node_id_of(from), node_id_of(to), edge_type, parsed));
  return link_meta_value(node_id_of(from), node_id_of(to), edge_type, std::move(parsed));
}

Result<std::optional<EdgeRef>> store_link_meta(EdgeStore& edges, NodeId from_id, EdgeTypeHash type,
                                               std::string_view edge_type, JsonValue value) {
  auto set_name = [&] {
    auto [it, inserted] = edges.type_names.try_emplace(type, edge_type);
    if (!inserted && it->second != edge_type) it->second.assign(edge_type);
  };
  auto too_many = [] { return fail(Error::text("too many edges with metadata")); };

  if (!value.is_object()) {
    std::optional<uint32_t> r = edges.store_bag(std::move(value));
    if (!r) return too_many();
    set_name();
    return std::optional<EdgeRef>(EdgeRef(*r));
  }

  std::optional<uint64_t> key_hash;
  if (const JsonValue* k = value.find("_key"); k && k->is_string()) key_hash = seahash(k->as_string());
  auto [fields, rest] = split_numeric_fields(std::move(value.as_object()));
  JsonValue bag = rest ? std::move(*rest) : JsonValue(nullptr);

  if (key_hash) {
    auto src = edges.key_index.find(EdgeStore::SourceType{from_id, type});
    if (src != edges.key_index.end()) {
      if (auto hit = src->second.find(*key_hash); hit != src->second.end()) {
        // Keyed replacement: the edge keeps its ends; its metadata is replaced whole.
        set_name();
        uint32_t r = hit->second;
        edges.fast_lane.clear_row(r);
        edges.set_fast_fields(r, fields);
        edges.meta_bags[r] = std::move(bag);
        return std::optional<EdgeRef>();
      }
    }
  }
  std::optional<uint32_t> r = edges.store_bag(std::move(bag));
  if (!r) return too_many();
  set_name();
  edges.set_fast_fields(*r, fields);
  if (key_hash) edges.key_index[EdgeStore::SourceType{from_id, type}][*key_hash] = *r;
  return std::optional<EdgeRef>(EdgeRef(*r));
}

Status Database::check_link_meta_write(std::string_view from, std::string_view to, std::string_view edge_type,
                                       const JsonValue& meta) {
  QD_TRY(check_link_meta(from, to, edge_type, meta));
  QD_TRY(lift_meta_link(node_id_of(from), node_id_of(to), edge_type, meta));
  return check_edge_key_free(*this, from, to, edge_type, meta);
}

Status Database::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view meta_json) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    QD_ASSIGN_OR_RETURN(JsonValue parsed, parse_stored_json(meta_json));
    QD_TRY(check_link_meta_write(from, to, edge_type, parsed));
    QD_TRY(wal_append(wal::LinkMeta{std::string(from), std::string(to), std::string(edge_type), std::string(meta_json)}));
    note_edge_type(edge_type);
    if (auto st = link_meta_value(node_id_of(from), node_id_of(to), edge_type, std::move(parsed)); !st) {
      return st;
    }
    after_write();
    return {};
  }());
}

Result<uint64_t> Database::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Result<uint64_t> {
    QD_TRY(check_link_names(from, to, edge_type));
    QD_TRY(lift_edge_ends(node_id_of(from), node_id_of(to)));
    QD_TRY(wal_append(wal::Unlink{std::string(from), std::string(to), std::string(edge_type)}));
    note_edge_type(edge_type);
    const size_t removed = apply_unlink(from, to, edge_type);
    after_write();
    return removed;
  }());
}

namespace {

// The metadata edges from->to of the type that pass props_match, in list order.
std::vector<EdgeRef> select_edges(EdgeStore& edges, NodeId from_id, NodeId to_id, EdgeTypeHash type,
                                  const JsonObject& props) {
  std::vector<EdgeRef> selected;
  for (const AdjEntry& e : edges.pair_entries(true, from_id, to_id)) {
    if (e.type == type && e.ref >= 0 && props_match(edges, e.ref, props)) selected.push_back(e.ref);
  }
  return selected;
}

// An empty filter matches every from->to edge of the type, those without attributes too:
// each such edge gets an empty bag, as link_meta with `{}` gives it, so the SET has a place.
// Errors: too many edges with metadata (before any change).
Status give_bags(EdgeStore& edges, NodeId from_id, NodeId to_id, EdgeTypeHash type) {
  std::span<AdjEntry> out = edges.pair_entries(true, from_id, to_id);
  auto bare = [&](const AdjEntry& e) { return e.type == type && e.ref == kNoMeta; };
  size_t wanted = size_t(std::count_if(out.begin(), out.end(), bare));
  if (wanted == 0) return {};
  size_t room = kMaxBags - edges.meta_bags.size() + edges.free_refs.size();
  if (wanted > room) return fail(Error::text("too many edges with metadata"));
  std::span<AdjEntry> in = edges.pair_entries(false, to_id, from_id);
  for (AdjEntry& e : out) {
    if (!bare(e)) continue;
    e.ref = EdgeRef(*edges.store_bag(JsonValue(nullptr)));
    // Edges without attributes of one pair are alike: any bare incoming twin is this one's.
    for (AdjEntry& twin : in) {
      if (!bare(twin)) continue;
      twin.ref = e.ref;
      break;
    }
  }
  edges.touch();
  return {};
}

Result<uint64_t> update_edges(EdgeStore& edges, std::string_view from, std::string_view to, std::string_view edge_type,
                              const JsonObject& props, JsonObject sets) {
  EdgeTypeHash type = edge_type_hash_of(edge_type);
  if (props.empty()) QD_TRY(give_bags(edges, node_id_of(from), node_id_of(to), type));
  auto [fields, rest] = split_numeric_fields(std::move(sets));
  std::vector<EdgeRef> selected = select_edges(edges, node_id_of(from), node_id_of(to), type, props);
  for (EdgeRef r : selected) {
    edges.set_fast_fields(uint32_t(r), fields);
    JsonValue& stored = edges.meta_bags[size_t(r)];
    if (rest) {
      JsonValue bag = stored.is_object() ? std::move(stored) : JsonValue::empty_object();
      for (const auto& [name, v] : rest->as_object()) {
        bag.set(name, v);
        // The fast lane wins on reads: a member set to a value that lives in the bag must
        // not stay shadowed by the number it replaces.
        edges.fast_lane.clear(uint32_t(r), name);
      }
      stored = std::move(bag);
    }
    // Likewise a member now in the fast lane leaves the bag, so each member has one home.
    if (stored.is_object()) {
      for (const auto& f : fields) stored.erase(f.name);
    }
  }
  return selected.size();
}

uint64_t unlink_matching(EdgeStore& edges, std::string_view from, std::string_view to, std::string_view edge_type,
                         const JsonObject& props) {
  NodeId from_id = node_id_of(from), to_id = node_id_of(to);
  EdgeTypeHash type = edge_type_hash_of(edge_type);
  if (props.empty()) return edges.remove(from_id, to_id, type);

  std::vector<EdgeRef> set = select_edges(edges, from_id, to_id, type, props);
  if (set.empty()) return 0;
  return edges.remove_if(from_id, to_id, type,
                         [&](EdgeRef r) { return std::find(set.begin(), set.end(), r) != set.end(); });
}

}  // namespace

namespace {

// The attributes an edge update matches and sets, read as update_edge reads them before it
// logs; its replay reads a logged record the same, so what the call refuses the log cannot hold.
struct EdgeUpdate {
  JsonObject props, sets;
};
Result<EdgeUpdate> read_edge_update(std::string_view from, std::string_view to, std::string_view edge_type,
                                    std::string_view props_json, std::string_view sets_json) {
  QD_TRY(check_link_names(from, to, edge_type));
  QD_ASSIGN_OR_RETURN(JsonObject props, members_of(props_json, "props"));
  QD_ASSIGN_OR_RETURN(JsonObject sets, members_of(sets_json, "sets"));
  // An edge's _key names it among its source's edges of the type; a SET could give it a
  // key another edge holds.
  QD_TRY(check_edge_attributes("UPDATE", sets, /*key_taken=*/false));
  return EdgeUpdate{std::move(props), std::move(sets)};
}

// The attributes unlink_where matches, read as it reads them before it logs (and its replay).
Result<JsonObject> read_unlink_props(std::string_view from, std::string_view to, std::string_view edge_type,
                                     std::string_view props_json) {
  QD_TRY(check_link_names(from, to, edge_type));
  return members_of(props_json, "props");
}

}  // namespace

Status check_edge_update(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view props_json, std::string_view sets_json) {
  QD_TRY(read_edge_update(from, to, edge_type, props_json, sets_json));
  return {};
}

Result<uint64_t> Database::apply_update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                             std::string_view props_json, std::string_view sets_json) {
  QD_ASSIGN_OR_RETURN(EdgeUpdate u, read_edge_update(from, to, edge_type, props_json, sets_json));
  note_edge_type(edge_type);
  QD_TRY(lift_edge_ends(node_id_of(from), node_id_of(to)));
  if (undo_) undo_->before_update_edge(*this, from, to, edge_type);
  return update_edges(edges_, from, to, edge_type, u.props, std::move(u.sets));
}

Result<uint64_t> Database::update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                       std::string_view props_json, std::string_view sets_json) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Result<uint64_t> {
    // Both texts are read before the record is logged: a refused call leaves no trace.
    QD_ASSIGN_OR_RETURN(EdgeUpdate u, read_edge_update(from, to, edge_type, props_json, sets_json));
    QD_TRY(lift_edge_ends(node_id_of(from), node_id_of(to)));
    QD_TRY(wal_append(wal::UpdateEdge{std::string(from), std::string(to), std::string(edge_type), std::string(props_json),
                                      std::string(sets_json)}));
    note_edge_type(edge_type);
    if (undo_) undo_->before_update_edge(*this, from, to, edge_type);
    auto n = update_edges(edges_, from, to, edge_type, u.props, std::move(u.sets));
    after_write();
    return n;
  }());
}

Result<uint64_t> Database::apply_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                              std::string_view props_json) {
  QD_ASSIGN_OR_RETURN(JsonObject props, read_unlink_props(from, to, edge_type, props_json));
  QD_TRY(lift_edge_ends(node_id_of(from), node_id_of(to)));
  if (undo_) undo_->before_edges(*this, from, to, edge_type);
  return unlink_matching(edges_, from, to, edge_type, props);
}

Result<uint64_t> Database::unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                        std::string_view props_json) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Result<uint64_t> {
    QD_ASSIGN_OR_RETURN(JsonObject props, read_unlink_props(from, to, edge_type, props_json));
    QD_TRY(lift_edge_ends(node_id_of(from), node_id_of(to)));
    QD_TRY(wal_append(wal::UnlinkWhere{std::string(from), std::string(to), std::string(edge_type), std::string(props_json)}));
    if (undo_) undo_->before_edges(*this, from, to, edge_type);
    uint64_t n = unlink_matching(edges_, from, to, edge_type, props);
    after_write();
    return n;
  }());
}

// ---------------- reads ----------------

namespace {

// A list read from the files; none when it is empty or damaged (a read has no error to give).
NeighborList file_neighbors(const TopologyView& view, bool outgoing, NodeId id) {
  auto list = view.neighbors(outgoing, id);
  if (!list || list->empty()) return NeighborList();
  return NeighborList(std::move(*list));
}

}  // namespace

NeighborList Database::out_neighbors(NodeId id) const {
  // A list memory has not taken over is read from the files.
  if (topology_ && !out_lifted_.contains(id)) return file_neighbors(*topology_, true, id);
  settle_edges();
  if (auto it = edges_.out_edges.find(id); it != edges_.out_edges.end()) return NeighborList(&it->second);
  return NeighborList();
}

void Database::prefetch_neighbors(NodeId id, bool incoming) const {
  (incoming ? edges_.in_edges : edges_.out_edges).prefetch(id);
}

void Database::prefetch_neighbor_entries(NodeId id, bool incoming) const {
  if (topology_) return;
  const AdjMap& map = incoming ? edges_.in_edges : edges_.out_edges;
  if (auto it = map.find(id); it != map.end() && !it->second.empty()) __builtin_prefetch(it->second.data());
}

NeighborList Database::in_neighbors(NodeId id) const {
  if (topology_ && !in_lifted_.contains(id)) return file_neighbors(*topology_, false, id);
  settle_edges();
  if (auto it = edges_.in_edges.find(id); it != edges_.in_edges.end()) return NeighborList(&it->second);
  return NeighborList();
}

std::optional<JsonValue> Database::edge_metadata(EdgeRef ref) const {
  // References with bit 31 set name edgemeta.bin entries of the files.
  if (ref >= kNoMeta) return edges_.bag(ref);
  if (!topology_) return std::nullopt;
  auto text = topology_->edge_meta_text(ref);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<JsonValue> Database::edge_properties(const AdjEntry& entry) const {
  if (entry.ref < kNoMeta) {
    std::optional<JsonValue> meta = edge_metadata(entry.ref);
    if (!meta || !meta->is_object() || meta->as_object().empty()) return std::nullopt;
    return meta;
  }
  if (entry.ref < 0) return std::nullopt;
  JsonValue result = edges_.attributes(entry.ref);
  if (result.as_object().empty()) return std::nullopt;
  return result;
}

std::optional<std::string_view> Database::edge_type_name(EdgeTypeHash type) const {
  if (auto it = edges_.type_names.find(type); it != edges_.type_names.end()) return std::string_view(it->second);
  return std::nullopt;
}

EdgeRecord Database::make_edge_record(const AdjEntry& e, std::optional<std::string> from,
                                      std::optional<std::string> to) const {
  EdgeRecord rec{std::move(from), std::move(to), std::nullopt, std::nullopt};
  if (auto name = edge_type_name(e.type)) rec.edge_type = std::string(*name);
  if (auto props = edge_properties(e)) rec.meta_json = props->to_json();
  return rec;
}

std::vector<EdgeRecord> Database::edge_records_at(std::string_view key, bool outgoing) const {
  std::vector<EdgeRecord> out;
  NodeId id = node_id_of(key);
  NeighborList adj = outgoing ? out_neighbors(id) : in_neighbors(id);
  out.reserve(adj.entries().size());
  // Either end, the asked one too, reads as None until a node is stored under it.
  auto slug_of = [&](NodeId n) {
    std::optional<std::string> slug;
    if (auto s = node_slug_in_memory(n)) slug = std::string(*s);
    return slug;
  };
  const std::optional<std::string> self = adj.entries().empty() ? std::nullopt : slug_of(id);
  for (const AdjEntry& e : adj.entries()) {
    if (outgoing) out.push_back(make_edge_record(e, self, slug_of(e.neighbour)));
    else out.push_back(make_edge_record(e, slug_of(e.neighbour), self));
  }
  return out;
}

std::vector<EdgeRecord> Database::edges_from(std::string_view key) const { return edge_records_at(key, true); }

std::vector<EdgeRecord> Database::edges_to(std::string_view key) const { return edge_records_at(key, false); }

std::vector<EdgeRecord> Database::edges_between(std::string_view from_collection,
                                                std::string_view to_collection) const {
  CollectionHash f = collection_hash_of(from_collection), t = collection_hash_of(to_collection);
  std::vector<EdgeRecord> out;
  IdListRef members = collection_node_ids(f);
  for (NodeId id : members ? *members : IdList{}) {
    NodeRef node = node_data(id);
    if (!node) continue;
    NeighborList adj = out_neighbors(id);
    for (const AdjEntry& e : adj.entries()) {
      // The target must be a stored node of the target collection.
      NodeRef target = node_data(e.neighbour);
      if (!target || !target->collection_ptr() || collection_hash_of(target->collection()) != t) continue;
      out.push_back(make_edge_record(e, std::string(node->slug()), std::string(target->slug())));
    }
  }
  return out;
}

}  // namespace qd
