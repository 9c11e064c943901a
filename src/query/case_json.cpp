#include "query/case_json.h"

#include "query/plan_json_util.h"
#include "query/plan_types_json.h"

namespace qd {

using namespace planjson;

namespace {

R<CaseCond> read_case_cond(JsonReader& r) {
  CaseCond c;
  // Reads member i (var, field, op, val) into c.
  auto read_member = [&](size_t i) -> R<void> {
    switch (i) {
      case 0: {
        auto s = read_string_as(r);
        if (!s) return Unexpected(s.error());
        c.var = std::move(*s);
        return {};
      }
      case 1: {
        auto s = read_string_as(r);
        if (!s) return Unexpected(s.error());
        c.field = std::move(*s);
        return {};
      }
      case 2: {
        auto op = cmp_op_from_json(r);
        if (!op) return Unexpected(op.error());
        c.op = *op;
        return {};
      }
      default: {
        auto v = r.read_value();
        if (!v) return Unexpected(v.error());
        c.val = std::move(*v);
        return {};
      }
    }
  };
  static constexpr const char* kMembers[] = {"var", "field", "op", "val"};
  if (auto f = read_struct_fields(r, "struct CaseCond", kMembers, read_member); !f) return Unexpected(f.error());
  return c;
}

R<PlainCase> read_plain_case(JsonReader& r) {
  PlainCase pc;
  auto read_member = [&](size_t i) -> R<void> {
    if (i == 0) {
      auto branches = read_case_expr(r);
      if (!branches) return Unexpected(branches.error());
      pc.branches = std::move(*branches);
    } else {
      auto v = r.read_value();
      if (!v) return Unexpected(v.error());
      pc.else_val = std::move(*v);
    }
    return {};
  };
  static constexpr const char* kMembers[] = {"branches", "else_val"};
  if (auto f = read_struct_fields(r, "struct PlainCase", kMembers, read_member); !f) return Unexpected(f.error());
  return pc;
}

}  // namespace

void case_cond_to_json(const CaseCond& c, std::string& out) {
  out += "{\"var\":";
  write_json_string(out, c.var);
  out += ",\"field\":";
  write_json_string(out, c.field);
  out += ",\"op\":";
  cmp_op_to_json(c.op, out);
  out += ",\"val\":";
  c.val.write_json(out);
  out += '}';
}

void plain_case_to_json(const PlainCase& pc, std::string& out) {
  out += "{\"branches\":[";
  for (size_t i = 0; i < pc.branches.size(); ++i) {
    if (i) out += ',';
    out += '[';
    case_cond_to_json(pc.branches[i].first, out);
    out += ',';
    pc.branches[i].second.write_json(out);
    out += ']';
  }
  out += "],\"else_val\":";
  pc.else_val.write_json(out);
  out += '}';
}

std::string case_column(const PlainCase& pc) {
  std::string out(kCaseMarker);
  plain_case_to_json(pc, out);
  return out;
}

JsonResult<std::vector<std::pair<CaseCond, JsonValue>>> read_case_expr(JsonReader& r) {
  if (auto o = open_list(r); !o) return Unexpected(o.error());
  std::vector<std::pair<CaseCond, JsonValue>> branches;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    constexpr std::string_view kPair = "a tuple of size 2";
    if (auto o = open_fixed_array(r, kPair); !o) return Unexpected(o.error());
    if (auto e = need_element(r, 0, kPair); !e) return Unexpected(e.error());
    auto cond = read_case_cond(r);
    if (!cond) return Unexpected(cond.error());
    if (auto e = need_element(r, 1, kPair); !e) return Unexpected(e.error());
    auto then = r.read_value();
    if (!then) return Unexpected(then.error());
    if (auto c = close_fixed_array(r); !c) return Unexpected(c.error());
    branches.emplace_back(std::move(*cond), std::move(*then));
  }
  return branches;
}

JsonResult<PlainCase> plain_case_from_json(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto pc = read_plain_case(r);
  if (!pc) return Unexpected(pc.error());
  if (auto f = r.finish(); !f) return Unexpected(f.error());
  return pc;
}

}  // namespace qd
