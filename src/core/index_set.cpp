/*
 * Fans each database event out to every installed index in slot order (field, text, spatial,
 * vector) and skips empty slots. The upkeep calls (puts, removals, flush, rename, drop, the undo
 * steps, memory report and trim) reach only installed indexes. The file calls (save, owns_file,
 * load, after_replay) go through file_owner, so a kind's keeper answers while its slot is still
 * empty. stamps_snapshot asks only installed indexes.
 */
#include "core/index_set.h"

#include <algorithm>

namespace qd {

// A linear search by label, so several kinds can add to one shared entry. For example, two calls
// with label "x" and 10 then 5 bytes leave a single entry of 15.
void report_bytes(std::vector<MemoryReportEntry>& report, std::string_view label, uint64_t bytes) {
  auto it = std::find_if(report.begin(), report.end(), [&](const MemoryReportEntry& e) { return e.label == label; });
  if (it == report.end()) report.push_back({std::string(label), bytes});
  else it->bytes += bytes;
}

// Each installed index appends its own names in turn, so the result follows slot order.
std::vector<std::string_view> IndexSet::member_names() const {
  std::vector<std::string_view> names;
  for (const auto& index : slots_)
    if (index) index->add_member_names(names);
  return names;
}

void IndexSet::on_put(Database& db, const IndexPut& put) {
  for (const auto& index : slots_)
    if (index) index->on_put(db, put);
}

void IndexSet::on_remove(Database& db, NodeId id, const NodeData* old) {
  for (const auto& index : slots_)
    if (index) index->on_remove(db, id, old);
}

void IndexSet::flush(Database& db) {
  for (const auto& index : slots_)
    if (index) index->flush(db);
}

void IndexSet::on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                                     std::span<const NodeId> members) {
  for (const auto& index : slots_)
    if (index) index->on_collection_renamed(db, from, to, members);
}

void IndexSet::on_collection_dropping(Database& db, CollectionHash collection) {
  for (const auto& index : slots_)
    if (index) index->on_collection_dropping(db, collection);
}

void IndexSet::on_collection_dropped(Database& db, std::string_view name) {
  for (const auto& index : slots_)
    if (index) index->on_collection_dropped(db, name);
}

void IndexSet::begin_undo(const Database& db) {
  for (const auto& index : slots_)
    if (index) index->begin_undo(db);
}

void IndexSet::end_undo() {
  for (const auto& index : slots_)
    if (index) index->end_undo();
}

void IndexSet::roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) {
  for (const auto& index : slots_)
    if (index) index->roll_back(db, touched);
}

void IndexSet::report_memory(std::vector<MemoryReportEntry>& report) const {
  for (const auto& index : slots_)
    if (index) index->report_memory(report);
}

void IndexSet::trim() {
  for (const auto& index : slots_)
    if (index) index->trim();
}

// Slots with neither an installed index nor a keeper add no files.
void IndexSet::save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const {
  for (size_t i = 0; i < kIndexKinds; ++i)
    if (const Index* index = file_owner(i)) index->save(db, group, how, out);
}

bool IndexSet::stamps_snapshot() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& index) { return index && index->stamps_snapshot(); });
}

bool IndexSet::owns_file(std::string_view name) const {
  for (size_t i = 0; i < kIndexKinds; ++i)
    if (const Index* index = file_owner(i); index && index->owns_file(name)) return true;
  return false;
}

// QD_TRY returns the first failing kind's error, and the kinds in later slots are then not loaded
// at all.
Status IndexSet::load(Database& db, const IndexFileReader& files, const IndexOpen& how) {
  for (size_t i = 0; i < kIndexKinds; ++i)
    if (Index* index = file_owner(i)) QD_TRY(index->load(db, files, how));
  return {};
}

void IndexSet::after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) {
  for (size_t i = 0; i < kIndexKinds; ++i)
    if (Index* index = file_owner(i)) index->after_replay(db, files, how);
}

}  // namespace qd
