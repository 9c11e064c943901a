/*
 * Builds term maps with TermMapBuilder and checks TermMap's bytes and lookups against fixed
 * layouts and brute force. The helpers build, collect_all, collect_prefix and collect_fuzzy turn
 * builder input and callback walks into Entries lists, so results compare directly with EXPECT_EQ.
 * Exact-byte tests pin the layout of small maps. Random vocabularies check get, prefix walks and
 * Levenshtein walks against plain loops. The open tests change versions, truncate bytes and flip
 * bytes, and expect either a refusal or reads that stay bounded. Keys must reach the builder in
 * strictly ascending byte order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "edit_distance_ref.h"
#include "index/term_map.h"
#include "util/unicode.h"

namespace qd {
namespace {

using Entries = std::vector<std::pair<std::string, uint64_t>>;

// Every insert is expected to succeed, so callers must pass keys strictly ascending and without
// duplicates; a failing key is printed with the failure.
std::vector<uint8_t> build(const Entries& entries) {
  TermMapBuilder b;
  for (const auto& [k, v] : entries) EXPECT_TRUE(b.insert(k, v)) << k;
  return b.finish();
}

// Each int is narrowed to one byte, so only values 0..255 keep their meaning.
std::vector<uint8_t> hex(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(uint8_t(b));
  return out;
}

// Sixteen bytes whose first byte, 3, is the version that open checks; the open tests set it to 1
// and 2 (accepted) and to 0 and 4 (refused).
std::vector<uint8_t> header() { return hex({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }

void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

// The callback returns true to keep walking, and for_each is expected to report a walk that ran to
// its end.
Entries collect_all(const TermMap& m) {
  Entries got;
  EXPECT_TRUE(m.for_each([&](std::string_view k, uint64_t v) {
    got.emplace_back(std::string(k), v);
    return true;
  }));
  return got;
}

Entries collect_prefix(const TermMap& m, std::string_view prefix) {
  Entries got;
  EXPECT_TRUE(m.prefix_entries(prefix, [&](std::string_view k, uint64_t v) {
    got.emplace_back(std::string(k), v);
    return true;
  }));
  return got;
}

// Returns nullopt when levenshtein_entries refuses the term outright, as for a huge automaton;
// otherwise the inner result must be true, meaning the walk finished.
std::optional<Entries> collect_fuzzy(const TermMap& m, std::string_view term, uint32_t d) {
  Entries got;
  auto r = m.levenshtein_entries(term, d, [&](std::string_view k, uint64_t v) {
    got.emplace_back(std::string(k), v);
    return true;
  });
  if (!r) return std::nullopt;
  EXPECT_TRUE(*r);
  return got;
}

using testing_ref::levenshtein;

// The 16 header bytes plus 23 fixed bytes make the 39, and with no keys both get and a full walk
// find nothing.
TEST(TermMapBytes, EmptyMapIs39Bytes) {
  auto bytes = build({});
  auto want = header();
  append(want, hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x54, 0x6b, 0x2d, 0x0f}));
  EXPECT_EQ(bytes, want);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->get("a"));
  EXPECT_TRUE(collect_all(*m).empty());
}

TEST(TermMapBytes, SingleKeyUsesCommonIndexes) {
  // A lone key "abc" with value 0 must be found only exactly: its proper prefix "ab" and the
  // extension "abcd" both miss.
  auto bytes = build({{"abc", 0}});
  auto want = header();
  append(want, hex({0x00, 0x10, 0x8a, 0xda, 0xc5, 1, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0xf2, 0xbb,
                    0xb1, 0x81}));
  EXPECT_EQ(bytes, want);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get("abc"), 0u);
  EXPECT_FALSE(m->get("ab"));
  EXPECT_FALSE(m->get("abcd"));
}

TEST(TermMapBytes, SharedPrefixCarriesSmallestValue) {
  auto bytes = build({{"abc", 0}, {"abd", 7}});
  auto want = header();
  append(want, hex({0x07, 0x00, 0x00, 0x00, 0x64, 0x63, 0x11, 0x02, 0xda, 0xc5, 2, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0,
                    0, 0, 0, 0, 0, 0xc3, 0x00, 0x66, 0x2b}));
  EXPECT_EQ(bytes, want);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get("abc"), 0u);
  EXPECT_EQ(m->get("abd"), 7u);
}

// A repeated key (b again) and a smaller one (a) are refused, yet the builder keeps going and
// accepts c, so only the accepted keys are stored.
TEST(TermMapBuilder, RefusesKeysOutOfOrder) {
  TermMapBuilder b;
  EXPECT_TRUE(b.insert("b", 1));
  EXPECT_FALSE(b.insert("b", 2));
  EXPECT_FALSE(b.insert("a", 3));
  EXPECT_TRUE(b.insert("c", 4));
  auto bytes = b.finish();
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(collect_all(*m), (Entries{{"b", 1}, {"c", 4}}));
}

TEST(TermMapBuilder, WideNodesNonCommonBytesAndBigValues) {
  // 256 children of one node (index and count byte 1), a node with 40 children (index,
  // count in the state byte), non-ASCII and 0x00 inputs in single transitions, and
  // outputs of every packed size.
  Entries entries;
  // Each byte 0..255 starts one key, so one node gets 256 children. Values shift c left by c % 57
  // bits: c = 3 gives 3 << 3 = 24, and c = 200 gives 200 << 29, which spreads outputs over many
  // byte widths.
  for (int c = 0; c < 256; ++c) entries.emplace_back(std::string(1, char(c)) + "\x01\xff", uint64_t(c) << (c % 57));
  // Forty keys under "\xff\xfe" give one node 40 children, and ~c keeps their values near the top
  // of the 64-bit range.
  for (int c = 0; c < 40; ++c) entries.emplace_back(std::string("\xff\xfe") + char(c + 'A'), ~uint64_t(c));
  // std::string compares its bytes as unsigned char, so this sort yields the byte order the
  // builder demands, with 0x00 first and 0xff last.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  auto bytes = build(entries);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  for (const auto& [k, v] : entries) EXPECT_EQ(m->get(k), v);
  EXPECT_EQ(collect_all(*m), entries);
  // Only 'A' through 'A'+39 were inserted, so 'A'+41 under the same node must miss.
  EXPECT_FALSE(m->get(std::string("\xff\xfe") + char('A' + 41)));
}

TEST(TermMapBuilder, EmptyKeyAloneMakesTheShortestMap) {
  TermMapBuilder b;
  ASSERT_TRUE(b.insert("", 0));
  auto bytes = b.finish();
  // 16 header bytes plus a 20-byte footer: a map holding only the empty key needs nothing more,
  // which is why a 35-byte slice is refused in the open tests.
  EXPECT_EQ(bytes.size(), 36u);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get(""), 0u);
}

// Random vocabularies, including multi-byte characters, checked against brute force.
class TermMapRandom : public ::testing::TestWithParam<uint32_t> {};

std::string random_word(std::mt19937& rng) {
  // The multi-byte letters make keys share leading bytes of different characters, and "\xff" makes
  // some words invalid UTF-8.
  static const std::vector<std::string> pieces = {"a", "b", "c", "e", "n", "s", "t", "é", "ü", "ж", "中", "😀", "x", "\xff"};
  std::uniform_int_distribution<size_t> len(1, 8), pick(0, pieces.size() - 1);
  std::string w;
  for (size_t i = len(rng); i > 0; --i) w += pieces[pick(rng)];
  return w;
}

TEST_P(TermMapRandom, EveryLookupMatchesBruteForce) {
  std::mt19937 rng(GetParam());
  std::map<std::string, uint64_t> vocab;
  // Odd seeds draw values from 0..1000 and even seeds from the whole 64-bit range.
  std::uniform_int_distribution<uint64_t> val(0, GetParam() % 2 ? 1000 : UINT64_MAX);
  // (seed * 37) % 400 gives 50 to 449 keys; seed 2024 gives 74888 % 400 = 88, so 138 keys.
  const size_t count = 50 + GetParam() * 37 % 400;
  while (vocab.size() < count) vocab[random_word(rng)] = val(rng);
  Entries entries(vocab.begin(), vocab.end());
  auto bytes = build(entries);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->declared_key_count(), entries.size());
  EXPECT_EQ(collect_all(*m), entries);

  std::vector<std::string> probes;
  for (int i = 0; i < 40; ++i) probes.push_back(random_word(rng));
  // These 20 probes are existing keys, so hits are tested alongside the mostly missing random
  // words.
  for (int i = 0; i < 20; ++i) probes.push_back(entries[rng() % entries.size()].first);
  for (const auto& p : probes) {
    auto it = vocab.find(p);
    EXPECT_EQ(m->get(p), it == vocab.end() ? std::nullopt : std::optional<uint64_t>(it->second)) << p;
    // Cut 0 is the empty prefix, which must list the whole map. Cut 1 can end inside a multi-byte
    // letter, so prefixes are matched by bytes.
    for (size_t cut : {size_t(0), size_t(1), p.size() / 2, p.size()}) {
      std::string prefix = p.substr(0, cut);
      Entries want;
      for (const auto& e : entries)
        if (e.first.starts_with(prefix)) want.push_back(e);
      EXPECT_EQ(collect_prefix(*m, prefix), want) << prefix;
    }
    // Fuzzy walks are checked only for valid UTF-8 terms, and the expected list leaves out invalid
    // keys, so a fuzzy walk must never return them.
    if (!utf8_valid(p)) continue;
    for (uint32_t d : {0u, 1u, 2u, 3u}) {  // 3: the table form
      Entries want;
      for (const auto& e : entries)
        if (utf8_valid(e.first) && levenshtein(p, e.first) <= d) want.push_back(e);
      auto got = collect_fuzzy(*m, p, d);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << p << " d=" << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TermMapRandom, ::testing::Values(1u, 2u, 3u, 17u, 99u, 2024u));

TEST(TermMapLevenshtein, CountsCharactersAndNoTranspositions) {
  auto bytes = build({{"lamp", 1}, {"lamps", 2}, {"lmap", 3}, {"läm", 4}, {"lämp", 5}});
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  // Swapped neighbours cost 2; a two-byte letter is one substitution.
  EXPECT_EQ(*collect_fuzzy(*m, "lamp", 1), (Entries{{"lamp", 1}, {"lamps", 2}, {"lämp", 5}}));
  // läm needs a→ä plus a dropped p, and lmap needs two substitutions, so both join only at
  // distance 2.
  EXPECT_EQ(*collect_fuzzy(*m, "lamp", 2),
            (Entries{{"lamp", 1}, {"lamps", 2}, {"lmap", 3}, {"läm", 4}, {"lämp", 5}}));
  EXPECT_EQ(*collect_fuzzy(*m, "lamp", 0), (Entries{{"lamp", 1}}));
}

// Bit rows (terms up to 63 characters, distance up to 2) and the table of states accept the
// same keys, around the 63-character edge and with multi-byte letters; and in the bit rows'
// range the table fits well under their cap, so taking them never hides a refusal.
TEST(TermMapLevenshtein, BitRowsAndTableAgree) {
  std::mt19937 rng(5);
  const std::vector<std::string> letters = {"a", "b", "e", "é", "ж", "😀"};
  std::map<std::string, uint64_t> vocab;
  std::vector<std::string> probes;
  // Lengths 62, 63 and 64 straddle the bit rows' 63-character limit, so the longest base leaves
  // their range.
  for (size_t len : {5, 9, 62, 63, 64}) {
    std::string base;
    for (size_t i = 0; i < len; ++i) base += letters[rng() % letters.size()];
    probes.push_back(base);
    auto chars = testing_ref::chars_of(base);
    // v % 3 picks one to three edits. v % 4 picks a deletion (0), an insertion (1, or whenever the
    // position is the end) or a substitution.
    for (int v = 0; v < 40; ++v) {  // words one to three edits away
      auto w = chars;
      for (int e = 1 + v % 3; e > 0; --e) {
        const size_t at = rng() % (w.size() + 1);
        const char32_t c = U"abzé"[rng() % 4];
        if (v % 4 == 0 && at < w.size()) w.erase(w.begin() + ptrdiff_t(at));
        else if (v % 4 == 1 || at == w.size()) w.insert(w.begin() + ptrdiff_t(at), c);
        else w[at] = c;
      }
      std::string word;
      for (char32_t c : w) utf8_append(word, c);
      // Since C++17 the right side is evaluated first, so each new word gets the map size from
      // before its own insertion; a repeated word is overwritten with a new value.
      vocab[word] = vocab.size();
    }
    vocab[base] = vocab.size();
  }
  Entries entries(vocab.begin(), vocab.end());
  auto bytes = build(entries);
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  for (const std::string& p : probes) {
    for (uint32_t d : {0u, 1u, 2u}) {
      auto bits = LevenshteinAutomaton::build(p, d);
      // The third argument caps the build at one below kBitRowsCap, and the next assertion
      // requires this build to succeed for every probe and distance.
      auto table = LevenshteinAutomaton::build(p, d, LevenshteinAutomaton::kBitRowsCap - 1);
      ASSERT_TRUE(bits && table) << p << " d=" << d;
      Entries from_bits, from_table, want;
      // The comma operator stores the entry and then returns true, so the walk continues.
      m->levenshtein_entries(*bits, [&](std::string_view k, uint64_t v) { return from_bits.emplace_back(k, v), true; });
      m->levenshtein_entries(*table, [&](std::string_view k, uint64_t v) { return from_table.emplace_back(k, v), true; });
      for (const auto& e : entries)
        if (levenshtein(p, e.first) <= d) want.push_back(e);
      EXPECT_EQ(from_bits, want) << p << " d=" << d;
      EXPECT_EQ(from_table, want) << p << " d=" << d;
    }
  }
}

TEST(TermMapLevenshtein, HugeAutomatonIsRefused) {
  auto bytes = build({{"a", 1}});
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  std::string term;
  // A 3000-character term at distance 2 is refused while "alpha" on the same map is accepted, so
  // the refusal comes from the term and not from the map.
  for (int i = 0; i < 3000; ++i) term += char('a' + i % 26);
  EXPECT_FALSE(m->levenshtein_entries(term, 2, [](std::string_view, uint64_t) { return true; }));
  EXPECT_TRUE(m->levenshtein_entries("alpha", 2, [](std::string_view, uint64_t) { return true; }));
}

TEST(TermMapOpen, RefusesBadHeadersAndFooters) {
  auto good = build({{"abc", 0}, {"abd", 7}});
  // 35 bytes is one short of the 36-byte minimum, so the slice fails as a format error.
  EXPECT_EQ(TermMap::open(std::span(good).first(35)).error(), TermMapOpenError::Format);
  auto v0 = good;
  v0[0] = 0;
  EXPECT_EQ(TermMap::open(v0).error(), TermMapOpenError::Version);
  auto v4 = good;
  v4[0] = 4;
  EXPECT_EQ(TermMap::open(v4).error(), TermMapOpenError::Version);
  auto root0 = good;
  // Zeroes the eight footer bytes just before the four checksum bytes, the root position, and open
  // rejects that.
  std::fill(root0.end() - 12, root0.end() - 4, 0);
  EXPECT_EQ(TermMap::open(root0).error(), TermMapOpenError::Format);
  // The checksum is not verified: a flipped checksum byte still reads.
  auto crc = good;
  crc.back() ^= 0xFF;
  ASSERT_TRUE(TermMap::open(crc));
  EXPECT_EQ(TermMap::open(crc)->get("abd"), 7u);
}

TEST(TermMapOpen, CorruptBytesNeverReadOutside) {
  // Every single-byte change and every truncation of a real map must open or fail cleanly,
  // and lookups on what opens must stay inside the slice (the sanitizer build checks).
  Entries entries;
  // Sixty keys k1000, k1007, …, k1413, with values i * 977.
  for (int i = 0; i < 60; ++i) entries.emplace_back("k" + std::to_string(1000 + i * 7), uint64_t(i) * 977);
  auto good = build(entries);
  auto exercise = [](std::span<const uint8_t> bytes) {
    auto m = TermMap::open(bytes);
    if (!m) return;
    (void)m->get("k1007");
    size_t seen = 0;
    // Stops each walk after 500 callbacks, so a corrupt map that revisits nodes cannot stall the
    // test.
    auto stop_soon = [&](std::string_view, uint64_t) { return ++seen < 500; };
    (void)m->for_each(stop_soon);
    (void)m->prefix_entries("k10", stop_soon);
    (void)m->levenshtein_entries("k1014", 1, stop_soon);
  };
  for (size_t i = 0; i < good.size(); ++i) {
    // Six replacement values, from 0x00 to 0xff, go into every byte position of the map in turn.
    for (uint8_t x : {0x00, 0x01, 0x3f, 0x80, 0xc0, 0xff}) {
      auto bad = good;
      bad[i] = x;
      exercise(bad);
    }
  }
  // Every truncation length from 0 up to one byte short of the full map.
  for (size_t len = 0; len < good.size(); ++len) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + len);
    exercise(cut);
  }
}


TEST(TermMapOpen, OlderVersionsHaveNoChecksum) {
  // A node with 40 children: version 2 finds them through its index, version 1 by the inputs.
  Entries entries;
  for (int c = 0; c < 40; ++c) entries.emplace_back(std::string("q") + char('0' + c), uint64_t(c) * 3);
  auto v3 = build(entries);
  for (uint8_t version : {1, 2}) {
    // Drops the four checksum bytes and rewrites the version byte, giving the older footer layout
    // without them.
    std::vector<uint8_t> old(v3.begin(), v3.end() - 4);
    old[0] = version;
    auto m = TermMap::open(old);
    ASSERT_TRUE(m);
    for (const auto& [k, v] : entries) EXPECT_EQ(m->get(k), v) << int(version) << " " << k;
    EXPECT_EQ(collect_all(*m), entries);
  }
}

TEST(TermMapOpen, SharedChainCannotRunAway) {
  // Sixty levels of nodes whose two transitions both lead to the level below: 2^60 paths in
  // under 400 bytes, while the footer claims one key. A walk must end instead of hanging.
  std::vector<uint8_t> bytes = header();
  // Position of the last byte of the previous level; the next level's delta counts back to it.
  uint64_t below = 0;
  for (int level = 0; level < 60; ++level) {
    // Both transitions of a level carry the same delta, so they lead to the same node below. Sixty
    // 6-byte levels plus header and footer give 16 + 360 + 20 = 396 bytes.
    const uint8_t delta = level == 0 ? 0 : uint8_t(bytes.size() - below);
    append(bytes, hex({delta, delta, 'b', 'a', 0x10, 0x02}));
    below = bytes.size() - 1;
  }
  // Footer: key count 1, then the root position in little-endian order, then four checksum bytes
  // left zero, since the checksum is not read.
  append(bytes, hex({1, 0, 0, 0, 0, 0, 0, 0}));
  for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(below >> (8 * i)));
  append(bytes, hex({0, 0, 0, 0}));
  auto m = TermMap::open(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get(std::string(60, 'a')), 0u);
  EXPECT_EQ(m->get(std::string(30, 'a') + std::string(30, 'b')), 0u);
  size_t seen = 0;
  // The walk must stop early and report false instead of visiting 2^60 keys.
  EXPECT_FALSE(m->for_each([&](std::string_view, uint64_t) { return ++seen, true; }));
  EXPECT_FALSE(m->prefix_entries("ab", [&](std::string_view, uint64_t) { return true; }));
  // The automaton prunes all but a few paths, so a fuzzy walk completes.
  auto near = collect_fuzzy(*m, std::string(60, 'a'), 1);
  ASSERT_TRUE(near);
  // The keys are all 60-letter words over a and b, so those within one edit of 60 a's are that
  // word itself and the 60 words with a single b: 61.
  EXPECT_EQ(near->size(), 61u);
}

}  // namespace
}  // namespace qd
