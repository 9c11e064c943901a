// The parsed record types: variant order (stored and compared by index), the comparison
// operator mapping from tokens, and value semantics of the recursive types.
#include <gtest/gtest.h>

#include "query/json_rows.h"
#include "sql/condition.h"
#include "sql/parsed_query.h"
#include "sql/statement.h"

namespace qd {
namespace {

TEST(CmpOp, FollowsTheComparisonTokenKinds) {
  const std::pair<TokenKind, CmpOp> cases[] = {
      {TokenKind::Eq, CmpOp::Eq},   {TokenKind::Neq, CmpOp::Neq},
      {TokenKind::Gt, CmpOp::Gt},   {TokenKind::Lt, CmpOp::Lt},
      {TokenKind::Gte, CmpOp::Gte}, {TokenKind::Lte, CmpOp::Lte},
  };
  // The six comparison tokens map one-to-one onto CmpOp. Tokens with no comparison give
  // std::nullopt.
  for (auto [kind, op] : cases) EXPECT_EQ(cmp_op_from_token(kind), op);
  EXPECT_EQ(cmp_op_from_token(TokenKind::Comma), std::nullopt);
  EXPECT_EQ(cmp_op_from_token(TokenKind::LParen), std::nullopt);
}

TEST(Condition, RecursiveValuesCopyDeeply) {
  // Not holds its operand in a Box, so the condition tree is recursive. Mutating the copy's inner
  // Compare then proves that copying Condition gives the copy its own inner node.
  Condition leaf = cond::Compare{"age", JsonValue(3.0), CmpOp::Gt};
  Condition c = cond::Or{{{leaf, cond::Not{Box<Condition>(leaf)}}, {cond::IsNull{"x", true}}}};
  Condition copy = c;
  EXPECT_EQ(copy, c);
  auto& inner = std::get<cond::Not>(std::get<cond::Or>(copy).groups[0][1]).inner;
  std::get<cond::Compare>(*inner).field = "other";
  EXPECT_NE(copy, c);  // the copy owns its own inner condition
  EXPECT_EQ(condition_kind(c), ConditionKind::Or);
  EXPECT_EQ(condition_kind(cond::Search{"q", std::nullopt}), ConditionKind::Search);
  // Bm25Threshold's index is pinned, so inserting a Condition alternative before it fails here.
  EXPECT_EQ(Condition(cond::Bm25Threshold{}).index(), 14u);
}

TEST(ParsedQuery, VariantOrder) {
  // Each alternative's index is pinned, so adding a ParsedQuery alternative anywhere but the end
  // fails these checks.
  EXPECT_EQ(ParsedQuery(pq::Steps{}).index(), 0u);
  EXPECT_EQ(ParsedQuery(pq::Select{}).index(), 1u);
  EXPECT_EQ(ParsedQuery(pq::Union{}).index(), 2u);
  EXPECT_EQ(ParsedQuery(pq::ShortestPath{}).index(), 3u);
  EXPECT_EQ(ParsedQuery(pq::MultiFromJoin{}).index(), 4u);
  SelectExpr text{sel::TextExpr{}, "text"};
  EXPECT_EQ(text.kind(), SelectExprKind::TextExpr);
  SelectExpr last{sel::PathLast{{"r", "w"}}, "path_last"};
  // PathLast is pinned at index 14 of the select expression variant, and the checks below pin
  // StartAnchor::Kind's first four values.
  EXPECT_EQ(last.expr.index(), 14u);
  EXPECT_EQ(int(StartAnchor::Kind::Node), 0);
  EXPECT_EQ(int(StartAnchor::Kind::Collection), 1);
  EXPECT_EQ(int(StartAnchor::Kind::Unanchored), 2);
  EXPECT_EQ(int(StartAnchor::Kind::Nothing), 3);
}

// The parsed ORDER BY key and the row sorter's column have names of their own, so one file
// includes both headers.
TEST(ParsedQuery, OrderKeyMeetsTheRowSorterInOneFile) {
  ShortestPathQuery q;
  q.order_by = OrderKey{"x", false};
  std::vector<JsonValue> rows{*parse_json(R"({"x":1})"), *parse_json(R"({"x":2})")};
  // With ascending false, the row with x=2 sorts first. The final argument 1 leaves a single row,
  // so only {"x":2} remains.
  auto out = finish_json_rows(rows, OrderByColumn{q.order_by->key, q.order_by->ascending}, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value->to_json(), R"({"x":2})");
}

TEST(ParsedQuery, SelectQueryValueSemantics) {
  SelectQuery q;
  q.returns.push_back({sel::Sum{ArithExpr(arith::Add{ArithExpr(arith::Field{"a", "x"}), ArithExpr(arith::Num{2})})}, "sum"});
  q.conditions.push_back({"a", "age", CmpOp::Gte, CondValue::lit(JsonValue(18.0))});
  q.with_stages.emplace();
  q.with_stages->push_back({{WithItem{WithAgg::Count, std::nullopt, "c"}}, StartAnchor::node(7), "p",
                            std::nullopt, {}, {{"p", "n", CmpOp::Eq, CondValue::row_ref("c")}}});
  ParsedQuery a = pq::Select{q};
  ParsedQuery b = a;
  EXPECT_EQ(a, b);
  // Changing one condition value deep inside the copied with-stages makes the copy unequal.
  // Equality therefore reaches nested optional vectors, and the copy does not share them with the
  // original.
  std::get<pq::Select>(b).query.with_stages->front().conditions[0].value = CondValue::row_ref("d");
  EXPECT_NE(a, b);
}

TEST(Statement, VariantOrder) {
  EXPECT_EQ(statement_kind(stmt::InsertOne{}), StatementKind::InsertOne);
  EXPECT_EQ(Statement(stmt::InsertFromMatch{}).index(), 7u);
  // These indices pin the Statement alternative order, so a new statement kind must go at the end.
  EXPECT_EQ(Statement(stmt::Reindex{}).index(), 15u);
  EXPECT_EQ(Statement(stmt::SetWalSync{2}).index(), 22u);
  FieldDef key;
  key.name = "_key";
  key.is_primary_key = true;
  TableSchema s{"users", {key}, IndexHint::new_default()};
  EXPECT_EQ(s.indexes.hash, std::vector<std::string>{"_key"});
  Statement a = stmt::CreateTable{"users", s};
  // Two CreateTable statements built from the same schema compare equal. Their schema includes the
  // default hint with hash [_key].
  EXPECT_EQ(a, Statement(stmt::CreateTable{"users", s}));
}

}  // namespace
}  // namespace qd
