/*
 * Keeps a trigram inverted index for one field: each indexed node gets a document number, and each
 * trigram key maps to a Roaring bitmap of the numbers whose string contains that trigram. New
 * postings first gather in a small per-key tail buffer and are merged into the bitmap in batches,
 * so readers go through postings_of, which folds any unmerged tail into a scratch copy. Removals
 * only mark numbers dead; queries subtract the dead set, and compact renumbers the survivors once
 * dead numbers pass a share of the live ones. encode writes only live, densely numbered documents
 * with portable bitmaps, and decode_gin_file checks every length, offset, node id and bitmap value
 * before building indexes from file bytes.
 */
#include "index/gin_index.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <iterator>

#include "index/trigram.h"
#include "util/byte_order.h"
#include "util/unicode.h"

namespace qd {
namespace {

// Bounds-checked reader over untrusted bytes.
struct Reader {
  std::string_view b;
  size_t at = 0;
  // Written as n <= size - at so a huge n cannot wrap; it holds only while at never passes
  // b.size(), which this file keeps by advancing at only after a has check.
  bool has(uint64_t n) const { return n <= b.size() - at; }
};

Error corrupt(std::string what) { return Error::invalid_data("corrupt gin.bin: " + std::move(what)); }

// Decodes one bitmap in the portable Roaring layout, checking what the library's own reader
// trusts: key order, value order, run bounds and bitmap cardinalities. Values go to out, and
// must all be below bound, which also caps what a few bytes of runs can unfold to.
Status decode_portable_bitmap(std::string_view b, uint64_t bound, std::vector<uint32_t>& out) {
  constexpr uint32_t kCookieNoRuns = 12346, kCookieRuns = 12347;
  Reader r{b};
  if (!r.has(4)) return fail(corrupt("bitmap cut short"));
  uint32_t cookie = load_u32(b, 0);
  r.at = 4;
  uint32_t size;
  std::string_view run_flags;
  // The low 16 bits of the first word pick the layout: with runs, its high 16 bits hold the
  // container count less one and one flag bit per container follows (a count of 3 takes one flag
  // byte); without runs, a separate 32-bit count follows.
  bool runs = (cookie & 0xFFFF) == kCookieRuns;
  if (runs) {
    size = (cookie >> 16) + 1;
    size_t nb = (size + 7) / 8;
    if (!r.has(nb)) return fail(corrupt("bitmap cut short"));
    run_flags = b.substr(r.at, nb);
    r.at += nb;
  } else if (cookie == kCookieNoRuns) {
    if (!r.has(4)) return fail(corrupt("bitmap cut short"));
    size = load_u32(b, r.at);
    r.at += 4;
    if (size > 65536) return fail(corrupt("bitmap has too many containers"));
  } else {
    return fail(corrupt("bitmap cookie"));
  }
  // The descriptive header: per container a 16-bit key and its cardinality less one, four bytes
  // each; header keeps its start while r.at walks on to the container bodies.
  if (!r.has(uint64_t(size) * 4)) return fail(corrupt("bitmap cut short"));
  size_t header = r.at;
  r.at += size_t(size) * 4;
  if (!runs || size >= 4) {  // the offset table, not needed for a sequential read
    if (!r.has(uint64_t(size) * 4)) return fail(corrupt("bitmap cut short"));
    r.at += size_t(size) * 4;
  }
  // Keys must strictly increase; starting at -1 lets key 0 through.
  int64_t prev_key = -1;
  for (uint32_t c = 0; c < size; ++c) {
    uint32_t key = load_u16(b, header + c * 4);
    uint32_t card = uint32_t(load_u16(b, header + c * 4 + 2)) + 1;
    if (int64_t(key) <= prev_key) return fail(corrupt("bitmap keys out of order"));
    prev_key = key;
    // The container's values are key << 16 plus a 16-bit low part: key 2 gives 131072, so with
    // bound 100000 it fails before any value is read.
    uint32_t high = key << 16;
    if (high >= bound) return fail(corrupt("posting names a missing document"));
    // Container c's run flag is bit c % 8 of flag byte c / 8.
    bool is_run = runs && (uint8_t(run_flags[c / 8]) >> (c % 8)) & 1;
    if (is_run) {
      if (!r.has(2)) return fail(corrupt("bitmap cut short"));
      // A run container: a count of runs, then (start, length less one) pairs; start 10, len 2
      // yields 10, 11, 12 and sets next_free to 14.
      uint32_t n = load_u16(b, r.at);
      r.at += 2;
      if (!r.has(uint64_t(n) * 4)) return fail(corrupt("bitmap cut short"));
      int64_t next_free = 0;
      uint32_t total = 0;
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t start = load_u16(b, r.at), len = load_u16(b, r.at + 2);
        r.at += 4;
        if (int64_t(start) < next_free || start + len > 0xFFFF) return fail(corrupt("bitmap runs overlap"));
        // Checking the run's last value against bound before unfolding keeps a few bytes from
        // pushing out far more values than documents exist.
        if ((high | (start + len)) >= bound) return fail(corrupt("posting names a missing document"));
        for (uint32_t v = start; v <= start + len; ++v) out.push_back(high | v);
        next_free = int64_t(start) + len + 2;  // adjacent runs would have been one run
        total += len + 1;
      }
      if (n == 0 || total != card) return fail(corrupt("bitmap run cardinality"));
    } else if (card <= 4096) {
      if (!r.has(uint64_t(card) * 2)) return fail(corrupt("bitmap cut short"));
      int64_t prev = -1;
      for (uint32_t k = 0; k < card; ++k) {
        uint32_t v = load_u16(b, r.at + k * 2);
        if (int64_t(v) <= prev) return fail(corrupt("bitmap values out of order"));
        prev = v;
        if ((high | v) >= bound) return fail(corrupt("posting names a missing document"));
        out.push_back(high | v);
      }
      r.at += size_t(card) * 2;
    } else {
      if (!r.has(8192)) return fail(corrupt("bitmap cut short"));
      uint32_t total = 0;
      for (uint32_t w = 0; w < 1024; ++w) {
        uint64_t word = load_u64(b, r.at + w * 8);
        total += std::popcount(word);
        // word &= word - 1 clears the lowest set bit, so each pass emits one value, in ascending
        // order.
        for (; word; word &= word - 1) out.push_back(high | (w * 64 + std::countr_zero(word)));
      }
      r.at += 8192;
      if (total != card) return fail(corrupt("bitmap cardinality"));
      // Words are read in ascending order, so out.back() is this container's largest value.
      if (!out.empty() && out.back() >= bound) return fail(corrupt("posting names a missing document"));
    }
  }
  return {};
}

}  // namespace

// Documents are numbered in the order of pairs; a node id given twice keeps its later string and
// leaves the earlier number dead.
GinIndex GinIndex::build(const std::vector<std::pair<NodeId, std::string>>& pairs, std::string name) {
  GinIndex g(std::move(name));
  for (const auto& [id, text] : pairs) g.add(id, text);
  g.settle_all();  // queries then read the bitmaps as they are, without a copy
  return g;
}

// Within one add every trigram of the string is appended with the same d, so a repeated trigram
// finds d as its tail's last entry; a full tail moves into the bitmap in one addMany.
void GinIndex::append(uint32_t key, uint32_t doc) {
  Tail& t = tails_[key];
  if (t.count > 0 && t.docs[t.count - 1] == doc) return;  // the trigram again in one string
  if (t.count == std::size(t.docs)) {
    postings_[key].addMany(t.count, t.docs);
    t.count = 0;
  }
  t.docs[t.count++] = doc;
}

// update calls this before removing a number, so a number still waiting in the tail is not left
// behind.
void GinIndex::settle(uint32_t key) {
  auto t = tails_.find(key);
  if (t == tails_.end() || t->second.count == 0) return;
  postings_[key].addMany(t->second.count, t->second.docs);
  t->second.count = 0;
}

void GinIndex::settle_all() {
  for (auto& [key, t] : tails_) {
    if (t.count > 0) postings_[key].addMany(t.count, t.docs);
  }
  tails_.clear();
}

// Null when the key has no postings at all; with a tail, scratch is overwritten with the merge, so
// a returned pointer into scratch lasts only until the next call using it.
const Roaring* GinIndex::postings_of(uint32_t key, Roaring& scratch) const {
  auto p = postings_.find(key);
  const Roaring* base = p == postings_.end() ? nullptr : &p->second;
  auto t = tails_.find(key);
  if (t == tails_.end() || t->second.count == 0) return base;
  scratch = base ? *base : Roaring();
  scratch.addMany(t->second.count, t->second.docs);
  return &scratch;
}

// Distinct keys with postings, counting a key found only in a tail once.
size_t GinIndex::posting_count() const {
  size_t n = postings_.size();
  for (const auto& [key, t] : tails_)
    if (t.count > 0 && !postings_.contains(key)) ++n;
  return n;
}

// Removing first gives a re-added node a fresh number at the end and leaves its old number dead
// until compact.
void GinIndex::add(NodeId id, std::string_view text) {
  remove(id);
  uint32_t d = uint32_t(doc_ids_.size());
  doc_ids_.push_back(id);
  doc_of_[id] = d;
  for (const std::string& t : text_trigrams(text)) append(trigram_key(t), d);
}

namespace {

// Sorted and unique so update can binary-search one list against the other.
std::vector<uint32_t> trigram_keys(std::string_view text) {
  std::vector<uint32_t> keys;
  for (const std::string& t : text_trigrams(text)) keys.push_back(trigram_key(t));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

// A node not yet indexed, or a missing old or new string, falls back to a full add or remove,
// which gives the node a new number.
void GinIndex::update(NodeId id, std::optional<std::string_view> was, std::optional<std::string_view> now) {
  auto it = doc_of_.find(id);
  if (it == doc_of_.end() || !was || !now) {
    if (now) add(id, *now);  // which takes the old document out first
    else remove(id);
    return;
  }
  // The document keeps its number; only the trigrams that differ move.
  const uint32_t d = it->second;
  std::vector<uint32_t> old_keys = trigram_keys(*was);
  std::vector<uint32_t> new_keys = trigram_keys(*now);
  for (uint32_t k : old_keys) {
    if (std::binary_search(new_keys.begin(), new_keys.end(), k)) continue;
    settle(k);
    auto p = postings_.find(k);
    if (p == postings_.end()) continue;
    p->second.remove(d);
    // Dropping emptied bitmaps keeps posting_count and encode from counting keys with no
    // documents.
    if (p->second.isEmpty()) postings_.erase(p);
  }
  for (uint32_t k : new_keys)
    if (!std::binary_search(old_keys.begin(), old_keys.end(), k)) append(k, d);
}

// Postings keep the dead number; dead_ hides it from queries until compact.
bool GinIndex::remove(NodeId id) {
  auto it = doc_of_.find(id);
  if (it == doc_of_.end()) return false;
  dead_.add(it->second);
  doc_of_.erase(it);
  // Past this share the skipped numbers cost more than one pass over the postings.
  if (dead_.cardinality() > std::max<uint64_t>(1024, doc_of_.size() / 4)) compact();
  return true;
}

// Survivors keep their relative order, so each rewritten bitmap stays sorted: with dead {1},
// numbers 0, 2, 3 become 0, 1, 2.
void GinIndex::compact() {
  if (dead_.isEmpty()) return;
  settle_all();
  std::vector<uint32_t> new_of(doc_ids_.size(), UINT32_MAX);
  std::vector<NodeId> ids;
  ids.reserve(doc_of_.size());
  for (uint32_t d = 0; d < doc_ids_.size(); ++d) {
    if (dead_.contains(d)) continue;
    new_of[d] = uint32_t(ids.size());
    ids.push_back(doc_ids_[d]);
  }
  std::vector<uint32_t> docs;
  for (auto p = postings_.begin(); p != postings_.end();) {
    docs.clear();
    for (uint32_t d : p->second)
      if (d < new_of.size() && new_of[d] != UINT32_MAX) docs.push_back(new_of[d]);
    if (docs.empty()) {
      postings_.erase(p++);
      continue;
    }
    Roaring r;
    r.addMany(docs.size(), docs.data());
    r.runOptimize();
    p->second = std::move(r);
    ++p;
  }
  doc_ids_ = std::move(ids);
  doc_of_.clear();
  for (uint32_t d = 0; d < doc_ids_.size(); ++d) doc_of_[doc_ids_[d]] = d;
  dead_ = Roaring();
}

// Without trigrams to filter on, every live node comes back in document-number order, up to limit.
std::vector<NodeId> GinIndex::candidates(std::string_view pattern, std::optional<size_t> limit) const {
  std::vector<NodeId> out;
  size_t cap = limit.value_or(SIZE_MAX);
  std::vector<std::string> trigrams = like_pattern_trigrams(pattern);
  if (trigrams.empty()) {
    for (uint32_t d = 0; d < doc_ids_.size() && out.size() < cap; ++d)
      if (!dead_.contains(d)) out.push_back(doc_ids_[d]);
    return out;
  }
  std::vector<uint32_t> keys;
  for (const std::string& t : trigrams) {
    uint32_t k = trigram_key(t);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  Roaring scratch;
  const Roaring* first = postings_of(keys[0], scratch);
  // A key nobody has means no document holds every trigram, so the result is empty; acc copies
  // first before scratch is reused.
  if (!first) return out;
  Roaring acc = *first;
  for (size_t i = 1; i < keys.size(); ++i) {
    const Roaring* p = postings_of(keys[i], scratch);
    if (!p) return out;
    acc &= *p;
    if (acc.isEmpty()) return out;
  }
  acc -= dead_;
  for (uint32_t d : acc) {
    if (out.size() >= cap) break;
    if (d < doc_ids_.size()) out.push_back(doc_ids_[d]);
  }
  return out;
}

// nullopt means the pattern has no trigram to filter on, unlike an empty set, which means no
// document holds them all.
std::optional<Roaring> GinIndex::candidate_docs(std::string_view pattern) const {
  std::vector<std::string> trigrams = like_pattern_trigrams(pattern);
  if (trigrams.empty()) return std::nullopt;
  std::vector<uint32_t> keys;
  for (const std::string& t : trigrams) {
    uint32_t k = trigram_key(t);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  // Each key gets its own scratch because every pointer is held until the intersection.
  std::deque<Roaring> scratch(keys.size());
  std::vector<const Roaring*> lists;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Roaring* p = postings_of(keys[i], scratch[i]);
    if (!p) return Roaring();
    lists.push_back(p);
  }
  // Smallest first: the running set only shrinks, and an empty one ends the walk early.
  std::sort(lists.begin(), lists.end(),
            [](const Roaring* a, const Roaring* b) { return a->cardinality() < b->cardinality(); });
  Roaring acc = *lists[0];
  for (size_t i = 1; i < lists.size() && !acc.isEmpty(); ++i) acc &= *lists[i];
  acc -= dead_;
  return acc;
}

// A key's live document numbers, tail included, in ascending order.
std::vector<uint32_t> GinIndex::posting(uint32_t key) const {
  std::vector<uint32_t> out;
  Roaring scratch;
  const Roaring* p = postings_of(key, scratch);
  if (!p) return out;
  for (uint32_t d : *p)
    if (!dead_.contains(d)) out.push_back(d);
  return out;
}

Status GinIndex::encode(std::string& out) const {
  // The file holds live documents only, numbered densely.
  if (!dead_.isEmpty()) {
    // encode is const, so a compacted copy is written instead of this index.
    GinIndex dense = *this;
    dense.compact();
    return dense.encode(out);
  }
  if (name_.size() > 0xFFFF) return fail(Error::invalid_data("gin index name longer than 65535 bytes"));
  // Record layout: u16 name length, name, u32 version, u64 document count, a u64 node id per
  // document, u32 key count, a 16-byte directory entry per key (u32 key, u64 blob offset, u32
  // length), u64 blob length, then the blob.
  put_u16(out, uint16_t(name_.size()));
  out += name_;
  put_u32(out, kGinSectionVersion);
  put_u64(out, doc_ids_.size());
  for (NodeId id : doc_ids_) put_u64(out, id);
  std::vector<uint32_t> keys;
  keys.reserve(postings_.size());
  for (const auto& [k, bm] : postings_) keys.push_back(k);
  for (const auto& [k, t] : tails_)
    if (t.count > 0 && !postings_.contains(k)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string blob;
  put_u32(out, uint32_t(keys.size()));
  Roaring scratch;
  for (uint32_t k : keys) {
    // Every key came from postings_ or a non-empty tail, so postings_of returns a bitmap here.
    const Roaring& bm = *postings_of(k, scratch);
    size_t len = bm.getSizeInBytes(true);
    size_t off = blob.size();
    blob.resize(off + len);
    // The portable form is the one decode_portable_bitmap reads back.
    bm.write(blob.data() + off, true);
    put_u32(out, k);
    put_u64(out, off);
    put_u32(out, uint32_t(len));
  }
  put_u64(out, blob.size());
  out += blob;
  return {};
}

// The 8-byte magic and a u32 index count, then each index's record; one failing record fails the
// whole file.
Result<std::string> encode_gin_file(const std::vector<const GinIndex*>& indexes) {
  std::string out(kGinMagic);
  put_u32(out, uint32_t(indexes.size()));
  for (const GinIndex* g : indexes) {
    Status s = g->encode(out);
    if (!s) return fail(s.error());
  }
  return out;
}

Result<std::vector<GinIndex>> decode_gin_file(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 8) != kGinMagic) return fail(corrupt("not a gin index file"));
  Reader r{bytes, 12};
  uint32_t count = load_u32(bytes, 8);
  std::vector<GinIndex> out;
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(2)) return fail(corrupt("record cut short"));
    size_t name_len = load_u16(bytes, r.at);
    r.at += 2;
    if (!r.has(name_len + 4 + 8)) return fail(corrupt("record cut short"));
    std::string_view name = bytes.substr(r.at, name_len);
    if (!utf8_valid(name)) return fail(corrupt("index name is not UTF-8"));
    r.at += name_len;
    uint32_t version = load_u32(bytes, r.at);
    if (version != kGinSectionVersion)
      return fail(Error::invalid_data("gin.bin version " + std::to_string(version) + " != expected " +
                                      std::to_string(kGinSectionVersion)));
    uint64_t n = load_u64(bytes, r.at + 4);
    r.at += 12;
    // Comparing n against the bytes left divided by 8 keeps n * 8 from overflowing and bounds the
    // reserve by the file size.
    if (n > (bytes.size() - r.at) / 8) return fail(corrupt("record cut short"));
    GinIndex g{std::string(name)};
    g.doc_ids_.reserve(n);
    for (uint64_t d = 0; d < n; ++d) {
      NodeId id = load_u64(bytes, r.at + d * 8);
      // Each node id may name only one document number.
      if (!g.doc_of_.emplace(id, uint32_t(d)).second) return fail(corrupt("a node id is listed twice"));
      g.doc_ids_.push_back(id);
    }
    r.at += n * 8;
    if (!r.has(4)) return fail(corrupt("record cut short"));
    uint64_t entries = load_u32(bytes, r.at);
    r.at += 4;
    // Directory entries are 16 bytes each; the same division guards the multiply.
    if (entries > (bytes.size() - r.at) / 16) return fail(corrupt("record cut short"));
    size_t dir = r.at;
    r.at += entries * 16;
    if (!r.has(8)) return fail(corrupt("record cut short"));
    uint64_t blob_len = load_u64(bytes, r.at);
    r.at += 8;
    if (!r.has(blob_len)) return fail(corrupt("record cut short"));
    std::string_view blob = bytes.substr(r.at, blob_len);
    r.at += blob_len;
    for (uint64_t e = 0; e < entries; ++e) {
      uint32_t key = load_u32(bytes, dir + e * 16);
      uint64_t off = load_u64(bytes, dir + e * 16 + 4);
      uint64_t len = load_u32(bytes, dir + e * 16 + 12);
      // Testing off before len - (blob_len - off) avoids an unsigned wrap.
      if (off > blob_len || len > blob_len - off) return fail(Error::invalid_data("gin blob offset out of range"));
      values.clear();
      // A number past the ids would make remove() renumber a document that is not there.
      QD_TRY(decode_portable_bitmap(blob.substr(off, len), n, values));
      Roaring bm;
      bm.addMany(values.size(), values.data());
      // An empty bitmap leaves no key behind; a key listed twice takes its later entry.
      if (bm.isEmpty()) g.postings_.erase(key);
      else g.postings_.insert_or_assign(key, std::move(bm));
    }
    // A later record with the same name replaces the earlier one.
    auto same = std::find_if(out.begin(), out.end(), [&](const GinIndex& o) { return o.name_ == g.name_; });
    if (same != out.end()) *same = std::move(g);
    else out.push_back(std::move(g));
  }
  return out;
}

}  // namespace qd
