#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database.h"
#include "core/field_indexes.h"
#include "format/ids.h"
#include "query/pipeline.h"
#include "sql/query_text.h"
#include "util/json.h"

namespace qd {
namespace {

class PipelineTest : public ::testing::Test {
 protected:
  Database db;

  void put(const std::string& slug, std::string json) {
    // A rejected document fails the test, and the slug in the message names which one it was.
    ASSERT_TRUE(db.put(slug, json)) << slug;
  }
  // users/u0..: cities in first-appearance order Oslo, Rome, Oslo, Paris, (none), Rome, null.
  void put_users() {
    // Dan's age is text, Eve has no city, and Gil's city is null; the grouping and aggregate cases
    // below rely on these three.
    const char* docs[] = {
        R"({"_collection":"users","name":"Ann","age":30,"city":"Oslo"})",
        R"({"_collection":"users","name":"Bob","age":17,"city":"Rome"})",
        R"({"_collection":"users","name":"Cid","age":45,"city":"Oslo"})",
        R"({"_collection":"users","name":"Dan","age":"n/a","city":"Paris"})",
        R"({"_collection":"users","name":"Eve","age":22})",
        R"({"_collection":"users","name":"Fay","age":61,"city":"Rome"})",
        R"({"_collection":"users","name":"Gil","age":5,"city":null})",
    };
    // Slugs are users/u0 to users/u6 in array order, so u1 is Bob and u2 is Cid.
    for (size_t i = 0; i < std::size(docs); ++i) put("users/u" + std::to_string(i), docs[i]);
  }

  StepList steps_of(std::string_view sql) {
    auto parsed = parse_query_text(sql, {});
    EXPECT_TRUE(parsed) << sql << ": " << (parsed ? std::string() : parsed.error().message());
    // A parse failure is recorded but the test goes on with an empty StepList, which runs to no
    // rows.
    if (!parsed) return {};
    // Only the Steps form of the parsed base is used; any other form is flagged and also yields an
    // empty list.
    auto* s = std::get_if<pq::Steps>(&parsed->base());
    EXPECT_TRUE(s) << sql;
    return s ? s->steps : StepList{};
  }
  // Passing nullopt for the ready rows makes the pipeline read from db through the steps.
  Result<std::vector<ResultRow>> run(StepList steps) { return run_pipeline(QueryPlan{std::move(steps), std::nullopt, &db}); }
  // The row values as compact JSON, one per line.
  std::string query(std::string_view sql) {
    auto rows = run(steps_of(sql));
    if (!rows) return "error: " + rows.error().message;
    std::string out;
    for (const auto& r : *rows) out += (r.value ? r.value->to_json() : std::string("<none>")) + "\n";
    return out;
  }
};

TEST_F(PipelineTest, PrecomputedRowsPassUnchanged) {
  std::vector<ResultRow> ready{{"", JsonValue(1), 0}, {"", JsonValue(1), 0}};
  // With ready rows given, the steps are not applied: a Distinct step would otherwise have merged
  // the two equal rows into one.
  auto rows = run_pipeline(QueryPlan{StepList{step::Distinct{}, step::All{}}, ready, &db});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, ready);
}

TEST_F(PipelineTest, EmptyPlanGivesNoRows) {
  put_users();
  // An empty StepList selects nothing, not every stored document.
  auto rows = run({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(PipelineTest, RowPaths) {
  put_users();
  struct Case {
    const char* sql;
    const char* rows;
  };
  // For the ORDER BY case, names descending run Gil, Fay, Eve and so on; OFFSET 1 drops Gil and
  // LIMIT 2 keeps Fay and Eve.
  const Case cases[] = {
      // Plain members: a member a node lacks is left out; a node with none gives {}.
      {"SELECT name, city FROM users WHERE age >= 40",
       "{\"city\":\"Oslo\",\"name\":\"Cid\"}\n{\"city\":\"Rome\",\"name\":\"Fay\"}\n"},
      {"SELECT nope FROM users WHERE name = 'Ann'", "{}\n"},
      // General path: aliases, functions.
      {"SELECT name AS x, city AS y FROM users WHERE name = 'Eve'", "{\"x\":\"Eve\"}\n"},
      {"SELECT UPPER(name) FROM users WHERE age < 10", "{\"__FUNC__UPPER__name\":\"GIL\"}\n"},
      {"SELECT name FROM users ORDER BY name DESC LIMIT 2 OFFSET 1", "{\"name\":\"Fay\"}\n{\"name\":\"Eve\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.rows) << c.sql;
}

TEST_F(PipelineTest, SelectStarGivesWholePayloadWithSlug) {
  put_users();
  auto rows = run(steps_of("SELECT * FROM users WHERE name = 'Bob'"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].slug, "users/u1");
  EXPECT_EQ((*rows)[0].node_id, node_id_of("users/u1"));
  EXPECT_EQ((*rows)[0].value->find("age")->to_json(), "17");
  // SELECT * adds a _key member holding the part of the slug after the collection, here "u1" for
  // users/u1.
  EXPECT_EQ((*rows)[0].value->find("_key")->to_json(), "\"u1\"");
}

TEST_F(PipelineTest, MissingNodeGivesNoRowInEitherBuilder) {
  put_users();
  db.remove("users/u1");
  for (const char* col : {"name", "UPPER(name)"}) {
    std::string sql = std::string("SELECT ") + col + " FROM users";
    // The ids list the removed u1 between two live nodes, and the parsed Select step is appended
    // to them. Running it for both a plain member and a function column checks both row builders.
    StepList steps{step::Many{{node_id_of("users/u0"), node_id_of("users/u1"), node_id_of("users/u2")}}};
    StepList parsed = steps_of(sql);
    steps.push_back(parsed.back());  // the Select step
    auto rows = run(steps);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u) << col;
    // Two rows with u2 second show that the missing node was skipped instead of leaving a
    // placeholder row.
    EXPECT_EQ((*rows)[1].slug, "users/u2");
  }
}

TEST_F(PipelineTest, DistinctComesBeforeOffsetAndLimit) {
  // Documents c/0 to c/3 are Oslo, c/4 to c/6 Rome and c/7, c/8 Paris. Because DISTINCT runs
  // first, OFFSET 1 LIMIT 1 gives Rome, the second distinct value, not Oslo from the second
  // document.
  for (int i = 0; i < 9; ++i)
    put("c/" + std::to_string(i),
        std::string(R"({"_collection":"c","city":")") + (i < 4 ? "Oslo" : i < 7 ? "Rome" : "Paris") + "\"}");
  EXPECT_EQ(query("SELECT DISTINCT city FROM c LIMIT 3"),
            "{\"city\":\"Oslo\"}\n{\"city\":\"Rome\"}\n{\"city\":\"Paris\"}\n");
  EXPECT_EQ(query("SELECT DISTINCT city FROM c LIMIT 1 OFFSET 1"), "{\"city\":\"Rome\"}\n");
  EXPECT_EQ(query("SELECT DISTINCT city FROM c OFFSET 2"), "{\"city\":\"Paris\"}\n");
  EXPECT_EQ(query("SELECT DISTINCT city FROM c LIMIT 0"), "");
  EXPECT_EQ(query("SELECT DISTINCT UPPER(city) FROM c LIMIT 5 OFFSET 1"),
            "{\"__FUNC__UPPER__city\":\"ROME\"}\n{\"__FUNC__UPPER__city\":\"PARIS\"}\n");
}

TEST_F(PipelineTest, LargePayloadMembersAreNeverMissing) {
  // Members on both sides of a long middle, and one written only in the middle.
  std::string big(100000, 'x');
  // The 100000-character pads put mid far from both ends; big/2 has no mid, so its row omits that
  // member.
  put("big/1", R"({"_collection":"big","first":1,"pad":")" + big + R"(","mid":2,"pad2":")" + big + R"(","last":3})");
  put("big/2", R"({"_collection":"big","first":10,"last":30})");
  EXPECT_EQ(query("SELECT first, mid, last FROM big"),
            "{\"first\":1,\"last\":3,\"mid\":2}\n{\"first\":10,\"last\":30}\n");
}

TEST_F(PipelineTest, GroupBy) {
  put_users();
  struct Case {
    const char* sql;
    const char* rows;
  };
  // The groups are Oslo (Ann, Cid), Rome (Bob, Fay), Paris (Dan) and the missing-or-null city
  // (Eve, Gil). Paris's only age is text, so its SUM and AVG are null, while HAVING SUM(age) > 70
  // keeps Oslo (75) and Rome (78). In the COUNT(DISTINCT) case, filtering on age > 20 leaves Ann,
  // Cid, Eve and Fay, so the groups appear in the order Oslo, null, Rome.
  const Case cases[] = {
      // Groups in first-appearance order; a missing city and a null city are one group,
      // whose key member follows its first document (Eve has none).
      {"SELECT city, COUNT(*) FROM users GROUP BY city",
       "{\"city\":\"Oslo\",\"count\":2}\n{\"city\":\"Rome\",\"count\":2}\n{\"city\":\"Paris\",\"count\":1}\n{\"city\":null,\"count\":2}\n"},
      {"SELECT city, SUM(age), AVG(age) FROM users WHERE city = 'Paris' GROUP BY city",
       "{\"avg\":null,\"city\":\"Paris\",\"sum\":null}\n"},
      // LIMIT and OFFSET page the groups; the counts cover every document.
      {"SELECT city, COUNT(*) FROM users GROUP BY city LIMIT 2",
       "{\"city\":\"Oslo\",\"count\":2}\n{\"city\":\"Rome\",\"count\":2}\n"},
      {"SELECT city, COUNT(*) FROM users GROUP BY city LIMIT 2 OFFSET 3", "{\"city\":null,\"count\":2}\n"},
      {"SELECT city, COUNT(*) FROM users GROUP BY city OFFSET 9", ""},
      // ORDER BY an output name, descending: equal counts keep first-appearance order.
      {"SELECT city, MAX(age) AS oldest FROM users GROUP BY city ORDER BY oldest DESC",
       // Paris's age is a text, which sorts after every number.
       "{\"city\":\"Paris\",\"oldest\":\"n/a\"}\n{\"city\":\"Rome\",\"oldest\":61}\n{\"city\":\"Oslo\",\"oldest\":45}\n"
       "{\"city\":null,\"oldest\":22}\n"},
      // HAVING on an aggregate of the Select list, and on one it does not show.
      {"SELECT city, COUNT(*) FROM users GROUP BY city HAVING COUNT(*) > 1 LIMIT 2",
       "{\"city\":\"Oslo\",\"count\":2}\n{\"city\":\"Rome\",\"count\":2}\n"},
      {"SELECT city FROM users GROUP BY city HAVING SUM(age) > 70", "{\"city\":\"Oslo\"}\n{\"city\":\"Rome\"}\n"},
      {"SELECT city FROM users GROUP BY city HAVING city = 'Paris'", "{\"city\":\"Paris\"}\n"},
      // Two aggregates of one function: each has its own accumulator.
      {"SELECT name, COUNT(*), COUNT(city) AS c FROM users WHERE name = 'Gil' GROUP BY name",
       "{\"c\":0,\"count\":1,\"name\":\"Gil\"}\n"},
      {"SELECT name, COUNT(city) AS c, COUNT(*) FROM users WHERE name = 'Gil' GROUP BY name",
       "{\"c\":0,\"count\":1,\"name\":\"Gil\"}\n"},
      // COUNT of a field counts its text values too.
      {"SELECT city, COUNT(age) FROM users WHERE city = 'Paris' GROUP BY city",
       "{\"city\":\"Paris\",\"count\":1}\n"},
      // The first group, cut by LIMIT.
      {"SELECT city, COUNT(*) FROM users GROUP BY city LIMIT 1", "{\"city\":\"Oslo\",\"count\":2}\n"},
      // COUNT(DISTINCT) per group.
      {"SELECT city, COUNT(DISTINCT name) AS n FROM users WHERE age > 20 GROUP BY city",
       "{\"city\":\"Oslo\",\"n\":2}\n{\"city\":null,\"n\":1}\n{\"city\":\"Rome\",\"n\":1}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.rows) << c.sql;
}

TEST_F(PipelineTest, GroupRowsSortStringsByContent) {
  for (const char* n : {"Ann Lee", "Ann", "Bo"})
    put(std::string("p/") + n, std::string(R"({"_collection":"p","name":")") + n + "\"}");
  // The documents are stored as "Ann Lee", "Ann", "Bo"; sorting by content puts the prefix "Ann"
  // before "Ann Lee".
  EXPECT_EQ(query("SELECT name, COUNT(*) FROM p GROUP BY name ORDER BY name"),
            "{\"count\":1,\"name\":\"Ann\"}\n{\"count\":1,\"name\":\"Ann Lee\"}\n{\"count\":1,\"name\":\"Bo\"}\n");
}

TEST_F(PipelineTest, GroupWithoutSelectListIsFirstDocument) {
  put_users();
  // Without a Select step, each group row is the group's first document, given an empty slug and
  // node id 0.
  StepList steps{step::Collection{collection_hash_of("users")}, step::GroupBy{{"city"}}};
  auto rows = run(steps);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].slug, "");
  EXPECT_EQ((*rows)[0].node_id, 0u);
  EXPECT_EQ((*rows)[0].value->find("name")->to_json(), "\"Ann\"");
  // The fourth group's first document is Eve's, because her missing city comes before Gil's null.
  EXPECT_EQ((*rows)[3].value->find("name")->to_json(), "\"Eve\"");
}

TEST_F(PipelineTest, DistinctGroupsBeforeLimit) {
  put_users();
  // The per-group counts 2, 2, 1, 2 reduce to 2 and 1 before LIMIT 2 applies.
  EXPECT_EQ(query("SELECT DISTINCT COUNT(*) AS n FROM users GROUP BY city LIMIT 2"), "{\"n\":2}\n{\"n\":1}\n");
}

TEST_F(PipelineTest, UngroupedAggregates) {
  put_users();
  struct Case {
    const char* sql;
    const char* rows;
  };
  // SUM skips Dan's text, giving 30+17+45+22+61+5 = 180, but COUNT(age) still counts it, giving 7.
  // MAX is "n/a" because text sorts after numbers. COUNT(city) is 5 and COUNT(DISTINCT city) is 3,
  // since Eve's missing city and Gil's null are not counted.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM users", "{\"count\":7}\n"},
      // Every document counts; LIMIT and OFFSET cut the one row.
      {"SELECT COUNT(*) FROM users LIMIT 5", "{\"count\":7}\n"},
      {"SELECT COUNT(*) FROM users OFFSET 1", ""},
      {"SELECT COUNT(*) FROM users WHERE age > 100", "{\"count\":0}\n"},
      // An empty working set still shows every aggregate column.
      {"SELECT COUNT(*), AVG(age) AS a, SUM(age) AS s, COUNT(DISTINCT city) AS d FROM users WHERE age > 100",
       "{\"a\":null,\"count\":0,\"d\":0,\"s\":null}\n"},
      {"SELECT SUM(age) AS s, MIN(age) AS lo, MAX(age) AS hi, COUNT(age) AS n FROM users",
       "{\"hi\":\"n/a\",\"lo\":5,\"n\":7,\"s\":180}\n"},
      {"SELECT COUNT(*), MAX(age) AS hi FROM users WHERE age > 40", "{\"count\":2,\"hi\":61}\n"},
      {"SELECT COUNT(DISTINCT city) AS d FROM users", "{\"d\":3}\n"},
      {"SELECT COUNT(*) AS a, COUNT(city) AS b FROM users", "{\"a\":7,\"b\":5}\n"},
      {"SELECT COUNT(*) FROM users HAVING COUNT(*) > 10", ""},
      {"SELECT COUNT(*) FROM users HAVING COUNT(*) > 5", "{\"count\":7}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.rows) << c.sql;
}

TEST_F(PipelineTest, IndexServedAggregatesMatchPayloadReads) {
  put_users();
  const char* sqls[] = {
      "SELECT COUNT(*), SUM(age) AS s, AVG(age) AS a, MIN(age) AS lo, MAX(age) AS hi, COUNT(age) AS n FROM users",
      "SELECT COUNT(*), SUM(age) AS s FROM users WHERE city = 'Oslo'",
      "SELECT SUM(age) AS s, COUNT(*) FROM users WHERE age > 100",
      "SELECT SUM(age) AS s, COUNT(*) FROM users LIMIT 3",
  };
  std::vector<std::string> before;
  // Answers are recorded before the age index exists, so the index-served aggregates must
  // reproduce the payload-read results exactly.
  for (const char* sql : sqls) before.push_back(query(sql));
  field_indexes(db).build(db, collection_hash_of("users"), "age");
  ASSERT_NE(field_indexes(db).btree_index(collection_hash_of("users"), "age"), nullptr);
  for (size_t i = 0; i < std::size(sqls); ++i) EXPECT_EQ(query(sqls[i]), before[i]) << sqls[i];

  // An id listed twice counts twice in COUNT(*) and in SUM alike.
  StepList parsed = steps_of("SELECT COUNT(*), SUM(age) AS s FROM users");
  StepList twice{step::Collection{collection_hash_of("users")},
                 step::Many{{node_id_of("users/u0"), node_id_of("users/u0")}}, parsed.back()};
  auto rows = run(twice);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].value->to_json(), "{\"count\":2,\"s\":60}");

  // After a traversal the ids are no longer the indexed collection's: SUM still sees them.
  put("pets/p1", R"({"_collection":"pets","age":3})");
  put("pets/p2", R"({"_collection":"pets","age":4})");
  db.link("users/u0", "pets/p1", "owns");
  db.link("users/u2", "pets/p2", "owns");
  // The owns hop reaches pets p1 and p2, ids outside the users collection, so SUM must read their
  // ages from payloads: 3 + 4 = 7.
  StepList hop{step::Collection{collection_hash_of("users")}, step::Forward{edge_type_hash_of("owns")}, parsed.back()};
  rows = run(hop);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].value->to_json(), "{\"count\":2,\"s\":7}");
}

TEST_F(PipelineTest, ScoreColumnOverAFieldWithoutVectorsIsNull) {
  put_users();
  // No user has an emb member; each row must still appear, carrying a null score.
  auto rows = run(steps_of("SELECT name, VECTOR_COSINE(emb, [1.0, 0.0]) AS score FROM users"));
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  for (const ResultRow& r : *rows) EXPECT_EQ(r.value->find("score")->to_json(), "null");
}

}  // namespace
}  // namespace qd
