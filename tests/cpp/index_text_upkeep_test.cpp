// The text indexes of a Database under random writes (single puts and removals, put_many
// batches small and past the share that rebuilds, rewrites that leave the text alone): each
// answers as the index a fresh database builds from the final documents.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "index/bm25_db.h"
#include "index/index_decl.h"
#include "index/text_indexes.h"
#include "util/json.h"

namespace qd {
namespace {

// Twelve words, some of which the typo probes below misspell, such as "lanterm" and "orchrad".
const std::vector<std::string> kWords = {"lamp", "desk", "chair", "oak", "lantern", "harbour", "meadow",
                                         "quartz", "violin", "orchard", "copper", "willow"};

std::string payload(const std::string& key, const std::string& body_json) {
  return R"({"_collection":"notes","_key":")" + key + R"(","body":)" + body_json + "}";
}

// One body in eight is a number and one in eight is an empty string. The rest are 1 to 10 words,
// with repeats allowed.
std::string random_body(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return "17";  // not a string: no document
    case 1: return "\"\"";
    default: break;
  }
  std::string text;
  for (size_t i = 0, n = 1 + rng() % 10; i < n; ++i) text += (i ? " " : "") + kWords[rng() % kWords.size()];
  return "\"" + text + "\"";
}

// Declares BM25, GIN and search indexes on body in notes. The fresh database declares them after
// loading its documents, so it gets a full build to compare against.
void declare(Database& db) {
  const std::string field = "body";
  for (IndexMethod m : {IndexMethod::Bm25, IndexMethod::Gin, IndexMethod::Search})
    create_index(db, "notes", m, std::span<const std::string>(&field, 1));
}

// match returns positions inside the index, and doc_id turns them into node ids; a missing index
// gives an empty set, which the other database must then match.
std::set<NodeId> search_ids(const Database& db, const std::string& query, std::optional<uint32_t> typos) {
  std::set<NodeId> out;
  const SearchIndex* index = text_indexes(db)->search.find("notes");
  if (!index) return out;
  for (uint32_t d : index->match(query, typos)) out.insert(index->doc_id(d));
  return out;
}

// Gathered into a set so the comparison ignores the order of the candidates.
std::set<NodeId> like_ids(const Database& db, const std::string& pattern) {
  const GinIndex* index = text_indexes(db)->gin.find_current("body");
  std::vector<NodeId> ids = index ? index->candidates(pattern) : std::vector<NodeId>{};
  return {ids.begin(), ids.end()};
}

void expect_like_fresh_build(const Database& db, const std::map<std::string, std::string>& live) {
  Database fresh;
  std::vector<PutPair> pairs;
  for (const auto& [slug, json] : live) pairs.push_back({slug, json});
  ASSERT_TRUE(fresh.put_many(pairs).has_value());
  declare(fresh);
  // The BM25 file must match byte for byte, so upkeep has to leave exactly the layout a full build
  // makes.
  EXPECT_EQ(bm25_file_bytes(db), bm25_file_bytes(fresh));
  for (const std::string q : {"lamp", "oak desk", "harbour lantern copper", "willow willow", "nothing"})
    EXPECT_EQ(bm25_scores(db, "body", q), bm25_scores(fresh, "body", q)) << q;
  for (const std::string p : {"%ante%", "%arbo%", "%k l%", "%"}) EXPECT_EQ(like_ids(db, p), like_ids(fresh, p)) << p;
  for (const std::string q : {"lanterm", "harbor", "orchrad", "oak lamp", "copper"}) {
    EXPECT_EQ(search_ids(db, q, std::nullopt), search_ids(fresh, q, std::nullopt)) << q;
    // Each query is compared with the default typo allowance and again with 2.
    EXPECT_EQ(search_ids(db, q, 2), search_ids(fresh, q, 2)) << q;
  }
}

TEST(TextUpkeep, RandomWritesMatchAFreshBuild) {
  std::mt19937_64 rng(31);
  Database db;
  std::map<std::string, std::string> live;
  // Records the payload in live as well, so live always holds the last text written for each slug.
  auto put_one = [&](std::vector<std::pair<std::string, std::string>>& batch, int key, const std::string& body) {
    const std::string k = std::to_string(key);
    batch.emplace_back("notes/" + k, payload(k, body));
    live["notes/" + k] = batch.back().second;
  };
  auto store = [&](const std::vector<std::pair<std::string, std::string>>& batch) {
    std::vector<PutPair> pairs;
    for (const auto& [slug, json] : batch) pairs.push_back({slug, json});
    ASSERT_TRUE(db.put_many(pairs).has_value());
  };
  std::vector<std::pair<std::string, std::string>> batch;
  // 200 documents go in before the indexes exist, so declare builds the indexes from stored data.
  for (int key = 0; key < 200; ++key) put_one(batch, key, random_body(rng));
  store(batch);
  declare(db);
  for (int round = 0; round < 60; ++round) {
    batch.clear();
    const int kind = int(rng() % 4);
    if (kind == 0) {
      put_one(batch, int(rng() % 260), random_body(rng));
      ASSERT_TRUE(db.put(batch[0].first, batch[0].second).has_value());
    } else if (kind == 1) {
      const std::string slug = "notes/" + std::to_string(rng() % 260);
      // Removes only slugs that live holds, so every remove is expected to succeed.
      if (live.erase(slug)) ASSERT_TRUE(db.remove(slug).has_value());
    } else {
      // Rewrites of the same text among new and changed ones; once, a batch past the share.
      const size_t n = round == 30 ? 5000 : 1 + rng() % 20;
      for (size_t i = 0; i < n; ++i) {
        const int key = int(rng() % (round == 30 ? 6000 : 260));
        const std::string slug = "notes/" + std::to_string(key);
        // One time in four an existing slug is rewritten with its exact payload, leaving its text
        // unchanged.
        if (rng() % 4 == 0 && live.contains(slug)) batch.emplace_back(slug, live[slug]);
        else put_one(batch, key, random_body(rng));
      }
      store(batch);
    }
    // Checks at rounds 14, 29, 44 and 59, and once more after the loop.
    if (round % 15 == 14) expect_like_fresh_build(db, live);
  }
  expect_like_fresh_build(db, live);
}

}  // namespace
}  // namespace qd
