#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/vector_index.h"
#include "storage/open_dir.h"
#include "temp_dir.h"
#include "util/byte_order.h"
#include "vector/compact_index.h"

namespace qd {
namespace {

// Three nodes on a line, codes 0/100/200 per component; node 1 has level 2.
CompactVectorIndex line_index(size_t dim = 2) {
  CompactVectorIndex c;
  c.dim = dim;
  c.min = 0.0f;
  c.scale = 1.0f;
  c.entry_point = 1;
  c.top_level = 2;
  for (uint8_t v : {0, 100, 200})
    for (size_t j = 0; j < dim; ++j) c.codes.push_back(v);
  c.ids = {10, 11, 12};
  c.offsets = {0, 1, 3, 4};
  c.neighbours = {1, 0, 2, 1};
  c.upper[1] = {{}, {}};
  return c;
}

TEST(CompactVectorFile, ByteExactForAHandFilledIndex) {
  CompactIndexTable table;
  table.emplace("emb", line_index());
  std::string want = "QDVEC001";
  put_u32(want, 1);
  put_u16(want, 3);
  want += "emb";
  put_u32(want, 2);                               // dim
  put_u32(want, std::bit_cast<uint32_t>(0.0f));   // min
  put_u32(want, std::bit_cast<uint32_t>(1.0f));   // scale
  put_u32(want, 1);                               // entry point
  put_u32(want, 2);                               // top level
  put_u64(want, 3);                               // N
  want += std::string("\x00\x00\x64\x64\xc8\xc8", 6);
  for (uint64_t id : {10, 11, 12}) put_u64(want, id);
  for (uint32_t o : {0, 1, 3, 4}) put_u32(want, o);
  put_u64(want, 4);
  for (uint32_t x : {1, 0, 2, 1}) put_u32(want, x);
  put_u32(want, 1);   // one node with upper lists
  put_u32(want, 1);   // its position
  want += char(2);    // two lists, layer 1 first
  put_u32(want, 0);
  put_u32(want, 0);

  // A checkpoint writes the table beside its snapshot.
  TempDir dir;
  auto db = open_database_dir(dir.path(), writable_open_options());
  ASSERT_TRUE(db) << db.error().message;
  vector_indexes(**db).compact_indexes() = table;
  ASSERT_TRUE((*db)->checkpoint());
  EXPECT_EQ(read_file(dir.file("vecidx.bin")), want);
  EXPECT_FALSE(std::filesystem::exists(dir.file("vecidx.bin.tmp")));

  // An index of no nodes: the header values, one offset, no lists.
  CompactIndexTable none;
  CompactVectorIndex z;
  z.dim = 4;
  z.offsets = {0};
  none.emplace("z", z);
  auto bytes = encode_vecidx(none);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(bytes->value().size(), 8 + 4 + 2 + 1 + 20 + 8 + 4 + 8 + 4);
}

TEST(CompactVectorFile, AbsentForAnEmptyTable) {
  TempDir dir;
  auto db = open_database_dir(dir.path(), writable_open_options());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->checkpoint());
  EXPECT_FALSE(std::filesystem::exists(dir.file("vecidx.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("vecidx.bin.tmp")));
  // A file already there is not touched either.
  write_file(dir.file("vecidx.bin"), "older");
  ASSERT_TRUE((*db)->checkpoint());
  EXPECT_EQ(read_file(dir.file("vecidx.bin")), "older");
}

TEST(CompactVectorFile, RefusesArraysThatDisagree) {
  CompactIndexTable table;
  CompactVectorIndex c = line_index();
  c.codes.pop_back();
  table.emplace("emb", c);
  EXPECT_FALSE(encode_vecidx(table));
  table.clear();
  c = line_index();
  c.offsets.back() = 9;
  table.emplace("emb", c);
  EXPECT_FALSE(encode_vecidx(table));
  table.clear();
  table.emplace(std::string(70000, 'f'), line_index());
  EXPECT_FALSE(encode_vecidx(table));
}

TEST(CompactSearch, WalksCodesAndRanksExactly) {
  CompactVectorIndex c = line_index();
  std::vector<std::vector<float>> exact_vectors = {{0, 0}, {100, 100}, {200, 200}};
  auto exact_for = [&](const std::vector<float>& q) {
    return [&, q](NodeId id) -> std::optional<float> {
      if (id == 12) return std::nullopt;  // no stored vector
      return vector_distance(Metric::L2, exact_vectors[id - 10], q);
    };
  };
  std::vector<float> q = {90, 90};
  EXPECT_EQ(compact_search(c, q, 2, std::nullopt, exact_for(q)), (std::vector<NodeId>{11, 10}));
  EXPECT_TRUE(compact_search(c, q, 0, std::nullopt, exact_for(q)).empty());
  // A query longer than the code dimension compares over the common length.
  std::vector<float> longer = {190, 190, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(compact_search(c, longer, 1, std::nullopt, exact_for(longer)), (std::vector<NodeId>{11}));
  std::vector<float> shorter = {0};
  EXPECT_EQ(compact_search(c, shorter, 3, std::nullopt, exact_for(shorter)), (std::vector<NodeId>{10, 11}));
  // Positions outside the arrays are stepped over.
  c.neighbours = {7, 0, 2, 1};
  c.upper[1] = {{9}, {}};
  EXPECT_EQ(compact_search(c, q, 1, std::nullopt, exact_for(q)), (std::vector<NodeId>{11}));
}

}  // namespace
}  // namespace qd
