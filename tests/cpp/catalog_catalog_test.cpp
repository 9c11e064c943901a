/*
 * Checks the Catalog's bookkeeping of table schemas. A rename carries a schema to its new name and
 * refuses a name already taken. A field indexed by two methods stays declared until both
 * declarations go. Column kinds loaded for a view answer beneath any table later declared under
 * the same name.
 */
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
  // put overwrote collection with the table's name, so the "ignored" set above does not survive.
  EXPECT_EQ(c.find("a")->collection, "a");
  EXPECT_FALSE(c.rename("a", "b"));
  EXPECT_FALSE(c.rename("missing", "z"));
  // After the two refused renames, a still answers. This rename moves its fields and sets
  // collection to z, and tables() then lists b before z.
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
  // The hash declaration list holds _key ahead of the declared field n.
  EXPECT_EQ(c.find("t")->indexes.hash, (std::vector<std::string>{"_key", "n"}));
  EXPECT_TRUE(c.undeclare_index("t", IndexMethod::Btree, "n"));
  EXPECT_TRUE(field_index_declared("t", "n"));
  EXPECT_FALSE(c.undeclare_index("t", IndexMethod::Btree, "n"));
  EXPECT_TRUE(c.undeclare_index("t", IndexMethod::Hash, "n"));
  EXPECT_FALSE(field_index_declared("t", "n"));
}

TEST(Catalog, ViewColumnsAnswerBehindTheDeclaredTable) {
  Catalog c;
  auto field = [](std::string name, ColumnType ty) {
    FieldDef f;
    f.name = std::move(name);
    f.ty = ty;
    return f;
  };
  TableSchema marked;
  marked.collection = "w";
  marked.fields = {field("at", ColumnType::Timestamptz), field("n", ColumnType::Integer)};
  marked.view_columns = true;
  c.load(marked);
  // Loading a view_columns schema records column kinds only: contains stays false while
  // compared_column already answers from them.
  EXPECT_FALSE(c.contains("w")) << "a view's kinds declare no table";
  EXPECT_EQ(c.compared_column("w", "at")->ty, ColumnType::Timestamptz);
  // A table declared over the view's rows answers first, for the columns it declares.
  TableSchema table;
  table.fields = {field("n", ColumnType::Real)};
  c.put("w", table);
  // For n the table's Real answers first; at, which the table does not declare, falls through to
  // the view's Timestamptz.
  EXPECT_EQ(c.compared_column("w", "n")->ty, ColumnType::Real);
  EXPECT_EQ(c.compared_column("w", "at")->ty, ColumnType::Timestamptz);
  EXPECT_EQ(c.compared_column("w", "missing"), nullptr);
  ASSERT_TRUE(c.rename("w", "v"));
  EXPECT_EQ(c.view_columns("w"), nullptr);
  EXPECT_EQ(c.compared_column("v", "at")->ty, ColumnType::Timestamptz);
  // Putting an empty column list leaves no entry, rather than an empty one.
  c.put_view_columns("v", {});
  EXPECT_EQ(c.view_columns("v"), nullptr);
  EXPECT_TRUE(c.all_view_columns().empty());
}

}  // namespace
}  // namespace qd
