// BM25 indexes held by a Database: the bm25.bin image of its indexes and the per-node
// upkeep seen through the index itself.
#include <gtest/gtest.h>

#include <string>

#include "core/database.h"
#include "index/bm25_db.h"
#include "index/index_decl.h"

namespace qd {
namespace {

void put(Database& db, const std::string& slug, const std::string& body) {
  const std::string key = slug.substr(slug.find('/') + 1);
  ASSERT_TRUE(db.put(slug, R"({"_collection":"docs","_key":")" + key + R"(","body":)" + body + "}").has_value());
}

TEST(Bm25Db, FileImageOfTheWorkedExample) {
  Database db;
  EXPECT_TRUE(bm25_file_bytes(db).empty());
  put(db, "docs/1", R"("The quick brown fox")");
  put(db, "docs/2", R"("The lazy dog")");
  put(db, "docs/3", R"("fox fox fox")");
  put(db, "docs/4", "17");
  const std::string field = "body";
  create_index(db, "docs", IndexMethod::Bm25, std::span<const std::string>(&field, 1));
  std::string bytes = bm25_file_bytes(db);
  EXPECT_EQ(bytes.size(), 201u);
  auto recs = decode_bm25_file(bytes);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].name, "body");
  EXPECT_EQ((*recs)[0].doc_count, 3u);
  EXPECT_EQ((*recs)[0].total_len, 10u);
  EXPECT_EQ((*recs)[0].terms.size(), 6u);
  // The node whose field turns into a number leaves the index as a removal does.
  put(db, "docs/3", "3");
  const Bm25Index* ix = bm25_index_of(db, "body");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->doc_count, 2u);
  EXPECT_EQ(ix->score_query("fox").size(), 1u);
  EXPECT_EQ(db.catalog().find("docs")->indexes.build_versions.at("bm25:body"), 1u);
}

}  // namespace
}  // namespace qd
