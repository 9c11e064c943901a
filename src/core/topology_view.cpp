/*
 * Opens and reads a set of topology files in place. open_files maps each file, leaving three
 * optional ones empty when absent, and open hands the images to validate. validate checks headers,
 * counts and offset tables, then builds the name lists, type hashes, collection map and sparse key
 * table. Later lookups read fixed-size records and offset-table ranges straight from the bytes and
 * hold every index they follow to the counts found at open. Damage goes through damage_error,
 * which returns an error and notes the message in damage_ for take_damage; member lists and their
 * position maps are built on first use and cached under one mutex.
 */
#include "core/topology_view.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/json.h"
#include "util/json_raw.h"
#include "util/unicode.h"

namespace qd {

namespace {

// Every message names the file by its table name, so the caller sees which of the files was
// refused.
Error corrupt(TopologyFile f, std::string what) {
  return Error::invalid_data("topology: corrupt " + std::string(topology_file_info(f).name) + ": " + std::move(what));
}

// Records of `size` bytes from offset 24 after the u64 count at 16; the count, once it
// fits the file.
Result<uint64_t> record_count(std::string_view b, TopologyFile f, size_t size) {
  if (b.size() < 24) return fail(corrupt(f, "no record count"));
  uint64_t n = load_u64(b, 16);
  // Dividing the bytes after the count, instead of multiplying n by size, cannot overflow: with
  // 40-byte records and a 124-byte file, (124 - 24) / 40 = 2, so a count of 3 is refused.
  if (n > (b.size() - 24) / size) return fail(corrupt(f, "count " + std::to_string(n) + " exceeds the file"));
  return n;
}

// The count at 16 and an offset table of count + 1 entries at `table`: the entries ascend
// from the end of the table to at most the end of the file.
Result<uint64_t> offset_table(std::string_view b, TopologyFile f, size_t table) {
  if (b.size() < table) return fail(corrupt(f, "no offset table"));
  uint64_t n = load_u64(b, 16);
  // The table must hold n + 1 entries of 8 bytes. With the table at 24 in an 80-byte file, (80 -
  // 24) / 8 = 7, so n may be at most 6, and its 7 entries end exactly at 80. The division keeps a
  // huge n from overflowing 8 * (n + 1) below.
  if (n >= (b.size() - table) / 8) return fail(corrupt(f, "count " + std::to_string(n) + " exceeds the file"));
  // The first item may start no earlier than the end of the table itself, and each later offset no
  // earlier than the one before. Item k then spans [offset k, offset k + 1) inside the file; empty
  // items pass.
  uint64_t prev = table + 8 * (n + 1);
  for (uint64_t k = 0; k <= n; ++k) {
    uint64_t at = load_u64(b, table + 8 * k);
    if (at < prev || at > b.size()) return fail(corrupt(f, "offset " + std::to_string(k) + " out of order"));
    prev = at;
  }
  return n;
}

// A u32 count and that many names (u16 length and bytes, ill-formed UTF-8 replaced).
Status read_string_list(std::string_view b, size_t& at, std::vector<std::string>& out) {
  // at must not lie past the end of b: every length check subtracts it from the size.
  if (b.size() - at < 4) return fail(corrupt(TopologyFile::Dict, "name list cut short"));
  uint32_t n = load_u32(b, at);
  at += 4;
  // Each name takes at least its 2-byte length, so the reserve is capped by what the rest of the
  // file could hold, and a damaged count cannot force a huge allocation.
  out.reserve(std::min<size_t>(n, (b.size() - at) / 2));
  for (uint32_t k = 0; k < n; ++k) {
    if (b.size() - at < 2) return fail(corrupt(TopologyFile::Dict, "name list cut short"));
    size_t len = load_u16(b, at);
    at += 2;
    if (b.size() - at < len) return fail(corrupt(TopologyFile::Dict, "name list cut short"));
    out.push_back(utf8_sanitize(b.substr(at, len)));
    at += len;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TopologyView>> TopologyView::open(TopologyImageSet images) {
  // The constructor is private, so make_unique cannot reach it. The images are moved in before
  // validate because every check reads them through bytes().
  std::unique_ptr<TopologyView> view(new TopologyView());
  view->images_ = std::move(images);
  // An empty optional file stands for a missing one; one cut short anywhere else (spatial.bin
  // too short for its record count included) is damage, refused by the checks below.
  QD_TRY(view->validate());
  return view;
}

Result<std::unique_ptr<TopologyView>> TopologyView::open_dir(const std::string& dir) {
  return open_files([&dir](std::string_view name) { return dir + "/" + std::string(name); });
}

Result<std::unique_ptr<TopologyView>> TopologyView::open_files(
    const std::function<std::string(std::string_view)>& path_of) {
  TopologyImageSet images;
  // kTopologyFiles is walked in its own order; the first file that fails stops the open.
  for (const TopologyFileInfo& info : kTopologyFiles) {
    std::string path = path_of(info.name);
    auto image = ByteImage::map_file(path);
    if (!image) {
      // Files of nothing but optional records: a missing one holds none. One that is there
      // but cannot be read is no missing file: its records would be lost without a word.
      if (image.error().os_code == ENOENT && (info.file == TopologyFile::Spatial ||
                                              info.file == TopologyFile::EdgeMeta ||
                                              info.file == TopologyFile::Collections)) {
        continue;
      }
      // Any other failure carries the path and the OS code.
      return fail(Error::io(path + ": " + image.error().message, image.error().os_code));
    }
    // Slots are indexed by the file's enum value; a skipped optional file leaves its slot as the
    // default-constructed image.
    images[size_t(info.file)] = std::move(*image);
  }
  return open(std::move(images));
}

Status TopologyView::validate() {
  // The required files are checked in this fixed order, so the same damage is always reported as
  // the same first refused header; the optional three follow, each only when present.
  static constexpr TopologyFile kCheckOrder[] = {TopologyFile::Nodes, TopologyFile::AdjFwd, TopologyFile::AdjRev,
                                                 TopologyFile::Idx,   TopologyFile::Slugs,  TopologyFile::Dict};
  // A refused header names its file.
  auto check_header = [&](TopologyFile f) -> Status {
    // The header check takes the file's bytes and its expected magic; on failure the file's name
    // is prefixed to its message.
    Status st = check_topology_header(bytes(f), topology_file_info(f).magic);
    if (!st) st.error().message = std::string(topology_file_info(f).name) + ": " + st.error().message;
    return st;
  };
  for (TopologyFile f : kCheckOrder) QD_TRY(check_header(f));
  for (TopologyFile f : {TopologyFile::Collections, TopologyFile::EdgeMeta, TopologyFile::Spatial}) {
    if (!bytes(f).empty()) QD_TRY(check_header(f));
  }

  std::string_view nodes = bytes(TopologyFile::Nodes);
  // The format version sits at 8 of nodes.bin and decides the record size here and the record
  // layout in every later read.
  version_ = load_u32(nodes, 8);
  QD_ASSIGN_OR_RETURN(node_count_, record_count(nodes, TopologyFile::Nodes,
                                                version_ >= 2 ? kNodeRecordSize : kLegacyNodeRecordSize));
  // Two counts that differ do not tell which file is wrong: both are named.
  auto expect_nodes = [&](TopologyFile f, uint64_t n) -> Status {
    if (n != node_count_) {
      return fail(corrupt(f, "count " + std::to_string(n) + " differs from the " + std::to_string(node_count_) +
                                 " nodes of nodes.bin (one of the two is damaged or from another checkpoint)"));
    }
    return {};
  };
  QD_ASSIGN_OR_RETURN(idx_count_, record_count(bytes(TopologyFile::Idx), TopologyFile::Idx, kIdxEntrySize));
  QD_TRY(expect_nodes(TopologyFile::Idx, idx_count_));
  // slugs.bin keeps its offset table at 24 and the adjacency files keep theirs at 32; each of
  // these holds one item per record.
  QD_ASSIGN_OR_RETURN(uint64_t slugs, offset_table(bytes(TopologyFile::Slugs), TopologyFile::Slugs, 24));
  QD_TRY(expect_nodes(TopologyFile::Slugs, slugs));
  for (TopologyFile f : {TopologyFile::AdjFwd, TopologyFile::AdjRev}) {
    QD_ASSIGN_OR_RETURN(uint64_t lists, offset_table(bytes(f), f, 32));
    QD_TRY(expect_nodes(f, lists));
  }

  std::string_view dict = bytes(TopologyFile::Dict);
  // Both name lists follow the header back to back: read_string_list moves at past the collection
  // names before the edge type names are read.
  size_t at = kTopologyHeaderSize;
  QD_TRY(read_string_list(dict, at, collection_names_));
  QD_TRY(read_string_list(dict, at, edge_type_names_));
  if (has_collection_lists()) {
    // collections.bin holds one list per collection name of dict.bin.
    QD_ASSIGN_OR_RETURN(uint64_t lists,
                        offset_table(bytes(TopologyFile::Collections), TopologyFile::Collections, 24));
    if (lists != collection_names_.size())
      return fail(corrupt(TopologyFile::Collections,
                          "count " + std::to_string(lists) + " differs from the " +
                              std::to_string(collection_names_.size()) +
                              " collection names of dict.bin (one of the two is damaged or from another checkpoint)"));
  }
  if (!bytes(TopologyFile::EdgeMeta).empty()) {
    QD_ASSIGN_OR_RETURN(meta_count_, offset_table(bytes(TopologyFile::EdgeMeta), TopologyFile::EdgeMeta, 24));
    if (meta_count_ > kMaxEdgeMetaEntries) return fail(corrupt(TopologyFile::EdgeMeta, "too many entries"));
  }
  if (!bytes(TopologyFile::Spatial).empty()) {
    QD_ASSIGN_OR_RETURN(spatial_count_, record_count(bytes(TopologyFile::Spatial), TopologyFile::Spatial,
                                                     kSpatialRecordSize));
  }

  // Hashes are kept in name order, so an adjacency item's type index picks its hash directly in
  // neighbors_at.
  edge_type_hashes_.reserve(edge_type_names_.size());
  for (const auto& name : edge_type_names_) edge_type_hashes_.push_back(edge_type_hash_of(name));
  // Of two names with one hash the later wins.
  for (uint32_t c = 0; c < collection_names_.size(); ++c)
    collection_index_.insert_or_assign(collection_hash_of(collection_names_[c]), c);
  // Every entry is held to the record it names at open, so no open reads a damaged entry as
  // an absent node (and no later check blames another file for it).
  for (uint64_t k = 0; version_ >= 2 && k < idx_count_; ++k) {
    uint64_t key = 0, index = 0;
    if (idx_entry_agrees(k, key, index)) continue;
    // A record whose slug does not give its id is named as every other road names it.
    std::optional<TopologyNodeRecord> rec = index < node_count_ ? node_record(index) : std::nullopt;
    // Takes the note idx_entry_agrees left; the fallback text stands when it noted nothing.
    std::string entry = damage_.take().value_or("topology: corrupt idx.bin");
    if (std::optional<Error> bad = rec ? record_damage(index, *rec, slug_at(index)) : std::nullopt) {
      // record_damage noted its own message as well; it is taken so the failed open leaves damage_
      // empty.
      damage_.take();
      return fail(std::move(*bad));
    }
    return fail(Error::invalid_data(std::move(entry)));
  }
  // One sparse key per block of kSparseKeyStride entries, rounded up: with a stride of 256, 600
  // entries give 3 keys, those of entries 0, 256 and 512.
  uint64_t keys = (idx_count_ + kSparseKeyStride - 1) / kSparseKeyStride;
  auto sparse = topology_read_id_column(bytes(TopologyFile::Idx), 24, 0, keys, kSparseKeyStride - 1);
  if (!sparse) return fail(corrupt(TopologyFile::Idx, "sparse keys out of range"));
  sparse_keys_ = std::move(*sparse);
  return {};
}

std::pair<uint64_t, bool> TopologyView::search_idx(NodeId id, uint64_t lo, uint64_t hi) const {
  std::string_view idx = bytes(TopologyFile::Idx);
  while (lo < hi) {
    // Taking lo + (hi - lo) / 2 keeps lo + hi from overflowing. The search relies on ascending
    // keys, which find_node_index checks around a miss.
    uint64_t mid = lo + (hi - lo) / 2;
    uint64_t key = load_u64(idx, 24 + kIdxEntrySize * mid);
    if (key == id) return {mid, true};
    if (key < id) lo = mid + 1;
    else hi = mid;
  }
  // On a miss, lo is where id would be inserted: the first entry whose key is greater.
  return {lo, false};
}

std::optional<uint64_t> TopologyView::find_node_index(NodeId id) const {
  uint64_t lo = 0, hi = idx_count_;
  if (!sparse_keys_.empty()) {
    // The block of 256 entries whose first key is the last one <= id.
    uint64_t p = uint64_t(std::upper_bound(sparse_keys_.begin(), sparse_keys_.end(), id) - sparse_keys_.begin());
    lo = p == 0 ? 0 : (p - 1) * kSparseKeyStride;
    hi = p == 0 ? 0 : std::min(idx_count_, p * kSparseKeyStride);
  }
  uint64_t key = 0, i = 0;
  auto [at, found] = search_idx(id, lo, hi);
  if (found) {
    // A found key counts only when its record keeps the same id; otherwise the damage is noted and
    // the answer is none.
    if (!idx_entry_agrees(at, key, i)) return std::nullopt;
    return i;
  }
  lo = at;
  // A key found nowhere lies between two neighbouring entries that hold: then no entry of
  // the sorted table had it, whatever damage lies elsewhere.
  if (version_ < 2) return std::nullopt;
  bool between = true;
  // The entry before the insertion point must agree and hold a smaller key, and the entry at it
  // must hold a larger one. A neighbour that does not agree ends the lookup with its own damage
  // noted.
  if (lo > 0) {
    if (!idx_entry_agrees(lo - 1, key, i)) return std::nullopt;
    between = key < id;
  }
  if (between && lo < idx_count_) {
    if (!idx_entry_agrees(lo, key, i)) return std::nullopt;
    between = key > id;
  }
  // Neighbours that agree but do not bracket id show the table is unsorted there, so the miss may
  // be false and is noted.
  if (!between) note_damage("idx.bin", "entries " + std::to_string(lo) + " and around are out of order");
  return std::nullopt;
}

bool TopologyView::idx_entry_agrees(uint64_t k, uint64_t& key, uint64_t& index) const {
  std::string_view idx = bytes(TopologyFile::Idx);
  // Each entry is a u64 key followed by the u64 record index. k must be below idx_count_, which
  // every caller here keeps.
  key = load_u64(idx, 24 + kIdxEntrySize * k);
  index = load_u64(idx, 32 + kIdxEntrySize * k);
  // The record index is bounded before any record is read, so a damaged index never reads past
  // nodes.bin.
  if (index >= node_count_) {
    note_damage("idx.bin", "entry " + std::to_string(k) + " names record " + std::to_string(index) + " of " +
                               std::to_string(node_count_));
    return false;
  }
  if (version_ < 2) return true;
  // A version 2 record keeps its id in its first 8 bytes.
  NodeId id = load_u64(bytes(TopologyFile::Nodes), 24 + kNodeRecordSize * index);
  if (id == key) return true;
  // The record's slug tells which of the two is wrong.
  std::optional<std::string_view> slug = slug_at(index);
  std::string_view files = "idx.bin or nodes.bin";
  // A slug hashing to the record's id shows nodes.bin and slugs.bin agree, so idx.bin is blamed. A
  // slug hashing to the key shows the record's id is the odd one out.
  if (slug && !slug->empty() && node_id_of(*slug) == id) files = "idx.bin";
  else if (slug && !slug->empty() && node_id_of(*slug) == key) files = "nodes.bin";
  note_damage(files, "idx.bin entry " + std::to_string(k) + " and record " + std::to_string(index) +
                         " keep different ids");
  return false;
}

std::optional<uint64_t> TopologyView::raw_index_of(NodeId id) const {
  // Searches the whole table without sparse keys or agreement checks, so it answers where
  // find_node_index would refuse; used only to decide which file to name.
  auto [at, found] = search_idx(id, 0, idx_count_);
  if (!found) return std::nullopt;
  return load_u64(bytes(TopologyFile::Idx), 32 + kIdxEntrySize * at);
}

// The error itself is discarded; only the note it leaves in damage_ matters.
void TopologyView::note_damage(std::string_view files, const std::string& what) const {
  (void)damage_error(files, what);
}

Error TopologyView::damage_error(std::string_view files, const std::string& what) const {
  Error e = Error::invalid_data("topology: corrupt " + std::string(files) + ": " + what);
  damage_.note(e.message);  // also for a caller that drops the error
  return e;
}

std::optional<Error> TopologyView::record_damage(uint64_t i, const TopologyNodeRecord& rec,
                                                 std::optional<std::string_view> slug) const {
  // Records before version 2 keep no id of their own, so there is nothing to compare.
  if (version_ < 2) return std::nullopt;
  auto where = [i] { return "record " + std::to_string(i); };
  if (!slug) return damage_error("slugs.bin", "the slug of " + where() + " is not valid UTF-8");
  // An edge end has no slug; a flipped flag or slug offset makes a node of one, or the
  // reverse.
  if (rec.edge_end_only || slug->empty()) {
    // An edge end with an empty slug is consistent.
    if (rec.edge_end_only && slug->empty()) return std::nullopt;
    // When the slug hashes to the record's id, the slug and id agree and only the flag in
    // nodes.bin can be wrong; otherwise either file may be.
    bool flag = !slug->empty() && node_id_of(*slug) == rec.id;
    return damage_error(flag ? "nodes.bin" : "nodes.bin or slugs.bin",
                        where() + (rec.edge_end_only ? " is an edge end with a slug" : " is a node without a slug"));
  }
  NodeId hashed = node_id_of(*slug);
  if (hashed == rec.id) {
    // Collection and spatial indices are bounded only once the id holds, so a record whose slug is
    // wrong is reported as that first.
    if (rec.collection_index != kTopologyNone && rec.collection_index >= collection_names_.size()) {
      return damage_error("nodes.bin", where() + " names collection " + std::to_string(rec.collection_index) + " of " +
                                           std::to_string(collection_names_.size()));
    }
    // Without spatial.bin, boxes come from derive_spatial by record index and the spatial index is
    // never read, so it is not bounded.
    if (!spatial_missing() && rec.spatial_index != kTopologyNone && rec.spatial_index >= spatial_count_) {
      return damage_error("nodes.bin", where() + " names spatial record " + std::to_string(rec.spatial_index) + " of " +
                                           std::to_string(spatial_count_));
    }
    return std::nullopt;
  }
  // idx.bin backs the record's id or the slug's hash: the other one is wrong.
  std::string_view files = "nodes.bin or slugs.bin";
  // raw_index_of tells which value idx.bin files under record i: if the stored id leads to i, the
  // slug is wrong; if the slug's hash does, the stored id is.
  if (raw_index_of(rec.id) == i) files = "slugs.bin";
  else if (raw_index_of(hashed) == i) files = "nodes.bin";
  return damage_error(files, "the slug of " + where() + " does not hash to its id");
}

std::optional<Error> TopologyView::listed_record_damage(uint64_t i) const {
  if (version_ < 2 || i >= node_count_) return std::nullopt;
  // The common case at the cost of one hash: the slug's bytes hash to the id the record
  // keeps, or an edge end keeps no slug.
  std::string_view nodes = bytes(TopologyFile::Nodes), slugs = bytes(TopologyFile::Slugs);
  const size_t at = 24 + kNodeRecordSize * i;
  // The slug range and the edge-end flag (bit kEdgeEndOnly of the u16 at 28) are read straight
  // from the bytes, so the common case builds no record.
  const uint64_t start = load_u64(slugs, 24 + 8 * i), end = load_u64(slugs, 32 + 8 * i);
  std::string_view slug = slugs.substr(start, end - start);
  const bool edge_end = (load_u16(nodes, at + 28) & kEdgeEndOnly) != 0;
  if (edge_end ? slug.empty() : !slug.empty() && node_id_of(slug) == load_u64(nodes, at)) return std::nullopt;
  // Only on a mismatch is the full record decoded and handed to record_damage, which names the
  // file and notes the damage; node_record cannot be none here as i < node_count_.
  return record_damage(i, *node_record(i), slug_at(i));
}

std::optional<TopologyNodeRecord> TopologyView::node_record(uint64_t i) const {
  if (i >= node_count_) return std::nullopt;
  std::string_view b = bytes(TopologyFile::Nodes);
  TopologyNodeRecord r;
  // Version 2 layout: id at 0, payload offset at 8, length at 16, collection index at 20, spatial
  // index at 24, flags u16 at 28.
  if (version_ >= 2) {
    size_t at = 24 + kNodeRecordSize * i;
    r.id = load_u64(b, at);
    r.payload_offset = load_u64(b, at + 8);
    r.payload_len = load_u32(b, at + 16);
    r.collection_index = load_u32(b, at + 20);
    r.spatial_index = load_u32(b, at + 24);
    r.edge_end_only = (load_u16(b, at + 28) & kEdgeEndOnly) != 0;
  } else {
    // Older records start with the payload offset and keep no id or flags. The id is the slug's
    // hash (0 without a readable slug), and edge_end_only stays false.
    size_t at = 24 + kLegacyNodeRecordSize * i;
    r.payload_offset = load_u64(b, at);
    r.payload_len = load_u32(b, at + 8);
    r.collection_index = load_u32(b, at + 12);
    r.spatial_index = load_u32(b, at + 16);
    auto slug = slug_at(i);
    r.id = slug ? node_id_of(*slug) : 0;
  }
  return r;
}

uint64_t TopologyView::payload_extent() const {
  std::string_view b = bytes(TopologyFile::Nodes);
  const bool v2 = version_ >= 2;
  const size_t record = v2 ? kNodeRecordSize : kLegacyNodeRecordSize;
  uint64_t extent = 0;
  for (uint64_t i = 0; i < node_count_; ++i) {
    size_t at = 24 + record * i;
    // Edge ends point at no payload; before version 2 no record carries the flag.
    if (v2 && (load_u16(b, at + 28) & kEdgeEndOnly) != 0) continue;
    uint64_t offset = load_u64(b, at + (v2 ? 8 : 0));
    uint32_t len = load_u32(b, at + (v2 ? 16 : 8));
    // A zero-length payload does not extend the file, whatever its offset.
    if (len == 0) continue;
    // A damaged offset near the top of the range saturates instead of wrapping.
    uint64_t end = offset > UINT64_MAX - len ? UINT64_MAX : offset + len;
    // With offset UINT64_MAX - 3 and length 10, end is UINT64_MAX rather than 6.
    extent = std::max(extent, end);
  }
  return extent;
}

std::optional<NodeId> TopologyView::node_id_at(uint64_t i) const {
  if (i >= node_count_) return std::nullopt;
  // Version 2 reads the stored id directly, with no slug read or hash.
  if (version_ >= 2) return load_u64(bytes(TopologyFile::Nodes), 24 + kNodeRecordSize * i);
  auto slug = slug_at(i);
  if (!slug) return std::nullopt;
  return node_id_of(*slug);
}

std::optional<std::string_view> TopologyView::slug_at(uint64_t i) const {
  if (i >= node_count_) return std::nullopt;
  // slugs.bin holds one item per record, as open checked, so the bound on node_count_ also bounds
  // its table.
  return text_at(TopologyFile::Slugs, i);
}

std::optional<std::string_view> TopologyView::text_at(TopologyFile f, uint64_t i) const {
  std::string_view b = bytes(f);
  // Entries i and i + 1 of the table at 24 bound the item. Open checked they ascend and stay
  // inside the file, so substr never throws. i must be below the table's count.
  uint64_t start = load_u64(b, 24 + 8 * i), end = load_u64(b, 32 + 8 * i);
  std::string_view text = b.substr(start, end - start);
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

std::optional<TopologyNode> TopologyView::node(NodeId id) const {
  auto i = find_node_index(id);
  if (!i) return std::nullopt;
  return node_at(*i);
}

std::optional<TopologyNode> TopologyView::node_at(uint64_t i) const {
  auto rec = node_record(i);
  if (!rec) return std::nullopt;
  auto slug = slug_at(i);
  // Damage is checked before the edge-end and slug tests. A damaged record reads as none with
  // damage noted; a healthy edge end reads as none with nothing noted.
  if (record_damage(i, *rec, slug) || rec->edge_end_only || !slug) return std::nullopt;
  TopologyNode node{i, *slug, {}, kTopologyNone, spatial_meta(i), rec->payload_offset, rec->payload_len};
  // A collection index outside the names leaves the node without a collection; version 2 records
  // with one are already refused by record_damage.
  if (rec->collection_index < collection_names_.size()) {
    node.collection = collection_names_[rec->collection_index];
    node.collection_index = rec->collection_index;
  }
  return node;
}

std::optional<SpatialMeta> TopologyView::spatial_meta(uint64_t i) const {
  // Without spatial.bin only boxes stored by derive_spatial exist; none is given before it runs.
  if (spatial_missing()) {
    auto it = derived_spatial_.find(i);
    if (it == derived_spatial_.end()) return std::nullopt;
    return it->second;
  }
  auto rec = node_record(i);
  // An index at or past the record count found at open reads as no box.
  if (!rec || rec->spatial_index >= spatial_count_) return std::nullopt;
  std::string_view b = bytes(TopologyFile::Spatial);
  size_t at = 24 + kSpatialRecordSize * size_t(rec->spatial_index);
  double v[6];
  // Six doubles are copied byte by byte from the record's start, so no aligned load is needed.
  std::memcpy(v, b.data() + at, sizeof v);
  return SpatialMeta{v[0], v[1], v[2], v[3], v[4], v[5]};
}

Result<std::vector<TopologyAdjItem>> TopologyView::adjacency_list(bool outgoing, uint64_t i) const {
  std::vector<TopologyAdjItem> out;
  // A fresh scratch per call; callers reading many lists use adjacency_list_into with their own.
  IndexList scratch;
  QD_TRY(adjacency_list_into(outgoing, i, scratch, out));
  return out;
}

Status TopologyView::adjacency_list_into(bool outgoing, uint64_t i, IndexList& scratch,
                                         std::vector<TopologyAdjItem>& out) const {
  // out is cleared first, so a record past the end gives an empty list rather than stale items.
  out.clear();
  if (i >= node_count_) return {};
  TopologyFile f = outgoing ? TopologyFile::AdjFwd : TopologyFile::AdjRev;
  QD_TRY(index_list_at(f, 32, i, scratch));
  std::string_view b = bytes(f);
  // The two u32 arrays follow the data bytes, inside the list's range.
  size_t n = scratch.indices.size(), at = scratch.end;
  // ... and end it: the lists lie back to back.
  if (load_u64(b, 40 + 8 * i) - at != 8 * uint64_t(n))
    return fail(damage_error(topology_file_info(f).name, "list " + std::to_string(i) + " is damaged"));
  out.resize(n);
  // Item k takes its type from the first u32 array and its edgemeta index from the second, n
  // entries later.
  for (size_t k = 0; k < n; ++k) out[k] = {scratch.indices[k], load_u32(b, at + 4 * k), load_u32(b, at + 4 * (n + k))};
  return {};
}

Status TopologyView::index_list_at(TopologyFile f, size_t table, uint64_t i, IndexList& out) const {
  std::string_view b = bytes(f);
  // Entries i and i + 1 of the table bound list i; decode_index_list_into gives false for a list
  // that does not fit that range.
  if (!decode_index_list_into(b, load_u64(b, table + 8 * i), load_u64(b, table + 8 * (i + 1)), out)) {
    return fail(damage_error(topology_file_info(f).name, "list " + std::to_string(i) + " is damaged"));
  }
  return {};
}

Result<AdjList> TopologyView::neighbors(bool outgoing, NodeId id) const {
  auto i = find_node_index(id);
  // An unknown id is no error: it gives an empty list, with any damage find_node_index noted left
  // for take_damage.
  if (!i) return AdjList();
  return neighbors_at(outgoing, *i);
}

std::optional<Error> TopologyView::adjacency_item_damage(bool outgoing, uint64_t i, const TopologyAdjItem& item) const {
  const bool has_meta = !bytes(TopologyFile::EdgeMeta).empty();
  std::string wrong;
  const char* other = "";
  // The checks run in order, neighbour, edge type, then edgemeta index, and the first that fails
  // names the other file.
  if (item.neighbour >= node_count_) {
    wrong = "names record " + std::to_string(item.neighbour) + " of " + std::to_string(node_count_);
    other = "nodes.bin";
  } else if (item.type >= edge_type_hashes_.size()) {
    wrong = "names edge type " + std::to_string(item.type) + " of " + std::to_string(edge_type_hashes_.size());
    other = "dict.bin";
  } else if (has_meta && item.meta != kTopologyNone && item.meta >= meta_count_) {
    wrong = "names edgemeta entry " + std::to_string(item.meta) + " of " + std::to_string(meta_count_);
    other = "edgemeta.bin";
  }
  if (wrong.empty()) return std::nullopt;
  // The count of the other file's table may be the damaged one.
  const TopologyFile f = outgoing ? TopologyFile::AdjFwd : TopologyFile::AdjRev;
  return damage_error(std::string(topology_file_info(f).name) + " or " + other, "list " + std::to_string(i) + " " + wrong);
}

std::optional<Error> TopologyView::listed_member_damage(uint32_t c, uint64_t i, const TopologyNodeRecord& rec) const {
  // The writer lists a collection's own stored nodes only: a record of no collection (or an
  // edge end) that a list names would be found by get() and missed by a scan.
  if (version_ < 2 || (!rec.edge_end_only && rec.collection_index == c)) return std::nullopt;
  return damage_error("collections.bin or nodes.bin",
                      "list " + std::to_string(c) + " names record " + std::to_string(i) + " of another collection");
}

Result<AdjList> TopologyView::neighbors_at(bool outgoing, uint64_t i) const {
  AdjList out;
  QD_ASSIGN_OR_RETURN(auto items, adjacency_list(outgoing, i));
  out.reserve(items.size());
  for (const TopologyAdjItem& item : items) {
    // Any damaged item fails the whole call instead of shortening the list.
    if (std::optional<Error> bad = adjacency_item_damage(outgoing, i, item)) return fail(std::move(*bad));
    // A neighbour whose id is wrong would be looked up under that id and read as absent.
    if (std::optional<Error> bad = listed_record_damage(item.neighbour)) return fail(std::move(*bad));
    auto neighbour = node_id_at(item.neighbour);
    if (!neighbour) continue;  // before version 2, a record without a readable slug
    // An edgemeta index below meta_count_ becomes a reference by setting kTopologyRefBit; any
    // other index becomes kNoMeta.
    EdgeRef ref = item.meta < meta_count_ ? EdgeRef(item.meta | kTopologyRefBit) : kNoMeta;
    out.push_back({*neighbour, edge_type_hashes_[item.type], ref});
  }
  return out;
}

std::optional<std::string_view> TopologyView::edge_meta_text(EdgeRef ref) const {
  // References at or above kNoMeta are no edgemeta references; below it the ref bit is masked off
  // to recover the entry index.
  if (ref >= kNoMeta) return std::nullopt;
  uint64_t j = uint32_t(ref) & ~kTopologyRefBit;
  if (j >= meta_count_) return std::nullopt;
  std::optional<std::string_view> text = text_at(TopologyFile::EdgeMeta, j);
  // A text that is not valid UTF-8 notes damage here just as one that is not a JSON object does.
  if (!text || !is_json_object_text(*text)) {
    note_damage("edgemeta.bin", "entry " + std::to_string(j) + " is not a JSON object");
    return std::nullopt;
  }
  return text;
}

std::optional<std::string_view> TopologyView::edge_meta_entry(uint64_t j) const {
  if (j >= meta_count_) return std::nullopt;
  return text_at(TopologyFile::EdgeMeta, j);
}

Error edge_meta_not_json(uint64_t entry, std::string_view why) {
  return Error::invalid_data("topology: corrupt edgemeta.bin: entry " + std::to_string(entry) + " is not JSON: " +
                             std::string(why));
}

Status TopologyView::check_edge_meta_json() const {
  for (uint64_t j = 0; j < meta_count_; ++j) {
    std::optional<std::string_view> text = text_at(TopologyFile::EdgeMeta, j);
    // Entries that are not valid UTF-8 are passed over, so only readable texts are parsed, in
    // entry order.
    if (!text) continue;
    if (auto value = parse_json(*text); !value) return fail(edge_meta_not_json(j, value.error().full_message()));
  }
  return {};
}

Result<std::optional<std::vector<uint64_t>>> TopologyView::collection_node_indices(CollectionHash collection) const {
  auto it = collection_index_.find(collection);
  // Neither an unknown collection nor a set without collections.bin is an error: both give an
  // empty optional.
  if (it == collection_index_.end() || !has_collection_lists()) return std::optional<std::vector<uint64_t>>();
  IndexList list;
  // The table of collections.bin sits at 24, so list c spans its entries c and c + 1.
  QD_TRY(index_list_at(TopologyFile::Collections, 24, it->second, list));
  // The lists lie back to back: each ends where the next begins.
  if (list.end != load_u64(bytes(TopologyFile::Collections), 32 + 8 * uint64_t(it->second)))
    return fail(damage_error("collections.bin", "list " + std::to_string(it->second) + " is damaged"));
  return std::optional<std::vector<uint64_t>>(std::move(list.indices));
}

Error TopologyView::member_list_damage(uint32_t list) const {
  return damage_error("collections.bin", "list " + std::to_string(list) + " names a record twice or past the end");
}

Result<std::optional<std::vector<NodeId>>> TopologyView::collection_node_ids(CollectionHash collection,
                                                                           bool check_ids) const {
  QD_ASSIGN_OR_RETURN(auto indices, collection_node_indices(collection));
  if (!indices) return std::optional<std::vector<NodeId>>();
  std::vector<NodeId> ids;
  ids.reserve(indices->size());
  // collection_index_of cannot be none here: collection_node_indices gave a list only for a named
  // collection.
  const uint32_t c = *collection_index_of(collection);
  // Lists of more than 64 entries find duplicates with a bitmap over every record. Shorter lists
  // scan the entries before k, at most 64 * 63 / 2 comparisons, to avoid allocating node_count_
  // bits.
  std::vector<bool> listed(indices->size() > 64 ? node_count_ : 0);
  for (size_t k = 0; k < indices->size(); ++k) {
    // The writer lists a collection's own stored nodes, each once.
    const uint64_t i = (*indices)[k];
    auto rec = node_record(i);
    bool again = false;
    if (rec && !listed.empty()) {
      again = listed[i];
      listed[i] = true;
    } else if (rec) {
      again = std::find(indices->begin(), indices->begin() + k, i) != indices->begin() + k;
    }
    // A record past the end (node_record gives none) or one named twice makes the whole list
    // damaged.
    if (!rec || again) return fail(member_list_damage(c));
    if (std::optional<Error> bad = listed_member_damage(c, i, *rec)) return fail(std::move(*bad));
    if (rec->edge_end_only) continue;
    // A record whose id is wrong would be looked up under that id and read as absent.
    if (std::optional<Error> bad = check_ids ? listed_record_damage(i) : std::nullopt) return fail(std::move(*bad));
    // Before version 2, a record without a readable slug has no id and is left out of the result.
    if (auto id = node_id_at(i)) ids.push_back(*id);
  }
  return std::optional<std::vector<NodeId>>(std::move(ids));
}

Result<std::shared_ptr<const std::vector<NodeId>>> TopologyView::member_ids(CollectionHash collection) const {
  {
    // The lock is held only for the cache lookups, not while the list is decoded and checked.
    std::lock_guard lock(members_->mu);
    if (auto it = members_->lists.find(collection); it != members_->lists.end()) return it->second;
  }
  // Failures return here without touching the cache, so a later call tries again.
  QD_ASSIGN_OR_RETURN(auto ids, collection_node_ids(collection));
  std::shared_ptr<const std::vector<NodeId>> list;
  if (ids) list = std::make_shared<const std::vector<NodeId>>(std::move(*ids));
  std::lock_guard lock(members_->mu);
  // If another thread stored this collection meanwhile, try_emplace keeps that entry and both
  // callers get the same list; a null pointer is kept for an unnamed collection too.
  return members_->lists.try_emplace(collection, std::move(list)).first->second;
}

std::optional<bool> TopologyView::listed_member(NodeId id, uint32_t c) const {
  if (version_ < 2) return std::nullopt;
  // Without collections.bin no list names a member.
  if (!has_collection_lists()) return false;
  std::optional<uint64_t> i = find_node_index(id);
  std::optional<TopologyNodeRecord> rec = i ? node_record(*i) : std::nullopt;
  // An unknown id, an edge end or a record of another collection is no member; a record of c is
  // one only if its slug hashes to its id.
  if (!rec || rec->edge_end_only || rec->collection_index != c) return false;
  return !listed_record_damage(*i);
}

std::shared_ptr<const TopologyView::MemberPlaces> TopologyView::member_places(CollectionHash collection) const {
  {
    std::lock_guard lock(members_->mu);
    if (auto it = members_->places.find(collection); it != members_->places.end()) return it->second;
  }
  auto ids = member_ids(collection);
  // A failed or null member list gives null and caches nothing, so the next call retries
  // member_ids.
  if (!ids || !*ids) return nullptr;
  auto places = std::make_shared<MemberPlaces>();
  places->reserve((*ids)->size());
  // try_emplace keeps the first position of an id listed twice; positions are u32, as MemberPlaces
  // holds them.
  for (uint32_t pos = 0; pos < (*ids)->size(); ++pos) places->try_emplace((**ids)[pos], pos);
  std::lock_guard lock(members_->mu);
  // As in member_ids, a map stored by another thread meanwhile wins and is returned to both
  // callers.
  return members_->places.try_emplace(collection, std::move(places)).first->second;
}

}  // namespace qd
