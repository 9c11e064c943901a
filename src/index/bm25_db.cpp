// BM25 indexes on a Database: builds, upkeep, rebuilds and the ranked search.
#include "index/bm25_db.h"

#include <algorithm>

#include "core/database.h"
#include "core/field_index_access.h"
#include "index/text_indexes.h"

namespace qd {

namespace {

// An index of a field built from every node whose payload holds a string under the top-level
// key, read in the payload store's order: an open from S3 takes each block in once, whatever
// its cache budget. The order only numbers the documents, which no answer shows.
Bm25Index build_from_nodes(const Database& db, std::string_view field) {
  Bm25Index index = bm25_build(std::string(field), {});
  index.begin_bulk();
  for_each_string_member_in_store_order(db, field, [&](NodeId id, std::string&& text) { index.add_document(id, text); });
  index.end_bulk();
  return index;
}

Bm25Indexes* write_side(Database& db) {
  if (!text_indexes(db)) return nullptr;
  return &text_indexes_for_write(db).bm25;
}

// A build without the file, for callers that build several and write it once.
void build_bm25_index_only(Database& db, std::string_view field) {
  Bm25Index index = build_from_nodes(db, field);
  Bm25Indexes& ix = text_indexes_for_write(db).bm25;
  ix.by_field.insert_or_assign(std::string(field), std::move(index));
  ix.deferred_changes.erase(std::string(field));
  db.mark_index_built("bm25", field, 1);
}

// bm25.bin replaced by the current indexes where the database writes into a directory; an
// older file stays when there is no index.
void save_bm25_file(const Database& db) {
  db.write_index_file("bm25.bin", [&db] { return bm25_file_bytes(db); });
}

}  // namespace

void build_bm25_index(Database& db, std::string_view field) {
  build_bm25_index_only(db, field);
  save_bm25_file(db);
}

void rebuild_collection_bm25(Database& db, std::string_view field) {
  Bm25Indexes* ix = write_side(db);
  if (!ix || !ix->by_field.contains(std::string(field))) return;
  if (db.catalog().field_declared_anywhere(IndexMethod::Bm25, field)) return;
  ix->by_field.erase(std::string(field));
  ix->deferred_changes.erase(std::string(field));
}

void rebuild_all_bm25_indexes(Database& db) {
  std::vector<std::string> fields = db.catalog().declared_fields(IndexMethod::Bm25);
  // An index whose declaration went (a rolled-back COMMIT) goes with it.
  drop_undeclared_bm25_indexes(db);
  for (const std::string& f : fields) build_bm25_index_only(db, f);
  if (!fields.empty()) save_bm25_file(db);
}

void defer_all_bm25_indexes(Database& db) {
  std::vector<std::string> fields = db.catalog().declared_fields(IndexMethod::Bm25);
  if (fields.empty()) return;
  Bm25Indexes& ix = text_indexes_for_write(db).bm25;
  for (std::string& f : fields) {
    ix.by_field.erase(f);
    ix.unbuilt.insert(std::move(f));
  }
}

void Bm25Indexes::add_member_names(std::vector<std::string_view>& names) const {
  for (const auto& [field, index] : by_field) {
    if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(field);
  }
}

void Bm25Indexes::on_put(Database& db, const IndexPut& put, OldMembers& was) {
  for (auto& [field, index] : by_field) {
    const std::optional<std::string_view> now = string_member_of(put.value, field);
    if (!now && !index.doc_numbers.contains(put.id)) continue;
    if (db.text_indexes_deferred() && pending_text_indexes(db).bm25_fields.contains(field)) continue;
    if (was.same(field, now)) continue;  // the document the index holds stays as it is
    if (db.text_indexes_deferred()) {
      // A batch that rewrites a good share of the index is cheaper rebuilt once.
      size_t& changed = deferred_changes[field];
      if (++changed > std::max<size_t>(1024, index.doc_count / 8)) {
        pending_text_indexes(db).bm25_fields.insert(field);
        continue;
      }
    }
    // Any other value takes the document out, as a removal does: no stale words stay.
    if (now) index.add_document(put.id, *now);
    else index.remove_document(put.id);
  }
}

void Bm25Indexes::on_remove(Database& db, NodeId id, const NodeData& old) {
  (void)db, (void)old;
  for (auto& [field, index] : by_field) index.remove_document(id);
}

uint64_t Bm25Indexes::memory_bytes() const {
  uint64_t bytes = 0;
  for (const auto& [field, index] : by_field) {
    for (const Bm25Term& t : index.terms) bytes += t.list.capacity() * sizeof(Bm25Posting);
    bytes += uint64_t(index.term_ids.capacity()) * 48;
    for (const std::string& name : index.term_names) bytes += name.capacity();
    bytes += uint64_t(index.doc_numbers.capacity()) * 24;
    bytes += uint64_t(index.doc_lengths.size()) * 4;
  }
  return bytes;
}

void Bm25Indexes::flush(Database& db, const absl::flat_hash_set<std::string>& fields) {
  deferred_changes.clear();
  bool built = false;
  for (const std::string& field : fields) {
    // A field whose index went while the batch ran stays without one.
    if (!by_field.contains(field)) continue;
    build_bm25_index_only(db, field);
    built = true;
  }
  if (built) save_bm25_file(db);
}

void drop_undeclared_bm25_indexes(Database& db) {
  Bm25Indexes* ix = write_side(db);
  if (!ix) return;
  std::vector<std::string> stale;
  for (const auto& [field, index] : ix->by_field) {
    if (!db.catalog().field_declared_anywhere(IndexMethod::Bm25, field)) stale.push_back(field);
  }
  for (const std::string& field : stale) {
    ix->by_field.erase(field);
    ix->deferred_changes.erase(field);
  }
}

const Bm25Index* bm25_index_of(const Database& db, std::string_view field) {
  const TextIndexes* t = text_indexes(db);
  if (!t) return nullptr;
  if (auto left = t->bm25.unbuilt.find(std::string(field)); left != t->bm25.unbuilt.end()) {
    Bm25Index index = build_from_nodes(db, field);
    // An index missing a payload that could not be read would answer short for good.
    if (db.payloads().has_read_failure()) return nullptr;
    t->bm25.by_field.insert_or_assign(std::string(field), std::move(index));
    t->bm25.unbuilt.erase(left);
  }
  auto it = t->bm25.by_field.find(std::string(field));
  return it == t->bm25.by_field.end() ? nullptr : &it->second;
}

std::vector<Bm25Hit> bm25_scores(const Database& db, std::string_view field, std::string_view query) {
  const Bm25Index* index = bm25_index_of(db, field);
  if (!index) return {};
  return index->score_query(query);
}

std::string bm25_file_bytes(const Database& db) {
  const TextIndexes* t = text_indexes(db);
  if (!t || t->bm25.by_field.empty()) return {};
  std::vector<const Bm25Index*> indexes;
  for (const auto& [field, index] : t->bm25.by_field) indexes.push_back(&index);
  std::sort(indexes.begin(), indexes.end(), [](const Bm25Index* a, const Bm25Index* b) { return a->name < b->name; });
  return encode_bm25_file(indexes);
}

std::vector<Bm25Hit> bm25_search_impl(const Database& db, std::string_view field, std::string_view query,
                                      size_t top_k) {
  const Bm25Index* index = bm25_index_of(db, field);
  if (!index || top_k == 0) return {};
  std::vector<Bm25Hit> hits = index->search(query, top_k);
  auto gone = [&](const Bm25Hit& h) { return !db.contains_id(h.id); };
  if (std::none_of(hits.begin(), hits.end(), gone)) return hits;
  // Some of the best are gone: rank the whole list and keep the first live ones.
  hits = index->score_query(query);
  std::vector<Bm25Hit> out;
  for (const Bm25Hit& h : hits) {
    if (out.size() == top_k) break;
    if (!gone(h)) out.push_back(h);
  }
  return out;
}

}  // namespace qd
