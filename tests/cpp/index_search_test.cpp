/*
 * Tests the full-text search index end to end: how documents become keys in three postings maps,
 * how queries score, how incremental upkeep compares with a fresh build, how the search.bin codec
 * holds up against cut and corrupted bytes, and how a database writes and reloads those files.
 * Most tests build a SearchIndex with add_document, call compact to fold pending changes, then
 * read back maps, matches or encoded bytes. The last group stores search.bin for a database
 * snapshot and checks that a load succeeds only for the matching stamp, leaves dropped indexes out
 * and falls back when the file is missing or incomplete.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index_decl.h"
#include "index/search_db.h"
#include "index/search_file.h"
#include "index/search_index.h"
#include "index/search_postings.h"
#include "index/search_score.h"
#include "util/json.h"

namespace qd {
namespace {

JsonValue doc(const std::string& title, const std::string& body) {
  JsonValue v = JsonValue::empty_object();
  v.set("title", JsonValue(title));
  v.set("body", JsonValue(body));
  return v;
}

// Three documents, the third with both fields empty, compacted so that its maps and the file bytes
// come from folded postings.
SearchIndex sample() {
  SearchIndex idx({"title", "body"});
  idx.add_document(11, doc("lamp", "chair desk table"));
  idx.add_document(22, doc("chair", "lamp chair"));
  idx.add_document(33, doc("", ""));
  idx.compact();
  return idx;
}

// The stamp defaults to 77; passing std::nullopt encodes a file with no stamp, which decode
// reports as an absent stamp.
std::string file_of(const SearchIndex& idx, std::optional<uint64_t> stamp = 77) {
  return encode_search_file({{"items", &idx}}, stamp);
}

// Five empty documents (ids 100..104) take slots 0..4 first, so id 5 lands in slot 5 and the has5
// checks test that slot rather than the id.
TEST(SearchIndex, KeysOfTermFieldAndPosition) {
  SearchIndex idx({"a", "b", "c"});
  JsonValue v = JsonValue::empty_object();
  v.set("a", JsonValue("lamp"));
  v.set("b", JsonValue(std::string(9 * 4, 'x')));  // not tokens: "xxx..." is one token
  v.set("c", JsonValue("lamp"));
  for (int i = 0; i < 5; ++i) idx.add_document(100 + uint64_t(i), JsonValue::empty_object());
  idx.add_document(5, v);
  idx.compact();
  ASSERT_EQ(idx.doc_of(5), 5u);
  auto has5 = [](const std::optional<Roaring>& r) { return r && r->contains(5); };
  EXPECT_TRUE(has5(idx.term_map().get("lamp")));
  // Field keys are the term, a zero byte, then the field's index: "lamp" sits in field 0 ("a") and
  // field 2 ("c") but not field 1.
  EXPECT_TRUE(has5(idx.field_map().get(std::string("lamp\0\0", 6))));
  EXPECT_TRUE(has5(idx.field_map().get(std::string("lamp\0\2", 6))));
  EXPECT_FALSE(has5(idx.field_map().get(std::string("lamp\0\1", 6))));
  // The position key adds a further byte after the field key; this one holds the first token of
  // field 0.
  EXPECT_TRUE(has5(idx.position_map().get(std::string("lamp\0\0\0", 7))));
  // Each field holds one token, the 36-character run of "x" included, so all three lengths are 1.
  const std::vector<uint16_t> want = {1, 1, 1};
  auto lengths = idx.field_lengths(5);
  EXPECT_EQ(std::vector<uint16_t>(lengths.begin(), lengths.end()), want);
}

TEST(SearchIndex, ScoreOfTheWorkedExamples) {
  SearchIndex idx({"title", "body"});
  idx.add_document(1, doc("lamp", "one two three four five"));
  idx.add_document(2, doc("chair", "w0 w01 w02 lamp x"));
  idx.compact();
  // The expected scores are sums of parts on separate powers of ten; an exact "lamp" in slot 0
  // gives 1e12 + 1e9 + 1e6 + 1000 + 1.
  EXPECT_EQ(score_document(idx, "lamp", 0), 1'001'001'001'001.0);
  // "chaor" is one edit from "chair" in slot 1, and its leading part falls from 1e9 for an exact
  // match to 5e8.
  EXPECT_EQ(score_document(idx, "chaor", 1), 5e8 + 1e12 + 1e6 + 1000 + 1.0);
  // The third argument is a slot, and no document holds slot 99.
  EXPECT_EQ(score_document(idx, "lamp", 99), 0.0);  // no such document
  EXPECT_EQ(score_document(idx, "ab", 0), 0.0);
  // Found in the last field only: no attribute part; counts [1, 3] hold n = 1.
  EXPECT_EQ(score_document(idx, "lamp", 1), 1e9 + 1e12 + 1e6 + 0.0 + 1.0);
}

// A fuzzy match list of many terms, each of whose postings the score then looks up.
TEST(SearchIndex, ScoreOverALongFuzzyMatchList) {
  SearchIndex idx({"title", "body"});
  std::string body;
  for (char c = 'a'; c <= 'z'; ++c)
    if (c != 'q') body += std::string("lampx") + c + " ";
  // The body holds lampxa through lampxz without lampxq, so each of its 25 words differs from the
  // query term by one substituted letter.
  idx.add_document(1, doc("desk", body));
  idx.compact();
  SearchDocScorer scorer(idx, "lampxq desk");
  // 'lampxq' is not indexed; 25 terms lie one edit away, all in field 1.
  EXPECT_EQ(idx.fuzzy_term_postings("lampxq", 1).terms.size(), 25u);
  EXPECT_EQ(scorer.score(0), (1.0 - 1.0 / 4.0) * 1e9 + 1e12 + 1e6 + 1000.0 + 0.0);
}

// Even with no postings, the three maps report the same key count. The one document has a single
// field of length zero.
TEST(SearchIndex, EmptyCollectionHasThreeEmptyMaps) {
  SearchIndex idx({"title"});
  idx.add_document(1, JsonValue::empty_object());
  idx.compact();
  for (const PostingsMap* m : {&idx.term_map(), &idx.field_map(), &idx.position_map()}) {
    EXPECT_EQ(m->keys.size(), 39u);
    EXPECT_TRUE(m->postings.empty());
  }
  EXPECT_EQ(idx.all_field_lengths(), std::vector<uint16_t>{0});
}

// After any mix of adds, replacements and removals, folding the delta gives the bytes of an
// index built at once from the live documents in the same order.
TEST(SearchIndex, IncrementalUpkeepEqualsAFreshBuild) {
  std::mt19937 rng(5);
  const std::vector<std::string> words = {"lamp", "chair", "desk", "table", "oak", "walnut", "lamps", "chairs"};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
    return s;
  };
  SearchIndex idx({"title", "body"});
  std::map<uint64_t, JsonValue> live;
  // Ids are drawn from 0..299, so later steps often replace or remove a document that is already
  // indexed, which leaves stale slots behind until compaction.
  for (int step = 0; step < 3000; ++step) {
    uint64_t id = rng() % 300;
    if (rng() % 4 == 0) {
      idx.remove_document(id);
      live.erase(id);
    } else {
      JsonValue v = doc(text(int(rng() % 4)), text(int(rng() % 30)));
      idx.add_document(id, v);
      live[id] = v;
    }
    // The index is compacted only when it asks to be, so the delta can grow across many steps
    // between folds.
    if (idx.wants_compaction()) idx.compact();
    if (step % 500 == 0) {
      // The filter answers before folding equal those after.
      SearchIndex copy = idx;
      copy.compact();
      for (const char* q : {"lamp", "chiar desk", "walnot", "oak lamps"}) {
        std::set<uint64_t> a, b;
        for (uint32_t d : idx.match(q, std::nullopt)) a.insert(idx.doc_id(d));
        for (uint32_t d : copy.match(q, std::nullopt)) b.insert(copy.doc_id(d));
        EXPECT_EQ(a, b) << q;
      }
      // So do the postings that scoring reads: by field and by position bucket, live ids.
      auto live_ids = [](const SearchIndex& ix, const Roaring& docs) {
        // A slot counts only while doc_of maps its id back to that slot; older slots of replaced
        // or removed documents are dropped here.
        std::set<uint64_t> out;
        for (uint32_t d : docs)
          if (ix.doc_of(ix.doc_id(d)) == d) out.insert(ix.doc_id(d));
        return out;
      };
      auto by_bucket = [&](const SearchIndex& ix, const std::string& term) {
        std::map<uint16_t, std::set<uint64_t>> out;
        for (const auto& [bucket, docs] : ix.position_postings(term))
          for (uint64_t id : live_ids(ix, docs)) out[bucket].insert(id);
        // Buckets that hold only stale slots are removed, so both sides compare just buckets that
        // hold live documents.
        std::erase_if(out, [](const auto& e) { return e.second.empty(); });
        return out;
      };
      for (const std::string& w : words) {
        for (uint8_t field : {uint8_t(0), uint8_t(1)})
          EXPECT_EQ(live_ids(idx, idx.field_postings(w, field)), live_ids(copy, copy.field_postings(w, field))) << w;
        EXPECT_EQ(by_bucket(idx, w), by_bucket(copy, w)) << w;
      }
    }
  }
  idx.compact();
  SearchIndex fresh({"title", "body"});
  // Adding in idx.doc_ids() order gives fresh the same slot order, which the byte-for-byte
  // comparison of the two files needs.
  for (uint64_t id : idx.doc_ids()) fresh.add_document(id, live.at(id));
  fresh.compact();
  EXPECT_EQ(idx.doc_ids().size(), live.size());
  EXPECT_EQ(file_of(idx), file_of(fresh));
}

TEST(SearchFile, RoundTripWithStamp) {
  SearchIndex idx = sample();
  // Every byte of the stamp differs, so a stamp read back in the wrong byte order would not
  // compare equal.
  std::string bytes = file_of(idx, 0x0102030405060708ull);
  auto back = decode_search_file(bytes);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->indexes.size(), 1u);
  EXPECT_EQ(back->stamp, 0x0102030405060708ull);
  const SearchIndex& got = back->indexes[0].second;
  EXPECT_EQ(back->indexes[0].first, "items");
  EXPECT_EQ(got.fields(), idx.fields());
  EXPECT_EQ(got.doc_ids(), idx.doc_ids());
  EXPECT_EQ(got.all_field_lengths(), idx.all_field_lengths());
  EXPECT_EQ(got.term_map(), idx.term_map());
  EXPECT_EQ(got.position_map(), idx.position_map());
  // Re-encoding the decoded index reproduces the same bytes, so the decode keeps everything the
  // encoder writes.
  EXPECT_EQ(file_of(got, 0x0102030405060708ull), bytes);
  // Without a trailer the file still reads, with no stamp; extra bytes are ignored.
  auto bare = decode_search_file(file_of(idx, std::nullopt) + "xyz");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->stamp);
  EXPECT_EQ(bare->indexes.size(), 1u);
  // No index: a file of its header and count 0.
  EXPECT_EQ(encode_search_file({}, std::nullopt), std::string("QDSRCH01\0\0\0\0", 12));
}

TEST(SearchFile, EveryCutIsAnErrorNeverACrash) {
  SearchIndex idx = sample();
  std::string bytes = file_of(idx, std::nullopt);
  // Every proper prefix, the empty string included, must decode to an error.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_search_file(bytes.substr(0, n))) << n;
}

TEST(SearchFile, SectionMagicAndVersionAreChecked) {
  SearchIndex idx = sample();
  std::string bytes = file_of(idx, std::nullopt);
  // The first section starts after the 12-byte header, the two-byte name length and the five bytes
  // of "items"; the byte at section + 7 is inside the section magic and section + 8 is the
  // version.
  const size_t section = 12 + 2 + 5;  // header, name length, "items"
  std::string bad_magic = bytes;
  bad_magic[section + 7] = '3';
  auto r = decode_search_file(bad_magic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad search index magic");
  std::string bad_version = bytes;
  bad_version[section + 8] = 3;
  r = decode_search_file(bad_version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "search index version mismatch");
  // A second section of another version fails the whole file.
  std::string two = encode_search_file({{"a", &idx}, {"b", &idx}}, std::nullopt);
  // A one-index file has the same header and first section as the two-index file, so its size is
  // the offset of the second section; + 2 + 1 skips the length and name "b", and + 8 skips that
  // section's magic to reach its version.
  const size_t second = encode_search_file({{"a", &idx}}, std::nullopt).size();
  ASSERT_TRUE(decode_search_file(two));
  two[second + 2 + 1 + 8] = 3;
  r = decode_search_file(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "search index version mismatch");
}

TEST(SearchFile, CorruptBytesNeverCrashTheQueries) {
  SearchIndex idx = sample();
  std::string bytes = file_of(idx, std::nullopt);
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    std::string b = bytes;
    // One to four random bytes are overwritten; files the decoder still accepts must then survive
    // matching, position lookups, compaction and re-encoding.
    for (int k = 0; k < 1 + int(rng() % 4); ++k) b[rng() % b.size()] = char(rng());
    auto file = decode_search_file(b);
    if (!file) continue;
    for (auto& [name, index] : file->indexes) {
      // Live documents only, whatever the postings hold.
      const Roaring m = index.match("lamp chiar", 1) | index.fuzzy_term_postings("lapm", 2).docs;
      // A match can never name more documents than the index has slots, whatever the corrupted
      // postings claim.
      EXPECT_LE(index.match("desk", std::nullopt).cardinality(), index.doc_slots());
      EXPECT_LE(m.cardinality(), uint64_t(1) << 32);
      (void)index.position_postings("desk");
      index.compact();
      (void)encode_search_file({{name, &index}}, std::nullopt);
    }
  }
}

TEST(SearchPostings, MalformedBitmapsAreRefused) {
  Roaring r;
  // 70000 lies above 65535, so the bitmap has two containers, the first holding 1 and 5.
  for (uint32_t v : {1u, 5u, 70000u}) r.add(v);
  std::string good(r.getSizeInBytes(true), '\0');
  r.write(good.data(), true);
  auto back = decode_portable_bitmap_checked(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(decode_portable_bitmap_checked(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(decode_portable_bitmap_checked(good + "x"));
  // Values of the first container out of order.
  std::string unsorted = good;
  const size_t values = 8 + 2 * 4 + 2 * 4;  // cookie, count, two headers, two offsets
  // Swapping the bytes two apart exchanges the first container's two 16-bit values, so 5 comes
  // before 1.
  std::swap(unsorted[values], unsorted[values + 2]);
  EXPECT_FALSE(decode_portable_bitmap_checked(unsorted));
  // A run past 16 bits.
  Roaring run;
  run.addRange(10, 100);
  run.runOptimize();
  std::string runs(run.getSizeInBytes(true), '\0');
  run.write(runs.data(), true);
  ASSERT_TRUE(decode_portable_bitmap_checked(runs));
  // With one run, the last two bytes are that run's length; 0xFFFF added to its start of 10 goes
  // beyond the container's 16-bit range.
  runs[runs.size() - 2] = char(0xFF);
  runs[runs.size() - 1] = char(0xFF);
  EXPECT_FALSE(decode_portable_bitmap_checked(runs));
}

}  // namespace
}  // namespace qd

// ---- search.bin beside a database: the bytes of its indexes and their load ----

#include "core/database.h"
#include "index/text_indexes.h"
#include "index/text_index_files.h"
#include "temp_dir.h"

namespace qd {
namespace {

// Returns the ids the collection's search index matches for q, or an empty set when the database
// has no text indexes or the collection has no search index.
std::set<uint64_t> matches(const Database& db, std::string_view collection, std::string_view q) {
  std::set<uint64_t> out;
  const TextIndexes* ti = text_indexes(db);
  const SearchIndex* idx = ti ? ti->search.find(collection) : nullptr;
  if (!idx) return out;
  for (uint32_t d : idx->match(q, std::nullopt)) out.insert(idx->doc_id(d));
  return out;
}

// Two items documents and one other document, each collection with a search index on one field, so
// both indexes exist before any file is written or loaded.
struct Loaded : ::testing::Test {
  TempDir dir;
  Database db;
  void SetUp() override {
    ASSERT_TRUE(db.put("i/1", R"({"_collection":"items","title":"lamp chair"})"));
    ASSERT_TRUE(db.put("i/2", R"({"_collection":"items","title":"desk"})"));
    ASSERT_TRUE(db.put("o/1", R"({"_collection":"other","name":"lamp"})"));
    const std::vector<std::string> title{"title"}, name{"name"};
    create_index(db, "items", IndexMethod::Search, title);
    create_index(db, "other", IndexMethod::Search, name);
  }
};

TEST_F(Loaded, FileOfTheSameSnapshotBringsTheIndexesBack) {
  write_file(dir.file("search.bin"), search_file_bytes(db, 42));
  // Only i/1 holds "lamp" and a term one edit from "chaor", so exactly one id matches.
  const auto before = matches(db, "items", "lamp chaor");
  ASSERT_EQ(before.size(), 1u);
  drop_search_index(db, "items");
  drop_search_index(db, "other");
  EXPECT_TRUE(matches(db, "items", "lamp").empty());
  // The file was written at stamp 42, so loading it for stamp 41 is refused and the dropped
  // indexes stay empty.
  EXPECT_FALSE(load_search_file(db, dir.file("search.bin"), 41));  // another snapshot's file
  EXPECT_TRUE(matches(db, "items", "lamp").empty());
  EXPECT_TRUE(load_search_file(db, dir.file("search.bin"), 42));
  EXPECT_EQ(matches(db, "items", "lamp chaor"), before);
  EXPECT_EQ(matches(db, "other", "lamp").size(), 1u);
  // Upkeep goes on from the loaded index.
  ASSERT_TRUE(db.put("i/3", R"({"_collection":"items","title":"lamp chairs"})"));
  EXPECT_EQ(matches(db, "items", "lamp").size(), 2u);
}

TEST_F(Loaded, DroppedIndexDoesNotComeBack) {
  write_file(dir.file("search.bin"), search_file_bytes(db, 7));
  ASSERT_TRUE(drop_index(db, "other", IndexMethod::Search, "name"));
  EXPECT_TRUE(matches(db, "other", "lamp").empty());
  // The older file still holds a section for "other": it stays out.
  ASSERT_TRUE(load_search_file(db, dir.file("search.bin"), 7));
  EXPECT_TRUE(matches(db, "other", "lamp").empty());
  EXPECT_EQ(matches(db, "items", "lamp").size(), 1u);
  // A file written after the drop holds no section for it at all.
  auto file = decode_search_file(search_file_bytes(db, 8));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->indexes.size(), 1u);
  EXPECT_EQ(file->indexes[0].first, "items");
}

TEST_F(Loaded, MissingOrDamagedFileIsNotLoaded) {
  // Nothing has been written to search.bin yet, so the load fails.
  EXPECT_FALSE(load_search_file(db, dir.file("search.bin"), 1));
  std::string bytes = search_file_bytes(db, 1);
  write_file(dir.file("search.bin"), bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(load_search_file(db, dir.file("search.bin"), 1));
  // A file without the index of a declaring collection that has members: rebuild instead.
  write_file(dir.file("search.bin"), encode_search_file({}, 1));
  EXPECT_FALSE(load_search_file(db, dir.file("search.bin"), 1));
  EXPECT_EQ(matches(db, "items", "lamp").size(), 1u);  // untouched
}

}  // namespace
}  // namespace qd
