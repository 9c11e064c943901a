#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/edge_schema.h"
#include "core/field_indexes.h"

namespace qd {

// Stages node-table states that no call makes.
struct DatabaseTestPeer {
  static void insert_node(Database& db, NodeId id, NodeData node) { db.nodes_.insert_new(id, std::move(node)); }
};

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  Database db;
  std::string get(std::string_view slug) { return db.get_json_text(slug).value_or("<none>"); }
  std::vector<std::string> members(std::string_view collection) {
    std::vector<std::string> out;
    if (auto ids = db.collection_node_ids(collection_hash_of(collection)))
      for (NodeId id : *ids) out.push_back(db.node_slug(id).value_or("?"));
    return out;
  }
};

TEST_F(DatabaseTest, PutStampsSystemFields) {
  struct Case {
    const char* slug;
    const char* payload;
    const char* stored;
  };
  const Case cases[] = {
      {"students/ali", R"({"_collection":"students","name":"Ali"})",
       R"({"_collection":"students","name":"Ali","_updated_unix":1000,"_created_unix":1000,"_id":"students/ali","_key":"ali"})"},
      {"plain", "{}", R"({"_updated_unix":1000,"_created_unix":1000,"_id":"plain","_key":"plain"})"},
      {"a/b/c", "{ }", R"({ "_updated_unix":1000,"_created_unix":1000,"_id":"a/b/c","_key":"b/c"})"},
      // Own system fields stay (an own `_id` is the slug); `_updated_unix` is always replaced.
      {"s/x", R"({"_created_unix":5,"_id":"s/x","_key":"x","_updated_unix":7})",
       R"({"_created_unix":5,"_id":"s/x","_key":"x","_updated_unix":1000})"},
      // A nested `_id` is not the payload's own.
      {"s/n", R"({"child":{"_id":"c1"}})",
       R"({"child":{"_id":"c1"},"_updated_unix":1000,"_created_unix":1000,"_id":"s/n","_key":"n"})"},
      // Slugs are written with JSON escaping.
      {"q/\"x\"", "{}", R"({"_updated_unix":1000,"_created_unix":1000,"_id":"q/\"x\"","_key":"\"x\""})"},
  };
  db.set_batch_now_ms(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    ASSERT_TRUE(db.put(c.slug, c.payload));
    EXPECT_EQ(get(c.slug), c.stored);
  }
}

TEST_F(DatabaseTest, RePutKeepsCreatedAndMovesCollections) {
  db.set_batch_now_ms(1000);
  ASSERT_TRUE(db.put("p/1", R"({"_collection":"a"})"));
  ASSERT_TRUE(db.put("p/2", R"({"_collection":"a"})"));
  db.set_batch_now_ms(2000);
  ASSERT_TRUE(db.put("p/1", R"({"_collection":"b","v":1})"));
  auto v = db.get_value("p/1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("_created_unix")->to_json(), "1000");
  EXPECT_EQ(v->find("_updated_unix")->to_json(), "2000");
  EXPECT_EQ(members("a"), std::vector<std::string>{"p/2"});
  EXPECT_EQ(members("b"), std::vector<std::string>{"p/1"});
  EXPECT_EQ(db.node_count(), 2u);
  // Without `_collection` the node joins no collection.
  ASSERT_TRUE(db.put("p/2", R"({"v":2})"));
  EXPECT_TRUE(members("a").empty());
  EXPECT_EQ(db.node_data(node_id_of("p/2"))->collection(), "");
  EXPECT_EQ(db.collection_names(), std::vector<std::string>{"b"});
  // Re-putting in the same collection moves the node to the end of the member order.
  ASSERT_TRUE(db.put("p/3", R"({"_collection":"b"})"));
  ASSERT_TRUE(db.put("p/1", R"({"_collection":"b"})"));
  EXPECT_EQ(members("b"), (std::vector<std::string>{"p/3", "p/1"}));
}

TEST_F(DatabaseTest, PutRefusals) {
  auto not_json = db.put("k", "{");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message, "EOF while parsing an object at line 1 column 1");
  for (const char* payload : {"[1]", "\"s\"", "3", "null"}) {
    auto st = db.put("k", payload);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "payload must be a JSON object");
  }
  EXPECT_EQ(db.node_count(), 0u);
  EXPECT_EQ(db.payloads().end_offset(), 0u);
}

TEST_F(DatabaseTest, PutManyUsesOneTimeAndKeepsNothingOnError) {
  std::vector<PutPair> pairs = {
      {"m/1", R"({"_collection":"m"})"}, {"m/2", R"({"_collection":"m"})"}, {"m/3", "[]"}, {"m/4", "{}"}};
  auto r = db.put_many(pairs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pairs[2] ('m/3'): payload must be a JSON object");
  for (const char* slug : {"m/1", "m/2", "m/4"}) EXPECT_FALSE(db.exists(slug)) << slug;
  pairs.resize(2);
  ASSERT_TRUE(db.put_many(pairs));
  EXPECT_EQ(*db.get_value("m/1")->find("_updated_unix"), *db.get_value("m/2")->find("_updated_unix"));
  EXPECT_FALSE(db.batch_now_ms());
  EXPECT_FALSE(db.bulk());
  EXPECT_FALSE(db.text_indexes_deferred());
  auto ok = db.put_many(std::vector<PutPair>{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 0u);
}

// Texts read back from the payload store can be stored again while the store grows.
TEST_F(DatabaseTest, PutOfTextReadFromTheStore) {
  db.set_batch_now_ms(7);
  ASSERT_TRUE(db.put("a/1", R"({"v":1})"));
  const std::string first = get("a/1");
  for (int i = 2; i < 3000; ++i) {
    std::string scratch;
    auto own = db.get_json_text("a/1", scratch);
    ASSERT_TRUE(own);
    // Another slug of the same key is refused for the `_id` (changing nothing); its own slug
    // takes the text, its `_id` and `_key` the slug's.
    Status other = db.put("a" + std::to_string(i) + "/1", *own);
    ASSERT_FALSE(other);
    ASSERT_TRUE(other.error().message.starts_with("_id \"a/1\""));
    ASSERT_TRUE(db.put("a/1", *own));
  }
  EXPECT_EQ(get("a/1"), first);
}

TEST_F(DatabaseTest, RemoveClearsNodeAndCollection) {
  ASSERT_TRUE(db.put("c/1", R"({"_collection":"c"})"));
  ASSERT_TRUE(db.put("c/2", R"({"_collection":"c"})"));
  db.remove("c/1");
  db.remove("c/never");
  EXPECT_FALSE(db.exists("c/1"));
  EXPECT_EQ(get("c/1"), "<none>");
  EXPECT_FALSE(db.slug_id("c/1"));
  EXPECT_EQ(members("c"), std::vector<std::string>{"c/2"});
  db.remove("c/2");
  // The emptied member list stays; the name goes.
  EXPECT_TRUE(db.collection_node_ids(collection_hash_of("c")));
  EXPECT_FALSE(db.collection_names_by_hash().contains(collection_hash_of("c")));
  // A removed slug can be stored anew.
  ASSERT_TRUE(db.put("c/1", R"({"_collection":"c"})"));
  EXPECT_EQ(members("c"), std::vector<std::string>{"c/1"});
}

TEST_F(DatabaseTest, BtreeIndexFollowsPutsAndRemovals) {
  CollectionHash c = collection_hash_of("t");
  ASSERT_TRUE(db.put("t/1", R"({"_collection":"t","x":2})"));
  field_indexes(db).build(db, c, "x");
  ASSERT_TRUE(db.put("t/2", R"({"_collection":"t","x":2.0})"));
  ASSERT_TRUE(db.put("t/3", R"({"_collection":"t"})"));
  ASSERT_TRUE(db.put("t/4", R"({"_collection":"t","x":null})"));
  ASSERT_TRUE(db.put("t/5", R"({"_collection":"t","x":[1]})"));
  ASSERT_TRUE(db.put("t/6", R"({"_collection":"t","x":"b"})"));
  ASSERT_TRUE(db.put("t/7", R"({"_collection":"t","x":false})"));
  ASSERT_TRUE(db.put("u/1", R"({"_collection":"u","x":2})"));  // another collection

  auto dump = [&] {
    std::string s;
    for (const auto& [key, ids] : *field_indexes(db).btree_index(c, "x")) {
      s += json_to_key_value(key).to_json() + ":";
      for (NodeId id : ids) s += *db.node_slug(id) + ",";
      s += " ";
    }
    return s;
  };
  EXPECT_EQ(dump(), "null:t/3,t/4, false:t/7, 2.0:t/1,t/2, \"b\":t/6, ");
  // Overwrite moves the node to its new key; removal and leaving the collection drop it.
  ASSERT_TRUE(db.put("t/1", R"({"_collection":"t","x":"a"})"));
  db.remove("t/6");
  ASSERT_TRUE(db.put("t/7", R"({"_collection":"u","x":false})"));
  EXPECT_EQ(dump(), "null:t/3,t/4, 2.0:t/2, \"a\":t/1, ");
  db.trim_memory();
  EXPECT_EQ(dump(), "null:t/3,t/4, 2.0:t/2, \"a\":t/1, ");
}

// Everything a failed put must leave as it was. Of the payload store, the live bytes: what a
// refused unit appended counts dead, as an overwritten payload does, until compaction.
std::string state_of(const Database& db) {
  const PayloadStore& store = db.payloads();
  std::string s = "nodes " + std::to_string(db.node_count()) + " live bytes " +
                  std::to_string(store.end_offset() - store.dead_bytes());
  std::vector<std::string> lines;
  for (const auto& [id, node] : db.nodes())
    lines.push_back(std::string(node.slug()) + "@" + std::string(node.collection()) + ":" +
                    db.get_json_text(node.slug()).value_or("-"));
  for (const auto& [h, ids] : db.collection_members()) {
    std::string l = "members " + std::to_string(h) + ":";
    ids.for_each([&](NodeId id) { l += std::to_string(id) + ","; });
    lines.push_back(l);
  }
  for (const auto& [h, name] : db.collection_names_by_hash()) lines.push_back("name " + name);
  for (const auto& [key, index] : field_indexes(db).built()) {
    for (const auto& [k, ids] : index) lines.push_back("btree " + key.field + " " + json_to_key_value(k).to_json() +
                                                       " " + std::to_string(ids.size()));
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) s += "\n" + l;
  return s;
}

TEST(FailedPuts, ChangeNothing) {
  auto setup = [](Database& d) {
    d.set_batch_now_ms(1000);
    ASSERT_TRUE(d.put("a/1", R"({"_collection":"a","x":1})"));
    field_indexes(d).build(d, collection_hash_of("a"), "x");
    field_indexes(d).build(d, collection_hash_of("b"), "x");
    // A node whose slug does not hash to its id stands in for a hash collision.
    DatabaseTestPeer::insert_node(d, node_id_of("b/9"), NodeData("b/other", nullptr, nullptr, 0, 0));
  };
  Database db;
  setup(db);
  const std::string before = state_of(db);
  const uint64_t end_before = db.payloads().end_offset();
  const std::string collision = "hash collision: 'b/9' and existing 'b/other' both hash to " +
                                std::to_string(node_id_of("b/9")) + "; refusing to overwrite (rename one key)";
  struct Case {
    const char* slug;
    const char* payload;
    std::string message;
  };
  const Case cases[] = {
      {"a/1", "{", "EOF while parsing an object at line 1 column 1"},
      {"a/1", R"({"_collection":"b","x":2,})", "trailing comma at line 1 column 26"},
      {"a/1", R"({"_collection":"b","x":"\ud800"})", "lone surrogate in hex escape: a \\uD800-\\uDBFF escape is no character unless a \\uDC00-\\uDFFF escape follows it at line 1 column 31"},
      {"a/1", "[1]", "payload must be a JSON object"},
      {"b/2", "null", "payload must be a JSON object"},
      {"b/9", R"({"_collection":"b","x":2})", collision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto st = db.put(c.slug, c.payload);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(state_of(db), before);
  }
  // A batch with a failing pair leaves nothing behind, the pairs before it neither.
  std::vector<PutPair> pairs = {{"a/2", R"({"_collection":"a","x":2})"}, {"b/9", R"({"_collection":"b"})"}};
  auto r = db.put_many(pairs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pairs[1] ('b/9'): " + collision);
  EXPECT_EQ(state_of(db), before);
  // No node reaches the bytes the first pair left: compaction gives them back.
  EXPECT_GT(db.payloads().end_offset(), end_before);
  db.trim_memory();
  EXPECT_EQ(db.payloads().end_offset(), end_before);
  EXPECT_EQ(state_of(db), before);
}

// The fast pass and the reader must store the same text and index the same values; so must
// the apply step that replay uses with a parsed value.
TEST(PutPaths, FastPassReaderAndApplyAgree) {
  const char* payloads[] = {
      R"({"_collection":"t","x":3,"y":"q"})",                         // fast pass
      R"( { "_collection" : "t" , "x" : [1, {"_id": 2}] } )",         // fast pass, spacing
      R"({"_collection":"t","x":1e2,"_id":"t/1"})",                   // exponent: the reader
      R"({"\u005fcollection":"t","x":"\u00e9","_key":"1"})",          // escaped name: the reader
      R"({"_collection":"t\u00e9","\u0078":true})",                  // escaped collection
      R"({"_collection":"\u0074","x":null})",                       // escaped collection name
      R"({"_collection":"\"t\"","x":-0,"_updated_unix":1})",          // escapes in a plain pass
      R"({})",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    Database a, b;
    for (Database* d : {&a, &b}) {
      d->set_batch_now_ms(5);
      for (const char* c : {"t", "t\xc3\xa9", "\"t\""}) field_indexes(*d).build(*d, collection_hash_of(c), "x");
    }
    ASSERT_TRUE(a.put("t/1", payload));
    auto value = parse_json(payload);
    ASSERT_TRUE(value);
    ASSERT_TRUE(b.apply_put("t/1", payload, *value));
    EXPECT_EQ(state_of(a), state_of(b));
    EXPECT_EQ(a.node_data(node_id_of("t/1"))->collection(), b.node_data(node_id_of("t/1"))->collection());
  }
}

TEST(FieldKeyOrder, KindsThenValues) {
  std::vector<FieldKey> keys = {
      FieldKey::string("ab"), FieldKey::string("a"),  FieldKey::number(-0.0), FieldKey::number(0.0),
      FieldKey::number(-5), FieldKey::number(1e300), FieldKey::boolean(true), FieldKey::boolean(false),
      FieldKey::null(),       FieldKey::string(""),
  };
  std::sort(keys.begin(), keys.end(), FieldKeyLess{});
  std::string s;
  for (const auto& k : keys) s += json_to_key_value(k).to_json() + " ";
  EXPECT_EQ(s, "null false true -5.0 -0.0 0.0 1e+300 \"\" \"a\" \"ab\" ");
}

struct Recorder : ChangeListener {
  std::vector<ChangeSet>* seen;
  explicit Recorder(std::vector<ChangeSet>* s) : seen(s) {}
  void on_changes(const ChangeSet& c) override { seen->push_back(c); }
};

TEST_F(DatabaseTest, ChangeSetContents) {
  std::vector<ChangeSet> seen;
  db.add_change_listener(std::make_unique<Recorder>(&seen));
  ASSERT_TRUE(db.put("users/1", R"({"_collection":"people"})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (ChangeSet{{"users"}, {"users/1"}, {}}));

  // Inside a bulk scope nothing is handed out until its end; duplicates collapse.
  ASSERT_TRUE(db.begin_bulk());
  ASSERT_TRUE(db.put("users/2", "{}"));
  ASSERT_TRUE(db.put("users/2", "{}"));
  ASSERT_TRUE(db.put("plain", "{}"));
  db.link("users/1", "users/2", "knows");
  ASSERT_TRUE(db.link_meta("users/1", "users/2", "likes", R"({"w":1})"));
  db.unlink("users/1", "users/2", "knows");
  EXPECT_EQ(db.update_edge("users/1", "users/2", "rates", "{}", "{}"), 0u);
  EXPECT_EQ(db.unlink_where("users/1", "users/2", "blocks", "{}"), 0u);
  db.remove("gone/1");
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(db.end_bulk());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (ChangeSet{{"users", "gone"}, {"users/2", "plain", "gone/1"}, {"knows", "likes", "rates"}}));
  EXPECT_TRUE(db.pending_changes().empty());

  // A refused payload still records its slug.
  ASSERT_FALSE(db.put("bad/1", "[]"));
  ASSERT_EQ(seen.size(), 2u);  // no hook after a refusal
  EXPECT_EQ(db.pending_changes(), (ChangeSet{{"bad"}, {"bad/1"}, {}}));
}

TEST_F(DatabaseTest, EdgeListingsAndIntrospection) {
  ASSERT_TRUE(db.put("students/ali", R"({"_collection":"students"})"));
  ASSERT_TRUE(db.put("students/bo", R"({"_collection":"students"})"));
  ASSERT_TRUE(db.put("teachers/t", R"({"_collection":"teachers"})"));
  ASSERT_TRUE(db.put("loose", R"({})"));
  db.link("students/ali", "teachers/t", "taught_by");
  db.link("students/ali", "teachers/t", "taught_by");
  ASSERT_TRUE(db.link_meta("students/bo", "teachers/t", "taught_by", R"({"year":2024})"));
  db.link("students/ali", "ghost/x", "knows");
  db.link("students/ali", "loose", "knows");
  db.link("students/bo", "students/ali", "friend");

  EXPECT_EQ(db.node_count(), 4u);
  EXPECT_EQ(db.edge_count(), 6u);
  EXPECT_EQ(db.collection_names(), (std::vector<std::string>{"students", "teachers"}));
  EXPECT_EQ(edge_schema(db), (std::vector<EdgeSchemaTriple>{{"students", "friend", "students"},
                                                             {"students", "taught_by", "teachers"}}));
  EXPECT_EQ(edge_types_from_collection(db, "students"),
            (std::vector<std::string>{"friend", "knows", "taught_by"}));
  EXPECT_TRUE(edge_types_from_collection(db, "nothing").empty());

  auto from = db.edges_from("students/ali");
  ASSERT_EQ(from.size(), 4u);
  // Listed in neighbour order; by type and target here.
  std::sort(from.begin(), from.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
    return std::pair(a.edge_type, a.to_slug.value_or("")) < std::pair(b.edge_type, b.to_slug.value_or(""));
  });
  EXPECT_EQ(from[0], (EdgeRecord{"students/ali", std::nullopt, "knows", std::nullopt}));
  EXPECT_EQ(from[1].to_slug, "loose");
  auto to = db.edges_to("ghost/x");
  ASSERT_EQ(to.size(), 1u);
  // An end without a node reads as none from either side, the one asked about too.
  EXPECT_EQ(to[0], (EdgeRecord{"students/ali", std::nullopt, "knows", std::nullopt}));
  EXPECT_TRUE(db.edges_from("nobody").empty());

  auto between = db.edges_between("students", "teachers");
  ASSERT_EQ(between.size(), 3u);
  std::sort(between.begin(), between.end(),
            [](const EdgeRecord& a, const EdgeRecord& b) { return a.from_slug < b.from_slug; });
  EXPECT_EQ(between[2], (EdgeRecord{"students/bo", "teachers/t", "taught_by", R"({"year":2024})"}));
  EXPECT_TRUE(db.edges_between("teachers", "students").empty());

  auto slugs = db.all_slugs();
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (std::vector<std::string>{"loose", "students/ali", "students/bo", "teachers/t"}));
}

TEST_F(DatabaseTest, MemoryReportAndTrim) {
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& e : db.memory_report()) out.push_back(e.label);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> expected = {"_sizeof NodeData",
                                       "bm25_index (in-RAM postings)",
                                       "collections",
                                       "compact_index (disk-first CSR)",
                                       "edge_adjacency",
                                       "hnsw_graph (fat)",
                                       "int8_codes (fat)",
                                       "nodes.map (NodeData inline)",
                                       "nodes.strings (slug+collection heap)",
                                       "vector_store (id index + mmap)"};
  EXPECT_EQ(labels(), expected);
  db.trim_memory();  // on an empty database
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(db.put("n/" + std::to_string(i), R"({"_collection":"n"})"));
  for (int i = 0; i < 990; ++i) db.remove("n/" + std::to_string(i));
  auto before = db.memory_report();
  db.trim_memory();
  auto after = db.memory_report();
  auto value = [](const std::vector<MemoryReportEntry>& r, std::string_view label) {
    for (const auto& e : r)
      if (e.label == label) return e.bytes;
    return uint64_t(0);
  };
  EXPECT_LT(value(after, "nodes.map (NodeData inline)"), value(before, "nodes.map (NodeData inline)"));
  EXPECT_EQ(value(after, "_sizeof NodeData"), sizeof(NodeData));
  for (int i = 990; i < 1000; ++i) EXPECT_TRUE(db.get_value("n/" + std::to_string(i)));
}


// Every write that leaves a payload behind counts it dead; writes compact the store once
// the dead bytes outweigh the live ones, and trim_memory compacts whatever is dead.
TEST_F(DatabaseTest, DeadPayloadBytesAreCountedAndReclaimed) {
  const std::string pad(1000, 'p');
  auto text = [&](int v) { return R"({"_collection":"c","v":)" + std::to_string(v) + R"(,"pad":")" + pad + "\"}"; };
  auto stored_len = [&](std::string_view slug) { return uint64_t(db.payload_location(node_id_of(slug))->length); };
  ASSERT_TRUE(db.put("c/a", text(0)));
  ASSERT_TRUE(db.put("c/b", text(0)));
  uint64_t first = stored_len("c/a");
  ASSERT_TRUE(db.put("c/a", text(1)));
  EXPECT_EQ(db.payloads().dead_bytes(), first);
  uint64_t b_len = stored_len("c/b");
  db.remove("c/b");
  db.remove("c/b");  // an unknown slug frees nothing
  EXPECT_EQ(db.payloads().dead_bytes(), first + b_len);
  uint64_t a_len = stored_len("c/a");
  std::string rewritten = R"({"_collection":"c","v":2})";
  const PayloadRewrite rewrites[] = {{node_id_of("c/a"), rewritten}, {node_id_of("c/none"), rewritten}};
  ASSERT_TRUE(db.rewrite_payloads(rewrites, false));
  // The replaced text and the text of the unknown id are dead.
  EXPECT_EQ(db.payloads().dead_bytes(), first + b_len + a_len + rewritten.size());

  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(db.put("c/a", text(i)));
  EXPECT_LT(db.payloads().end_offset(), 4u << 20);  // 20 MB written
  EXPECT_EQ(db.get_value("c/a")->find("v")->as_u64(), 19999u);

  db.trim_memory();
  EXPECT_EQ(db.payloads().dead_bytes(), 0u);
  EXPECT_EQ(db.payloads().end_offset(), stored_len("c/a"));
  EXPECT_EQ(db.get_value("c/a")->find("pad")->as_string(), pad);
  ASSERT_TRUE(db.checkpoint());  // in memory: the same trim
}

TEST_F(DatabaseTest, EdgeEndsAreNodesOnlyWhileEveryEndIsStored) {
  auto put = [&](std::string_view slug) { ASSERT_TRUE(db.put(slug, R"({"_collection":"n"})")); };
  put("n/a");
  put("n/b");
  db.link("n/a", "n/b", "e");
  EXPECT_TRUE(db.edge_ends_are_nodes());
  db.link("n/a", "n/x", "e");  // to no node
  EXPECT_FALSE(db.edge_ends_are_nodes());
  put("n/x");
  // Links only ever mark; the answer stays cautious until something asks for a rescan.
  EXPECT_FALSE(db.edge_ends_are_nodes());

  // A rollback may take a node away again while its edges stay: the next read rescans.
  ASSERT_TRUE(db.remove("n/x"));
  db.link("n/a", "n/y", "e");
  db.begin_undo();
  put("n/y");
  db.rollback_undo();
  EXPECT_FALSE(db.edge_ends_are_nodes());
  db.begin_undo();
  put("n/y");
  db.commit_undo();
  // A rollback that puts something back rescans, and finds every end stored. (One that
  // undoes nothing leaves the answer as it was.)
  db.begin_undo();
  put("n/z");
  db.rollback_undo();
  EXPECT_TRUE(db.edge_ends_are_nodes());
}

}  // namespace
}  // namespace qd
