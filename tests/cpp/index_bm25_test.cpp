/*
 * Tests the full-text index against an independent Okapi BM25 reference and against fresh builds:
 * the tokenizer, scoring, incremental add, remove and bulk updates, the postings block layout with
 * its LEB128 varints, and the bm25.bin encoding. The helpers decode every postings block back to
 * node ids and term frequencies and compare them with counts recomputed through tokenize, so a
 * stale or missing posting shows. The okapi reference splits on whitespace only, so callers hand
 * it lower-cased texts whose words are single tokens. RandomWrites keeps an index and a map of the
 * texts it should hold in step, so random histories can be compared with a rebuild from that map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "index/bm25_index.h"
#include "index/tokenizer.h"

namespace qd {
namespace {

using Docs = std::vector<std::pair<NodeId, std::string>>;

// Three documents of 4, 3 and 3 tokens. 'fox' is in two of them, three times in node 3, which
// fixes the numbers checked below.
Bm25Index worked_example() {
  Docs docs = {{1, "The quick brown fox"}, {2, "The lazy dog"}, {3, "fox fox fox"}};
  return bm25_build("body", docs);
}

// Every block decodes to live documents only, each with the frequency its text gives.
void expect_no_stale_postings(const Bm25Index& ix, const std::map<NodeId, std::string>& live) {
  // Expected frequency per term and node, counted from the live texts with the same tokenizer the
  // index uses.
  std::map<std::string, std::map<NodeId, uint32_t>> want;
  for (const auto& [id, text] : live)
    for (const std::string& t : tokenize(text)) ++want[t][id];
  std::map<std::string, std::map<NodeId, uint32_t>> got;
  const Bm25Blocks blocks = ix.blocks();
  for (const auto& [term, block] : blocks.term_dir) {
    auto list = decode_postings(blocks.postings, block.offset, block.length);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << term;
    for (const auto& [id, tf] : list) got[term][id] = tf;
  }
  EXPECT_EQ(got, want);
  // Counts and total length must leave out removed documents too, not just their postings.
  EXPECT_EQ(ix.doc_count, live.size());
  EXPECT_EQ(ix.doc_numbers.size(), live.size());
  uint64_t total = 0;
  for (const auto& [id, text] : live) total += tokenize(text).size();
  EXPECT_EQ(ix.total_len, total);
}

// Plain Okapi BM25 over whitespace-separated lower-case words of 3+ bytes.
std::map<NodeId, double> okapi(const std::map<NodeId, std::string>& docs, const std::string& query) {
  std::map<NodeId, std::vector<std::string>> words;
  double total = 0;
  for (const auto& [id, text] : docs) {
    std::istringstream in(text);
    for (std::string w; in >> w;) words[id].push_back(w);
    total += words[id].size();
  }
  // k1 1.2 and b 0.75 are the usual Okapi constants. N and the average length are taken over all
  // documents, matching or not.
  const double n = docs.size(), avgdl = total / n, k1 = 1.2, b = 0.75;
  std::istringstream in(query);
  std::set<std::string> seen;
  std::map<NodeId, double> out;
  for (std::string q; in >> q;) {
    // A word repeated in the query is scored once.
    if (!seen.insert(q).second) continue;
    double df = 0;
    for (const auto& [id, ws] : words) df += std::count(ws.begin(), ws.end(), q) > 0;
    if (df == 0) continue;
    // This idf stays positive even for a term in every document: with N 2 and df 2 it is ln 1.2.
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    for (const auto& [id, ws] : words) {
      double tf = std::count(ws.begin(), ws.end(), q);
      if (tf == 0) continue;
      out[id] += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * ws.size() / avgdl));
    }
  }
  return out;
}

void expect_matches_okapi(const Bm25Index& ix, const std::map<NodeId, std::string>& live,
                          const std::string& query) {
  auto hits = ix.score_query(query);
  auto want = okapi(live, query);
  ASSERT_EQ(hits.size(), want.size()) << query;
  for (size_t i = 0; i < hits.size(); ++i) {
    ASSERT_TRUE(want.count(hits[i].id)) << query;
    // The tolerance is relative, 1e-12 of the expected score when that exceeds 1, so only rounding
    // differences pass.
    EXPECT_NEAR(hits[i].score, want[hits[i].id], 1e-12 * std::max(1.0, want[hits[i].id])) << query;
    if (i) {
      // Hits run by descending score, and equal scores by ascending node id.
      EXPECT_TRUE(hits[i - 1].score > hits[i].score ||
                  (hits[i - 1].score == hits[i].score && hits[i - 1].id < hits[i].id));
    }
  }
}

// Punctuation and the underscore split tokens; digits stay inside them, as in x1y, and ß is kept
// as is.
TEST(Bm25Tokenizer, Cases) {
  using V = std::vector<std::string>;
  // Every run of letters and digits is a term, one or two bytes long too.
  EXPECT_EQ(tokenize("Hello, World! 42 a bc foo_bar x1y Straße"),
            (V{"hello", "world", "42", "a", "bc", "foo", "bar", "x1y", "straße"}));
  // A run of ideographs is one token, as nothing separates them.
  EXPECT_EQ(tokenize("été 東京 42 ab 123"), (V{"été", "東京", "42", "ab", "123"}));
  // Full lower-casing with the final-sigma rule; Roman numeral (Nl) and superscripts (No).
  EXPECT_EQ(tokenize("ΟΔΟΣ ΣΟΦΟΣ"), (V{"οδος", "σοφος"}));
  EXPECT_EQ(tokenize("ⅫⅩ ²³⁴"), (V{"ⅻⅹ", "²³⁴"}));
  EXPECT_EQ(tokenize("CAFÉ-Bar"), (V{"café", "bar"}));
  EXPECT_EQ(tokenize(""), V{});
  EXPECT_EQ(tokenize("   ,,, !!"), V{});
  // Malformed UTF-8 ends a token instead of joining or crashing.
  EXPECT_EQ(tokenize("abc\xff" "def"), (V{"abc", "def"}));
}

TEST(Bm25Tokenizer, LongTokensAndLargeDocuments) {
  std::string one(1 << 20, 'Q');
  auto t = tokenize(one);
  ASSERT_EQ(t.size(), 1u);
  // A single 1 MiB run stays one token, lower-cased whole.
  EXPECT_EQ(t[0], std::string(1 << 20, 'q'));
  std::string text;
  while (text.size() < (1 << 20)) text += "Alpha, beta; Γάμμα 42 δέλτα! ";
  // Each repetition ends in '! ', so no token spans two repetitions.
  auto words = tokenize(text);
  // Five terms a repetition, the two-digit number among them.
  EXPECT_EQ(words.size() % 5, 0u);
  EXPECT_EQ(words[2], "γάμμα");
  EXPECT_EQ(words[3], "42");
  Bm25Index ix = bm25_build("body", Docs{{7, text}, {8, one}});
  // 'gamma' in Latin letters matches nothing; only the Greek token hits, and only node 7 holds it.
  auto hits = ix.score_query("gamma γάμμα");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 7u);
}

TEST(Bm25Index, WorkedExampleLayout) {
  Bm25Index ix = worked_example();
  EXPECT_EQ(ix.doc_lengths, (std::vector<uint32_t>{4, 3, 3}));
  EXPECT_EQ(ix.total_len, 10u);
  EXPECT_EQ(ix.doc_count, 3u);
  EXPECT_DOUBLE_EQ(ix.avg_doc_len, 10.0 / 3.0);
  const Bm25Blocks blocks = ix.blocks();
  // Six terms, each block starting on an 8-byte boundary: a 6-byte block is followed by 2 bytes of
  // padding, so offsets run 0, 8, …, 40.
  EXPECT_EQ(blocks.postings.size(), 48u);
  // The directory is in term order. The 8-byte blocks belong to the two terms held by two
  // documents each.
  const std::vector<std::tuple<std::string, uint64_t, uint32_t>> want = {
      {"brown", 0, 6}, {"dog", 8, 6}, {"fox", 16, 8}, {"lazy", 24, 6}, {"quick", 32, 6}, {"the", 40, 8}};
  ASSERT_EQ(blocks.term_dir.size(), want.size());
  for (const auto& [term, off, len] : want) {
    ASSERT_TRUE(blocks.term_dir.contains(term)) << term;
    EXPECT_EQ(blocks.term_dir.at(term).offset, off) << term;
    EXPECT_EQ(blocks.term_dir.at(term).length, len) << term;
  }
  EXPECT_EQ(blocks.postings.substr(16, 8), std::string("\x02\x00\x00\x00\x01\x01\x02\x03", 8));
  // The last block reaches the buffer's last byte: no padding after it.
  auto the = decode_postings(blocks.postings, 40, 8);
  EXPECT_EQ(the, (std::vector<std::pair<NodeId, uint32_t>>{{1, 1}, {2, 1}}));
}

TEST(Bm25Index, WorkedExampleScores) {
  Bm25Index ix = worked_example();
  struct Case {
    const char* query;
    std::vector<std::pair<NodeId, double>> want;
  };
  // Node 3 outranks node 1 on 'fox' with three occurrences in a shorter document. 'the fox' puts
  // node 1 first, as only node 1 holds both words.
  const std::vector<Case> cases = {
      {"fox", {{3, 0.754750}, {1, 0.434457}}},
      {"Fox FOX fox", {{3, 0.754750}, {1, 0.434457}}},
      {"the fox", {{1, 0.868914}, {3, 0.754750}, {2, 0.490051}}},
      {"quick dog", {{2, 1.022666}, {1, 0.906649}}},
  };
  // Lower-cased so the whitespace split in okapi yields the same words the tokenizer does.
  std::map<NodeId, std::string> live = {{1, "the quick brown fox"}, {2, "the lazy dog"}, {3, "fox fox fox"}};
  for (const Case& c : cases) {
    auto hits = ix.score_query(c.query);
    ASSERT_EQ(hits.size(), c.want.size()) << c.query;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].id, c.want[i].first) << c.query;
      // The six decimals given, rounded.
      EXPECT_EQ(std::round(hits[i].score * 1e6), std::round(c.want[i].second * 1e6)) << c.query;
      EXPECT_NEAR(hits[i].score, c.want[i].second, 1e-6) << c.query;
    }
    expect_matches_okapi(ix, live, c.query);
  }
  // idf of fox is ln 1.6, exactly as the formula evaluates it for node 3.
  const double idf = std::log(((3.0 - 2.0) + 0.5) / (2.0 + 0.5) + 1.0);
  EXPECT_DOUBLE_EQ(idf, std::log(1.6));
  // Worked through: idf ln 1.6 is about 0.470004, and the length factor is 0.25 + 0.75 * 3 /
  // (10/3) = 0.925. So 6.6 / (3 + 1.2 * 0.925) = 6.6 / 4.11, times idf, gives 0.754750; equality
  // here is exact.
  EXPECT_EQ(ix.score_query("fox")[0].score,
            ((3.0 * 2.2) * idf) / (((0.75 * 3.0) / (10.0 / 3.0) + 0.25) * 1.2 + 3.0));
  EXPECT_EQ(ix.score_query("Fox FOX fox"), ix.score_query("fox"));
  // An empty or blank query, or one of words in no document, gives no hits.
  for (const char* q : {"", "zebra unicorn", "a bc de", "   "}) EXPECT_TRUE(ix.score_query(q).empty()) << q;
}

TEST(Bm25Index, TopKAndTies) {
  const NodeId high = NodeId{1} << 63;
  // Three two-token documents each hold 'apple' once, so their scores tie; 'pear' counts toward N
  // and the average length only.
  Bm25Index ix = bm25_build("t", Docs{{high, "apple pie"}, {5, "apple tart"}, {1, "apple cake"}, {9, "pear"}});
  auto all = ix.score_query("apple");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 1u);
  EXPECT_EQ(all[1].id, 5u);
  // The tie breaks by id compared unsigned: 2^63 sorts after 5, where a signed comparison would
  // put it first.
  EXPECT_EQ(all[2].id, high);
  EXPECT_EQ(all[0].score, all[2].score);
  // search(k) gives the first k hits of score_query, all of them when k exceeds the count, and
  // none for k 0.
  EXPECT_EQ(ix.search("apple", 2), std::vector<Bm25Hit>(all.begin(), all.begin() + 2));
  EXPECT_EQ(ix.search("apple", 10), all);
  EXPECT_TRUE(ix.search("apple", 0).empty());
}

TEST(Bm25Index, Empty) {
  Bm25Index ix = bm25_build("body", Docs{});
  EXPECT_EQ(ix.doc_count, 0u);
  // With no documents the average length is 1.0 rather than 0.
  EXPECT_EQ(ix.avg_doc_len, 1.0);
  EXPECT_TRUE(ix.blocks().postings.empty());
  EXPECT_TRUE(ix.score_query("anything").empty());
  // A document without tokens still counts and has length 0; a one-letter word is a term.
  Bm25Index blank = bm25_build("body", Docs{{1, "!! ,,"}, {2, "word"}, {3, "!! a"}});
  EXPECT_EQ(blank.doc_count, 3u);
  EXPECT_EQ(blank.doc_lengths, (std::vector<uint32_t>{0, 1, 1}));
}

TEST(Bm25Index, RemovalTakesPostingsOut) {
  Bm25Index ix = worked_example();
  EXPECT_TRUE(ix.remove_document(3));
  // A second removal and an unknown id both report false.
  EXPECT_FALSE(ix.remove_document(3));
  EXPECT_FALSE(ix.remove_document(42));
  // Original case here, since expect_no_stale_postings tokenizes; the lower-case copy below feeds
  // okapi.
  std::map<NodeId, std::string> live = {{1, "The quick brown fox"}, {2, "The lazy dog"}};
  expect_no_stale_postings(ix, live);
  for (const char* q : {"fox", "the fox", "quick dog", "the"}) {
    for (const Bm25Hit& h : ix.score_query(q)) EXPECT_NE(h.id, 3u);
    std::map<NodeId, std::string> lower = {{1, "the quick brown fox"}, {2, "the lazy dog"}};
    expect_matches_okapi(ix, lower, q);
  }
  // "the" is in both live documents: df 2 of N 2 gives a small positive idf, not 0 from a
  // removed document still counting in df.
  auto the = ix.score_query("the");
  ASSERT_EQ(the.size(), 2u);
  EXPECT_GT(the[1].score, 0.0);
  // A term held only by removed documents is unknown.
  EXPECT_TRUE(ix.remove_document(2));
  // Node 2 was the only holder of 'lazy' and 'dog', so both leave the directory and the query
  // finds nothing.
  EXPECT_FALSE(ix.blocks().term_dir.contains("lazy"));
  EXPECT_TRUE(ix.score_query("lazy dog").empty());
}

TEST(Bm25Index, ReAddReplacesOldWords) {
  Bm25Index ix = worked_example();
  // Adding under an existing id replaces the text. 'quick' and 'brown' were held only by node 1
  // and vanish, and 'fox' is left only in node 3.
  ix.add_document(1, "red apple");
  std::map<NodeId, std::string> live = {{1, "red apple"}, {2, "The lazy dog"}, {3, "fox fox fox"}};
  expect_no_stale_postings(ix, live);
  EXPECT_FALSE(ix.blocks().term_dir.contains("quick"));
  EXPECT_TRUE(ix.score_query("quick brown").empty());
  ASSERT_EQ(ix.score_query("fox").size(), 1u);
  ix.add_document(4, "apple apple");
  live[4] = "apple apple";
  expect_no_stale_postings(ix, live);
  // Node 4 has 'apple' twice in two tokens against once in node 1's two, so it ranks first.
  EXPECT_EQ(ix.score_query("apple")[0].id, 4u);
}

TEST(Bm25Index, BuildWithRepeatedIdKeepsLaterText) {
  // The second entry for node 1 replaces the first within a single build.
  Bm25Index ix = bm25_build("b", Docs{{1, "old words"}, {2, "other text"}, {1, "new words"}});
  expect_no_stale_postings(ix, {{1, "new words"}, {2, "other text"}});
  EXPECT_EQ(ix.doc_numbers.at(1), 2u);
  EXPECT_TRUE(ix.score_query("old").empty());
}

std::string random_doc(std::mt19937_64& rng, const std::vector<std::string>& vocab) {
  std::string text;
  // Zero to eleven words, each followed by a space, so a text may be empty.
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) text += vocab[rng() % vocab.size()] + " ";
  return text;
}

std::vector<std::string> numbered_words(const std::string& stem, int n) {
  std::vector<std::string> vocab;
  for (int i = 0; i < n; ++i) vocab.push_back(stem + std::to_string(i));
  return vocab;
}

// The index holds exactly the live documents and answers random queries as a fresh build
// of them does, bit for bit.
void expect_like_fresh_build(const Bm25Index& ix, const std::map<NodeId, std::string>& live, std::mt19937_64& rng,
                             const std::vector<std::string>& vocab) {
  expect_no_stale_postings(ix, live);
  // The rebuild gets the live texts in ascending id order. Equal postings bytes show that the
  // layout depends on the live set, not on the history.
  Bm25Index fresh = bm25_build("body", Docs(live.begin(), live.end()));
  EXPECT_EQ(ix.blocks().postings, fresh.blocks().postings);
  for (int q = 0; q < 20; ++q) {
    std::string query = random_doc(rng, vocab);
    // Results are compared exactly, scores included, not within a tolerance.
    EXPECT_EQ(ix.score_query(query), fresh.score_query(query)) << query;
    EXPECT_EQ(ix.search(query, 3), fresh.search(query, 3)) << query;
  }
}

TEST(Bm25Index, RandomDocumentsMatchOkapi) {
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta",
                                          "eta", "theta", "iota", "kappa", "λάμδα", "東京"};
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    Docs docs;
    std::map<NodeId, std::string> live;
    for (int i = 0; i < 200; ++i) {
      NodeId id = rng();
      docs.emplace_back(id, random_doc(rng, vocab));
      live[id] = docs.back().second;
    }
    Bm25Index ix = bm25_build("body", docs);
    expect_no_stale_postings(ix, live);
    // 'zzz' is a separate word in no document, so every query also carries a term with df 0 that
    // must be skipped.
    for (int q = 0; q < 20; ++q) expect_matches_okapi(ix, live, random_doc(rng, vocab) + "zzz");
  }
}

TEST(Bm25Index, RandomAddRemoveMatchesFreshBuild) {
  std::vector<std::string> vocab;
  // 7919 shares no factor with 1000, so i * 7919 % 1000 differs for every i below 1000 and the 300
  // words are distinct.
  for (int i = 0; i < 300; ++i) vocab.push_back("wd" + std::to_string(i * 7919 % 1000));
  for (uint64_t seed : {11u, 12u}) {
    std::mt19937_64 rng(seed);
    Bm25Index ix = bm25_build("body", Docs{});
    std::map<NodeId, std::string> live;
    // A frequency past one varint byte.
    std::string repeated;
    // 300 occurrences of one term need two LEB128 bytes, as one byte holds at most 127.
    for (int i = 0; i < 300; ++i) repeated += "zzz ";
    ix.add_document(999, repeated);
    live[999] = repeated;
    for (int step = 0; step < 3000; ++step) {
      // Ids 0 to 149, with 2^63 added on odd steps, mix small ids with ones whose top bit is set.
      NodeId id = rng() % 150 + (step % 2 ? NodeId{1} << 63 : 0);
      if (rng() % 3 == 0) {
        // The index must report a removal exactly when the id was live.
        EXPECT_EQ(ix.remove_document(id), live.erase(id) == 1);
      } else {
        std::string text = random_doc(rng, vocab);
        ix.add_document(id, text);
        live[id] = text;
      }
    }
    expect_no_stale_postings(ix, live);
    Docs docs(live.begin(), live.end());
    Bm25Index fresh = bm25_build("body", docs);
    for (int q = 0; q < 30; ++q) {
      std::string query = random_doc(rng, vocab);
      EXPECT_EQ(ix.score_query(query), fresh.score_query(query)) << query;
      expect_matches_okapi(ix, live, query);
    }
    // The block form equals a fresh build's: blocks on 8-byte boundaries inside the buffer.
    const Bm25Blocks blocks = ix.blocks();
    EXPECT_EQ(blocks.postings, fresh.blocks().postings);
    for (const auto& [term, block] : blocks.term_dir) {
      EXPECT_EQ(block.offset % 8, 0u);
      EXPECT_LE(block.offset + block.length, blocks.postings.size());
    }
    // bm25.bin's directory, worked out without laying the blocks out, is theirs, in term order.
    std::vector<std::pair<uint32_t, Bm25Block>> dir = ix.block_directory();
    ASSERT_EQ(dir.size(), blocks.term_dir.size());
    for (size_t i = 0; i < dir.size(); ++i) {
      const std::string& term = ix.term_names[dir[i].first];
      if (i > 0) EXPECT_LT(ix.term_names[dir[i - 1].first], term);
      EXPECT_EQ(blocks.term_dir.at(term).offset, dir[i].second.offset) << term;
      EXPECT_EQ(blocks.term_dir.at(term).length, dir[i].second.length) << term;
    }
  }
}

// An index under random writes beside the texts it should hold.
struct RandomWrites {
  std::vector<std::string> vocab;
  std::mt19937_64 rng;
  Bm25Index ix = bm25_build("body", Docs{});
  std::map<NodeId, std::string> live;

  RandomWrites(int words, uint64_t seed) : vocab(numbered_words("term", words)), rng(seed) {}
  void write(NodeId id) {
    live[id] = random_doc(rng, vocab);
    // The text is stored in live and then indexed under the same id, so the map always holds what
    // the index was last given.
    ix.add_document(id, live[id]);
  }
  void remove(NodeId id) {
    EXPECT_EQ(ix.remove_document(id), live.erase(id) == 1);
  }
  void expect_like_fresh() { expect_like_fresh_build(ix, live, rng, vocab); }
};

TEST(Bm25Index, ManyRewritesRenumberAndStayEqualToAFreshBuild) {
  // Each rewrite numbers the document anew; past the removed documents' share the live ones
  // are numbered afresh, and nothing of that shows in the answers or the block form.
  RandomWrites w(40, 5);
  // 60 ids are rewritten 12000 times, with a removal every seventh step.
  for (int step = 0; step < 12000; ++step) {
    w.write(w.rng() % 60);
    if (step % 7 == 0) w.remove(w.rng() % 60);
  }
  // doc_lengths has one entry per document number. It stays under 4096 plus twice the live count,
  // although each of the 12000 rewrites takes a new number.
  EXPECT_LT(w.ix.doc_lengths.size(), 4096u + 2 * w.live.size() + 1);
  w.expect_like_fresh();
}

TEST(Bm25Index, BulkOnAFilledIndexEqualsAFreshBuild) {
  RandomWrites w(30, 9);
  for (NodeId id = 0; id < 50; ++id) w.write(id);
  // Writes and removals run between begin_bulk and end_bulk; the index is queried only after
  // end_bulk.
  w.ix.begin_bulk();
  for (int i = 0; i < 200; ++i) {
    NodeId id = w.rng() % 80;
    if (w.rng() % 4 == 0) w.remove(id);
    else w.write(id);
  }
  w.ix.end_bulk();
  w.expect_like_fresh();
}

TEST(Bm25Index, BestWithTiesHoldsEveryHitAtOrAboveTheKthScore) {
  // Few words and short documents: many scores tie, also at the k-th.
  RandomWrites w(6, 21);
  // id * 7919 % 1000 gives 300 distinct ids below 1000.
  for (NodeId id = 0; id < 300; ++id) w.write(id * 7919 % 1000);
  for (int q = 0; q < 30; ++q) {
    const std::string query = random_doc(w.rng, w.vocab);
    const std::vector<Bm25Hit> all = w.ix.score_query(query);
    // k runs over small values, exactly the hit count, and past it; with no hits, all.size() is 0
    // and nothing is expected.
    for (size_t k : {size_t(1), size_t(3), size_t(10), all.size(), all.size() + 5}) {
      std::vector<Bm25Hit> got = w.ix.best_with_ties(query, k);
      std::vector<Bm25Hit> want;
      // Every hit scoring at least the k-th score belongs, so all ties at the k-th place are kept.
      for (const Bm25Hit& h : all)
        if (k > 0 && k <= all.size() && h.score >= all[k - 1].score) want.push_back(h);
      if (k > all.size()) want = all;
      auto by_id = [](const Bm25Hit& a, const Bm25Hit& b) { return a.id < b.id; };
      // Both sides are sorted by id, so only membership is compared, not the order best_with_ties
      // returns.
      std::sort(got.begin(), got.end(), by_id);
      std::sort(want.begin(), want.end(), by_id);
      EXPECT_EQ(got, want) << query << " k " << k;
    }
  }
}

TEST(Bm25Postings, Leb128AndMalformedBlocks) {
  EXPECT_EQ(decode_leb128_u64(std::string("\x05", 1)), (std::pair<uint64_t, size_t>{5, 1}));
  EXPECT_EQ(decode_leb128_u64(std::string("\x80\x01", 2)), (std::pair<uint64_t, size_t>{128, 2}));
  // LEB128 carries seven bits a byte, with the high bit for continuation. 0x80 0x01 is 128, and
  // nine 0xff bytes then 0x01 fill all 64 bits in ten bytes.
  EXPECT_EQ(decode_leb128_u64(std::string(9, '\xff') + "\x01"), (std::pair<uint64_t, size_t>{~uint64_t{0}, 10}));
  // Ten bytes that still ask for more, a lone continuation byte and empty input all fail.
  EXPECT_FALSE(decode_leb128_u64(std::string(10, '\xff')));
  EXPECT_FALSE(decode_leb128_u64(std::string("\x80", 1)));
  EXPECT_FALSE(decode_leb128_u64(""));
  std::string buf("\x02\x00\x00\x00\x01\x01\x02\x03", 8);
  // A block too short to hold anything gives nothing. So does one running past the 8-byte buffer,
  // one starting past it, and one whose offset sits at the top of the 64-bit range.
  EXPECT_TRUE(decode_postings(buf, 0, 3).empty());
  EXPECT_TRUE(decode_postings(buf, 0, 9).empty());
  EXPECT_TRUE(decode_postings(buf, 9, 4).empty());
  EXPECT_TRUE(decode_postings(buf, ~uint64_t{0}, 8).empty());
  // A varint cut off by the block's end stops the list.
  std::string cut("\x02\x00\x00\x00\x01\x01\x82", 7);
  EXPECT_EQ(decode_postings(cut, 0, 7), (std::vector<std::pair<NodeId, uint32_t>>{{1, 1}}));
}

TEST(Bm25File, WorkedExampleRoundTrip) {
  Bm25Index ix = worked_example();
  ix.remove_document(2);
  Bm25Index other = bm25_build("title", Docs{{9, "Graph databases"}});
  const Bm25Index* both[] = {&ix, &other};
  std::string one = encode_bm25_file(std::span<const Bm25Index* const>(both, 1));
  Bm25Index full = worked_example();
  const Bm25Index* just_full[] = {&full};
  EXPECT_EQ(encode_bm25_file(just_full).size(), 201u);
  // Each file starts with the 8-byte magic QDBM2501.
  EXPECT_TRUE(one.starts_with("QDBM2501"));

  std::string file = encode_bm25_file(both);
  auto recs = decode_bm25_file(file);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  const Bm25FileRecord& r = (*recs)[0];
  EXPECT_EQ(r.name, "body");
  EXPECT_EQ(r.doc_count, 2u);
  EXPECT_EQ(r.total_len, 7u);
  // The live documents only, numbered by ascending id: the removal leaves no trace.
  EXPECT_EQ(r.doc_lengths, (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(r.doc_numbers, (std::vector<std::pair<NodeId, uint32_t>>{{1, 0}, {3, 1}}));
  const Bm25Blocks blocks = ix.blocks();
  ASSERT_EQ(r.terms.size(), blocks.term_dir.size());
  // The file's directory offsets and lengths match those of the in-memory blocks.
  for (const auto& [term, block] : r.terms) {
    EXPECT_EQ(blocks.term_dir.at(term).offset, block.offset);
    EXPECT_EQ(blocks.term_dir.at(term).length, block.length);
  }
  EXPECT_EQ((*recs)[1].name, "title");

  // Every cut, a trailing byte, a wrong magic and a record count too high are refused.
  for (size_t n = 0; n < file.size(); ++n) EXPECT_FALSE(decode_bm25_file(file.substr(0, n))) << n;
  EXPECT_FALSE(decode_bm25_file(file + "x"));
  std::string bad = file;
  // Byte 7 is the last byte of the magic.
  bad[7] = '2';
  EXPECT_FALSE(decode_bm25_file(bad));
  bad = file;
  // Setting byte 8 to 3 makes the count claim a third record the file lacks.
  bad[8] = 3;
  EXPECT_FALSE(decode_bm25_file(bad));
  // Huge counts fail on the bytes left, before anything is allocated.
  bad = file;
  bad.replace(12 + 2 + 4 + 16, 4, "\xff\xff\xff\xff");
  EXPECT_FALSE(decode_bm25_file(bad));
  // A file of no indexes decodes to an empty list, not to a failure.
  auto none = decode_bm25_file(encode_bm25_file({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Bm25File, OverlongTermLeftOut) {
  // The 70000-byte run of 'a' is one token. It is left out of the file's term directory, while the
  // shorter term stays.
  Bm25Index ix = bm25_build("body", Docs{{1, std::string(70000, 'a') + " short"}});
  const Bm25Index* one[] = {&ix};
  auto recs = decode_bm25_file(encode_bm25_file(one));
  ASSERT_TRUE(recs);
  ASSERT_EQ((*recs)[0].terms.size(), 1u);
  EXPECT_EQ((*recs)[0].terms[0].first, "short");
}

}  // namespace
}  // namespace qd
