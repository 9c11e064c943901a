#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <roaring/roaring.hh>
#include <set>

#include "index/gin_index.h"
#include "index/like.h"
#include "index/trigram.h"
#include "test_support.h"
#include "util/byte_order.h"

namespace qd {
namespace {

using Ids = std::vector<uint64_t>;

TEST(Trigram, TextTrigrams) {
  EXPECT_TRUE(text_trigrams("ab").empty());
  EXPECT_TRUE(text_trigrams("\u00e9").empty());
  EXPECT_EQ(text_trigrams("Cat"), (std::vector<std::string>{" ca", "cat", "at "}));
  EXPECT_EQ(text_trigrams("\u00c0BC"), text_trigrams("\u00e0bc"));
  // Final and medial sigma fold alike, so a fragment's trigram is the value's trigram.
  EXPECT_EQ(text_trigrams("\u0391\u03a3"), text_trigrams("\u03b1\u03c3"));
  // One character folds to one: "ſ" meets "s" as ILIKE finds it, "İ" keeps its one character.
  EXPECT_EQ(text_trigrams("\u017fun"), text_trigrams("SUN"));
  EXPECT_EQ(text_trigrams("\u0130st"), (std::vector<std::string>{" \u0130s", "\u0130st", "st "}));
  EXPECT_EQ(trigram_key("abc"), 0x1A47E90Bu);
}

TEST(Trigram, PatternTrigrams) {
  using V = std::vector<std::string>;
  EXPECT_EQ(like_pattern_trigrams(""), V{});
  EXPECT_EQ(like_pattern_trigrams("%ab%"), V{});
  EXPECT_EQ(like_pattern_trigrams("%%%"), V{});
  EXPECT_EQ(like_pattern_trigrams("_abc_"), like_pattern_trigrams("abc"));
  // "_" stands for a character, like "%" for a run: it ends a piece.
  EXPECT_EQ(like_pattern_trigrams("a_cd"), V{});
  EXPECT_EQ(like_pattern_trigrams("ab_cde%fg_hij"), (V{"cde", "hij"}));
  EXPECT_EQ(like_pattern_trigrams("\u00e9\u00e9"), V{});  // 4 bytes, 2 code points
  EXPECT_EQ(like_pattern_trigrams("ABCD%xy%EFG"), (V{"abc", "bcd", "efg"}));
  // White space is a character, as in the match: "abc " demands "bc ".
  EXPECT_EQ(like_pattern_trigrams("abc "), (V{"abc", "bc "}));
  EXPECT_EQ(like_pattern_trigrams("\u3000abc"), (V{"\u3000ab", "abc"}));
}

using test::sorted;

TEST(GinIndex, FaultCases) {
  GinIndex g = GinIndex::build({{1, "abcx"}, {2, "ab"}, {3, ""}, {4, "zzz"}}, "f");
  // A trailing space in the pattern is a character: "abcx" holds no "bc ".
  EXPECT_TRUE(g.candidates("abc ").empty());
  // Strings too short for a trigram still come back when the pattern has none.
  EXPECT_EQ(sorted(g.candidates("%ab%")), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(sorted(g.candidates("")), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(g.candidates("", 2).size(), 2u);
  EXPECT_TRUE(g.candidates("", 0).empty());
  EXPECT_TRUE(g.candidates("qqq").empty());
  // A value ending in a capital sigma holds the fragment a LIKE with a medial sigma seeks.
  GinIndex s = GinIndex::build({{7, "\u0391\u0391\u03a3\u0391"}}, "f");
  ASSERT_TRUE(like_matches("\u0391\u0391\u03a3\u0391", "\u0391\u0391\u03a3%"));
  EXPECT_EQ(s.candidates("\u0391\u0391\u03a3"), Ids{7});
}

// Small alphabets make matches common; the Greek and Turkish letters exercise the case rules.
std::string random_text(std::mt19937& rng, bool pattern) {
  static const std::vector<std::string> alpha = {"a", "b", "c", "A", "B", "_", " ", "\u00e9", "\u00c9",
                                                 "\u03a3", "\u03c3", "\u03c2", "\u0391", "\u0130", "i"};
  std::string s;
  size_t n = std::uniform_int_distribution<size_t>(0, pattern ? 7 : 9)(rng);
  for (size_t i = 0; i < n; ++i) {
    if (pattern && rng() % 4 == 0) s += "%";
    else s += alpha[rng() % alpha.size()];
  }
  return s;
}

TEST(GinIndex, CandidatesHoldEveryMatch) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<std::pair<uint64_t, std::string>> pairs;
    for (uint64_t id = 0; id < 300; ++id) pairs.emplace_back(id * 7 + 5, random_text(rng, false));
    GinIndex g = GinIndex::build(pairs, "f");
    for (int k = 0; k < 400; ++k) {
      std::string p = random_text(rng, true);
      // Patterns from substrings of values hit more often than random ones.
      if (k % 2) {
        const std::string& v = pairs[rng() % pairs.size()].second;
        size_t a = rng() % (v.size() + 1);
        p = "%" + v.substr(a) + (rng() % 2 ? " " : "%");
      }
      Ids cand = g.candidates(p);
      std::set<uint64_t> got(cand.begin(), cand.end());
      for (const auto& [id, text] : pairs) {
        if (like_matches(text, p)) {
          EXPECT_TRUE(got.count(id)) << "LIKE '" << p << "' misses '" << text << "'";
        }
        if (ilike_matches(text, p)) {
          EXPECT_TRUE(got.count(id)) << "ILIKE '" << p << "' misses '" << text << "'";
        }
      }
    }
  }
}

// Every posting holds exactly the documents whose current string has that trigram, once the
// removed numbers are folded away; before that the candidates already leave them out.
void expect_exact(const GinIndex& kept, const std::map<uint64_t, std::string>& live) {
  ASSERT_EQ(kept.doc_count(), live.size());
  std::set<uint64_t> everything;
  for (const auto& [id, text] : live) everything.insert(id);
  Ids all = kept.candidates("%");
  EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()), everything);
  GinIndex g = kept;
  g.compact();
  std::map<uint32_t, std::set<uint32_t>> want;
  for (uint32_t d = 0; d < g.doc_ids().size(); ++d) {
    auto it = live.find(g.doc_ids()[d]);
    ASSERT_NE(it, live.end());
    for (const std::string& t : text_trigrams(it->second)) want[trigram_key(t)].insert(d);
  }
  EXPECT_EQ(g.posting_count(), want.size());
  for (const auto& [k, docs] : want) {
    std::vector<uint32_t> p = g.posting(k);
    EXPECT_EQ(std::set<uint32_t>(p.begin(), p.end()), docs);
  }
}

TEST(GinIndex, AddRemoveReAddLeavesNoStaleEntries) {
  std::mt19937 rng(11);
  GinIndex g("f");
  std::map<uint64_t, std::string> live;
  for (int step = 0; step < 2000; ++step) {
    uint64_t id = rng() % 60;
    if (rng() % 3 == 0) {
      EXPECT_EQ(g.remove(id), live.erase(id) == 1);
    } else {
      std::string t = random_text(rng, false);
      g.add(id, t);
      live[id] = t;
    }
    if (step % 97 == 0) expect_exact(g, live);
  }
  expect_exact(g, live);
  for (auto& [id, t] : live) ASSERT_TRUE(g.remove(id));
  EXPECT_EQ(g.doc_count(), 0u);
  EXPECT_TRUE(g.candidates("abc").empty() && g.candidates("%").empty());
  g.compact();
  EXPECT_EQ(g.posting_count(), 0u);
  g.add(9, "abcd");
  EXPECT_EQ(g.candidates("bcd"), Ids{9});
  g.add(9, "wxyz");
  EXPECT_TRUE(g.candidates("bcd").empty());
  EXPECT_EQ(g.candidates("xyz"), Ids{9});
}

TEST(GinIndex, UpdateWithKnownStringsMatchesRemoveThenAdd) {
  std::mt19937 rng(23);
  GinIndex g("f");
  std::map<uint64_t, std::string> live;
  auto indexed = [&](uint64_t id) -> std::optional<std::string> {
    auto it = live.find(id);
    if (it == live.end()) return std::nullopt;
    return it->second;
  };
  // Past 1,024 removed numbers the index folds them away by itself.
  for (uint64_t id = 1000; id < 2100; ++id) g.add(id, random_text(rng, false));
  for (uint64_t id = 1000; id < 2100; ++id) g.update(id, std::nullopt, std::nullopt);
  for (int step = 0; step < 3000; ++step) {
    uint64_t id = rng() % 80;
    std::optional<std::string> was = indexed(id);
    std::optional<std::string> now;
    if (rng() % 3) now = random_text(rng, false);
    if (step % 50 == 7) {
      // A caller that lost the old string: the slow path, same result.
      g.update(id, std::nullopt, now);
    } else {
      g.update(id, was, now);
    }
    if (now) live[id] = *now;
    else live.erase(id);
    if (step % 101 == 0) expect_exact(g, live);
  }
  expect_exact(g, live);
  EXPECT_LT(g.doc_ids().size(), live.size() + 1100);  // the early removals were folded away
}

GinIndex sample(std::string name, uint64_t base) {
  std::vector<std::pair<uint64_t, std::string>> pairs;
  std::mt19937 rng{uint32_t(base)};
  for (uint64_t i = 0; i < 5000; ++i) pairs.emplace_back(base + i, i % 3 ? random_text(rng, false) : "abcdef");
  return GinIndex::build(pairs, std::move(name));
}

TEST(GinCodec, RoundTrip) {
  GinIndex a = sample("title", 100), b = sample("\u00e9t\u00e9", uint64_t(1) << 40);
  std::string bytes = *encode_gin_file({&a, &b});
  auto back = decode_gin_file(bytes);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  const GinIndex* src[] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    const GinIndex& x = *src[i];
    const GinIndex& y = (*back)[i];
    EXPECT_EQ(y.name(), x.name());
    EXPECT_EQ(y.doc_ids(), x.doc_ids());
    EXPECT_EQ(y.posting_count(), x.posting_count());
    for (const char* p : {"abc", "%bcd%ef", "", "a_b", "\u00c9\u00e9"}) EXPECT_EQ(y.candidates(p), x.candidates(p)) << p;
  }
  EXPECT_EQ(*encode_gin_file({&(*back)[0], &(*back)[1]}), bytes);
  // A loaded index takes further writes like the one it was saved from.
  GinIndex x = a, y = (*back)[0];
  for (GinIndex* g : {&x, &y}) {
    ASSERT_TRUE(g->remove(100));
    g->add(103, "qqqq");
    g->add(1, "zabcz");
  }
  for (const char* p : {"abc", "qqq", ""}) EXPECT_EQ(y.candidates(p), x.candidates(p)) << p;
  EXPECT_EQ(y.candidates("abc", 3), x.candidates("abc", 3));
  EXPECT_EQ(y.candidates("abc", 3).size(), 3u);
  // A name given twice: the later record wins.
  GinIndex c = sample("title", 7);
  auto twice = decode_gin_file(*encode_gin_file({&a, &c}));
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ((*twice)[0].doc_ids(), c.doc_ids());
  // The bare header with no record loads; one byte less does not.
  std::string empty = *encode_gin_file({});
  EXPECT_EQ(empty.size(), 12u);
  EXPECT_TRUE(decode_gin_file(empty));
  EXPECT_FALSE(decode_gin_file(empty.substr(0, 11)));
}

TEST(GinCodec, TruncatedAndCorrupt) {
  GinIndex a = GinIndex::build({{1, "abcd"}, {2, "bcde"}, {3, "x"}}, "f");
  std::string bytes = *encode_gin_file({&a});
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_gin_file(bytes.substr(0, n))) << n;
  // Layout after the 12-byte header: name length, "f", version, count, 3 ids, entry count.
  size_t version_at = 12 + 2 + 1, dir_at = version_at + 4 + 8 + 24 + 4;
  std::string v2 = bytes;
  store_u32(v2.data() + version_at, 2);
  auto e = decode_gin_file(v2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "gin.bin version 2 != expected 4");
  std::string past = bytes;
  store_u32(past.data() + dir_at + 12, 1u << 30);  // the first entry's length
  e = decode_gin_file(past);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "gin blob offset out of range");
  // Every single-byte change either decodes to something sound or is refused.
  for (size_t i = 0; i < bytes.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::string m = bytes;
      m[i] ^= char(1 << bit);
      auto r = decode_gin_file(m);
      if (r)
        for (const GinIndex& g : *r) {
          for (uint64_t id : g.candidates("bcd")) EXPECT_NE(std::find(g.doc_ids().begin(), g.doc_ids().end(), id), g.doc_ids().end());
          for (uint64_t id : std::vector<uint64_t>(g.doc_ids())) GinIndex(g).remove(id);
        }
    }
}

// gin.bin with one index "f" of ids 0..n-1 and one posting under key.
std::string one_posting_file(uint64_t n, uint32_t key, std::string_view blob) {
  std::string file(kGinMagic);
  put_u32(file, 1);
  put_u16(file, 1);
  file += "f";
  put_u32(file, kGinSectionVersion);
  put_u64(file, n);
  for (uint64_t i = 0; i < n; ++i) put_u64(file, i);
  put_u32(file, 1);
  put_u32(file, key);
  put_u64(file, 0);
  put_u32(file, uint32_t(blob.size()));
  put_u64(file, blob.size());
  file += blob;
  return file;
}

// Bitmaps the library writes with run and bitmap containers decode to the same values.
TEST(GinCodec, PortableBitmapForms) {
  GinIndex g("f");
  std::vector<std::pair<uint64_t, std::string>> pairs;
  for (uint64_t i = 0; i < 140000; ++i) pairs.emplace_back(i, i % 2 || i > 70000 ? "abc" : "xy");
  g = GinIndex::build(pairs, "f");
  auto back = decode_gin_file(*encode_gin_file({&g}));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)[0].posting(trigram_key("abc")), g.posting(trigram_key("abc")));
  // A run container, written by the library after run compression.
  Roaring r;
  r.addRange(0, 3000);
  r.runOptimize();
  std::string blob(r.getSizeInBytes(true), '\0');
  r.write(blob.data(), true);
  auto runs = decode_gin_file(one_posting_file(3000, 42, blob));
  ASSERT_TRUE(runs) << runs.error().message;
  EXPECT_EQ((*runs)[0].posting(42).size(), 3000u);
  // The same bitmap over fewer ids names documents that are not there.
  EXPECT_FALSE(decode_gin_file(one_posting_file(1, 42, blob)));
}

// Documents added one by one wait in small per-key tails before they reach the bitmaps: the
// candidates, the postings, a trigram update and the file are those of one build, at every
// fill of the tails.
TEST(GinIndex, AddedDocumentsAnswerAsABuildWhateverTheTailsHold) {
  std::mt19937 rng(5);
  for (size_t count : {1u, 13u, 14u, 15u, 29u, 400u}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<uint64_t, std::string>> pairs;
    for (uint64_t i = 0; i < count; ++i) pairs.emplace_back(i + 1, i % 2 ? random_text(rng, false) : "abcabcd");
    GinIndex added("f");
    for (const auto& [id, text] : pairs) added.add(id, text);
    // A trigram update moves a document between keys whose tails hold it or not.
    added.update(1, "abcabcd", "xyzabc");
    pairs[0].second = "xyzabc";
    GinIndex built = GinIndex::build(pairs, "f");
    EXPECT_EQ(added.posting_count(), built.posting_count());
    for (const char* p : {"abc", "%bcd%", "xyz", "%", "a_c"}) EXPECT_EQ(added.candidates(p), built.candidates(p)) << p;
    EXPECT_EQ(added.posting(trigram_key("abc")), built.posting(trigram_key("abc")));
    EXPECT_EQ(added.posting(trigram_key("bcd")), built.posting(trigram_key("bcd")));
    EXPECT_EQ(*encode_gin_file({&added}), *encode_gin_file({&built}));
  }
}

}  // namespace
}  // namespace qd
