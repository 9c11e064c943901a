// GIN indexes and the trigram signature map on a Database: builds, upkeep, rebuilds.
#include "index/gin_db.h"

#include "core/database.h"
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

bool gin_field_declared(const Database& db, std::string_view field) {
  for (const auto& [name, schema] : db.catalog().tables()) {
    const auto& list = schema.indexes.fulltext;
    if (std::find(list.begin(), list.end(), field) != list.end()) return true;
  }
  return false;
}

GinIndex gin_index_from_nodes(const Database& db, std::string_view field) {
  std::vector<std::pair<NodeId, std::string>> pairs;
  std::string scratch;
  db.for_each_node_entry([&](NodeId id, const NodeData& node) {
    auto text = db.payloads().read_json_text_view(node.payload_offset, node.payload_len, scratch);
    if (!text) return;
    std::optional<JsonValue> v = extract_json_key_raw(*text, field);
    if (v && v->is_string()) pairs.emplace_back(id, std::move(v->as_string()));
  });
  return GinIndex::build(pairs, std::string(field));
}

void Database::build_gin_index(std::string_view field) {
  TextIndexes& t = text_indexes_for_write(*this);
  // A queued rebuild of a field no table declares any longer (its last table dropped)
  // takes the index away instead.
  if (!gin_field_declared(*this, field)) {
    t.gin.by_field.erase(std::string(field));
    return;
  }
  t.gin.by_field.insert_or_assign(std::string(field), gin_index_from_nodes(*this, field));
  mark_index_built("gin", field, kGinSectionVersion);
}

void Database::rebuild_collection_gin(std::string_view field) {
  // The index already holds every node of the database and follows every write, so a
  // change of declarations only decides whether it stays.
  if (!gin_field_declared(*this, field)) {
    if (text_index_hooks()) text_indexes_for_write(*this).gin.by_field.erase(std::string(field));
    return;
  }
  if (replaying()) return;  // the open builds what the log declared once it is replayed
  TextIndexes& t = text_indexes_for_write(*this);
  if (!t.gin.by_field.contains(std::string(field)))
    t.gin.by_field.insert_or_assign(std::string(field), gin_index_from_nodes(*this, field));
}

void Database::rebuild_all_gin_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : catalog().tables())
    for (const std::string& f : schema.indexes.fulltext)
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  if (fields.empty() && !text_index_hooks()) return;
  TextIndexes& t = text_indexes_for_write(*this);
  // Rebuilt after changes that bypassed the upkeep (a rollback): anything not rebuilt here
  // could be stale, undeclared indexes and the signature map included.
  t.gin.gist.clear();
  t.gin.gist_roots.clear();
  absl::erase_if(t.gin.by_field, [&](const auto& e) {
    return std::find(fields.begin(), fields.end(), e.first) == fields.end();
  });
  for (const std::string& f : fields) build_gin_index(f);
}

void Database::build_gist_indexes() {
  absl::flat_hash_map<std::string, std::vector<std::pair<NodeId, std::string>>> groups;
  std::string scratch;
  for_each_node_entry([&](NodeId id, const NodeData& node) {
    auto v = payloads().read_value(node.payload_offset, node.payload_len);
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
  std::vector<std::string> roots;
  for (const auto& [path, g] : map) {
    std::string root = path.substr(0, path.find_first_of(".["));
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  GinIndexes& gin = text_indexes_for_write(*this).gin;
  gin.gist = std::move(map);
  gin.gist_roots = std::move(roots);
}

void GinIndexes::add_member_names(std::vector<std::string_view>& names) const {
  for (const auto& [field, index] : by_field)
    if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(field);
  for (const std::string& root : gist_roots)
    if (std::find(names.begin(), names.end(), root) == names.end()) names.push_back(root);
}

void GinIndexes::on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                        const JsonValue& value) {
  (void)old, (void)new_collection;
  gist.clear();
  gist_roots.clear();
  for (auto& [field, index] : by_field) {
    if (db.text_indexes_deferred()) {
      db.pending_text_indexes().gin_fields.insert(field);
      continue;
    }
    const JsonValue* v = value.is_object() ? value.find(field) : nullptr;
    if (v && v->is_string()) index.add(id, v->as_string());
    else index.remove(id);
  }
}

void GinIndexes::on_remove(Database& db, NodeId id, const NodeData& old) {
  (void)old;
  gist.clear();
  gist_roots.clear();
  for (auto& [field, index] : by_field) {
    if (db.text_indexes_deferred()) db.pending_text_indexes().gin_fields.insert(field);
    else index.remove(id);
  }
}

}  // namespace qd
