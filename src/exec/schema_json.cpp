#include "exec/schema_json.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "exec/table_schema.h"
#include "query/gen_expr_json.h"
#include "query/plan_json_util.h"

namespace qd {

using namespace planjson;

namespace {

constexpr std::array<const char*, 8> kFieldDefMembers = {
    "name", "ty", "is_primary_key", "is_timestamptz", "default_now", "default_uuid4", "default_uuid5", "generated"};
constexpr std::array<const char*, 8> kIndexHintMembers = {"hash",   "range",  "fulltext", "bm25",
                                                          "spatial", "vector", "search",   "build_versions"};
constexpr std::array<const char*, 3> kTableSchemaMembers = {"collection", "fields", "indexes"};
constexpr std::array<const char*, 5> kAlterTags = {"add_column", "drop_column", "rename_column", "rename_table",
                                                   "alter_column_type"};

constexpr std::string_view kTuple2 = "a tuple of size 2";

// ---------------- writers ----------------

void write_string_list(const std::vector<std::string>& list, std::string& out) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_json_string(out, list[i]);
  }
  out += ']';
}

void write_bool(bool b, std::string& out) { out += b ? "true" : "false"; }

R<std::vector<std::string>> read_string_list(JsonReader& r) {
  if (auto o = open_list(r); !o) return Unexpected(o.error());
  std::vector<std::string> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    auto s = read_string_as(r);
    if (!s) return Unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

R<std::map<std::string, uint32_t>> read_build_versions(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type("a map"));
  if (auto b = r.begin_object(); !b) return Unexpected(b.error());
  std::map<std::string, uint32_t> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    if (!*key) break;
    std::string name(**key);
    auto v = read_uint_as(r, UINT32_MAX, "u32");
    if (!v) return Unexpected(v.error());
    out.insert_or_assign(std::move(name), uint32_t(*v));  // a repeated key keeps the later value
  }
  return out;
}

// Option: null reads as absent.
R<bool> at_null(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t != JsonToken::Null) return false;
  if (auto n = r.read_null(); !n) return Unexpected(n.error());
  return true;
}

R<std::pair<std::string, std::string>> read_string_pair(JsonReader& r) {
  if (auto o = open_fixed_array(r, kTuple2); !o) return Unexpected(o.error());
  std::pair<std::string, std::string> out;
  if (auto e = need_element(r, 0, kTuple2); !e) return Unexpected(e.error());
  auto a = read_string_as(r);
  if (!a) return Unexpected(a.error());
  out.first = std::move(*a);
  if (auto e = need_element(r, 1, kTuple2); !e) return Unexpected(e.error());
  auto b = read_string_as(r);
  if (!b) return Unexpected(b.error());
  out.second = std::move(*b);
  if (auto c = close_fixed_array(r); !c) return Unexpected(c.error());
  return out;
}

// ---------------- buffered values ----------------

JsonError type_error(const JsonValue& v, std::string_view expected) {
  return plain_error("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

// "invalid length N, expected K elements in sequence": a buffered array longer than its record.
JsonError too_long_error(size_t found, size_t expected) {
  return plain_error("invalid length " + std::to_string(found) + ", expected " + std::to_string(expected) +
                     (expected == 1 ? " element in sequence" : " elements in sequence"));
}

R<std::string> string_from_content(const JsonValue& v) {
  if (!v.is_string()) return Unexpected(type_error(v, "a string"));
  return v.as_string();
}

R<bool> bool_from_content(const JsonValue& v) {
  if (!v.is_bool()) return Unexpected(type_error(v, "a boolean"));
  return v.as_bool();
}

R<FieldDef> field_def_content(const JsonValue& v) {
  FieldDef f;
  auto member = [&](size_t i, const JsonValue& m) -> R<void> {
    switch (i) {
      case 0: {
        auto s = string_from_content(m);
        if (!s) return Unexpected(s.error());
        f.name = std::move(*s);
        return {};
      }
      case 1: {
        auto ty = column_type_from_content(m);
        if (!ty) return Unexpected(ty.error());
        f.ty = *ty;
        return {};
      }
      case 2:
      case 3:
      case 4:
      case 5: {
        auto b = bool_from_content(m);
        if (!b) return Unexpected(b.error());
        (i == 2 ? f.is_primary_key : i == 3 ? f.is_timestamptz : i == 4 ? f.default_now : f.default_uuid4) = *b;
        return {};
      }
      case 6: {
        if (m.is_null()) return {};
        if (!m.is_array()) return Unexpected(type_error(m, kTuple2));
        const JsonArray& a = m.as_array();
        if (a.size() < 2) {
          return Unexpected(plain_error("invalid length " + std::to_string(a.size()) + ", expected " + std::string(kTuple2)));
        }
        if (a.size() > 2) return Unexpected(too_long_error(a.size(), 2));
        auto ns = string_from_content(a[0]);
        if (!ns) return Unexpected(ns.error());
        auto name = string_from_content(a[1]);
        if (!name) return Unexpected(name.error());
        f.default_uuid5 = std::make_pair(std::move(*ns), std::move(*name));
        return {};
      }
      default: {
        if (m.is_null()) return {};
        auto g = gen_expr_from_content(m);
        if (!g) return Unexpected(g.error());
        f.generated = std::move(*g);
        return {};
      }
    }
  };
  constexpr size_t kRequired = 5;
  if (v.is_array()) {
    const JsonArray& a = v.as_array();
    for (size_t i = 0; i < kFieldDefMembers.size() && i < a.size(); ++i) {
      if (auto m = member(i, a[i]); !m) return Unexpected(m.error());
    }
    if (a.size() < kRequired) {
      return Unexpected(plain_error("invalid length " + std::to_string(a.size()) +
                                    ", expected struct FieldDef with 8 elements"));
    }
    if (a.size() > kFieldDefMembers.size()) return Unexpected(too_long_error(a.size(), kFieldDefMembers.size()));
    return f;
  }
  if (!v.is_object()) return Unexpected(type_error(v, "struct FieldDef"));
  std::array<bool, 8> seen{};
  for (const auto& [key, value] : v.as_object()) {
    int idx = find_name(key, kFieldDefMembers);
    if (idx < 0) continue;
    seen[size_t(idx)] = true;
    if (auto m = member(size_t(idx), value); !m) return Unexpected(m.error());
  }
  for (size_t i = 0; i < kRequired; ++i) {
    if (!seen[i]) return Unexpected(plain_error(std::string("missing field `") + kFieldDefMembers[i] + "`"));
  }
  return f;
}

// Gives a positionless error of a buffered value the reader's current position.
JsonError placed(const JsonReader& r, JsonError e) {
  if (e.line != 0) return e;
  return r.error(std::move(e.message));
}

// The members of the operation `tag`, taken from buffered (name, value) pairs.
R<AlterTableOp> alter_op_from_members(size_t tag, const std::vector<std::pair<std::string, JsonValue>>& members,
                                      const JsonReader& r) {
  auto get = [&](std::string_view name) -> R<const JsonValue*> {
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : members) {
      if (k != name) continue;
      if (found) return Unexpected(r.duplicate_field(name));
      found = &v;
    }
    if (!found) return Unexpected(r.missing_field(name));
    return found;
  };
  auto get_string = [&](std::string_view name) -> R<std::string> {
    auto v = get(name);
    if (!v) return Unexpected(v.error());
    auto s = string_from_content(**v);
    if (!s) return Unexpected(placed(r, s.error()));
    return s;
  };
  switch (tag) {
    case 0: {
      auto v = get("def");
      if (!v) return Unexpected(v.error());
      auto def = field_def_content(**v);
      if (!def) return Unexpected(placed(r, def.error()));
      return alter::AddColumn{std::move(*def)};
    }
    case 1: {
      // Members are checked in declaration order, so a missing name is named first.
      auto name = get_string("name");
      if (!name) return Unexpected(name.error());
      auto flag = get("if_exists");
      if (!flag) return Unexpected(flag.error());
      auto b = bool_from_content(**flag);
      if (!b) return Unexpected(placed(r, b.error()));
      return alter::DropColumn{std::move(*name), *b};
    }
    case 2: {
      auto old_name = get_string("old_name");
      if (!old_name) return Unexpected(old_name.error());
      auto new_name = get_string("new_name");
      if (!new_name) return Unexpected(new_name.error());
      return alter::RenameColumn{std::move(*old_name), std::move(*new_name)};
    }
    case 3: {
      auto new_name = get_string("new_name");
      if (!new_name) return Unexpected(new_name.error());
      return alter::RenameTable{std::move(*new_name)};
    }
    default: {
      auto name = get_string("name");
      if (!name) return Unexpected(name.error());
      auto tyv = get("ty");
      if (!tyv) return Unexpected(tyv.error());
      auto ty = column_type_from_content(**tyv);
      if (!ty) return Unexpected(placed(r, ty.error()));
      return alter::AlterColumnType{std::move(*name), *ty};
    }
  }
}

constexpr std::array<const char*, 5> kAlterVariantNames = {"AddColumn", "DropColumn", "RenameColumn", "RenameTable",
                                                           "AlterColumnType"};
constexpr std::array<std::array<const char*, 2>, 5> kAlterMembers = {{
    {"def", nullptr},
    {"name", "if_exists"},
    {"old_name", "new_name"},
    {"new_name", nullptr},
    {"name", "ty"},
}};

size_t alter_member_count(size_t tag) { return kAlterMembers[tag][1] ? 2 : 1; }

// The tag value of the object or array form.
R<size_t> read_alter_tag(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t != JsonToken::String) return Unexpected(r.invalid_type("variant identifier"));
  auto name = r.read_string_view();
  if (!name) return Unexpected(name.error());
  int idx = find_name(*name, kAlterTags);
  if (idx < 0) return Unexpected(unknown_variant(r, *name, kAlterTags));
  return size_t(idx);
}

R<AlterTableOp> read_alter_op(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  std::vector<std::pair<std::string, JsonValue>> members;
  if (*t == JsonToken::Array) {
    if (auto b = r.begin_array(); !b) return Unexpected(b.error());
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) return Unexpected(r.missing_field("op"));
    auto tag = read_alter_tag(r);
    if (!tag) return Unexpected(tag.error());
    size_t want = alter_member_count(*tag);
    std::vector<JsonValue> elems;
    for (;;) {
      auto m = r.next_element();
      if (!m) return Unexpected(m.error());
      if (!*m) break;
      auto v = r.read_value();
      if (!v) return Unexpected(v.error());
      elems.push_back(std::move(*v));
    }
    if (elems.size() < want) {
      std::string len_text = std::string("struct variant AlterTableOp::") + kAlterVariantNames[*tag] + " with " +
                             std::to_string(want) + (want == 1 ? " element" : " elements");
      return Unexpected(r.invalid_length(elems.size(), len_text));
    }
    if (elems.size() > want) return Unexpected(placed(r, too_long_error(elems.size(), want)));
    for (size_t i = 0; i < want; ++i) members.emplace_back(kAlterMembers[*tag][i], std::move(elems[i]));
    return alter_op_from_members(*tag, members, r);
  }
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type("internally tagged enum AlterTableOp"));
  if (auto b = r.begin_object(); !b) return Unexpected(b.error());
  std::optional<size_t> tag;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    if (!*key) break;
    if (**key == "op") {
      if (tag) return Unexpected(r.duplicate_field("op"));
      auto tg = read_alter_tag(r);
      if (!tg) return Unexpected(tg.error());
      tag = *tg;
      continue;
    }
    std::string name(**key);
    auto v = r.read_value();
    if (!v) return Unexpected(v.error());
    members.emplace_back(std::move(name), std::move(*v));
  }
  if (!tag) return Unexpected(r.missing_field("op"));
  // Members the variant does not have are ignored, whatever their value.
  std::erase_if(members, [&](const auto& m) {
    const auto& names = kAlterMembers[*tag];
    return !(m.first == names[0] || (names[1] && m.first == names[1]));
  });
  return alter_op_from_members(*tag, members, r);
}

constexpr std::array<const char*, 16> kWalTags = {
    "put",          "remove",    "link",       "link_meta",  "unlink",     "unlink_where",
    "update_edge",  "create_table", "put_vector", "create_index", "drop_table", "drop_index",
    "alter_table",  "update",    "txn_begin",  "txn_end"};

}  // namespace

// ---------------- writers ----------------

void column_type_to_json(ColumnType ty, std::string& out) {
  out += '"';
  out += column_type_name(ty);
  out += '"';
}

void field_def_to_json(const FieldDef& f, std::string& out) {
  out += "{\"name\":";
  write_json_string(out, f.name);
  out += ",\"ty\":";
  column_type_to_json(f.ty, out);
  out += ",\"is_primary_key\":";
  write_bool(f.is_primary_key, out);
  out += ",\"is_timestamptz\":";
  write_bool(f.is_timestamptz, out);
  out += ",\"default_now\":";
  write_bool(f.default_now, out);
  out += ",\"default_uuid4\":";
  write_bool(f.default_uuid4, out);
  out += ",\"default_uuid5\":";
  if (f.default_uuid5) {
    out += '[';
    write_json_string(out, f.default_uuid5->first);
    out += ',';
    write_json_string(out, f.default_uuid5->second);
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"generated\":";
  if (f.generated) gen_expr_to_json(*f.generated, out);
  else out += "null";
  out += '}';
}

void index_hint_to_json(const IndexHint& h, std::string& out) {
  out += "{\"hash\":";
  write_string_list(h.hash, out);
  out += ",\"range\":";
  write_string_list(h.range, out);
  out += ",\"fulltext\":";
  write_string_list(h.fulltext, out);
  out += ",\"bm25\":";
  write_string_list(h.bm25, out);
  out += ",\"spatial\":";
  write_string_list(h.spatial, out);
  if (!h.vector.empty()) {
    out += ",\"vector\":";
    write_string_list(h.vector, out);
  }
  if (!h.search.empty()) {
    out += ",\"search\":";
    write_string_list(h.search, out);
  }
  if (!h.build_versions.empty()) {
    out += ",\"build_versions\":{";
    bool first = true;
    for (const auto& [k, v] : h.build_versions) {
      if (!first) out += ',';
      first = false;
      write_json_string(out, k);
      out += ':';
      out += std::to_string(v);
    }
    out += '}';
  }
  out += '}';
}

void table_schema_to_json(const TableSchema& s, std::string& out) {
  out += "{\"collection\":";
  write_json_string(out, s.collection);
  out += ",\"fields\":[";
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if (i) out += ',';
    field_def_to_json(s.fields[i], out);
  }
  out += "],\"indexes\":";
  index_hint_to_json(s.indexes, out);
  out += '}';
}

std::string table_schema_to_json(const TableSchema& s) {
  std::string out;
  out.reserve(128);
  table_schema_to_json(s, out);
  return out;
}

std::string alter_table_op_to_json(const AlterTableOp& op) {
  std::string out;
  out.reserve(128);
  out += "{\"op\":\"";
  out += kAlterTags[op.index()];
  out += '"';
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, alter::AddColumn>) {
          out += ",\"def\":";
          field_def_to_json(x.def, out);
        } else if constexpr (std::is_same_v<T, alter::DropColumn>) {
          out += ",\"name\":";
          write_json_string(out, x.name);
          out += ",\"if_exists\":";
          write_bool(x.if_exists, out);
        } else if constexpr (std::is_same_v<T, alter::RenameColumn>) {
          out += ",\"old_name\":";
          write_json_string(out, x.old_name);
          out += ",\"new_name\":";
          write_json_string(out, x.new_name);
        } else if constexpr (std::is_same_v<T, alter::RenameTable>) {
          out += ",\"new_name\":";
          write_json_string(out, x.new_name);
        } else {
          out += ",\"name\":";
          write_json_string(out, x.name);
          out += ",\"ty\":";
          column_type_to_json(x.ty, out);
        }
      },
      op.base());
  out += '}';
  return out;
}

// ---------------- stream readers ----------------

JsonResult<ColumnType> read_column_type(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t == JsonToken::String) {
    auto name = r.read_string_view();
    if (!name) return Unexpected(name.error());
    int idx = find_name(*name, kColumnTypeNames);
    if (idx < 0) return Unexpected(unknown_variant(r, *name, kColumnTypeNames));
    return ColumnType(idx);
  }
  if (*t != JsonToken::Object) return Unexpected(r.peek_error("expected value"));
  if (auto b = r.begin_object(); !b) return Unexpected(b.error());
  r.skip_ws();
  if (r.peek_byte() == '}') return Unexpected(r.peek_error("expected value"));
  auto key = r.next_key();
  if (!key) return Unexpected(key.error());
  if (!*key) return Unexpected(r.error("expected value"));
  int idx = find_name(**key, kColumnTypeNames);
  if (idx < 0) return Unexpected(unknown_variant(r, **key, kColumnTypeNames));
  if (auto n = read_json_null(r); !n) return Unexpected(n.error());
  if (auto c = close_variant_object(r); !c) return Unexpected(c.error());
  return ColumnType(idx);
}

JsonResult<FieldDef> read_field_def(JsonReader& r) {
  FieldDef f;
  auto member = [&](size_t i) -> R<void> {
    switch (i) {
      case 0: {
        auto s = read_string_as(r);
        if (!s) return Unexpected(s.error());
        f.name = std::move(*s);
        return {};
      }
      case 1: {
        auto ty = read_column_type(r);
        if (!ty) return Unexpected(ty.error());
        f.ty = *ty;
        return {};
      }
      case 2:
      case 3:
      case 4:
      case 5: {
        auto b = read_bool_as(r);
        if (!b) return Unexpected(b.error());
        (i == 2 ? f.is_primary_key : i == 3 ? f.is_timestamptz : i == 4 ? f.default_now : f.default_uuid4) = *b;
        return {};
      }
      case 6: {
        auto null = at_null(r);
        if (!null) return Unexpected(null.error());
        if (*null) return {};
        auto p = read_string_pair(r);
        if (!p) return Unexpected(p.error());
        f.default_uuid5 = std::move(*p);
        return {};
      }
      default: {
        auto null = at_null(r);
        if (!null) return Unexpected(null.error());
        if (*null) return {};
        auto g = gen_expr_from_json(r);
        if (!g) return Unexpected(g.error());
        f.generated = std::move(*g);
        return {};
      }
    }
  };
  auto ok = read_struct_fields(r, "struct FieldDef", kFieldDefMembers, member, 5);
  if (!ok) return Unexpected(ok.error());
  return f;
}

JsonResult<IndexHint> read_index_hint(JsonReader& r) {
  IndexHint h;
  auto member = [&](size_t i) -> R<void> {
    if (i == 7) {
      auto bv = read_build_versions(r);
      if (!bv) return Unexpected(bv.error());
      h.build_versions = std::move(*bv);
      return {};
    }
    auto list = read_string_list(r);
    if (!list) return Unexpected(list.error());
    std::vector<std::string>* lists[] = {&h.hash, &h.range, &h.fulltext, &h.bm25, &h.spatial, &h.vector, &h.search};
    *lists[i] = std::move(*list);
    return {};
  };
  auto ok = read_struct_fields(r, "struct IndexHint", kIndexHintMembers, member, 5);
  if (!ok) return Unexpected(ok.error());
  return h;
}

JsonResult<TableSchema> read_table_schema(JsonReader& r) {
  TableSchema s;
  auto member = [&](size_t i) -> R<void> {
    switch (i) {
      case 0: {
        auto c = read_string_as(r);
        if (!c) return Unexpected(c.error());
        s.collection = std::move(*c);
        return {};
      }
      case 1: {
        if (auto o = open_list(r); !o) return Unexpected(o.error());
        s.fields.clear();
        for (;;) {
          auto more = r.next_element();
          if (!more) return Unexpected(more.error());
          if (!*more) break;
          auto f = read_field_def(r);
          if (!f) return Unexpected(f.error());
          s.fields.push_back(std::move(*f));
        }
        return {};
      }
      default: {
        auto h = read_index_hint(r);
        if (!h) return Unexpected(h.error());
        s.indexes = std::move(*h);
        return {};
      }
    }
  };
  auto ok = read_struct_fields(r, "struct TableSchema", kTableSchemaMembers, member, 3);
  if (!ok) return Unexpected(ok.error());
  return s;
}

// ---------------- whole texts ----------------

JsonResult<TableSchema> table_schema_from_json_str(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto s = read_table_schema(r);
  if (!s) return Unexpected(s.error());
  if (auto f = r.finish(); !f) return Unexpected(f.error());
  return s;
}

JsonResult<ColumnType> column_type_from_json_str(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto ty = read_column_type(r);
  if (!ty) return Unexpected(ty.error());
  if (auto f = r.finish(); !f) return Unexpected(f.error());
  return ty;
}

JsonResult<AlterTableOp> alter_table_op_from_json(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto op = read_alter_op(r);
  if (!op) return Unexpected(op.error());
  if (auto f = r.finish(); !f) return Unexpected(f.error());
  return op;
}

// ---------------- buffered values ----------------

JsonResult<ColumnType> column_type_from_content(const JsonValue& v) {
  if (v.is_string()) {
    int idx = find_name(v.as_string(), kColumnTypeNames);
    if (idx < 0) return Unexpected(plain_error(unknown_variant_text(v.as_string(), kColumnTypeNames)));
    return ColumnType(idx);
  }
  if (!v.is_object()) return Unexpected(type_error(v, "string or map"));
  const JsonObject& m = v.as_object();
  if (m.size() != 1) return Unexpected(plain_error("invalid value: map, expected map with a single key"));
  int idx = find_name(m[0].first, kColumnTypeNames);
  if (idx < 0) return Unexpected(plain_error(unknown_variant_text(m[0].first, kColumnTypeNames)));
  if (!m[0].second.is_null()) return Unexpected(type_error(m[0].second, "unit"));
  return ColumnType(idx);
}

JsonResult<FieldDef> field_def_from_content(const JsonValue& v) { return field_def_content(v); }

JsonResult<uint8_t> parse_wal_op_tag(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t != JsonToken::String) return Unexpected(r.invalid_type("variant identifier"));
  auto name = r.read_string_view();
  if (!name) return Unexpected(name.error());
  int idx = find_name(*name, kWalTags);
  return idx < 0 ? kWalOpUnknown : uint8_t(idx);
}

}  // namespace qd
