/*
 * Builds and queries the BM25 index of one text field and writes its bm25.bin records. Documents
 * get consecutive numbers as they are added. Removal only clears a document's live flag and lowers
 * counts, and once dead numbers outnumber live ones, renumber compacts everything. Scoring walks
 * each known query term's postings into a reused dense table indexed by document number. search
 * and best_with_ties narrow the scores with a heap. In bulk mode, add_document only records
 * frequencies, and end_bulk lays the postings lists out once. blocks and block_directory give the
 * delta/LEB128 block layout, and encode_bm25_file and decode_bm25_file write and check the file
 * records that point into it.
 */
#include "index/bm25_index.h"

#include <algorithm>
#include <cmath>

#include "index/tokenizer.h"
#include "util/byte_order.h"
#include "util/leb128.h"
#include "util/prefetch.h"

namespace qd {

namespace {

using Postings = std::vector<std::pair<NodeId, uint32_t>>;

// The largest length a u16 prefix can hold; encode_bm25_file skips any index name or term text
// longer than this.
constexpr uint64_t kMaxFileLength = 65535;

// The list must be in ascending id, because each id is stored as an unsigned delta from the
// previous one (starting at 0). Example: postings (5,2),(9,1) give the u32 count 2, then the
// varints 5,2,4,1.
std::string encode_block(const Postings& list) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(list.size()));
  NodeId prev = 0;
  for (const auto& [id, tf] : list) {
    leb128_put(out, id - prev);
    leb128_put(out, tf);
    prev = id;
  }
  return out;
}

// Rounds the size up to a multiple of 8 with zero bytes: 13 becomes 16, and 16 stays 16.
void pad_to_8(std::string& buf) { buf.resize((buf.size() + 7) & ~size_t{7}, '\0'); }

// Distinct terms of a token list with their frequencies, in first-occurrence order.
std::vector<std::pair<std::string, uint32_t>> term_counts(std::vector<std::string> tokens) {
  // Maps each term to its slot in `out`, so a repeat only bumps the count. Example: tokens a,b,a
  // give (a,2),(b,1).
  absl::flat_hash_map<std::string, size_t> at;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (std::string& t : tokens) {
    auto [it, fresh] = at.try_emplace(t, out.size());
    if (fresh) out.emplace_back(std::move(t), 0);
    ++out[it->second].second;
  }
  return out;
}

// The strict order of hits: higher score first, then lower id. Hits with distinct ids never
// compare equal.
bool better(const Bm25Hit& a, const Bm25Hit& b) { return ranks_before(a.score, a.id, b.score, b.id); }

}  // namespace

std::optional<std::pair<uint64_t, size_t>> decode_leb128_u64(std::string_view bytes) {
  size_t pos = 0;
  auto v = leb128_get(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pos);
  if (!v) return std::nullopt;
  return std::pair{*v, pos};
}

// The bounds test compares length with size minus offset only after checking offset <= size, so
// neither side can wrap around.
Postings decode_postings(std::string_view postings, uint64_t offset, uint32_t length) {
  Postings out;
  if (length < 4 || offset > postings.size() || length > postings.size() - offset) return out;
  std::string_view block = postings.substr(offset, length);
  // The stored count is capped by the block length before reserving, so a corrupt count cannot
  // force a huge allocation.
  out.reserve(std::min<size_t>(load_u32(block, 0), length));
  const auto* data = reinterpret_cast<const uint8_t*>(block.data());
  size_t pos = 4;
  NodeId id = 0;
  while (pos < block.size()) {
    auto delta = leb128_get(data, block.size(), &pos);
    if (!delta) break;
    auto tf = leb128_get(data, block.size(), &pos);
    if (!tf) break;
    id += *delta;
    out.emplace_back(id, static_cast<uint32_t>(*tf));
  }
  return out;
}

// Bulk mode appends every posting once in end_bulk at its final size, instead of growing each list
// document by document.
Bm25Index bm25_build(std::string name, std::span<const std::pair<NodeId, std::string>> docs) {
  Bm25Index ix;
  ix.name = std::move(name);
  ix.doc_lengths.reserve(docs.size());
  ix.doc_ids.reserve(docs.size());
  ix.live.reserve(docs.size());
  ix.doc_term_start.reserve(docs.size() + 1);
  ix.doc_numbers.reserve(docs.size());
  // An id given again replaces its earlier text, which keeps its number but is not live.
  ix.begin_bulk();
  for (const auto& [id, text] : docs) ix.add_document(id, text);
  ix.end_bulk();
  return ix;
}

namespace {

// The tables only grow. Every entry is zero on entry because accumulate resets the entries it
// touched, so only the touched list needs clearing.
Bm25Scratch& sized_scratch(Bm25Scratch& s, size_t docs) {
  if (s.score.size() < docs) {
    s.score.resize(docs, 0.0);
    s.seen.resize(docs, 0);
  }
  s.touched.clear();
  return s;
}

// Postings of short documents with small frequencies take their contribution from a table
// made per term.
constexpr uint32_t kShortDoc = 64;
// Row 0 of the table is never filled or read, since stored frequencies start at 1; rows 1 to 3
// cover lengths 0 to 63.
constexpr uint32_t kSmallTf = 4;

}  // namespace

template <class Visit>
void Bm25Index::accumulate(std::string_view query, Visit&& visit) const {
  // Query terms are deduplicated, and their counts go unused. Terms missing from the index or with
  // no live document contribute nothing.
  std::vector<std::pair<std::string, uint32_t>> qterms = term_counts(tokenize(query));
  std::vector<const Bm25Term*> known;
  for (const auto& qt : qterms) {
    auto it = term_ids.find(qt.first);
    if (it != term_ids.end() && terms[it->second].live > 0) known.push_back(&terms[it->second]);
  }
  // Visit is never called when no query term is known or no document is live.
  if (known.empty() || doc_count == 0) return;
  const double n = double(doc_count);
  // The average is taken from total_len and doc_count at query time, not from avg_doc_len.
  const double avgdl = double(total_len) / n;
  Bm25Scratch& s = sized_scratch(scratch_, doc_ids.size());
  double table[kSmallTf][kShortDoc];
  // Terms are summed in first-occurrence order, so equal queries give equal bits.
  for (const Bm25Term* term : known) {
    const double df = double(term->live);
    // For example, N=10 and df=1 give ln(9.5/1.5 + 1) ≈ 1.99. The next line also turns a NaN into
    // 0.
    double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
    if (!(idf > 0.0)) idf = 0.0;
    auto contribution = [&](uint32_t tf, uint32_t len) {
      const double dl = double(len), f = double(tf);
      // This is f·(k1+1)·idf / (k1·(1−b+b·dl/avgdl) + f) with k1=1.2 and b=0.75. With tf 1 and dl
      // equal to avgdl, the contribution is exactly idf.
      return ((f * 2.2) * idf) / (((0.75 * dl) / avgdl + 0.25) * 1.2 + f);
    };
    // The table is refilled for each term because idf changes per term.
    for (uint32_t tf = 1; tf < kSmallTf; ++tf)
      for (uint32_t dl = 0; dl < kShortDoc; ++dl) table[tf][dl] = contribution(tf, dl);
    for (const Bm25Posting& p : term->list) {
      // Postings of removed documents stay in the lists until renumber, so they are skipped here.
      if (!live[p.doc]) continue;
      const uint32_t len = doc_lengths[p.doc];
      const double c = p.tf < kSmallTf && len < kShortDoc ? table[p.tf][len] : contribution(p.tf, len);
      if (!s.seen[p.doc]) {
        s.seen[p.doc] = 1;
        s.touched.push_back(p.doc);
      }
      s.score[p.doc] += c;
    }
  }
  // Documents are reported in first-touch order. Zeroing their entries afterwards leaves the
  // scratch ready for the next call.
  for (uint32_t d : s.touched) {
    visit(doc_ids[d], s.score[d]);
    s.score[d] = 0.0;
    s.seen[d] = 0;
  }
}

std::vector<Bm25Hit> Bm25Index::unsorted_scores(std::string_view query) const {
  std::vector<Bm25Hit> hits;
  accumulate(query, [&](NodeId id, double score) { hits.push_back({id, score}); });
  return hits;
}

std::vector<Bm25Hit> Bm25Index::score_query(std::string_view query) const {
  std::vector<Bm25Hit> hits = unsorted_scores(query);
  std::sort(hits.begin(), hits.end(), better);
  return hits;
}

namespace {

// Adds `h` to `heap`, which holds the k entries `before` ranks first so far with the last of
// them on top; returns the entry that does not fit (`h` or the one it pushed out), if any.
template <class Before>
std::optional<Bm25Hit> keep_best(std::vector<Bm25Hit>& heap, const Bm25Hit& h, size_t k, Before before) {
  // With `before` as the heap comparator, the top is the kept entry that ranks last. A full heap
  // rejects h unless h ranks before that entry.
  if (heap.size() < k) {
    heap.push_back(h);
    std::push_heap(heap.begin(), heap.end(), before);
    return std::nullopt;
  }
  if (!before(h, heap.front())) return h;
  std::pop_heap(heap.begin(), heap.end(), before);
  const Bm25Hit out = heap.back();
  heap.back() = h;
  std::push_heap(heap.begin(), heap.end(), before);
  return out;
}

}  // namespace

// For k 0 the function returns before any scoring. The final sort turns heap order into rank
// order.
std::vector<Bm25Hit> Bm25Index::search(std::string_view query, size_t k) const {
  std::vector<Bm25Hit> heap;  // the best k so far, the worst of them on top
  if (k == 0) return heap;
  accumulate(query, [&](NodeId id, double score) { keep_best(heap, Bm25Hit{id, score}, k, better); });
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

// The heap compares scores only, and tied collects hits equal to the heap's lowest score. Example
// for k=2 and scores 5,3,3,3: the heap holds 5,3 and tied gets 3,3, so four hits come back. A
// later 4 pushes a 3 out, raises the lowest to 4 and clears tied.
std::vector<Bm25Hit> Bm25Index::best_with_ties(std::string_view query, size_t k) const {
  auto higher = [](const Bm25Hit& a, const Bm25Hit& b) { return a.score > b.score; };
  std::vector<Bm25Hit> heap;  // k of the best so far, the lowest score on top
  std::vector<Bm25Hit> tied;  // the others with the heap's lowest score
  if (k == 0) return heap;
  accumulate(query, [&](NodeId id, double score) {
    const bool full = heap.size() == k;
    const double least = full ? heap.front().score : 0.0;
    if (full && score == least) {
      tied.push_back(Bm25Hit{id, score});
      return;
    }
    std::optional<Bm25Hit> out = keep_best(heap, Bm25Hit{id, score}, k, higher);
    if (!full) return;
    // When the lowest score is unchanged and the displaced hit carries it, that hit joins the
    // ties.
    if (heap.front().score > least) tied.clear();  // the lowest rose past the ties
    else if (out && out->score == least) tied.push_back(*out);
  });
  heap.insert(heap.end(), tied.begin(), tied.end());
  return heap;
}

// Removing first makes a re-add replace the old text. The document takes the next number, so every
// list stays in ascending document number.
void Bm25Index::add_document(NodeId id, std::string_view text) {
  remove_document(id);
  std::string& lower = lower_buf_;
  std::vector<std::string_view>& tokens = token_buf_;
  std::vector<uint32_t>& ids = id_buf_;
  tokenize_into(text, lower, tokens);
  const size_t num = doc_lengths.size();
  const auto doc = static_cast<uint32_t>(num);
  doc_lengths.push_back(static_cast<uint32_t>(tokens.size()));
  doc_ids.push_back(id);
  live.push_back(1);
  doc_numbers[id] = num;
  total_len += tokens.size();
  ++doc_count;
  avg_doc_len = double(total_len) / double(doc_count);
  ids.clear();
  for (std::string_view t : tokens) {
    auto it = term_ids.find(absl::string_view(t.data(), t.size()));
    if (it == term_ids.end()) {
      it = term_ids.emplace(std::string(t), uint32_t(terms.size())).first;
      term_names.push_back(it->first);
      terms.emplace_back();
    }
    ids.push_back(it->second);
  }
  // Sorting groups equal term ids, so each run gives one distinct term and its frequency. The
  // document's entries in doc_term_ids end up in ascending term id.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    Bm25Term& term = terms[ids[i]];
    const auto tf = static_cast<uint32_t>(j - i);
    // In bulk mode, bulk_tf_[i] belongs to doc_term_ids[bulk_first_ + i], and end_bulk relies on
    // that pairing.
    if (bulk_) bulk_tf_.push_back(tf);
    else term.list.push_back({doc, tf});
    ++term.live;
    doc_term_ids.push_back(ids[i]);
    i = j;
  }
  // Keeps doc_term_start one longer than the number of documents, so document d's range ends at
  // d+1.
  doc_term_start.push_back(doc_term_ids.size());
}

// A second call is a no-op, so the start mark stays where the first call put it.
void Bm25Index::begin_bulk() {
  if (bulk_) return;
  bulk_ = true;
  bulk_first_ = doc_term_ids.size();
  bulk_tf_.clear();
}

void Bm25Index::end_bulk() {
  if (!bulk_) return;
  bulk_ = false;
  const size_t first = bulk_first_;
  // Counting the bulk entries per term lets each list be reserved once at its final size.
  std::vector<uint32_t> added(terms.size(), 0);
  for (size_t i = first; i < doc_term_ids.size(); ++i) ++added[doc_term_ids[i]];
  for (size_t t = 0; t < terms.size(); ++t) terms[t].list.reserve(terms[t].list.size() + added[t]);
  // Documents removed during the bulk leave no postings; their terms' live counts are
  // already down.
  for (size_t d = 0; d + 1 < doc_term_start.size(); ++d) {
    // Documents added before the bulk already have their postings. Bulk entries start on a
    // document boundary, so each later document is taken whole.
    if (doc_term_start[d + 1] <= first) continue;
    if (!live[d]) continue;
    for (uint64_t i = std::max<uint64_t>(doc_term_start[d], first); i < doc_term_start[d + 1]; ++i)
      terms[doc_term_ids[i]].list.push_back({uint32_t(d), bulk_tf_[i - first]});
  }
  // Swapping with an empty vector frees the buffer's memory, which clear would keep.
  std::vector<uint32_t>().swap(bulk_tf_);
  // A renumber that remove_document held back during the bulk happens here.
  if (dead_docs > 4096 && dead_docs > doc_count) renumber();
}

// The document's number, postings and term entries stay, and only its live flag and the counts
// change. The result is false when the id is not held.
bool Bm25Index::remove_document(NodeId id) {
  auto it = doc_numbers.find(id);
  if (it == doc_numbers.end()) return false;
  const size_t num = it->second;
  doc_numbers.erase(it);
  live[num] = 0;
  total_len -= std::min<uint64_t>(doc_lengths[num], total_len);
  if (doc_count > 0) --doc_count;
  for (uint64_t i = doc_term_start[num]; i < doc_term_start[num + 1]; ++i) --terms[doc_term_ids[i]].live;
  ++dead_docs;
  // Numbers of removed documents cost room and skipped postings; once they outnumber the
  // live ones the live documents are numbered afresh.
  if (!bulk_ && dead_docs > 4096 && dead_docs > doc_count) renumber();
  return true;
}

// Live documents keep their relative order, so each remapped list stays ascending. Terms are
// renumbered by first use among live documents, terms with no live document vanish, and dead_docs
// starts again at 0.
void Bm25Index::renumber() {
  std::vector<uint32_t> doc_map(doc_ids.size(), UINT32_MAX);
  std::vector<uint32_t> term_map(terms.size(), UINT32_MAX);
  Bm25Index out;
  out.name = name;
  out.doc_count = doc_count;
  out.total_len = total_len;
  out.avg_doc_len = avg_doc_len;
  out.doc_numbers.reserve(doc_count);
  for (size_t d = 0; d < doc_ids.size(); ++d) {
    if (!live[d]) continue;
    doc_map[d] = uint32_t(out.doc_ids.size());
    out.doc_numbers[doc_ids[d]] = out.doc_ids.size();
    out.doc_ids.push_back(doc_ids[d]);
    out.doc_lengths.push_back(doc_lengths[d]);
    out.live.push_back(1);
    for (uint64_t i = doc_term_start[d]; i < doc_term_start[d + 1]; ++i) {
      uint32_t& t = term_map[doc_term_ids[i]];
      if (t == UINT32_MAX) {
        t = uint32_t(out.terms.size());
        out.terms.emplace_back();
        out.term_names.push_back(term_names[doc_term_ids[i]]);
        out.term_ids[out.term_names.back()] = t;
      }
      out.doc_term_ids.push_back(t);
    }
    out.doc_term_start.push_back(out.doc_term_ids.size());
  }
  for (size_t t = 0; t < terms.size(); ++t) {
    if (term_map[t] == UINT32_MAX) continue;
    Bm25Term& to = out.terms[term_map[t]];
    to.list.reserve(terms[t].live);
    for (const Bm25Posting& p : terms[t].list)
      if (doc_map[p.doc] != UINT32_MAX) to.list.push_back({doc_map[p.doc], p.tf});
    to.live = uint32_t(to.list.size());
  }
  *this = std::move(out);
}

// Orders terms by their bytes, using the id only as a tiebreak for equal texts.
std::vector<uint32_t> Bm25Index::live_terms_in_order() const {
  // The texts beside the ids, so that a comparison reads them without going through the names.
  std::vector<std::pair<std::string_view, uint32_t>> named;
  for (uint32_t t = 0; t < terms.size(); ++t)
    if (terms[t].live > 0) named.emplace_back(term_names[t], t);
  std::sort(named.begin(), named.end());
  std::vector<uint32_t> order(named.size());
  for (size_t i = 0; i < named.size(); ++i) order[i] = named[i].second;
  return order;
}

// Sorting is needed because document numbers follow insertion order, not NodeId order.
void Bm25Index::live_postings(uint32_t t, Postings& list) const {
  list.clear();
  for (const Bm25Posting& p : terms[t].list)
    if (live[p.doc]) list.emplace_back(doc_ids[p.doc], p.tf);
  std::sort(list.begin(), list.end());
}

// Padding is added before each block, so the first block starts at 0 and the buffer ends right
// after the last block.
Bm25Blocks Bm25Index::blocks() const {
  Bm25Blocks out;
  std::vector<uint32_t> order = live_terms_in_order();
  out.term_dir.reserve(order.size());
  Postings list;
  for (uint32_t t : order) {
    live_postings(t, list);
    std::string block = encode_block(list);
    pad_to_8(out.postings);
    out.term_dir[term_names[t]] = {out.postings.size(), static_cast<uint32_t>(block.size())};
    out.postings += block;
  }
  return out;
}

std::vector<std::pair<uint32_t, Bm25Block>> Bm25Index::block_directory() const {
  // A block is its count, then per posting the varints of the id's delta and of tf. The tf
  // part does not hang on the order; the deltas come from the live documents walked in
  // ascending NodeId, each with its distinct terms, so no postings list is sorted.
  std::vector<uint64_t> length(terms.size(), 4);
  // Each block starts at 4 bytes for its count, plus the tf varints of its live postings.
  for (uint32_t t = 0; t < terms.size(); ++t)
    for (const Bm25Posting& p : terms[t].list)
      if (live[p.doc]) length[t] += leb128_size(p.tf);
  std::vector<std::pair<NodeId, uint32_t>> docs;  // (id, document number)
  docs.reserve(doc_numbers.size());
  for (uint32_t d = 0; d < doc_ids.size(); ++d)
    if (live[d]) docs.emplace_back(doc_ids[d], d);
  std::sort(docs.begin(), docs.end());
  std::vector<NodeId> prev(terms.size(), 0);
  for (size_t k = 0; k < docs.size(); ++k) {
    // The documents come in no order of their own: their terms are fetched ahead.
    prefetch_two_ahead(
        k, docs.size(), 8, [&](size_t j) { prefetch_line(&doc_term_start[docs[j].second]); },
        [&](size_t j) { prefetch_line(doc_term_ids.data() + doc_term_start[docs[j].second]); });
    const auto [id, d] = docs[k];
    for (uint64_t i = doc_term_start[d]; i < doc_term_start[d + 1]; ++i) {
      const uint32_t t = doc_term_ids[i];
      // prev starts at 0 for every term, as it does in encode_block. Example: a term in ids 3 and
      // 200 adds 1 byte for delta 3 and 2 bytes for delta 197.
      length[t] += leb128_size(id - prev[t]);
      prev[t] = id;
    }
  }
  // Offsets as blocks() lays the blocks out: ascending terms, each at a multiple of 8.
  std::vector<std::pair<uint32_t, Bm25Block>> dir;
  uint64_t end = 0;
  for (uint32_t t : live_terms_in_order()) {
    // Rounds up as pad_to_8 does: a 13-byte block at 0 puts the next block at 16.
    uint64_t offset = (end + 7) & ~uint64_t{7};
    dir.emplace_back(t, Bm25Block{offset, static_cast<uint32_t>(length[t])});
    end = offset + length[t];
  }
  return dir;
}

std::string encode_bm25_file(std::span<const Bm25Index* const> indexes) {
  std::string out(kBm25FileMagic);
  // The size is only a reserve estimate: 8 magic bytes plus the count, then the 30 fixed bytes of
  // a record and per-entry sizes.
  size_t size = 12;
  for (const Bm25Index* ix : indexes)
    size += 30 + ix->name.size() + 4 * ix->doc_lengths.size() + 12 * ix->doc_numbers.size() + 24 * ix->terms.size();
  out.reserve(size);
  // The count is written as 0 and patched at the end, since overlong names drop their records.
  size_t count_at = out.size();
  put_u32(out, 0);
  uint32_t records = 0;
  for (const Bm25Index* ix : indexes) {
    if (ix->name.size() > kMaxFileLength) continue;
    ++records;
    put_u16(out, static_cast<uint16_t>(ix->name.size()));
    out += ix->name;
    put_u64(out, ix->doc_count);
    put_u64(out, ix->total_len);
    // The live documents numbered by ascending id, whatever numbers the index gave them as
    // it was written: the file is then the same for every history that left the same
    // documents, a fresh build's included.
    std::vector<std::pair<NodeId, size_t>> nums(ix->doc_numbers.begin(), ix->doc_numbers.end());
    std::sort(nums.begin(), nums.end());
    put_u32(out, static_cast<uint32_t>(nums.size()));
    // Lengths are written in ascending id order, so file number i and its length line up.
    for (const auto& [id, num] : nums) put_u32(out, ix->doc_lengths[num]);
    put_u32(out, static_cast<uint32_t>(nums.size()));
    for (size_t i = 0; i < nums.size(); ++i) {
      put_u64(out, nums[i].first);
      put_u32(out, static_cast<uint32_t>(i));
    }
    size_t terms_at = out.size();
    put_u32(out, 0);
    uint32_t terms = 0;
    for (const auto& [t, block] : ix->block_directory()) {
      const std::string& term = ix->term_names[t];
      if (term.size() > kMaxFileLength) continue;
      ++terms;
      put_u16(out, static_cast<uint16_t>(term.size()));
      out += term;
      put_u64(out, block.offset);
      put_u32(out, block.length);
    }
    store_u32(out.data() + terms_at, terms);
  }
  store_u32(out.data() + count_at, records);
  return out;
}

namespace {

// Bounds-checked reads over the file bytes; every read fails once one has.
struct FileCursor {
  // at never passes b.size(), so the subtraction in has cannot wrap. After one failed read, every
  // read returns zero or an empty string.
  std::string_view b;
  size_t at = 0;
  bool ok = true;
  bool has(uint64_t n) {
    if (ok && n > b.size() - at) ok = false;
    return ok;
  }
  uint16_t u16() { return has(2) ? (at += 2, load_u16(b, at - 2)) : 0; }
  uint32_t u32() { return has(4) ? (at += 4, load_u32(b, at - 4)) : 0; }
  uint64_t u64() { return has(8) ? (at += 8, load_u64(b, at - 8)) : 0; }
  std::string bytes(size_t n) { return has(n) ? (at += n, std::string(b.substr(at - n, n))) : std::string(); }
};

}  // namespace

std::optional<std::vector<Bm25FileRecord>> decode_bm25_file(std::string_view bytes) {
  if (!bytes.starts_with(kBm25FileMagic)) return std::nullopt;
  FileCursor c{bytes, kBm25FileMagic.size()};
  const uint32_t records = c.u32();
  std::vector<Bm25FileRecord> out;
  for (uint32_t r = 0; c.ok && r < records; ++r) {
    Bm25FileRecord rec;
    rec.name = c.bytes(c.u16());
    rec.doc_count = c.u64();
    rec.total_len = c.u64();
    const uint32_t n = c.u32();
    // Sizes are checked against the bytes left before anything is reserved.
    if (!c.has(uint64_t{n} * 4)) break;
    rec.doc_lengths.reserve(n);
    for (uint32_t i = 0; i < n; ++i) rec.doc_lengths.push_back(c.u32());
    const uint32_t m = c.u32();
    if (!c.has(uint64_t{m} * 12)) break;
    rec.doc_numbers.reserve(m);
    for (uint32_t i = 0; i < m; ++i) {
      NodeId id = c.u64();
      uint32_t num = c.u32();
      // Ids must be strictly ascending, and numbers must index the doc_lengths just read.
      if (num >= n || (!rec.doc_numbers.empty() && id <= rec.doc_numbers.back().first)) c.ok = false;
      rec.doc_numbers.emplace_back(id, num);
    }
    const uint32_t t = c.u32();
    // 14 bytes is the smallest term entry: a u16 length, empty text, a u64 offset and a u32
    // length.
    if (!c.has(uint64_t{t} * 14)) break;
    rec.terms.reserve(t);
    for (uint32_t i = 0; c.ok && i < t; ++i) {
      std::string term = c.bytes(c.u16());
      Bm25Block block{c.u64(), c.u32()};
      if (block.offset % 8 != 0 || block.length < 4) c.ok = false;
      rec.terms.emplace_back(std::move(term), block);
    }
    out.push_back(std::move(rec));
  }
  // A break leaves ok false, so any failure, as well as trailing bytes, yields nullopt.
  if (!c.ok || c.at != bytes.size()) return std::nullopt;
  return out;
}

}  // namespace qd
