// The in-memory node table: NodeData entries keyed by NodeId, and the borrowed-or-owned
// reference that lookups hand out.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "core/member_list.h"
#include "core/version_stamp.h"
#include "format/ids.h"
#include "util/result.h"

namespace qd {

struct SpatialMeta {
  double centroid_lat = 0, centroid_lon = 0;
  double bbox_min_lat = 0, bbox_min_lon = 0;
  double bbox_max_lat = 0, bbox_max_lon = 0;
  bool operator==(const SpatialMeta&) const = default;
};

// A 16-byte string: up to 15 bytes inline, longer texts on the heap. Slugs are short, so
// most nodes carry theirs without an allocation and without std::string's 32 bytes.
class CompactString {
 public:
  CompactString() { set_inline_len(0); }
  explicit CompactString(std::string_view s) { assign(s); }
  CompactString(const CompactString& o) : CompactString(o.view()) {}
  CompactString& operator=(const CompactString& o) {
    if (this != &o) { release(); assign(o.view()); }
    return *this;
  }
  CompactString(CompactString&& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    o.set_inline_len(0);
  }
  CompactString& operator=(CompactString&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(buf_, o.buf_, sizeof buf_);
      o.set_inline_len(0);
    }
    return *this;
  }
  ~CompactString() { release(); }

  std::string_view view() const {
    if (on_heap()) {
      const char* p;
      uint32_t n;
      std::memcpy(&p, buf_, sizeof p);
      std::memcpy(&n, buf_ + 8, sizeof n);
      return {p, n};
    }
    return {buf_, size_t(kInline - uint8_t(buf_[15]))};
  }
  // Heap bytes held (0 inline).
  size_t heap_bytes() const { return on_heap() ? view().size() : 0; }

 private:
  static constexpr size_t kInline = 15;
  static constexpr uint8_t kHeapMark = 0xFF;
  bool on_heap() const { return uint8_t(buf_[15]) == kHeapMark; }
  // Inline: byte 15 holds 15 - length, which is 0 (a terminator) for a full buffer.
  void set_inline_len(size_t n) { buf_[15] = char(kInline - n); }
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(buf_, s.data(), s.size());
      set_inline_len(s.size());
      return;
    }
    char* p = static_cast<char*>(std::malloc(s.size()));
    if (!p) fatal("quendal: out of memory");
    std::memcpy(p, s.data(), s.size());
    uint32_t n = uint32_t(s.size());
    std::memcpy(buf_, &p, sizeof p);
    std::memcpy(buf_ + 8, &n, sizeof n);
    buf_[15] = char(kHeapMark);
  }
  void release() {
    if (on_heap()) {
      char* p;
      std::memcpy(&p, buf_, sizeof p);
      std::free(p);
      set_inline_len(0);
    }
  }
  alignas(8) char buf_[16];
};

// One node table entry. Kept small: the collection name is interned by the Database (the
// entry holds a pointer to a string that lives as long as the Database, or null for none),
// the spatial box is a separate allocation present only for geometry payloads.
class NodeData {
 public:
  NodeData() = default;
  NodeData(std::string_view slug, const std::string* collection, std::unique_ptr<SpatialMeta> spatial,
           uint64_t offset, uint32_t len)
      : slug_(slug), collection_(collection), spatial_(std::move(spatial)),
        payload_offset(offset), payload_len(len) {}
  NodeData(NodeData&&) noexcept = default;
  NodeData& operator=(NodeData&&) noexcept = default;
  // Deep copy (the interned collection pointer is shared).
  NodeData clone() const {
    NodeData c(slug_.view(), collection_, spatial_ ? std::make_unique<SpatialMeta>(*spatial_) : nullptr,
               payload_offset, payload_len);
    c.member_pos = member_pos;
    c.names_unique = names_unique;
    return c;
  }

  std::string_view slug() const { return slug_.view(); }
  // Points the node at a newly stored payload.
  void set_payload(uint64_t offset, uint32_t len, bool unique) {
    payload_offset = offset;
    payload_len = len;
    names_unique = unique;
  }
  // Empty when the payload had no string `_collection`.
  std::string_view collection() const { return collection_ ? std::string_view(*collection_) : std::string_view{}; }
  const std::string* collection_ptr() const { return collection_; }
  const SpatialMeta* spatial() const { return spatial_.get(); }

  void set_collection(const std::string* c) { collection_ = c; }
  void set_spatial(std::unique_ptr<SpatialMeta> s) { spatial_ = std::move(s); }
  // Heap bytes held by the slug text (0 when it sits in the inline buffer).
  size_t slug_heap_bytes() const { return slug_.heap_bytes(); }

 private:
  CompactString slug_;
  const std::string* collection_ = nullptr;
  std::unique_ptr<SpatialMeta> spatial_;

 public:
  // Where the stored payload begins in the PayloadStore. Stored in 63 bits beside
  // `names_unique`, so that the entry keeps its size.
  uint64_t payload_offset : 63 = 0;
  // Set only where the payload was written and its top-level member names read: no name
  // occurs twice, so a member's first occurrence is the one that counts and a member scan
  // may stop there. Every write of a payload location sets it anew (set_payload); a
  // location read from a file leaves it clear, and the payload is then read whole.
  uint64_t names_unique : 1 = 0;
  uint32_t payload_len = 0;     // its length in bytes
  uint32_t member_pos = 0;      // its place in its collection's member list
};
static_assert(sizeof(void*) != 8 || sizeof(NodeData) == 48, "a node table entry grew");

// The node table: NodeId -> NodeData. Entries live in fixed-size chunks (stable addresses,
// no growth copies); a hash set of 32-bit entry numbers finds them by id, so an id costs
// 4 bytes of hash slot instead of a whole entry. absl's hash is seeded per process, which
// keeps chosen-slug flooding at bay even though NodeIds are themselves public hashes.
// Iteration order is not fixed. Pointers to entries stay valid until that entry is erased.
class NodeTable {
 public:
  NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  ~NodeTable();

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // Hash slots of the id index (entries it holds plus room before it grows).
  size_t capacity() const { return index_.capacity(); }
  // Bytes reserved by the entry chunks and the id index.
  uint64_t reserved_bytes() const;

  // Room for `n` entries in the id index without rehashing.
  void reserve(size_t n) { index_.reserve(n); }
  // True once every entry number is taken: a further insert would stop the process.
  bool full() const { return used_ == UINT32_MAX && free_.empty(); }

  const NodeData* find(NodeId id) const;
  // out[i] = find(ids[i]) for every id. Ids in the order their entries were made are
  // found without the id index, and index probes are prefetched, so a long list does not
  // wait on a cache miss per id. `out` holds ids.size() entries.
  void find_many(std::span<const NodeId> ids, const NodeData** out) const;
  NodeData* find(NodeId id);
  // Cache hints for a find(id) coming soon: prefetch() starts loading the id index's probe;
  // prefetch_entry(), best issued once that probe is loaded, walks it and starts loading
  // the entries it would compare with `id`. A find waits on three loads without them.
  void prefetch(NodeId id) const { index_.prefetch(IdKey{id}); }
  void prefetch_entry(NodeId id) const { index_.find(PrefetchKey{id}); }
  bool contains(NodeId id) const { return find(id) != nullptr; }
  // Inserts a node the table does not hold yet; returns its entry.
  NodeData& insert_new(NodeId id, NodeData data);
  // Inserts or replaces.
  NodeData& insert_or_assign(NodeId id, NodeData data);
  // Takes the entry out; none when absent.
  std::optional<NodeData> extract(NodeId id);
  void clear();
  // Changes with every insert_new, insert_or_assign, extract and clear (never repeats):
  // what a cache built from the table's ids depends on.
  uint64_t version() const { return version_; }
  // Shrinks the id index to fit and frees the entry chunks when the table is empty.
  void shrink_to_fit();

  template <bool Const>
  class Iter {
   public:
    using Table = std::conditional_t<Const, const NodeTable, NodeTable>;
    using Data = std::conditional_t<Const, const NodeData, NodeData>;
    struct Item {
      NodeId first;
      Data& second;
    };
    using value_type = Item;
    Iter(Table* t, uint32_t i) : t_(t), i_(i) { skip(); }
    Item operator*() const { return {t_->slot(i_).id, t_->slot(i_).data}; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip() {
      while (i_ < t_->used_ && !t_->live(i_)) ++i_;
    }
    Table* t_;
    uint32_t i_;
  };
  using const_iterator = Iter<true>;
  using iterator = Iter<false>;
  // Entries as (id, node) pairs; `for (auto [id, node] : table)`.
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, used_); }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, used_); }

 private:
  struct Slot {
    NodeData data;
    NodeId id = 0;
  };
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunk = 1u << kChunkBits;
  struct IdKey {
    NodeId id;
  };
  // A key that equals no entry: its lookup prefetches every candidate entry and finds none.
  struct PrefetchKey {
    NodeId id;
  };
  struct Hash {
    using is_transparent = void;
    const NodeTable* t;
    size_t operator()(uint32_t i) const { return absl::Hash<NodeId>()(t->slot(i).id); }
    size_t operator()(IdKey k) const { return absl::Hash<NodeId>()(k.id); }
    size_t operator()(PrefetchKey k) const { return absl::Hash<NodeId>()(k.id); }
  };
  struct Eq {
    using is_transparent = void;
    const NodeTable* t;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, IdKey k) const { return t->slot(a).id == k.id; }
    bool operator()(IdKey k, uint32_t a) const { return t->slot(a).id == k.id; }
    bool operator()(uint32_t a, PrefetchKey) const {
      __builtin_prefetch(&t->slot(a).id);
      return false;
    }
    bool operator()(PrefetchKey k, uint32_t a) const { return (*this)(a, k); }
  };

  Slot& slot(uint32_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  const Slot& slot(uint32_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  bool live(uint32_t i) const { return (live_[i >> 6] >> (i & 63)) & 1; }
  void set_live(uint32_t i, bool v) {
    if (v) live_[i >> 6] |= uint64_t(1) << (i & 63);
    else live_[i >> 6] &= ~(uint64_t(1) << (i & 63));
  }
  uint32_t allocate();

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::vector<uint64_t> live_;    // one bit per slot
  std::vector<uint32_t> free_;    // erased slots to reuse
  uint32_t used_ = 0;             // slots handed out so far (live or free)
  uint64_t version_ = fresh_version_stamp();
  absl::flat_hash_set<uint32_t, Hash, Eq> index_;
};
using CollectionMembers = absl::flat_hash_map<CollectionHash, MemberList>;

// A node found by a lookup: a borrowed entry of the node table (valid until the next
// write), or an owned entry built from files. Tests false when nothing was found.
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(const NodeData* borrowed) : borrowed_(borrowed) {}
  explicit NodeRef(NodeData owned) : owned_(std::move(owned)) {}
  NodeRef(NodeRef&&) noexcept = default;
  NodeRef& operator=(NodeRef&&) noexcept = default;

  explicit operator bool() const { return borrowed_ || owned_; }
  const NodeData* get() const { return owned_ ? &*owned_ : borrowed_; }
  const NodeData& operator*() const { return *get(); }
  const NodeData* operator->() const { return get(); }
  bool is_borrowed() const { return borrowed_ != nullptr; }

 private:
  const NodeData* borrowed_ = nullptr;
  std::optional<NodeData> owned_;
};

// An id list found by a lookup: borrowed from the Database or owned.
class IdListRef {
 public:
  IdListRef() = default;
  explicit IdListRef(const IdList* borrowed) : borrowed_(borrowed) {}
  explicit IdListRef(IdList owned) : owned_(std::move(owned)), has_owned_(true) {}
  explicit operator bool() const { return borrowed_ || has_owned_; }
  const IdList& operator*() const { return borrowed_ ? *borrowed_ : owned_; }
  const IdList* operator->() const { return &**this; }

 private:
  const IdList* borrowed_ = nullptr;
  IdList owned_;
  bool has_owned_ = false;
};

}  // namespace qd
