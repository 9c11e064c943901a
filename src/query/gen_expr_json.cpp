#include "query/gen_expr_json.h"

#include "query/plan_json_util.h"

namespace qd {

using namespace planjson;

namespace {

enum : size_t { kField, kLit, kConcat, kConcatWs, kLower, kUpper, kCoalesce };

constexpr std::string_view kWsExpect = "tuple variant GenExpr::ConcatWs";
constexpr std::string_view kWsLength = "tuple variant GenExpr::ConcatWs with 2 elements";

std::span<const char* const> names() { return {kGenExprVariantNames, kGenExprVariantCount}; }

void write_args(const std::vector<GenExpr>& args, std::string& out) {
  out += '[';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    gen_expr_to_json(args[i], out);
  }
  out += ']';
}

struct Writer {
  std::string& out;
  void operator()(const gen::Field& x) { write_json_string(out, x.name); }
  void operator()(const gen::Lit& x) { write_json_string(out, x.text); }
  void operator()(const gen::Concat& x) { write_args(x.args, out); }
  void operator()(const gen::ConcatWs& x) {
    out += '[';
    write_json_string(out, x.sep);
    out += ',';
    write_args(x.args, out);
    out += ']';
  }
  void operator()(const gen::Lower& x) { gen_expr_to_json(*x.arg, out); }
  void operator()(const gen::Upper& x) { gen_expr_to_json(*x.arg, out); }
  void operator()(const gen::Coalesce& x) { write_args(x.args, out); }
};

R<std::vector<GenExpr>> read_args(JsonReader& r) {
  if (auto o = open_list(r); !o) return Unexpected(o.error());
  std::vector<GenExpr> args;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    auto e = gen_expr_from_json(r);
    if (!e) return Unexpected(e.error());
    args.push_back(std::move(*e));
  }
  return args;
}

R<GenExpr> read_payload(JsonReader& r, size_t variant) {
  switch (variant) {
    case kField:
    case kLit: {
      auto s = read_string_as(r);
      if (!s) return Unexpected(s.error());
      if (variant == kField) return gen::Field{std::move(*s)};
      return gen::Lit{std::move(*s)};
    }
    case kConcat:
    case kCoalesce: {
      auto args = read_args(r);
      if (!args) return Unexpected(args.error());
      if (variant == kConcat) return gen::Concat{std::move(*args)};
      return gen::Coalesce{std::move(*args)};
    }
    case kConcatWs: {
      if (auto o = open_fixed_array(r, kWsExpect); !o) return Unexpected(o.error());
      if (auto e = need_element(r, 0, kWsLength); !e) return Unexpected(e.error());
      auto sep = read_string_as(r);
      if (!sep) return Unexpected(sep.error());
      if (auto e = need_element(r, 1, kWsLength); !e) return Unexpected(e.error());
      auto args = read_args(r);
      if (!args) return Unexpected(args.error());
      if (auto c = close_fixed_array(r); !c) return Unexpected(c.error());
      return gen::ConcatWs{std::move(*sep), std::move(*args)};
    }
    case kLower:
    case kUpper: {
      auto inner = gen_expr_from_json(r);
      if (!inner) return Unexpected(inner.error());
      if (variant == kLower) return gen::Lower{std::move(*inner)};
      return gen::Upper{std::move(*inner)};
    }
  }
  return Unexpected(r.error("expected value"));
}

const char* bare_name_expectation(size_t variant) {
  return variant == kConcatWs ? "tuple variant" : "newtype variant";
}

// ---- buffered values ----

R<GenExpr> from_content(const JsonValue& v);

R<std::vector<GenExpr>> args_from_content(const JsonValue& v) {
  if (!v.is_array()) {
    return Unexpected(plain_error("invalid type: " + describe_value(v) + ", expected a sequence"));
  }
  std::vector<GenExpr> args;
  for (const JsonValue& item : v.as_array()) {
    auto e = from_content(item);
    if (!e) return Unexpected(e.error());
    args.push_back(std::move(*e));
  }
  return args;
}

R<GenExpr> payload_from_content(size_t variant, const JsonValue& p) {
  switch (variant) {
    case kField:
    case kLit: {
      if (!p.is_string()) {
        return Unexpected(plain_error("invalid type: " + describe_value(p) + ", expected a string"));
      }
      if (variant == kField) return gen::Field{p.as_string()};
      return gen::Lit{p.as_string()};
    }
    case kConcat:
    case kCoalesce: {
      auto args = args_from_content(p);
      if (!args) return Unexpected(args.error());
      if (variant == kConcat) return gen::Concat{std::move(*args)};
      return gen::Coalesce{std::move(*args)};
    }
    case kConcatWs: {
      if (!p.is_array()) {
        return Unexpected(plain_error("invalid type: " + describe_value(p) + ", expected " + std::string(kWsExpect)));
      }
      const JsonArray& a = p.as_array();
      if (a.size() != 2) {
        return Unexpected(plain_error("invalid length " + std::to_string(a.size()) + ", expected " + std::string(kWsLength)));
      }
      if (!a[0].is_string()) {
        return Unexpected(plain_error("invalid type: " + describe_value(a[0]) + ", expected a string"));
      }
      auto args = args_from_content(a[1]);
      if (!args) return Unexpected(args.error());
      return gen::ConcatWs{a[0].as_string(), std::move(*args)};
    }
    case kLower:
    case kUpper: {
      auto inner = from_content(p);
      if (!inner) return Unexpected(inner.error());
      if (variant == kLower) return gen::Lower{std::move(*inner)};
      return gen::Upper{std::move(*inner)};
    }
  }
  return Unexpected(plain_error("expected value"));
}

R<GenExpr> from_content(const JsonValue& v) {
  if (v.is_string()) {
    auto idx = gen_expr_variant_from_name(v.as_string());
    if (!idx) return Unexpected(plain_error(unknown_variant_text(v.as_string(), names())));
    return Unexpected(plain_error(std::string("invalid type: unit variant, expected ") + bare_name_expectation(*idx)));
  }
  if (!v.is_object()) {
    return Unexpected(plain_error("invalid type: " + describe_value(v) + ", expected string or map"));
  }
  const JsonObject& members = v.as_object();
  if (members.size() != 1) {
    return Unexpected(plain_error("invalid value: map, expected map with a single key"));
  }
  auto idx = gen_expr_variant_from_name(members[0].first);
  if (!idx) return Unexpected(plain_error(unknown_variant_text(members[0].first, names())));
  return payload_from_content(*idx, members[0].second);
}

}  // namespace

std::optional<size_t> gen_expr_variant_from_name(std::string_view name) {
  int idx = find_name(name, names());
  if (idx < 0) return std::nullopt;
  return size_t(idx);
}

void gen_expr_to_json(const GenExpr& e, std::string& out) {
  out += "{\"";
  out += kGenExprVariantNames[e.index()];
  out += "\":";
  std::visit(Writer{out}, e.base());
  out += '}';
}

std::string gen_expr_to_json(const GenExpr& e) {
  std::string out;
  gen_expr_to_json(e, out);
  return out;
}

JsonResult<GenExpr> gen_expr_from_json(JsonReader& r) {
  // Every variant carries a payload, so a bare name never reads.
  return read_named_variant<GenExpr>(
      r, names(), [&](size_t idx) -> R<GenExpr> { return Unexpected(unit_variant_error(r, bare_name_expectation(idx))); },
      [&](size_t idx) { return read_payload(r, idx); });
}

JsonResult<GenExpr> gen_expr_from_content(const JsonValue& v) { return from_content(v); }

}  // namespace qd
