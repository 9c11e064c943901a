#include "query/case_json.h"

#include <array>

#include "query/plan_json_util.h"
#include "query/plan_types_json.h"

namespace qd {

using namespace planjson;

namespace {

R<CaseCond> read_case_cond(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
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
  static constexpr std::array<const char*, 4> kMembers = {"var", "field", "op", "val"};
  if (*t == JsonToken::Array) {
    if (auto b = r.begin_array(); !b) return Unexpected(b.error());
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (auto e = need_element(r, i, "struct CaseCond with 4 elements"); !e) return Unexpected(e.error());
      if (auto m = read_member(i); !m) return Unexpected(m.error());
    }
    if (auto cl = close_fixed_array(r); !cl) return Unexpected(cl.error());
    return c;
  }
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type("struct CaseCond"));
  if (auto b = r.begin_object(); !b) return Unexpected(b.error());
  std::array<bool, 4> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    if (!*key) break;
    int idx = find_name(**key, kMembers);
    if (idx < 0) {
      if (auto s = r.skip_value(); !s) return Unexpected(s.error());
      continue;
    }
    if (seen[size_t(idx)]) return Unexpected(r.duplicate_field(kMembers[size_t(idx)]));
    seen[size_t(idx)] = true;
    if (auto m = read_member(size_t(idx)); !m) return Unexpected(m.error());
  }
  for (size_t i = 0; i < kMembers.size(); ++i) {
    if (!seen[i]) return Unexpected(r.missing_field(kMembers[i]));
  }
  return c;
}

R<PlainCase> read_plain_case(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  PlainCase pc;
  if (*t == JsonToken::Array) {
    constexpr std::string_view kLen = "struct PlainCase with 2 elements";
    if (auto b = r.begin_array(); !b) return Unexpected(b.error());
    if (auto e = need_element(r, 0, kLen); !e) return Unexpected(e.error());
    auto branches = read_case_expr(r);
    if (!branches) return Unexpected(branches.error());
    pc.branches = std::move(*branches);
    if (auto e = need_element(r, 1, kLen); !e) return Unexpected(e.error());
    auto v = r.read_value();
    if (!v) return Unexpected(v.error());
    pc.else_val = std::move(*v);
    if (auto c = close_fixed_array(r); !c) return Unexpected(c.error());
    return pc;
  }
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type("struct PlainCase"));
  if (auto b = r.begin_object(); !b) return Unexpected(b.error());
  bool have_branches = false, have_else = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    if (!*key) break;
    if (**key == "branches") {
      if (have_branches) return Unexpected(r.duplicate_field("branches"));
      have_branches = true;
      auto branches = read_case_expr(r);
      if (!branches) return Unexpected(branches.error());
      pc.branches = std::move(*branches);
    } else if (**key == "else_val") {
      if (have_else) return Unexpected(r.duplicate_field("else_val"));
      have_else = true;
      auto v = r.read_value();
      if (!v) return Unexpected(v.error());
      pc.else_val = std::move(*v);
    } else if (auto s = r.skip_value(); !s) {
      return Unexpected(s.error());
    }
  }
  if (!have_branches) return Unexpected(r.missing_field("branches"));
  if (!have_else) return Unexpected(r.missing_field("else_val"));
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
