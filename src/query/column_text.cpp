#include "query/column_text.h"

#include <algorithm>

#include "query/case_json.h"
#include "query/expr_lower.h"
#include "util/ascii.h"

namespace qd {

namespace {

constexpr std::string_view kFieldKey = "field";
constexpr std::string_view kLitKey = "lit";
constexpr std::string_view kShownKey = "as";
constexpr std::string_view kCallKey = "call";
// A call inside a call in the bracketed form: {"fn": name, "args": [...]}, the inner call's
// own bracketed form as JSON rather than its text quoted as a string, whose escapes would
// double at every level.
constexpr std::string_view kFnKey = "fn";
constexpr std::string_view kArgsKey = "args";
// Each call inside opens an object and an array, and a query's 256 bracket levels can hold two
// calls each (UPPER(s || UPPER(s || ...))): room for all of them, as the text took them.
constexpr size_t kCallJsonDepth = 4 * 256 + 64;

// The argument positions that the "__"-joined function texts carried literals in (bit i:
// argument i), by function name, which column names still show bare. `read_literals` are
// those a joined text still reads as literals: the front end writes a literal there only in
// the bracketed form, so a joined piece there comes from an older text. CONCAT takes a
// member or a text at every position, so its texts are named quoted wherever they stand
// (CONCAT(s, 'x') is no CONCAT(s, x)); its joined pieces are members, never texts.
struct JoinedTemplate {
  std::string_view name;
  uint8_t literals;
  uint8_t read_literals;
};
constexpr JoinedTemplate kJoinedTemplates[] = {
    {"CONCAT", 0, 0},      {"DATE_TRUNC", 0b01, 0b01}, {"NOW", 0b1, 0b1},        {"REPLACE", 0b110, 0b110},
    {"SUBSTRING", 0b110, 0b110}, {"UUIDV4", 0b1, 0b1},   {"UUIDV5", 0b11, 0b11},
};

const JoinedTemplate* joined_template(std::string_view upper_name) {
  for (const JoinedTemplate& t : kJoinedTemplates)
    if (t.name == upper_name) return &t;
  return nullptr;
}

uint8_t joined_literals(std::string_view upper_name) {
  const JoinedTemplate* t = joined_template(upper_name);
  return t ? t->literals : 0;
}

bool is_function_name(std::string_view s) {
  if (s.empty() || s.find("__") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The bracketed form's name and arguments; nothing when `body` (the text after the marker)
// is not that form.
struct BracketedCall {
  std::string_view name;
  std::vector<FunctionArg> args;
};
std::optional<BracketedCall> read_bracketed(std::string_view body) {
  size_t open = body.find('[');
  if (open == std::string_view::npos || !is_function_name(body.substr(0, open))) return std::nullopt;
  auto list = parse_json(body.substr(open), {.max_depth = kCallJsonDepth});
  if (!list || !list->is_array()) return std::nullopt;
  BracketedCall call{body.substr(0, open), {}};
  for (const JsonValue& a : list->as_array()) {
    if (!a.is_object() || a.as_object().empty() || a.as_object().size() > 2) return std::nullopt;
    const auto& [key, v] = a.as_object().front();
    const JsonValue* fn = a.find(kFnKey);
    const JsonValue* fn_args = a.find(kArgsKey);
    if (fn && fn_args) {
      if (!fn->is_string() || !is_function_name(fn->as_string()) || !fn_args->is_array()) return std::nullopt;
      std::string text(kFuncMarker);
      text += fn->as_string();
      fn_args->write_json(text);
      call.args.push_back(FunctionArg::of_call(std::move(text)));
    } else if (a.as_object().size() == 2) {
      const JsonValue* lit = a.find(kLitKey);
      const JsonValue* shown = a.find(kShownKey);
      if (!lit || !shown || !shown->is_string()) return std::nullopt;
      call.args.push_back(FunctionArg::of_literal(*lit, shown->as_string()));
    } else if (key == kLitKey) {
      call.args.push_back(FunctionArg::of_literal(v));
    } else if (key == kFieldKey && v.is_string()) {
      call.args.push_back(FunctionArg::of_field(v.as_string()));
    } else if (key == kCallKey && v.is_string() && v.as_string().starts_with(kFuncMarker)) {
      call.args.push_back(FunctionArg::of_call(v.as_string()));
    } else {
      return std::nullopt;
    }
  }
  return call;
}

// An argument as its column name shows it. A text literal where the "__"-joined form held
// literals keeps its bare text (the names such columns always had); anywhere else it is
// quoted, so that LOWER('name') and LOWER(name) are told apart.
// A member whose name, written bare in a column's name, would read as a literal argument
// (`true`, `null`, `1`, `'x'`): such a member is named double-quoted, as the query writes it.
bool field_spells_literal(std::string_view field) {
  if (field == "true" || field == "false" || field == "null") return true;
  return !field.empty() && (is_ascii_digit(field.front()) || field.front() == '-' || field.front() == '\'' ||
                            field.front() == '"');
}

void append_arg_text(const FunctionArg& a, bool bare_literal, std::string& out);

// A call inside is shown by its own column's name, quoted as a member holding "__" is. Only
// the name of a call over members and literals has its quotes doubled: doubling the quotes of
// a name that itself holds quoted calls would double them again at every level.
void append_call_name(std::string_view call, std::string& out) {
  const std::string name = output_column_name(call);
  auto inner = read_bracketed(call.substr(std::min(call.size(), kFuncMarker.size())));
  const bool holds_calls =
      inner && std::any_of(inner->args.begin(), inner->args.end(), [](const FunctionArg& x) { return !x.call.empty(); });
  if (!holds_calls) return append_arg_text(FunctionArg::of_field(name), false, out);
  out.push_back('"');
  out += name;
  out.push_back('"');
}

void append_arg_text(const FunctionArg& a, bool bare_literal, std::string& out) {
  if (a.literal && !a.shown.empty()) {
    out += a.shown;
    return;
  }
  // A call inside is shown by its own column's name, as a MATCH select names its text
  // expressions inside others.
  if (!a.call.empty()) return append_call_name(a.call, out);
  // A piece holding "__" is quoted: bare, it would read as two pieces, and two calls
  // (REPLACE(s, 'a__b', 'c') and REPLACE(s, 'a', 'b__c')) would share one name.
  const auto splits = [](const std::string& t) { return t.find("__") != std::string::npos; };
  if (bare_literal && a.literal && a.value.is_string() && splits(a.value.as_string())) bare_literal = false;
  if (!a.literal && (field_spells_literal(a.field) || splits(a.field))) {
    out.push_back('"');
    for (char c : a.field) {
      out.push_back(c);
      if (c == '"') out.push_back(c);
    }
    out.push_back('"');
  } else if (!a.literal) {
    out += a.field;
  } else if (!a.value.is_string()) {
    a.value.write_json(out);
  } else if (bare_literal) {
    out += a.value.as_string();
  } else {
    out.push_back('\'');
    for (char c : a.value.as_string()) {
      out.push_back(c);
      if (c == '\'') out.push_back(c);
    }
    out.push_back('\'');
  }
}

}  // namespace

Expr function_call(std::string_view name, std::vector<Expr> args) {
  // CONCAT, COALESCE and CONCAT_WS are the text operators every road reads, not second ones.
  const std::string upper = to_ascii_upper(name);
  if (upper == "CONCAT") return ex::Text{ex::TextOp::Concat, {}, std::move(args)};
  if (upper == "COALESCE") return ex::Text{ex::TextOp::Coalesce, {}, std::move(args)};
  if (upper == "CONCAT_WS") {
    // The separator is the literal text written first.
    const auto* sep = args.empty() ? nullptr : std::get_if<ex::Lit>(&args.front());
    if (!sep || !sep->value.is_string()) return ex::Lit{JsonValue()};
    std::string text = sep->value.as_string();
    args.erase(args.begin());
    return ex::Text{ex::TextOp::ConcatWs, std::move(text), std::move(args)};
  }
  return ex::Call{find_scalar_function(name), std::move(args)};
}

namespace {

// nullopt: the text has no argument piece and gives no value.
std::optional<Expr> decode_function(std::string_view body) {
  if (auto call = read_bracketed(body)) {
    std::vector<Expr> args;
    args.reserve(call->args.size());
    for (FunctionArg& a : call->args) {
      if (a.literal) {
        args.push_back(ex::Lit{std::move(a.value)});
      } else if (!a.call.empty()) {
        std::optional<Expr> inner = decode_function(std::string_view(a.call).substr(kFuncMarker.size()));
        args.push_back(inner ? std::move(*inner) : Expr(ex::Lit{JsonValue()}));
      } else {
        args.push_back(ex::Member{std::move(a.field)});
      }
    }
    return function_call(call->name, std::move(args));
  }
  size_t sep = body.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view name = body.substr(0, sep);
  const JoinedTemplate* t = joined_template(to_ascii_upper(name));
  const uint8_t literals = t ? t->read_literals : 0;
  std::vector<Expr> args;
  std::string_view rest = body.substr(sep + 2);
  for (size_t i = 0;; ++i) {
    size_t next = rest.find("__");
    std::string piece(rest.substr(0, next));
    if (i < 8 && (literals >> i & 1)) args.push_back(ex::MemberOrName{std::move(piece)});
    else args.push_back(ex::Member{std::move(piece)});
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  return function_call(name, std::move(args));
}

}  // namespace

std::string alias_column(std::string_view alias, std::string_view source) {
  std::string out(kAsMarker);
  out += alias;
  out.push_back(kAliasByte);
  out += source;
  return out;
}

std::string aggregate_column(std::string_view function, std::string_view argument) {
  std::string out(kAggMarker);
  out += function;
  out += "__";
  out += argument;
  return out;
}

std::string json_path_column(bool as_text, std::span<const std::string> keys) {
  std::string out(as_text ? kJsonPathTextMarker : kJsonPathObjMarker);
  const size_t start = out.size();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += "__";
    out += keys[i];
  }
  // The joined form where it splits back into these keys, so that ordinary paths keep the
  // texts they always had.
  JsonPathKeys back(std::string_view(out).substr(start));
  std::string_view key;
  size_t same = 0;
  while (same < keys.size() && back.next(key) && key == keys[same]) ++same;
  if (same == keys.size() && !back.next(key)) return out;
  out.resize(start);
  out.push_back(kCountedKeysByte);
  for (const std::string& k : keys) {
    out += std::to_string(k.size());
    out.push_back(':');
    out += k;
  }
  return out;
}

JsonPathKeys::JsonPathKeys(std::string_view keys) : rest_(keys) {
  counted_ = !keys.empty() && keys.front() == kCountedKeysByte;
  if (counted_) rest_.remove_prefix(1);
}

bool JsonPathKeys::next(std::string_view& key) {
  if (done_) return false;
  if (!counted_) {
    size_t sep = rest_.find("__");
    key = rest_.substr(0, sep);
    if (sep == std::string_view::npos) done_ = true;
    else rest_.remove_prefix(sep + 2);
    ++read_;
    return true;
  }
  if (rest_.empty()) {
    done_ = true;
    return false;
  }
  size_t len = 0, i = 0;
  while (i < rest_.size() && is_ascii_digit(rest_[i]) && i < 12) len = len * 10 + size_t(rest_[i++] - '0');
  if (i == 0 || i >= rest_.size() || rest_[i] != ':' || rest_.size() - i - 1 < len) {
    done_ = true;
    ok_ = false;
    return false;
  }
  key = rest_.substr(i + 1, len);
  rest_.remove_prefix(i + 1 + len);
  ++read_;
  return true;
}

std::string centroid_column(std::string_view field) { return std::string(kCentroidMarker) + std::string(field); }

std::string geojson_column(std::string_view field) { return std::string(kGeoJsonMarker) + std::string(field); }

namespace {

// Writes the key and value of a bracketed call argument as {"fn": name, "args": [...]}
// (after the opening brace): the inner text spliced in, not quoted; false for a joined text,
// which is written quoted as it always was (it holds nothing to escape).
bool write_nested_call(std::string_view call, std::string& out) {
  std::string_view body = call.substr(std::min(call.size(), kFuncMarker.size()));
  size_t open = body.find('[');
  if (open == std::string_view::npos || !is_function_name(body.substr(0, open)) || body.back() != ']') return false;
  write_json_string(out, kFnKey);
  out += ':';
  write_json_string(out, body.substr(0, open));
  out += ',';
  write_json_string(out, kArgsKey);
  out += ':';
  out += body.substr(open);
  return true;
}

}  // namespace

std::string function_column(std::string_view name, std::span<const FunctionArg> args) {
  std::string out(kFuncMarker);
  out += name;
  // A call without arguments is joined only for NOW and UUIDV4, which were always written
  // with one empty piece; another one (CONCAT()) would read a member named "" from it.
  const bool joined =
      args.empty() ? (name == "NOW" || name == "UUIDV4")
                   : std::none_of(args.begin(), args.end(), [](const FunctionArg& a) {
                       return a.literal || !a.call.empty() || a.field.find("__") != std::string::npos ||
                              field_spells_literal(a.field);
                     });
  if (joined) {
    if (args.empty()) out += "__";
    for (const FunctionArg& a : args) {
      out += "__";
      out += a.field;
    }
    return out;
  }
  out += '[';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += '{';
    const FunctionArg& a = args[i];
    if (!a.call.empty() && write_nested_call(a.call, out)) {
      out += '}';
      continue;
    }
    write_json_string(out, a.literal ? kLitKey : !a.call.empty() ? kCallKey : kFieldKey);
    out += ':';
    if (a.literal) a.value.write_json(out);
    else write_json_string(out, a.call.empty() ? a.field : a.call);
    if (a.literal && !a.shown.empty()) {
      out += ',';
      write_json_string(out, kShownKey);
      out += ':';
      write_json_string(out, a.shown);
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string member_column(std::string name) {
  constexpr std::string_view kMarkers[] = {kAsMarker,          kAggMarker,      kCaseMarker,     kJsonPathTextMarker,
                                           kJsonPathObjMarker, kCentroidMarker, kGeoJsonMarker, kFuncMarker};
  const bool reads_as_marker =
      name.starts_with(kMemberByte) ||
      std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](std::string_view m) { return name.starts_with(m); });
  if (reads_as_marker) name.insert(name.begin(), kMemberByte);
  return name;
}

std::optional<std::string_view> escaped_member(std::string_view text) {
  if (!text.starts_with(kMemberByte)) return std::nullopt;
  return text.substr(1);
}

std::string output_column_name(std::string_view c) {
  if (auto member = escaped_member(c)) return std::string(*member);
  if (c.starts_with(kAsMarker)) {
    std::string_view rest = c.substr(kAsMarker.size());
    size_t sep = rest.find(kAliasByte);
    return std::string(sep == std::string_view::npos ? rest : rest.substr(0, sep));
  }
  if (c.starts_with(kAggMarker)) {
    std::string_view rest = c.substr(kAggMarker.size());
    std::string_view fn = rest.substr(0, rest.find("__"));
    if (to_ascii_upper(fn) == "COUNTD") return "count";
    return to_ascii_lower(fn);
  }
  if (c.starts_with(kJsonPathTextMarker) || c.starts_with(kJsonPathObjMarker)) {
    JsonPathKeys keys(c.substr(c.starts_with(kJsonPathTextMarker) ? kJsonPathTextMarker.size()
                                                                   : kJsonPathObjMarker.size()));
    std::string_view key, last;
    while (keys.next(key)) last = key;
    return std::string(last);
  }
  if (c.starts_with(kCaseMarker)) return "case";
  if (c.starts_with(kFuncMarker)) {
    // The bracketed form is named as its "__"-joined form would be, so that rows keep the
    // member names they have always had.
    if (auto call = read_bracketed(c.substr(kFuncMarker.size()))) {
      std::string out(kFuncMarker);
      out += call->name;
      const uint8_t literals = joined_literals(to_ascii_upper(call->name));
      for (size_t i = 0; i < call->args.size(); ++i) {
        out += "__";
        append_arg_text(call->args[i], i < 8 && (literals >> i & 1), out);
      }
      return out;
    }
  }
  return std::string(c);
}

std::optional<std::string_view> aggregate_column_source(std::string_view c) {
  if (c.size() < 6) return std::nullopt;
  if (c.starts_with(kAsMarker)) {
    size_t sep = c.find(kAliasByte, kAsMarker.size());
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view src = c.substr(sep + 1);
    if (src.size() < 7 || !src.starts_with(kAggMarker)) return std::nullopt;
    return src;
  }
  if (c.starts_with(kAggMarker)) return c;
  return std::nullopt;
}

std::string_view column_source(std::string_view c) {
  if (c.starts_with(kAsMarker)) {
    size_t sep = c.find(kAliasByte, kAsMarker.size());
    if (sep != std::string_view::npos) return c.substr(sep + 1);
  }
  return c;
}

bool is_computed_column(std::string_view c) {
  return c.starts_with(kFuncMarker) || c.starts_with(kCaseMarker) || c.starts_with(kCentroidMarker) ||
         c.starts_with(kGeoJsonMarker);
}

bool is_plain_field_path(std::string_view c) {
  return c.find("__") == std::string_view::npos && c.find("->") == std::string_view::npos &&
         c.find_first_of("*()") == std::string_view::npos;
}

AggregateSplit split_aggregate(std::string_view text) {
  if (text.starts_with(kAggMarker)) text.remove_prefix(kAggMarker.size());
  size_t sep = text.find("__");
  if (sep == std::string_view::npos) return {to_ascii_upper(text), "*"};
  return {to_ascii_upper(text.substr(0, sep)), std::string(text.substr(sep + 2))};
}

namespace {
// Whether the decoded form calls UUIDV4 anywhere: a text or a member that only spells the name
// draws nothing.
bool calls_draw(const Expr& e) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ex::Call>)
          return (x.fn && x.fn->name == "UUIDV4") || std::any_of(x.args.begin(), x.args.end(), calls_draw);
        else if constexpr (std::is_same_v<T, ex::Arith>)
          return calls_draw(*x.left) || calls_draw(*x.right);
        else if constexpr (std::is_same_v<T, ex::Neg>)
          return calls_draw(*x.operand);
        else if constexpr (std::is_same_v<T, ex::Text>)
          return std::any_of(x.items.begin(), x.items.end(), calls_draw);
        else if constexpr (std::is_same_v<T, ex::Case>)
          return calls_draw(*x.otherwise) || std::any_of(x.whens.begin(), x.whens.end(), [](const ex::When& w) {
                   return calls_draw(w.left) || calls_draw(w.result);
                 });
        else
          return false;
      },
      e.base());
}

// A drawing column keys its draws by its text.
void mark_draws(TypedColumn& col, std::string_view text) {
  col.draws = calls_draw(col.expr);
  if (col.draws) col.source = std::string(text);
}
}  // namespace

TypedColumn decode_column(std::string_view text) {
  TypedColumn col;
  col.name = output_column_name(text);
  std::string_view c = text;
  // Every alias layer is stripped; an "__AS__" text without a separator is a member name.
  while (c.size() >= kAsMarker.size() && c.starts_with(kAsMarker)) {
    size_t sep = c.find(kAliasByte, kAsMarker.size());
    if (sep == std::string_view::npos) break;
    c = c.substr(sep + 1);
  }
  using Kind = TypedColumn::Kind;
  auto member = [&] {
    col.kind = Kind::Member;
    col.source = std::string(c);
    return std::move(col);
  };
  if (auto name = escaped_member(c)) {
    c = *name;
    return member();
  }
  if (c.size() <= kAsMarker.size() || c.starts_with(kAsMarker)) return member();
  if (c.starts_with(kAggMarker)) {
    col.kind = Kind::Nothing;
    return col;
  }
  if (c.size() < kCaseMarker.size()) return member();
  if (c.starts_with(kCaseMarker)) {
    col.kind = Kind::Case;
    auto pc = plain_case_from_json(c.substr(kCaseMarker.size()));
    col.expr = pc ? lower_plain_case(*pc, CaseFields::Document) : Expr(ex::Lit{JsonValue(nullptr)});
    mark_draws(col, c);
    return col;
  }
  if (c.starts_with(kJsonPathTextMarker) || c.starts_with(kJsonPathObjMarker)) {
    col.kind = Kind::Path;
    col.source = std::string(c);
    return col;
  }
  if (c.starts_with(kCentroidMarker)) {
    col.kind = Kind::Centroid;
    col.source = std::string(c.substr(kCentroidMarker.size()));
    return col;
  }
  if (c.starts_with(kGeoJsonMarker)) {
    col.kind = Kind::GeoJson;
    col.source = std::string(c.substr(kGeoJsonMarker.size()));
    return col;
  }
  if (c.starts_with(kFuncMarker)) {
    std::optional<Expr> call = decode_function(c.substr(kFuncMarker.size()));
    if (!call) {
      col.kind = Kind::Nothing;
      return col;
    }
    col.kind = Kind::Function;
    col.expr = std::move(*call);
    mark_draws(col, c);
    return col;
  }
  return member();
}

std::vector<TypedColumn> decode_columns(std::span<const std::string> texts) {
  std::vector<TypedColumn> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(decode_column(t));
  return out;
}

}  // namespace qd
