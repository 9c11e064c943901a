/*
 * Reads and writes search.bin. encode_search_file writes the file magic and a placeholder count,
 * then one section per index through put_section, and finally patches in the count and an optional
 * stamp trailer. decode_search_file reads the sections back in the same order through
 * read_section. Every read goes through a Cursor, which checks each length against the bytes that
 * remain before using it. The section layout in put_section and read_section must stay in step
 * field for field.
 */
#include "index/search_file.h"

#include <algorithm>

#include "util/unicode.h"

namespace qd {
namespace {

// Writes the lowest byte first, so v = 0x0102 with bytes = 2 gives 0x02 then 0x01. Bits above
// `bytes` are dropped, which is why fits() rejects any length over 65,535 before a u16 length is
// written.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

void put_text(std::string& out, std::string_view s) {
  put_le(out, s.size(), 2);
  out.append(s);
}

void write_u64_len_bytes(std::string& out, const std::vector<uint8_t>& b) {
  put_le(out, b.size(), 8);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

void put_section(std::string& out, std::string_view name, const SearchIndex& index) {
  put_text(out, name);
  out.append(kSearchSectionMagic);
  put_le(out, kSearchSectionVersion, 4);
  put_le(out, index.fields().size(), 2);
  for (const std::string& f : index.fields()) put_text(out, f);
  const std::vector<uint64_t>& ids = index.doc_ids();
  put_le(out, ids.size(), 4);
  for (uint64_t id : ids) put_le(out, id, 8);
  for (uint16_t n : index.all_field_lengths()) put_le(out, n, 2);
  for (const PostingsMap* m : {&index.term_map(), &index.field_map(), &index.position_map()}) {
    write_u64_len_bytes(out, m->keys);
    write_u64_len_bytes(out, m->postings);
  }
  // The node-to-document table is sorted ascending by node id, so ids {9, 4} give the pairs (4, 1)
  // then (9, 0).
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(ids.size());
  for (uint32_t d = 0; d < ids.size(); ++d) pairs.emplace_back(ids[d], d);
  std::sort(pairs.begin(), pairs.end());
  put_le(out, pairs.size(), 4);
  for (const auto& [id, d] : pairs) {
    put_le(out, id, 8);
    put_le(out, d, 4);
  }
}

// A name or field count or field name longer than 65,535 would not fit its u16 length, so
// encode_search_file skips that index instead of writing it truncated.
bool fits(std::string_view name, const SearchIndex& index) {
  if (name.size() > 65535 || index.fields().size() > 65535) return false;
  return std::all_of(index.fields().begin(), index.fields().end(), [](const std::string& f) { return f.size() <= 65535; });
}

// `at` never passes b.size(), because le() and bytes() call need() before they advance.
struct Cursor {
  std::string_view b;
  size_t at = 0;

  size_t left() const { return b.size() - at; }
  Status need(uint64_t n) const {
    if (n > left()) return fail(Error::invalid_data("search.bin: unexpected end of data"));
    return {};
  }
  Result<uint64_t> le(int bytes) {
    QD_TRY(need(uint64_t(bytes)));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    at += size_t(bytes);
    return v;
  }
  Result<std::string_view> bytes(uint64_t n) {
    QD_TRY(need(n));
    std::string_view v = b.substr(at, size_t(n));
    at += size_t(n);
    return v;
  }
  Result<std::string> text() {
    QD_ASSIGN_OR_RETURN(uint64_t n, le(2));
    QD_ASSIGN_OR_RETURN(std::string_view v, bytes(n));
    if (!utf8_valid(v)) return fail(Error::invalid_data("search.bin: name is not UTF-8"));
    return std::string(v);
  }
  Result<std::vector<uint8_t>> read_u64_len_bytes() {
    QD_ASSIGN_OR_RETURN(uint64_t n, le(8));
    QD_ASSIGN_OR_RETURN(std::string_view v, bytes(n));
    return std::vector<uint8_t>(v.begin(), v.end());
  }
};

Result<std::pair<std::string, SearchIndex>> read_section(Cursor& c) {
  QD_ASSIGN_OR_RETURN(std::string name, c.text());
  QD_ASSIGN_OR_RETURN(std::string_view magic, c.bytes(8));
  if (magic != kSearchSectionMagic) return fail(Error::invalid_data("bad search index magic"));
  QD_ASSIGN_OR_RETURN(uint64_t version, c.le(4));
  if (version != kSearchSectionVersion) return fail(Error::invalid_data("search index version mismatch"));
  QD_ASSIGN_OR_RETURN(uint64_t nf, c.le(2));
  // Each field takes at least its 2-byte length, so a large count is rejected here, before
  // reserve() can allocate for it.
  QD_TRY(c.need(nf * 2));
  std::vector<std::string> fields;
  fields.reserve(size_t(nf));
  for (uint64_t i = 0; i < nf; ++i) {
    QD_ASSIGN_OR_RETURN(std::string f, c.text());
    fields.push_back(std::move(f));
  }
  QD_ASSIGN_OR_RETURN(uint64_t nd, c.le(4));
  QD_TRY(c.need(nd * 8));
  std::vector<uint64_t> ids(static_cast<size_t>(nd));
  // The dereference cannot hit an error, because need(nd * 8) above already covered every one of
  // these reads.
  for (uint64_t& id : ids) id = *c.le(8);
  QD_TRY(c.need(nd * nf * 2));  // both below 2^32 and 2^16: no overflow
  std::vector<uint16_t> lengths(static_cast<size_t>(nd * nf));
  for (uint16_t& n : lengths) n = uint16_t(*c.le(2));
  PostingsMap maps[3];
  for (PostingsMap& m : maps) {
    QD_ASSIGN_OR_RETURN(m.keys, c.read_u64_len_bytes());
    QD_ASSIGN_OR_RETURN(m.postings, c.read_u64_len_bytes());
  }
  QD_ASSIGN_OR_RETURN(uint64_t pairs, c.le(4));
  QD_TRY(c.need(pairs * 12));
  c.at += size_t(pairs * 12);  // the node-to-document table follows from the ids
  return std::pair{std::move(name), SearchIndex::from_parts(std::move(fields), std::move(ids), std::move(lengths),
                                                            std::move(maps[0]), std::move(maps[1]),
                                                            std::move(maps[2]))};
}

}  // namespace

std::string encode_search_file(const std::vector<std::pair<std::string_view, const SearchIndex*>>& indexes,
                               std::optional<uint64_t> stamp) {
  std::string out(kSearchFileMagic);
  // The count is only known after the loop, since fits() may skip indexes, so its 4 bytes are held
  // here and patched after the loop.
  const size_t count_at = out.size();
  put_le(out, 0, 4);
  uint32_t written = 0;
  for (const auto& [name, index] : indexes) {
    if (!fits(name, *index)) continue;
    if (index->compacted()) {
      put_section(out, name, *index);
    } else {
      // The caller's index is const and stays as it is; only a compacted copy is written.
      SearchIndex copy = *index;
      copy.compact();
      put_section(out, name, copy);
    }
    ++written;
  }
  for (int i = 0; i < 4; ++i) out[count_at + size_t(i)] = char(uint8_t(written >> (8 * i)));
  if (stamp) {
    out.append(kSearchStampMagic);
    put_le(out, *stamp, 8);
  }
  return out;
}

Result<SearchFile> decode_search_file(std::string_view bytes) {
  // Twelve bytes is the 8-byte magic plus the 4-byte section count.
  if (bytes.size() < 12 || bytes.substr(0, 8) != kSearchFileMagic)
    return fail(Error::invalid_data("search.bin: not a search index file"));
  Cursor c{bytes, 8};
  QD_ASSIGN_OR_RETURN(uint64_t n, c.le(4));
  SearchFile file;
  for (uint64_t i = 0; i < n; ++i) {
    QD_ASSIGN_OR_RETURN(auto section, read_section(c));
    file.indexes.push_back(std::move(section));
  }
  // A trailer is read only when a whole one (8 magic bytes and an 8-byte stamp) follows; any other
  // trailing bytes are left unread.
  if (c.left() >= 16 && c.b.substr(c.at, 8) == kSearchStampMagic) {
    c.at += 8;
    file.stamp = *c.le(8);
  }
  return file;
}

}  // namespace qd
