// Queries over a remote payload store, its bytes served by an object source in this process:
// every read hands back a fresh buffer, so a view kept past the next read points into freed
// memory, which the sanitizer build reports. The answers must equal those of the memory store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/file_setup.h"
#include "core/remote_payloads.h"
#include "exec/query_entry.h"

namespace qd {
namespace {

// The payload file's bytes, cut at its end as a remote object is.
class BytesSource final : public RemoteBlockReader {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::string> read(uint64_t offset, uint64_t length, std::string*) override {
    if (offset >= bytes_.size()) return std::nullopt;
    return bytes_.substr(offset, length);
  }

 private:
  std::string bytes_;
};

class RemotePayloadQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored out of order, and each payload longer than the one before it: a buffer that
    // grows for the next read moves.
    const char* names[] = {"echo", "delta", "bravo", "alpha", "charlie"};
    for (int i = 0; i < 5; ++i) {
      std::string pad(size_t(40) << i, 'x');
      ASSERT_TRUE(db.put(std::string("t/") + names[i], std::string(R"({"_collection":"t","name":")") + names[i] +
                                                           R"(","v":)" + std::to_string(i % 2 + 1) +
                                                           R"(,"pad":")" + pad + R"("})"));
    }
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(db.link(std::string("t/") + names[i], std::string("t/") + names[(i + 1) % 5], "next"));
  }

  // Moves the payloads to a remote store over the same bytes; node offsets stay valid.
  void go_remote() {
    const uint64_t end = db.payloads().end_offset();
    std::optional<std::string> bytes = db.payloads().read_bytes(0, uint32_t(end));
    ASSERT_TRUE(bytes);
    FileSetup::use_remote_payloads(db, RemotePayloads(std::make_unique<BytesSource>(std::move(*bytes)), end));
    FileSetup::check_payload_reads(db);
  }

  std::vector<std::string> rows(const std::string& sql) {
    Result<std::vector<ResultRow>> got = query_rows(db, sql);
    EXPECT_TRUE(got) << sql << ": " << got.error().message;
    std::vector<std::string> out;
    if (!got) return out;
    for (const ResultRow& r : *got) out.push_back(r.text ? *r.text : r.value ? r.value->to_json() : r.slug);
    return out;
  }

  Database db;
};

using Rows = std::vector<std::string>;

TEST_F(RemotePayloadQueries, TextSortKeysOutliveTheReadThatFoundThem) {
  go_remote();
  EXPECT_EQ(rows("SELECT name FROM t ORDER BY name"),
            (Rows{R"({"name":"alpha"})", R"({"name":"bravo"})", R"({"name":"charlie"})", R"({"name":"delta"})",
                  R"({"name":"echo"})"}));
  EXPECT_EQ(rows("SELECT name FROM t ORDER BY v, name"),
            (Rows{R"({"name":"bravo"})", R"({"name":"charlie"})", R"({"name":"echo"})", R"({"name":"alpha"})",
                  R"({"name":"delta"})"}));
  EXPECT_EQ(rows("SELECT name FROM t ORDER BY name DESC LIMIT 2"), (Rows{R"({"name":"echo"})", R"({"name":"delta"})"}));
}

TEST_F(RemotePayloadQueries, EveryReadPathAnswersAsTheMemoryStore) {
  const char* queries[] = {
      "SELECT * FROM t",
      "SELECT name, v FROM t WHERE v = 2",
      "SELECT name FROM t WHERE name LIKE '%a%' ORDER BY v DESC, name",
      "SELECT v, COUNT(*) AS c, MIN(name) AS m FROM t GROUP BY v",
      "SELECT DISTINCT v FROM t",
      "SELECT a.name AS a, b.name AS b FROM MATCH (a:t)-[:next]->(b) WHERE b.v = 1 ORDER BY a.name",
      "SELECT b.name AS n FROM MATCH (a:t)-[:next*1..3]->(b) WHERE a.name = 'alpha' ORDER BY n",
  };
  std::vector<Rows> want;
  for (const char* q : queries) want.push_back(rows(q));
  const std::optional<std::string> alpha = db.get_json_text("t/alpha");
  go_remote();
  for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(rows(queries[i]), want[i]) << queries[i];
  EXPECT_EQ(db.get_json_text("t/alpha"), alpha);
  EXPECT_FALSE(db.take_read_failure());
}

}  // namespace
}  // namespace qd
