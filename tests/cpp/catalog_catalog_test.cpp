#include "catalog/catalog.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(Catalog, RenameCarriesTheTableAndRefusesATakenName) {
  Catalog c;
  TableSchema a;
  a.collection = "ignored";
  a.fields.emplace_back().name = "x";
  c.put("a", a);
  c.put("b", TableSchema{});
  EXPECT_EQ(c.find("a")->collection, "a");
  EXPECT_FALSE(c.rename("a", "b"));
  EXPECT_FALSE(c.rename("missing", "z"));
  ASSERT_TRUE(c.rename("a", "z"));
  EXPECT_EQ(c.find("a"), nullptr);
  EXPECT_EQ(c.find("z")->collection, "z");
  EXPECT_EQ(c.find("z")->fields.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, schema] : c.tables()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "z"}));
}

TEST(Catalog, FieldIndexDeclaredUntilTheLastBtreeOrHashDeclarationGoes) {
  Catalog c;
  auto field_index_declared = [&](std::string_view t, std::string_view f) {
    return c.index_declared(t, IndexMethod::Btree, f) || c.index_declared(t, IndexMethod::Hash, f);
  };
  std::vector<std::string> f = {"n"};
  c.declare_index("t", IndexMethod::Btree, f);
  c.declare_index("t", IndexMethod::Hash, f);
  EXPECT_EQ(c.find("t")->indexes.hash, (std::vector<std::string>{"_key", "n"}));
  EXPECT_TRUE(c.undeclare_index("t", IndexMethod::Btree, "n"));
  EXPECT_TRUE(field_index_declared("t", "n"));
  EXPECT_FALSE(c.undeclare_index("t", IndexMethod::Btree, "n"));
  EXPECT_TRUE(c.undeclare_index("t", IndexMethod::Hash, "n"));
  EXPECT_FALSE(field_index_declared("t", "n"));
}

}  // namespace
}  // namespace qd
