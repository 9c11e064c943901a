#include "index/bm25_index.h"

#include <algorithm>
#include <cmath>

#include "index/tokenizer.h"
#include "util/byte_order.h"
#include "util/leb128.h"

namespace qd {

namespace {

using Postings = std::vector<std::pair<NodeId, uint32_t>>;

constexpr uint64_t kMaxFileLength = 65535;
constexpr uint64_t kMinDeadBytes = 4096;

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

void pad_to_8(std::string& buf) { buf.resize((buf.size() + 7) & ~size_t{7}, '\0'); }

// Distinct terms of a token list with their frequencies, in first-occurrence order.
std::vector<std::pair<std::string, uint32_t>> term_counts(std::vector<std::string> tokens) {
  absl::flat_hash_map<std::string, size_t> at;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (std::string& t : tokens) {
    auto [it, fresh] = at.try_emplace(t, out.size());
    if (fresh) out.emplace_back(std::move(t), 0);
    ++out[it->second].second;
  }
  return out;
}

bool better(const Bm25Hit& a, const Bm25Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

}  // namespace

std::optional<std::pair<uint64_t, size_t>> decode_leb128_u64(std::string_view bytes) {
  size_t pos = 0;
  auto v = leb128_get(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pos);
  if (!v) return std::nullopt;
  return std::pair{*v, pos};
}

Postings decode_postings(std::string_view postings, uint64_t offset, uint32_t length) {
  Postings out;
  if (length < 4 || offset > postings.size() || length > postings.size() - offset) return out;
  std::string_view block = postings.substr(offset, length);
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

Bm25Index bm25_build(std::string name, std::span<const std::pair<NodeId, std::string>> docs) {
  Bm25Index ix;
  ix.name = std::move(name);
  absl::flat_hash_map<NodeId, size_t> last;
  for (size_t i = 0; i < docs.size(); ++i) last[docs[i].first] = i;
  absl::flat_hash_map<std::string, Postings> terms;
  ix.doc_lengths.reserve(docs.size());
  ix.doc_terms.resize(docs.size());
  for (size_t num = 0; num < docs.size(); ++num) {
    const auto& [id, text] = docs[num];
    std::vector<std::string> tokens = tokenize(text);
    ix.doc_lengths.push_back(static_cast<uint32_t>(tokens.size()));
    // An earlier text of a repeated id keeps its number but is not live, like a removed one.
    if (last[id] != num) continue;
    ix.doc_numbers[id] = num;
    ix.total_len += tokens.size();
    for (auto& [term, tf] : term_counts(std::move(tokens))) {
      terms[term].emplace_back(id, tf);
      ix.doc_terms[num].push_back(std::move(term));
    }
  }
  ix.doc_count = ix.doc_numbers.size();
  ix.avg_doc_len = ix.doc_count ? double(ix.total_len) / double(ix.doc_count) : 1.0;
  std::vector<std::pair<std::string, Postings>> sorted(std::make_move_iterator(terms.begin()),
                                                        std::make_move_iterator(terms.end()));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ix.term_dir.reserve(sorted.size());
  for (auto& [term, list] : sorted) {
    std::sort(list.begin(), list.end());
    std::string block = encode_block(list);
    pad_to_8(ix.postings);
    ix.term_dir[term] = {ix.postings.size(), static_cast<uint32_t>(block.size())};
    ix.postings += block;
  }
  return ix;
}

std::vector<Bm25Hit> Bm25Index::unsorted_scores(std::string_view query) const {
  std::vector<Bm25Hit> hits;
  std::vector<std::pair<std::string, uint32_t>> qterms = term_counts(tokenize(query));
  if (qterms.empty() || doc_count == 0) return hits;
  const double n = double(doc_count);
  const double avgdl = double(total_len) / n;
  absl::flat_hash_map<NodeId, size_t> slot;
  // Terms are summed in first-occurrence order, so equal queries give equal bits.
  for (const auto& qt : qterms) {
    auto it = term_dir.find(qt.first);
    if (it == term_dir.end()) continue;
    Postings list = decode_postings(postings, it->second.offset, it->second.length);
    const double df = double(list.size());
    double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
    if (!(idf > 0.0)) idf = 0.0;
    for (const auto& [id, tf] : list) {
      auto num = doc_numbers.find(id);
      if (num == doc_numbers.end()) continue;
      const double dl = double(doc_lengths[num->second]);
      const double f = double(tf);
      const double c = ((f * 2.2) * idf) / (((0.75 * dl) / avgdl + 0.25) * 1.2 + f);
      auto [s, fresh] = slot.try_emplace(id, hits.size());
      if (fresh) hits.push_back({id, 0.0});
      hits[s->second].score += c;
    }
  }
  return hits;
}

std::vector<Bm25Hit> Bm25Index::score_query(std::string_view query) const {
  std::vector<Bm25Hit> hits = unsorted_scores(query);
  std::sort(hits.begin(), hits.end(), better);
  return hits;
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, size_t k) const {
  std::vector<Bm25Hit> hits = unsorted_scores(query);
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + k, hits.end(), better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

void Bm25Index::write_block(const std::string& term, const Postings& list) {
  auto it = term_dir.find(term);
  if (list.empty()) {
    if (it != term_dir.end()) {
      dead_bytes += it->second.length;
      term_dir.erase(it);
    }
    return;
  }
  std::string block = encode_block(list);
  if (it != term_dir.end() && it->second.length == block.size()) {
    postings.replace(it->second.offset, block.size(), block);
    return;
  }
  if (it != term_dir.end()) dead_bytes += it->second.length;
  size_t before = postings.size();
  pad_to_8(postings);
  dead_bytes += postings.size() - before;
  term_dir[term] = {postings.size(), static_cast<uint32_t>(block.size())};
  postings += block;
}

void Bm25Index::relayout() {
  std::vector<std::pair<std::string_view, Bm25Block*>> order;
  order.reserve(term_dir.size());
  for (auto& [term, block] : term_dir) order.emplace_back(term, &block);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string fresh;
  for (auto& [term, block] : order) {
    pad_to_8(fresh);
    fresh.append(postings, block->offset, block->length);
    block->offset = fresh.size() - block->length;
  }
  postings = std::move(fresh);
  dead_bytes = 0;
}

bool Bm25Index::remove_document(NodeId id) {
  auto it = doc_numbers.find(id);
  if (it == doc_numbers.end()) return false;
  const size_t num = it->second;
  doc_numbers.erase(it);
  total_len -= std::min<uint64_t>(doc_lengths[num], total_len);
  if (doc_count > 0) --doc_count;
  std::vector<std::string> terms = std::move(doc_terms[num]);
  doc_terms[num].clear();
  for (const std::string& term : terms) {
    auto dir = term_dir.find(term);
    if (dir == term_dir.end()) continue;
    Postings list = decode_postings(postings, dir->second.offset, dir->second.length);
    auto at = std::lower_bound(list.begin(), list.end(), std::pair<NodeId, uint32_t>{id, 0});
    if (at == list.end() || at->first != id) continue;
    list.erase(at);
    write_block(term, list);
  }
  if (dead_bytes > kMinDeadBytes && dead_bytes > postings.size() / 2) relayout();
  return true;
}

void Bm25Index::add_document(NodeId id, std::string_view text) {
  remove_document(id);
  std::vector<std::string> tokens = tokenize(text);
  const size_t num = doc_lengths.size();
  doc_lengths.push_back(static_cast<uint32_t>(tokens.size()));
  doc_terms.emplace_back();
  doc_numbers[id] = num;
  total_len += tokens.size();
  ++doc_count;
  avg_doc_len = double(total_len) / double(doc_count);
  for (auto& [term, tf] : term_counts(std::move(tokens))) {
    Postings list;
    if (auto dir = term_dir.find(term); dir != term_dir.end())
      list = decode_postings(postings, dir->second.offset, dir->second.length);
    auto at = std::lower_bound(list.begin(), list.end(), std::pair<NodeId, uint32_t>{id, 0});
    list.insert(at, {id, tf});
    write_block(term, list);
    doc_terms[num].push_back(std::move(term));
  }
  if (dead_bytes > kMinDeadBytes && dead_bytes > postings.size() / 2) relayout();
}

std::string encode_bm25_file(std::span<const Bm25Index* const> indexes) {
  std::string out(kBm25FileMagic);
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
    put_u32(out, static_cast<uint32_t>(ix->doc_lengths.size()));
    for (uint32_t len : ix->doc_lengths) put_u32(out, len);
    std::vector<std::pair<NodeId, size_t>> nums(ix->doc_numbers.begin(), ix->doc_numbers.end());
    std::sort(nums.begin(), nums.end());
    put_u32(out, static_cast<uint32_t>(nums.size()));
    for (const auto& [id, num] : nums) {
      put_u64(out, id);
      put_u32(out, static_cast<uint32_t>(num));
    }
    size_t terms_at = out.size();
    put_u32(out, 0);
    uint32_t terms = 0;
    for (const auto& [term, block] : ix->term_dir) {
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
      if (num >= n || (!rec.doc_numbers.empty() && id <= rec.doc_numbers.back().first)) c.ok = false;
      rec.doc_numbers.emplace_back(id, num);
    }
    const uint32_t t = c.u32();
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
  if (!c.ok || c.at != bytes.size()) return std::nullopt;
  return out;
}

}  // namespace qd
