/*
 * Builds constant descriptors that map CASE conditions, branch pairs and PlainCase to and from
 * JSON, and routes every read and write through them. Writers append to the caller's string, and
 * case_column puts kCaseMarker in front. A whole text is read within a nesting budget of 128 and
 * must then end.
 */
#include "query/case_json.h"

#include "format/json_members.h"
#include "query/plan_types_json.h"
#include "util/result.h"

namespace qd {

using namespace planjson;

namespace {

using Branch = std::pair<CaseCond, JsonValue>;

// Each extra test is a two-element array: the comparison op, converted through the CmpOp
// functions, then the raw value.
constexpr auto kMemberTests = list_of(array_of(
    members(at(&MemberTest::first, Via<CmpOp, CmpOp>{cmp_op_to_json, cmp_op_from_json}),
            at(&MemberTest::second, Value{})),
    "a tuple of size 2"));

// "also" is written only when it holds tests and "negated" only when true, so a plain condition
// writes just the first four members.
constexpr auto kCaseCond = object_of(
    members(member("var", &CaseCond::var, Str{}), member("field", &CaseCond::field, Str{}),
            member("op", &CaseCond::op, Via<CmpOp, CmpOp>{cmp_op_to_json, cmp_op_from_json}),
            member("val", &CaseCond::val, Value{}),
            member("also", &CaseCond::also, OmitEmpty{kMemberTests}),
            member("negated", &CaseCond::negated, OmitFalse{Bool{}})),
    "struct CaseCond", required_prefix(4));
constexpr auto kBranches =
    list_of(array_of(members(at(&Branch::first, kCaseCond), at(&Branch::second, Value{})), "a tuple of size 2"));
constexpr auto kPlainCase =
    object_of(members(member("branches", &PlainCase::branches, kBranches),
                      member("else_val", &PlainCase::else_val, Value{})),
              "struct PlainCase");

}  // namespace

void case_cond_to_json(const CaseCond& c, std::string& out) { kCaseCond.write(c, out); }

void plain_case_to_json(const PlainCase& pc, std::string& out) { kPlainCase.write(pc, out); }

std::string case_column(const PlainCase& pc) {
  std::string out(kCaseMarker);
  plain_case_to_json(pc, out);
  return out;
}

JsonResult<std::vector<std::pair<CaseCond, JsonValue>>> read_case_expr(JsonReader& r) {
  return kBranches.read<std::vector<Branch>>(r);
}

JsonResult<PlainCase> plain_case_from_json(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto pc = kPlainCase.read<PlainCase>(r);
  if (!pc) return Unexpected(pc.error());
  // Rejects text left after the value, so "{...}x" fails instead of reading as the PlainCase
  // before it.
  QD_TRY(r.finish());
  return pc;
}

}  // namespace qd
