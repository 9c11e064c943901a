// TopologyView: read-only lookups over the nine topology files (formats in
// topology_format.h), in place, over mapped or in-memory images.
//
// Opening checks every header, every count against the node count and the name counts,
// and every offset table (each offset table ascends from the end of the table to at most
// the end of its file), so later lookups read fixed-size records and offset-table ranges
// without further checks. What open does not walk is checked where it is read: the index
// lists and u32 arrays inside an adjacency or collection range (a damaged list is an
// invalid-data error of that lookup), and every index that points at another record or
// name. Open costs the headers, the three name lists, the offset tables and the sparse key
// table; no node record is read.
//
// Damage that a lookup can tell at little cost is noted (take_damage) and the lookup answers
// none, so the caller of a lookup that gave none tells damage from absence by taking it.
// With version 2 records: a stored node's slug hashes to the id its record keeps (also for
// each record a collection or adjacency list names, before its id is used); an idx.bin
// entry names a record of its key, and a key it lacks lies between two such entries; an
// index (collection, spatial record, neighbour, edge type, edgemeta entry) is none or inside
// its table; a collection lists ascending records of that collection; an edgemeta entry is a
// JSON object. What no such check covers (one valid index turned into another, a value in a
// record) is left to the checksums of the opens that read the files whole.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/edge_store.h"
#include "core/node_table.h"
#include "format/ids.h"
#include "format/topology_format.h"
#include "util/byte_image.h"
#include "util/read_failure.h"
#include "util/result.h"

namespace qd {

// One nodes.bin record; the two 32-bit indices keep kTopologyNone for none.
struct TopologyNodeRecord {
  NodeId id = 0;  // version 0/1: SeaHash of the slug, 0 without a readable slug
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t collection_index = kTopologyNone;
  uint32_t spatial_index = kTopologyNone;
  bool edge_end_only = false;  // an edge end that is no stored node
  bool operator==(const TopologyNodeRecord&) const = default;
};

// A stored node as the files give it; texts borrowed from the view.
struct TopologyNode {
  uint64_t index = 0;
  std::string_view slug;
  std::string_view collection;  // empty: none
  uint32_t collection_index = kTopologyNone;
  std::optional<SpatialMeta> spatial;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
};

// One adjacency entry as stored: neighbour node index, edge type index, edgemeta index.
struct TopologyAdjItem {
  uint64_t neighbour = 0;
  uint32_t type = 0;
  uint32_t meta = kTopologyNone;
  bool operator==(const TopologyAdjItem&) const = default;
};

using TopologyImageSet = std::array<ByteImage, kTopologyFileCount>;

class TopologyView {
 public:
  // Opens a view over the images (indexed by TopologyFile). An empty spatial.bin,
  // edgemeta.bin or collections.bin image stands for a file that is missing: it holds no
  // records (see derive_spatial and has_collection_lists for what stands in). Errors
  // (invalid data): the header check's texts, checked in the order nodes, adj_fwd,
  // adj_rev, idx, slugs, dict, collections, edgemeta, spatial; "topology: corrupt
  // <file>: <what>" for a count or offset table that does not fit its file or the other
  // files.
  static Result<std::unique_ptr<TopologyView>> open(TopologyImageSet images);
  // Maps the files of a directory and opens them. A spatial.bin, edgemeta.bin or
  // collections.bin that is not there (ENOENT) is empty; any other file that cannot be
  // mapped, and one of those three that is there but cannot be, gives its OS error.
  static Result<std::unique_ptr<TopologyView>> open_dir(const std::string& dir);
  // The same, with each file found where `path_of` (given its name) says.
  static Result<std::unique_ptr<TopologyView>> open_files(const std::function<std::string(std::string_view)>& path_of);

  TopologyView(const TopologyView&) = delete;
  TopologyView& operator=(const TopologyView&) = delete;

  // Records in nodes.bin, edge ends included.
  uint64_t node_count() const { return node_count_; }
  uint32_t version() const { return version_; }
  const std::vector<std::string>& collection_names() const { return collection_names_; }
  const std::vector<std::string>& edge_type_names() const { return edge_type_names_; }
  const std::vector<EdgeTypeHash>& edge_type_hashes() const { return edge_type_hashes_; }
  const std::vector<NodeId>& sparse_keys() const { return sparse_keys_; }

  // The node index of an id (an edge end's too); none when idx.bin has no such key.
  std::optional<uint64_t> find_node_index(NodeId id) const;
  // Lets go of the file pages read so far (opening reads every offset table and the
  // sparse keys): a view kept open holds only what its lookups touch.
  void drop_resident_pages() const {
    for (const ByteImage& image : images_) image.drop_resident();
  }
  // Record i; none past the end.
  std::optional<TopologyNodeRecord> node_record(uint64_t i) const;
  // The end of the furthest payload a stored node points at in the payload file (0
  // without one): the length that file must have at least.
  uint64_t payload_extent() const;
  // Slug of record i, borrowed; none past the end or when not valid UTF-8.
  std::optional<std::string_view> slug_at(uint64_t i) const;
  // The stored node with this id; none for an unknown id, an edge end, or a record
  // without a readable slug.
  std::optional<TopologyNode> node(NodeId id) const;
  // The stored node of record i; none for an edge end, past the end or without a readable
  // slug.
  std::optional<TopologyNode> node_at(uint64_t i) const;
  // The id of record i, edge ends included; none past the end or, before version 2, for a
  // record without a readable slug.
  std::optional<NodeId> id_at(uint64_t i) const { return node_id_at(i); }
  // A collection list (by its place) that names a record twice or one past the end: what the
  // writer never lists, which every reader of the list refuses.
  Error member_list_damage(uint32_t list) const;
  // Whether record i, named by collection list c, is a stored node of that collection: none
  // when it is, else the damage, noted. Every open holds each listed record to it.
  std::optional<Error> listed_member_damage(uint32_t c, uint64_t i, const TopologyNodeRecord& rec) const;
  // The index of a collection in dict.bin; none for one the files do not name.
  std::optional<uint32_t> collection_index_of(CollectionHash collection) const {
    auto it = collection_index_.find(collection);
    if (it == collection_index_.end()) return std::nullopt;
    return it->second;
  }
  // Spatial record of node i; none without one.
  std::optional<SpatialMeta> spatial_meta(uint64_t i) const;
  // How many nodes of the files have a spatial box.
  uint64_t spatial_count() const { return spatial_count_; }
  // Whether the set lacks spatial.bin: its nodes' boxes are then those derive_spatial gives.
  bool spatial_missing() const { return bytes(TopologyFile::Spatial).empty(); }
  // For a set without spatial.bin: the box of each stored node record, from `box_of` (its
  // payload offset and length), stands in for the file's records. Nothing otherwise.
  template <class F>
  void derive_spatial(F&& box_of) {
    if (!spatial_missing()) return;
    derived_spatial_.clear();
    for (uint64_t i = 0; i < node_count_; ++i) {
      std::optional<TopologyNodeRecord> rec = node_record(i);
      if (!rec || rec->edge_end_only) continue;
      if (std::optional<SpatialMeta> box = box_of(rec->payload_offset, rec->payload_len))
        derived_spatial_.emplace(i, *box);
    }
    spatial_count_ = derived_spatial_.size();
  }
  // Whether the set has collections.bin. Without it no collection lists a member: the
  // members are the stored nodes whose records name the collection, in record order.
  bool has_collection_lists() const { return !bytes(TopologyFile::Collections).empty(); }

  // Outgoing (adj_fwd.bin) or incoming (adj_rev.bin) entries of node i as stored; empty
  // past the end. Errors: a damaged list.
  Result<std::vector<TopologyAdjItem>> adjacency_list(bool outgoing, uint64_t i) const;
  // The same into `out`, decoding through `scratch`: a caller reading every list reuses
  // both instead of allocating per list.
  Status adjacency_list_into(bool outgoing, uint64_t i, IndexList& scratch, std::vector<TopologyAdjItem>& out) const;
  // The edges of a node as edge-store entries: neighbour NodeId, type hash, and the
  // edgemeta entry as reference (bit 31 set) or kNoMeta. Entries whose neighbour or type
  // index is out of range are passed over, a metadata index out of range reads as none.
  // Empty for an unknown id. Errors: a damaged list.
  Result<AdjList> neighbors(bool outgoing, NodeId id) const;
  // neighbors() of record i; empty past the end.
  Result<AdjList> neighbors_at(bool outgoing, uint64_t i) const;
  // The metadata JSON text of an edgemeta reference; none for another reference, one out
  // of range or a text that is not valid UTF-8, and none with damage noted for one that
  // is not a JSON object.
  std::optional<std::string_view> edge_meta_text(EdgeRef ref) const;
  // The text of edgemeta entry j as stored, unchecked (a whole-file load parses it and
  // reports what it found); none out of range or not valid UTF-8.
  std::optional<std::string_view> edge_meta_entry(uint64_t j) const;
  // Whether every edgemeta entry that is valid UTF-8 reads as JSON. Errors: the first that
  // does not, naming edgemeta.bin and the entry.
  Status check_edge_meta_json() const;
  // Member ids of a collection in node-index order; none for a collection the files do
  // not name. Errors: a damaged list.
  // With `check_ids`, each listed record's id is checked against its slug first (damage
  // noted): a lookup under a wrong id would read the node as absent. A whole load, which
  // takes each node's id from its slug, passes false.
  Result<std::optional<std::vector<NodeId>>> collection_node_ids(CollectionHash collection,
                                                                 bool check_ids = true) const;
  // collection_node_ids with the ids checked, read once per view and kept (the files never
  // change under it), so a read that needs a collection's members does not decode and check
  // the whole list each time; null for a collection the files do not name. Errors (not
  // kept): collection_node_ids's.
  Result<std::shared_ptr<const std::vector<NodeId>>> member_ids(CollectionHash collection) const;
  // Each member's place in member_ids, worked out once per view and kept; null where
  // member_ids is, or fails.
  using MemberPlaces = absl::flat_hash_map<NodeId, uint32_t>;
  std::shared_ptr<const MemberPlaces> member_places(CollectionHash collection) const;
  // Whether collection list `c` holds id, read from the id's own record (its collection and
  // its slug's hash), so one lookup reads a few pages; none when the files cannot tell so
  // (before version 2), and member_places must.
  std::optional<bool> listed_member(NodeId id, uint32_t c) const;
  // The record indices collections.bin lists for a collection, unchecked (past the end or
  // edge ends included); none for a collection the files do not name. Errors: a damaged list.
  Result<std::optional<std::vector<uint64_t>>> collection_node_indices(CollectionHash collection) const;

  // The bytes of file f as the view holds them (empty for an optional file not there).
  std::string_view bytes(TopologyFile f) const { return images_[size_t(f)].bytes(); }

  // What the first lookup that found damage since the last call found: "topology: corrupt
  // <file>: <what>" (two files when either may hold the damage); none when none did.
  std::optional<std::string> take_damage() const { return damage_.take(); }

  // Whether stored node i's record and slug agree (version 2: the slug hashes to the id):
  // none when they do, else the damage, noted. Edge ends have no slug. Every open
  // holds each record it reads to this one rule.
  std::optional<Error> record_damage(uint64_t i, const TopologyNodeRecord& rec,
                                     std::optional<std::string_view> slug) const;

 private:
  TopologyView() = default;
  Status validate();
  // Item i of the offset table at 24 of file f (slugs, edgemeta), when valid UTF-8.
  std::optional<std::string_view> text_at(TopologyFile f, uint64_t i) const;
  // The index list that starts item i of the offset table at `table` of file f (an
  // adjacency or collection list), into `out`. Errors: a list that does not fit its item.
  Status index_list_at(TopologyFile f, size_t table, uint64_t i, IndexList& out) const;
  // The id of record i, edge ends included; none past the end or, before version 2, for
  // a record without a readable slug.
  std::optional<NodeId> node_id_at(uint64_t i) const;
  // Notes damage found by a lookup (see take_damage); `files` names the file or files.
  void note_damage(std::string_view files, const std::string& what) const;
  // The same as an invalid-data error of the lookup.
  Error damage_error(std::string_view files, const std::string& what) const;
  // record_damage of record i as a list names it (none past the end, which the list's own
  // checks find).
  std::optional<Error> listed_record_damage(uint64_t i) const;
  // Whether idx.bin entry k (inside the table) keeps the id of the record it names, noting
  // damage when not; its key and record index into `key` and `index`.
  bool idx_entry_agrees(uint64_t k, uint64_t& key, uint64_t& index) const;
  // Unchecked: the record index idx.bin gives for `id`, for telling which file is damaged.
  std::optional<uint64_t> raw_index_of(NodeId id) const;
  // The binary search of idx.bin entries [lo, hi) for `id`: the entry holding it (found),
  // or where it would stand.
  std::pair<uint64_t, bool> search_idx(NodeId id, uint64_t lo, uint64_t hi) const;

  TopologyImageSet images_;
  std::vector<std::string> collection_names_;
  std::vector<std::string> edge_type_names_;
  std::vector<EdgeTypeHash> edge_type_hashes_;
  std::vector<NodeId> sparse_keys_;
  absl::flat_hash_map<CollectionHash, uint32_t> collection_index_;
  // Boxes by record index, for a set without spatial.bin (derive_spatial).
  absl::flat_hash_map<uint64_t, SpatialMeta> derived_spatial_;
  uint64_t node_count_ = 0;
  uint64_t idx_count_ = 0;
  uint64_t spatial_count_ = 0;
  uint64_t meta_count_ = 0;
  uint32_t version_ = 0;
  ReadFailure damage_;
  struct MemberCache {
    std::mutex mu;
    absl::flat_hash_map<CollectionHash, std::shared_ptr<const std::vector<NodeId>>> lists;
    absl::flat_hash_map<CollectionHash, std::shared_ptr<const MemberPlaces>> places;
  };
  std::unique_ptr<MemberCache> members_ = std::make_unique<MemberCache>();
};

// The error of edgemeta entry `entry` whose text does not read as JSON (`why`: the
// reader's message).
Error edge_meta_not_json(uint64_t entry, std::string_view why);

}  // namespace qd
