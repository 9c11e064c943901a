// CASE expression JSON form and the CmpOp names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/case_json.h"
#include "query/plan_types_json.h"
#include "test_support.h"

namespace qd {
namespace {

// Builds a case with one branch whose condition has an empty var and tests field "status" with Eq
// against "active", giving "yes", and whose else value is "no".
PlainCase status_case() {
  PlainCase pc;
  pc.branches.push_back({CaseCond{"", "status", CmpOp::Eq, "active"}, "yes"});
  pc.else_val = "no";
  return pc;
}

// The expected text shows the form: the marker "__CASE__" followed by an object with keys branches
// then else_val, where each branch is a two-element array [condition, result], and a condition
// with no further tests writes no "also" key.
TEST(CaseJson, WritesMarkerColumn) {
  EXPECT_EQ(case_column(status_case()),
            R"(__CASE__{"branches":[[{"var":"","field":"status","op":"Eq","val":"active"},"yes"]],"else_val":"no"})");
  // A default PlainCase has no branches and no else value; the writer still emits both keys,
  // spelling the missing else value as null rather than leaving it out.
  PlainCase empty;
  std::string out;
  plain_case_to_json(empty, out);
  EXPECT_EQ(out, R"({"branches":[],"else_val":null})");
}

// Each of the seven operators appears both as the main test and as the one further test, while the
// field name holds a quote and a newline to exercise escaping, and the value mixes an integer, a
// negative, a fraction and a text.
TEST(CaseJson, EveryOperatorRoundTrips) {
  PlainCase pc;
  const CmpOp ops[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt, CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};
  const char* names[] = {"Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "ILike"};
  // The bound 7 is the length of both ops and names, which must stay in step.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_STREQ(cmp_op_name(ops[i]), names[i]);
    pc.branches.push_back({CaseCond{"v", "f\"\n", ops[i], JsonValue(JsonArray{1, -2, 2.5, "x"}), {{ops[i], "x"}}},
                           JsonValue::object({{"k", true}})});
  }
  pc.else_val = 1.5;
  std::string text;
  plain_case_to_json(pc, text);
  auto back = plain_case_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().full_message();
  // Whole-value equality, so vars, escaped field names, nested values, the further tests and the
  // else value 1.5 must all survive the write and the read.
  EXPECT_EQ(*back, pc);
}

// The reader takes a PlainCase and a CaseCond either as an object or as a positional array, object
// keys in any order, and it skips unknown keys such as "note" and "x". An op may be written as its
// name or as a one-key map with a null payload.
TEST(CaseJson, ReaderAcceptsAndRefuses) {
  PlainCase gt;
  gt.branches.push_back({CaseCond{"", "age", CmpOp::Gt, 30}, "old"});
  PlainCase only_else;
  only_else.else_val = 1;
  // BETWEEN: the first bound and the further test of the same member.
  PlainCase between;
  // A BETWEEN is kept as one condition: a Gte 0 main test plus a further Lte 2 test on the same
  // field.
  between.branches.push_back({CaseCond{"", "age", CmpOp::Gte, 0, {{CmpOp::Lte, 2}}}, "y"});
  // The refusals pin the positional CaseCond to four to six elements, the sixth a boolean, and
  // they make operator names case-sensitive ("gt" and "GT" fail). The map form of an op must hold
  // exactly one key whose payload is null; an empty map, a second key or a bare number fails with
  // "expected value".
  const test::ReadCase<PlainCase> cases[] = {
      {R"({"branches":[[{"var":"","field":"age","op":"Gte","val":0,"also":[["Lte",2]]},"y"]],"else_val":null})",
       between, {}},
      {R"({"branches":[[["","age","Gte",0,[["Lte",2]]],"y"]],"else_val":null})", between, {}},
      {R"({"branches":[[["","age","Gt",30],"old"]],"else_val":null})", gt, {}},
      {R"({"branches":[[{"var":"","field":"age","op":{"Gt":null},"val":30},"old"]],"else_val":null})", gt, {}},
      {R"( [ [[{"val":30,"op":"Gt","field":"age","var":"","x":[1]},"old"]], null ] )", gt, {}},
      {R"({"branches":[],"else_val":1})", only_else, {}},
      {R"({"else_val":1,"branches":[],"note":"x"})", only_else, {}},
      {R"({"branches":[]})", std::nullopt, {"missing field `else_val`"}},
      {R"({"else_val":1})", std::nullopt, {"missing field `branches`"}},
      {R"({"branches":[],"branches":[],"else_val":1})", std::nullopt, {"duplicate field `branches`"}},
      {R"([[]])", std::nullopt, {"invalid length 1, expected struct PlainCase with 2 elements"}},
      {R"([[],1,2])", std::nullopt, {"trailing characters"}},
      {R"("x")", std::nullopt, {"invalid type", "expected struct PlainCase"}},
      {R"({"branches":{},"else_val":1})", std::nullopt, {"invalid type", "expected a sequence"}},
      {R"({"branches":[{}],"else_val":1})", std::nullopt, {"invalid type", "expected a tuple of size 2"}},
      {R"({"branches":[[["","a","Eq",1]]],"else_val":1})", std::nullopt, {"invalid length 1, expected a tuple of size 2"}},
      {R"({"branches":[[["","a","Eq",1],1,2]],"else_val":1})", std::nullopt, {"trailing characters"}},
      {R"({"branches":[[["","a","Eq"],1]],"else_val":1})", std::nullopt,
       {"invalid length 3, expected struct CaseCond with 6 elements"}},
      {R"({"branches":[[["","a","Eq",1,[],2],1]],"else_val":1})", std::nullopt, {"expected a boolean"}},
      {R"({"branches":[[["","a","Eq",1,[],true,2],1]],"else_val":1})", std::nullopt, {"trailing characters"}},
      {R"({"branches":[[["","a","Eq",1,2],1]],"else_val":1})", std::nullopt, {"invalid type", "expected a sequence"}},
      {R"({"branches":[["c",1]],"else_val":1})", std::nullopt, {"invalid type", "expected struct CaseCond"}},
      {R"({"branches":[[{"field":"a","op":"Eq","val":1},1]],"else_val":1})", std::nullopt, {"missing field `var`"}},
      {R"({"branches":[[{"var":"","field":"a","op":"Eq"},1]],"else_val":1})", std::nullopt, {"missing field `val`"}},
      {R"({"branches":[[{"var":"","var":"","field":"a","op":"Eq","val":1},1]],"else_val":1})", std::nullopt,
       {"duplicate field `var`"}},
      {R"({"branches":[[[1,"a","Eq",1],1]],"else_val":1})", std::nullopt, {"invalid type", "expected a string"}},
      {R"({"branches":[[["","a","gt",1],1]],"else_val":1})", std::nullopt,
       {"unknown variant `gt`, expected one of `Eq`, `Neq`, `Lt`, `Gt`, `Lte`, `Gte`, `ILike`"}},
      {R"({"branches":[[["","a","GT",1],1]],"else_val":1})", std::nullopt, {"unknown variant `GT`"}},
      {R"({"branches":[[["","a",{"Gt":0},1],1]],"else_val":1})", std::nullopt, {"invalid type", "expected unit"}},
      {R"({"branches":[[["","a",{"Gt":nul},1],1]],"else_val":1})", std::nullopt, {"expected ident"}},
      {R"({"branches":[[["","a",{},1],1]],"else_val":1})", std::nullopt, {"expected value"}},
      {R"({"branches":[[["","a",{"Gt":null,"Lt":null},1],1]],"else_val":1})", std::nullopt, {"expected value"}},
      {R"({"branches":[[["","a",5,1],1]],"else_val":1})", std::nullopt, {"expected value"}},
      {R"({"branches":[],"else_val":1} x)", std::nullopt, {"trailing characters"}},
      {"", std::nullopt, {"EOF while parsing a value"}},
      {"not json", std::nullopt, {}},
  };
  // Runs plain_case_from_json over every case in the table.
  test::expect_reads(cases, plain_case_from_json);
}

// The limit allows 127 nested containers: the object, the branches array, the branch array and the
// condition array make 4, so 123 arrays in val give 127 and are read, while 124 give 128 and are
// refused.
TEST(CaseJson, NestingBudget) {
  auto with_val_depth = [](size_t arrays) {
    // object + branches array + branch array + cond array = 4 levels before the value.
    std::string v(arrays, '[');
    v += std::string(arrays, ']');
    // The nested arrays v sit in the val slot of a positional condition.
    return R"({"branches":[[["","a","Eq",)" + v + R"(],1]],"else_val":1})";
  };
  EXPECT_TRUE(plain_case_from_json(with_val_depth(123)).has_value());
  auto bad = plain_case_from_json(with_val_depth(124));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace qd
