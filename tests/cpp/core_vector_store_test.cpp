// The vector tables of Database as the graphs see them: upkeep on writes and removals, the
// metric and parameters of rebuilds, the search breadth, the automatic checkpoint, and the
// graph a snapshot carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/vector_index.h"
#include "index/index_decl.h"
#include "storage/open_dir.h"
#include "storage/snapshot.h"
#include "temp_dir.h"

namespace qd {
namespace {

// Stores an empty document whose _collection is the slug text before the first '/', so "docs/d3"
// lands in "docs". An ASSERT inside a void helper returns only from the helper, not from the
// calling test.
void node(Database& db, const std::string& slug) {
  std::string coll = slug.substr(0, slug.find('/'));
  ASSERT_TRUE(db.put(slug, "{\"_collection\":\"" + coll + "\"}"));
}

std::vector<float> vec(float a, float b) { return {a, b}; }

TEST(VectorStore, DeclaredFieldGraphFollowsWritesAndRemovals) {
  Database db;
  for (int i = 0; i < 30; ++i) node(db, "docs/d" + std::to_string(i));
  std::vector<std::string> fields = {"emb"};
  create_index(db, "docs", IndexMethod::Hnsw, fields);
  EXPECT_EQ(vector_indexes(db).hnsw_graph("emb"), nullptr);  // no vectors yet
  // The field is declared before any vector exists, so each put_vector here adds its node to the
  // graph; points (0,1) through (29,1) give 30 nodes.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(db.put_vector("docs/d" + std::to_string(i), "emb", vec(float(i), 1.0f)));
  const HnswGraph* g = vector_indexes(db).hnsw_graph("emb");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->node_count(), 30u);
  // With no explicit build, the graph made by writes has m 16 and the cosine metric.
  EXPECT_EQ(g->m(), 16u);
  EXPECT_EQ(g->metric(), Metric::Cosine);

  // Removing the entry point moves it to a node still in the graph; no list names the node.
  NodeId entry = g->entry_point()->first;
  // node_slug turns the graph's id back into the slug that db.remove takes; the result is
  // dereferenced unchecked, so the entry's node must still have a slug.
  std::string entry_slug = *db.node_slug(entry);
  ASSERT_TRUE(db.remove(entry_slug));
  g = vector_indexes(db).hnsw_graph("emb");
  EXPECT_EQ(g->node_count(), 29u);
  EXPECT_FALSE(g->contains(entry));
  ASSERT_TRUE(g->entry_point());
  EXPECT_NE(g->entry_point()->first, entry);
  // Every remaining node must still have neighbour lists, and no layer of any of them may name the
  // removed id, so removal also clears references held by other nodes.
  for (NodeId id : db.all_node_ids()) {
    auto lists = g->lists_of(id);
    ASSERT_TRUE(lists);
    for (const auto& layer : *lists)
      for (NodeId n : layer) EXPECT_NE(n, entry);
  }
  // A vector of an undeclared field makes no graph.
  ASSERT_TRUE(db.put_vector("docs/d1", "plain", vec(1, 2)));
  EXPECT_EQ(vector_indexes(db).hnsw_graph("plain"), nullptr);
}

TEST(VectorStore, SearchBreadthComesFromTheSetting) {
  Database db;
  for (int i = 0; i < 200; ++i) {
    std::string s = "docs/d" + std::to_string(i);
    node(db, s);
    // Each point is (i mod 17 + 1, i mod 13 + 1); 17 and 13 are coprime, so the 200 values of i
    // give 200 distinct points, and every component is at least 1, so no vector is zero.
    ASSERT_TRUE(db.put_vector(s, "emb", vec(float(i % 17) + 1.0f, float(i % 13) + 1.0f)));
  }
  std::vector<std::string> fields = {"emb"};
  // The index is declared after the 200 vectors are stored, so its graph is built from the vectors
  // already present.
  create_index(db, "docs", IndexMethod::Hnsw, fields);
  std::vector<float> q = {3.0f, 5.0f};
  // ef_search below k is raised to k; the answers have k hits at any breadth.
  db.set_hnsw_ef_search(1);
  EXPECT_EQ(vector_indexes(db).hnsw_search("emb", q, 10).size(), 10u);
  // With the setting at 1, hnsw_search gives exactly what search_knn gives with an explicit
  // breadth of 1, so the database passes its setting through as the ef argument.
  EXPECT_EQ(vector_indexes(db).hnsw_search("emb", q, 10), vector_indexes(db).hnsw_graph("emb")->search_knn(q, 10, 1));
  db.set_hnsw_ef_search(std::nullopt);
  // A cleared setting passes nullopt, leaving the breadth to the graph's own default.
  EXPECT_EQ(vector_indexes(db).hnsw_search("emb", q, 10), vector_indexes(db).hnsw_graph("emb")->search_knn(q, 10, std::nullopt));
  EXPECT_TRUE(vector_indexes(db).hnsw_search("missing", q, 10).empty());
}

TEST(VectorStore, RebuildsUseCosineAndDropKeepsVectorsAndParameters) {
  Database db;
  for (int i = 0; i < 10; ++i) {
    std::string s = "docs/d" + std::to_string(i);
    node(db, s);
    ASSERT_TRUE(db.put_vector(s, "emb", vec(float(i), 2.0f)));
  }
  std::vector<std::string> fields = {"emb"};
  create_index(db, "docs", IndexMethod::Hnsw, fields);
  ASSERT_TRUE(vector_indexes(db).build_hnsw_index("emb", 1, 50, Metric::L2));
  EXPECT_EQ(vector_indexes(db).hnsw_graph("emb")->m(), 2u);  // m below 2 builds as 2
  // The recorded parameters keep the requested m of 1 while the built graph uses 2.
  EXPECT_EQ(vector_indexes(db).hnsw_params("emb").m, 1u);
  EXPECT_EQ(vector_indexes(db).hnsw_metric("emb"), Metric::L2);
  // The rebuild ignores the L2 of the last explicit build and uses cosine, but keeps the recorded
  // ef_construction of 50 and all 10 nodes.
  vector_indexes(db).rebuild_all_hnsw_indexes(db);
  EXPECT_EQ(vector_indexes(db).hnsw_metric("emb"), Metric::Cosine);
  EXPECT_EQ(vector_indexes(db).hnsw_params("emb").ef_construction, 50u);
  EXPECT_EQ(vector_indexes(db).hnsw_graph("emb")->node_count(), 10u);

  // A build for a field with no stored vectors fails, and the error text names the field in
  // quotes.
  EXPECT_FALSE(vector_indexes(db).build_hnsw_index("nothing", 16, 200, Metric::Cosine));
  EXPECT_EQ(vector_indexes(db).build_hnsw_index("nothing", 16, 200, Metric::Cosine).error().message,
            "no vectors stored for field 'nothing'");

  // Dropping the index removes the graph only: the recorded parameters and the stored vectors
  // survive, so d3 still reads back as (3,2).
  EXPECT_TRUE(drop_index(db, "docs", IndexMethod::Hnsw, "emb"));
  EXPECT_EQ(vector_indexes(db).hnsw_graph("emb"), nullptr);
  EXPECT_EQ(vector_indexes(db).hnsw_params("emb").ef_construction, 50u);
  EXPECT_EQ(vector_indexes(db).get_vector("docs/d3", "emb"), vec(3, 2));
}

TEST(VectorStore, PutVectorCountsTowardTheAutomaticCheckpoint) {
  TempDir dir;
  OpenDirOptions options = writable_open_options();
  options.wal_size_limit = 1;  // due at the first test
  options.no_fsync = true;
  auto db = open_database_dir(dir.path(), options);
  ASSERT_TRUE(db) << db.error().message;
  node(**db, "docs/a");
  // The put above is one write; 63 vectors make the 64th, which runs the checkpoint.
  for (int i = 0; i < 62; ++i) ASSERT_TRUE((*db)->put_vector("docs/a", "emb", vec(float(i), 1)));
  EXPECT_FALSE(std::filesystem::exists(dir.file("snapshot.json")));
  ASSERT_TRUE((*db)->put_vector("docs/a", "emb", vec(7, 7)));
  EXPECT_TRUE(std::filesystem::exists(dir.file("snapshot.json")));
  auto snap = read_snapshot_file(dir.file("snapshot.json"));
  ASSERT_TRUE(snap && *snap);
  ASSERT_TRUE((*snap)->vectors);
  // All 63 put_vector calls hit the same slug and field, and the snapshot holds a single vector,
  // the last one written.
  ASSERT_EQ((*snap)->vectors->size(), 1u);
  EXPECT_EQ((*snap)->vectors->front().data, vec(7, 7));
}

TEST(VectorStore, SnapshotGraphIsInstalledWithItsMetricAndVectors) {
  TempDir dir;
  {
    auto db = open_database_dir(dir.path(), writable_open_options());
    ASSERT_TRUE(db) << db.error().message;
    for (int i = 0; i < 12; ++i) {
      std::string s = "docs/d" + std::to_string(i);
      node(**db, s);
      ASSERT_TRUE((*db)->put_vector(s, "emb", vec(float(i) + 1, 1)));
    }
    std::vector<std::string> fields = {"emb"};
    create_index(**db, "docs", IndexMethod::Hnsw, fields);
    ASSERT_TRUE(vector_indexes(**db).build_hnsw_index("emb", 8, 100, Metric::L1));
    // The checkpoint writes snapshot.json before the inner block's closing brace destroys this
    // database, so the reopen below finds the graph in it.
    ASSERT_TRUE((*db)->checkpoint());
  }
  // Reopening the same directory installs the graph from the snapshot with its m of 8, L1 metric
  // and ef_construction of 100.
  auto db = open_database_dir(dir.path(), writable_open_options());
  ASSERT_TRUE(db) << db.error().message;
  const HnswGraph* g = vector_indexes(**db).hnsw_graph("emb");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->node_count(), 12u);
  EXPECT_EQ(g->m(), 8u);
  EXPECT_EQ(vector_indexes(**db).hnsw_metric("emb"), Metric::L1);
  EXPECT_EQ(vector_indexes(**db).hnsw_params("emb").ef_construction, 100u);
  // The installed graph has its vectors: a search finds the exact nearest under L1.
  std::vector<float> q = {5.0f, 1.0f};
  HnswHits hits = vector_indexes(**db).hnsw_search("emb", q, 1);
  ASSERT_EQ(hits.size(), 1u);
  // docs/dN sits at (N+1,1), so the query (5,1) matches docs/d4 at L1 distance 0 while every other
  // point is at least 1 away.
  EXPECT_EQ(hits[0].first, node_id_of("docs/d4"));
}

}  // namespace
}  // namespace qd
