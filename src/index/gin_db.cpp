// GIN indexes and the trigram signature map on a Database: builds, upkeep, rebuilds.
#include "index/gin_db.h"

#include "core/database.h"
#include "core/field_index_access.h"
#include "index/text_indexes.h"
#include "index/trigram.h"
#include "util/json_raw.h"

namespace qd {

namespace {

std::optional<TrigramSignature> signature_of(const std::vector<std::string>& trigrams) {
  if (trigrams.empty()) return std::nullopt;
  TrigramSignature s;
  for (const std::string& t : trigrams) {
    uint32_t bit = trigram_key(t) % 96;
    if (bit < 64) s.low |= uint64_t(1) << bit;
    else s.high |= uint64_t(1) << (bit - 64);
  }
  return s;
}

}  // namespace

std::optional<TrigramSignature> text_signature(std::string_view text) { return signature_of(text_trigrams(text)); }

std::optional<TrigramSignature> pattern_signature(std::string_view pattern) {
  return signature_of(like_pattern_trigrams(pattern));
}

void collect_string_leaves(const JsonValue& value, const std::string& path,
                           absl::flat_hash_map<std::string, std::vector<std::pair<NodeId, std::string>>>& groups,
                           NodeId id) {
  if (value.is_string()) {
    groups[path.empty() ? std::string("<root>") : path].emplace_back(id, value.as_string());
  } else if (value.is_array()) {
    const JsonArray& a = value.as_array();
    for (size_t i = 0; i < a.size(); ++i) collect_string_leaves(a[i], path + "[" + std::to_string(i) + "]", groups, id);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object())
      collect_string_leaves(member, path.empty() ? key : path + "." + key, groups, id);
  }
}

GinIndex gin_index_from_nodes(const Database& db, std::string_view field) {
  std::vector<std::pair<NodeId, std::string>> pairs;
  for_each_string_member(db, field, [&](NodeId id, std::string&& text) { pairs.emplace_back(id, std::move(text)); });
  return GinIndex::build(pairs, std::string(field));
}

void build_gin_index(Database& db, std::string_view field) {
  TextIndexes& t = text_indexes_for_write(db);
  // A queued rebuild of a field no table declares any longer (its last table dropped)
  // takes the index away instead.
  if (!db.catalog().field_declared_anywhere(IndexMethod::Gin, field)) {
    t.gin.by_field.erase(std::string(field));
    t.gin.pending.erase(std::string(field));
    return;
  }
  std::string name(field);
  // A flush after a few deferred writes brings those nodes up to date instead.
  if (!t.gin.catch_up(db, name)) {
    t.gin.pending.erase(name);
    t.gin.by_field.insert_or_assign(name, gin_index_from_nodes(db, field));
  }
  db.mark_index_built("gin", field, kGinSectionVersion);
}

void rebuild_collection_gin(Database& db, std::string_view field) {
  // The index already holds every node of the database and follows every write, so a
  // change of declarations only decides whether it stays.
  if (!db.catalog().field_declared_anywhere(IndexMethod::Gin, field)) {
    if (text_indexes(db)) {
      text_indexes_for_write(db).gin.by_field.erase(std::string(field));
      text_indexes_for_write(db).gin.pending.erase(std::string(field));
    }
    return;
  }
  if (db.replaying()) return;  // the open builds what the log declared once it is replayed
  TextIndexes& t = text_indexes_for_write(db);
  if (!t.gin.by_field.contains(std::string(field)))
    t.gin.by_field.insert_or_assign(std::string(field), gin_index_from_nodes(db, field));
}

void rebuild_all_gin_indexes(Database& db) {
  std::vector<std::string> fields = db.catalog().declared_fields(IndexMethod::Gin);
  if (fields.empty() && !text_indexes(db)) return;
  TextIndexes& t = text_indexes_for_write(db);
  // Rebuilt after changes that bypassed the upkeep (a rollback): anything not rebuilt here
  // could be stale, undeclared indexes and the signature map included.
  t.gin.gist.clear();
  t.gin.gist_roots.clear();
  t.gin.pending.clear();  // a rollback bypassed the upkeep: nothing noted can be trusted
  absl::erase_if(t.gin.by_field, [&](const auto& e) {
    return std::find(fields.begin(), fields.end(), e.first) == fields.end();
  });
  for (const std::string& f : fields) build_gin_index(db, f);
}

void build_gist_indexes(Database& db) {
  absl::flat_hash_map<std::string, std::vector<std::pair<NodeId, std::string>>> groups;
  db.for_each_node_entry([&](NodeId id, const NodeData& node) {
    auto v = db.payloads().read_value(node.payload_offset, node.payload_len);
    if (!v) return;
    collect_string_leaves(*v, std::string(), groups, id);
  });
  absl::flat_hash_map<std::string, GistIndex> map;
  for (auto& [path, list] : groups) {
    GistIndex g;
    g.path = path;
    for (const auto& [id, text] : list) {
      if (auto s = text_signature(text)) g.signatures.insert_or_assign(id, *s);
    }
    if (!g.signatures.empty()) map.emplace(path, std::move(g));
  }
  // The declared fields too: the first write hands them to GIN indexes (upkeep), and must
  // then carry their values.
  std::vector<std::string> roots = db.catalog().declared_fields(IndexMethod::Gin);
  for (const auto& [path, g] : map) {
    std::string root = path.substr(0, path.find_first_of(".["));
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  GinIndexes& gin = text_indexes_for_write(db).gin;
  gin.gist = std::move(map);
  gin.gist_roots = std::move(roots);
}

void GinIndexes::add_member_names(std::vector<std::string_view>& names) const {
  for (const auto& [field, index] : by_field)
    if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(stable_name(field));
  for (const std::string& root : gist_roots)
    if (std::find(names.begin(), names.end(), root) == names.end()) names.push_back(stable_name(root));
}

void GinIndexes::on_put(Database& db, const IndexPut& put, OldMembers& was) { upkeep(db, put.id, put.value, was); }

void GinIndexes::on_remove(Database& db, NodeId id, const NodeData& old) {
  IndexPut put{.id = id, .old = &old};
  OldMembers was(db, put);
  upkeep(db, id, nullptr, was);
}

namespace {

// The string a current index holds for a node: the one in its stored payload.
std::optional<std::string> stored_string(const Database& db, NodeId id, std::string_view field) {
  std::string scratch;
  return string_member(db.payload_text_view(id, scratch), field);
}

}  // namespace

void GinIndexes::upkeep(Database& db, NodeId id, const JsonValue* now_value, OldMembers& was) {
  if (!gist_roots.empty()) {
    // Nothing keeps the signature map: this write ends it, and the declared fields it
    // served get GIN indexes, built before the write reaches them and then kept.
    std::vector<std::string> roots = std::move(gist_roots);
    gist.clear();
    gist_roots.clear();
    for (const std::string& f : roots) {
      if (by_field.contains(f) || !db.catalog().field_declared_anywhere(IndexMethod::Gin, f)) continue;
      if (db.text_indexes_deferred()) {
        pending_text_indexes(db).gin_fields.insert(f);
        continue;
      }
      by_field.emplace(f, gin_index_from_nodes(db, f));
      db.mark_index_built("gin", f, kGinSectionVersion);
    }
  }
  for (auto& [field, index] : by_field) {
    const std::optional<std::string_view> now = string_member_of(now_value, field);
    const bool indexed = index.doc_of(id).has_value();
    if (!now && !indexed) continue;
    if (was.same(field, now)) continue;  // the index holds the node's string already
    // The payload before the write still reads: the write points the node elsewhere after.
    auto was_string = [&]() -> std::optional<std::string> {
      if (!indexed) return std::nullopt;
      std::optional<std::string_view> s = was.string(field);
      return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    if (db.text_indexes_deferred()) {
      pending_text_indexes(db).gin_fields.insert(field);
      GinPending& p = pending[field];
      if (p.whole || p.indexed.contains(id)) continue;
      p.indexed.emplace(id, was_string());
      // Past this share, one build from every node costs less than catching up node by node.
      if (p.indexed.size() > std::max<size_t>(4096, index.doc_count() / 4)) {
        p.indexed.clear();
        p.whole = true;
      }
      continue;
    }
    index.update(id, was_string(), now);
  }
}

bool GinIndexes::catch_up(const Database& db, const std::string& field) {
  auto p = pending.find(field);
  auto index = by_field.find(field);
  if (p == pending.end() || p->second.whole || index == by_field.end()) return false;
  // Each noted node from the string the index holds for it to the one it stores now.
  for (const auto& [id, was] : p->second.indexed) index->second.update(id, was, stored_string(db, id, field));
  pending.erase(p);
  return true;
}

}  // namespace qd
