/*
 * Writes table schemas, their column and index declarations, and ALTER TABLE operations as JSON,
 * and reads them back. FieldDef, IndexHint and TableSchema go through constexpr member tables
 * (kFieldDef, kIndexHint, kTableSchema) that pair each JSON name with a struct member and a codec,
 * so one table drives both the writer and the stream reader. An ALTER operation is written as an
 * object tagged by "op". It is read either from that object or from a positional array: its
 * members are first buffered as JsonValues, then built into the variant by alter_op_from_members,
 * which decodes a buffered FieldDef with field_def_content. The readers also take older layouts:
 * flat search lists, generated expressions stored as JSON trees, missing trailing members, and
 * ALTER records without keeps_json_texts.
 */
#include "exec/schema_json.h"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exec/table_schema.h"
#include "format/json_members.h"
#include "query/gen_expr_json.h"
#include "sql/statement_parser.h"
#include "sql/string_expr.h"
#include "util/result.h"

namespace qd {

using namespace planjson;

namespace {

constexpr std::array<const char*, 5> kAlterTags = {"add_column", "drop_column", "rename_column", "rename_table",
                                                   "alter_column_type"};

// Shared by the stream reader (through array_of) and the buffered reader (field_def_content), so a
// bad default_uuid5 gives the same expected-text on both paths.
constexpr std::string_view kTuple2 = "a tuple of size 2";

// ---------------- writers ----------------

void write_build_versions(const std::map<std::string, uint32_t>& versions, std::string& out) {
  // std::map visits keys in sorted order, so the same map always writes the same bytes, e.g.
  // {"a":1,"b":2}.
  out += '{';
  bool first = true;
  for (const auto& [k, v] : versions) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, k);
    out += ':';
    out += std::to_string(v);
  }
  out += '}';
}

// Only an object is accepted; read_uint_as refuses a value above UINT32_MAX and names the type
// "u32" in its error.
R<std::map<std::string, uint32_t>> read_build_versions(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type("a map"));
  QD_TRY(r.begin_object());
  std::map<std::string, uint32_t> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    // An empty key means the object has closed.
    if (!*key) break;
    std::string name(**key);
    auto v = read_uint_as(r, UINT32_MAX, "u32");
    if (!v) return Unexpected(v.error());
    out.insert_or_assign(std::move(name), uint32_t(*v));  // a repeated key keeps the later value
  }
  return out;
}

// One field list per search declaration. An older writer kept the search fields as one flat
// list of names; such names read as a single declaration, so its files still open.
void write_search_lists(const std::vector<std::vector<std::string>>& lists, std::string& out) {
  out += '[';
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (size_t j = 0; j < lists[i].size(); ++j) {
      if (j) out += ',';
      write_json_string(out, lists[i][j]);
    }
    out += ']';
  }
  out += ']';
}

// Each element is either a name (the older flat form) or a list of names. Loose names are
// collected wherever they appear and appended as one final declaration after all the lists. So
// ["a","b"] reads as [["a","b"]], and [["x"],"a"] reads as [["x"],["a"]].
R<std::vector<std::vector<std::string>>> read_search_lists(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<std::vector<std::string>> lists;
  std::vector<std::string> flat;
  for (;;) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
    if (t == JsonToken::String) {
      QD_ASSIGN_OR_RETURN(std::string name, read_string_as(r));
      flat.push_back(std::move(name));
      continue;
    }
    QD_TRY(open_list(r));
    std::vector<std::string> list;
    for (;;) {
      QD_ASSIGN_OR_RETURN(bool more_names, r.next_element());
      if (!more_names) break;
      QD_ASSIGN_OR_RETURN(std::string name, read_string_as(r));
      list.push_back(std::move(name));
    }
    lists.push_back(std::move(list));
  }
  // An empty outer list gives no declarations, not one empty declaration.
  if (!flat.empty()) lists.push_back(std::move(flat));
  return lists;
}

// ---------------- generated columns ----------------

// A generated column's expression is kept as its text and read again by the one expression
// reader; a JSON object is the tree an older build kept, read as the expression it stands for.
void write_generated(const StrExpr& e, std::string& out) { write_json_string(out, str_expr_sql(e)); }

// A parse failure is wrapped with the quoted text, e.g. generated column expression "x +":
// followed by the reader's message.
R<StrExpr> generated_from_text(const std::string& text) {
  QResult<StrExpr> e = read_generated_text(text);
  if (!e) return Unexpected(plain_error("generated column expression " + JsonValue(text).to_json() + ": " + e.error().message()));
  return std::move(*e);
}

// Only a string token is read as text; anything else goes to the older tree reader and is
// converted with str_expr_of. Because write_generated always writes text, rewriting an old record
// turns its tree into text.
R<StrExpr> read_generated(JsonReader& r) {
  QD_ASSIGN_OR_RETURN(JsonToken t, r.peek());
  if (t == JsonToken::String) {
    QD_ASSIGN_OR_RETURN(std::string text, read_string_as(r));
    return generated_from_text(text);
  }
  QD_ASSIGN_OR_RETURN(GenExpr old, gen_expr_from_json(r));
  return str_expr_of(old);
}

// The buffered twin of read_generated, used by field_def_content for the generated member.
R<StrExpr> generated_from_content(const JsonValue& v) {
  if (v.is_string()) return generated_from_text(v.as_string());
  QD_ASSIGN_OR_RETURN(GenExpr old, gen_expr_from_content(v));
  return str_expr_of(old);
}

// ---------------- member tables ----------------

using Uuid5 = std::pair<std::string, std::string>;

// Written by column_type_to_json as a string; read_column_type also takes the single-key object
// form.
constexpr Via<ColumnType, ColumnType> kColumnType{column_type_to_json, read_column_type};
constexpr auto kStrList = list_of(Str{});

// Member order is load-bearing: kFieldDefMembers is derived from it, and field_def_content
// addresses members by position (0 name, 1 ty, 2–5 flags, 6 default_uuid5, 7 generated).
// Reordering breaks the array and buffered forms. default_uuid5 is a two-element array, or null
// when unset.
constexpr auto kFieldDef = object_of(
    members(member("name", &FieldDef::name, Str{}), member("ty", &FieldDef::ty, kColumnType),
            member("is_primary_key", &FieldDef::is_primary_key, Bool{}),
            member("is_timestamptz", &FieldDef::is_timestamptz, Bool{}),
            member("default_now", &FieldDef::default_now, Bool{}),
            member("default_uuid4", &FieldDef::default_uuid4, Bool{}),
            member("default_uuid5", &FieldDef::default_uuid5,
                   Nullable{array_of(members(at(&Uuid5::first, Str{}), at(&Uuid5::second, Str{})), kTuple2)}),
            member("generated", &FieldDef::generated, Nullable{Via<StrExpr>{write_generated, read_generated}})),
    "struct FieldDef");

// An index method as statements write it ("btree" ... "search").
void write_index_method(IndexMethod m, std::string& out) { write_json_string(out, index_method_name(m)); }
// An unknown method name fails with invalid_value, quoting the string that was read.
R<IndexMethod> read_index_method(JsonReader& r) {
  QD_ASSIGN_OR_RETURN(std::string name, read_string_as(r));
  if (std::optional<IndexMethod> m = index_method_from_name(name)) return *m;
  return Unexpected(r.invalid_value("string " + JsonValue(name).to_json(), "an index method"));
}

constexpr auto kIndexName = object_of(
    members(member("name", &IndexName::name, Str{}),
            member("method", &IndexName::method, Via<IndexMethod, IndexMethod>{write_index_method, read_index_method}),
            member("fields", &IndexName::fields, kStrList)),
    "struct IndexName");

// The first five lists are always written. The later members are skipped when empty, so a hint
// that uses none of them writes the bytes it would have written before they existed.
// read_index_hint requires only those first five.
constexpr auto kIndexHint = object_of(
    members(member("hash", &IndexHint::hash, kStrList), member("range", &IndexHint::range, kStrList),
            member("fulltext", &IndexHint::fulltext, kStrList), member("bm25", &IndexHint::bm25, kStrList),
            member("spatial", &IndexHint::spatial, kStrList),
            member("vector", &IndexHint::vector, OmitEmpty{kStrList}),
            member("search", &IndexHint::search,
                   OmitEmpty{Via<std::vector<std::vector<std::string>>>{write_search_lists, read_search_lists}}),
            member("build_versions", &IndexHint::build_versions,
                   OmitEmpty{Via<std::map<std::string, uint32_t>>{write_build_versions, read_build_versions}}),
            member("names", &IndexHint::names, OmitEmpty{list_of(kIndexName)})),
    "struct IndexHint");

// A flag written only when set, so the records of tables keep their bytes.
struct OmitFalse {
  // Omitted exactly when false; reading simply delegates to Bool, so an absent flag relies on the
  // member table to leave the default.
  bool omit(bool v) const { return !v; }
  void write(bool v, std::string& out) const { Bool{}.write(v, out); }
  template <class T>
  R<T> read(JsonReader& r) const { return Bool{}.read<T>(r); }
};

// required_prefix(3): collection, fields and indexes must be present, and the view members may be
// absent. Fields and the index hint go through read_field_def and read_index_hint, so their own
// five-member requirement applies inside.
constexpr auto kTableSchema = object_of(
    members(member("collection", &TableSchema::collection, Str{}),
            member("fields", &TableSchema::fields, list_of(Via<FieldDef>{field_def_to_json, read_field_def})),
            member("indexes", &TableSchema::indexes, Via<IndexHint>{index_hint_to_json, read_index_hint}),
            member("view_columns", &TableSchema::view_columns, OmitFalse{}),
            member("view_query", &TableSchema::view_query, OmitEmpty{Str{}}),
            member("view_autoindex", &TableSchema::view_autoindex, OmitFalse{}),
            member("view_rows_listed", &TableSchema::view_rows_listed, OmitFalse{}),
            member("view_rows", &TableSchema::view_rows, OmitEmpty{kStrList})),
    "struct TableSchema", required_prefix(3));

// The members after "op" of each operation.
template <class T>
constexpr auto alter_members() {
  using namespace alter;
  // The final else is AlterColumnType. keeps_json_texts is in none of these lists;
  // alter_table_op_to_json and read_alter_op handle it separately.
  if constexpr (std::is_same_v<T, AddColumn>) return members(member("def", &T::def, kFieldDef));
  else if constexpr (std::is_same_v<T, DropColumn>)
    return members(member("name", &T::name, Str{}), member("if_exists", &T::if_exists, Bool{}));
  else if constexpr (std::is_same_v<T, RenameColumn>)
    return members(member("old_name", &T::old_name, Str{}), member("new_name", &T::new_name, Str{}));
  else if constexpr (std::is_same_v<T, RenameTable>) return members(member("new_name", &T::new_name, Str{}));
  else return members(member("name", &T::name, Str{}), member("ty", &T::ty, kColumnType));
}

// The eight member names of kFieldDef in declaration order, indexed by field_def_content.
constexpr auto kFieldDefMembers = member_keys(kFieldDef.desc);

// The member that marks an ADD COLUMN or ALTER ... TYPE of a JSON column written by a build that
// keeps the rows' texts (alter::AddColumn::keeps_json_texts); an older record has none.
constexpr std::string_view kKeepsJsonTexts = "keeps_json_texts";

// The op's keeps_json_texts when it declares a JSON column; none for any other op.
std::optional<bool> keeps_json_texts(const AlterTableOp& op) {
  // Only ADD COLUMN and ALTER ... TYPE can declare a column type, and only a JSON type carries the
  // flag.
  if (const auto* add = std::get_if<alter::AddColumn>(&op.base()); add && add->def.ty == ColumnType::Json)
    return add->keeps_json_texts;
  if (const auto* type = std::get_if<alter::AlterColumnType>(&op.base()); type && type->ty == ColumnType::Json)
    return type->keeps_json_texts;
  return std::nullopt;
}

// Sets the op's keeps_json_texts from the record: the mark, or its absence in a JSON column's
// record an older build wrote. Any other op keeps what this build does.
void set_keeps_json_texts(AlterTableOp& op, bool marked) {
  // For a non-JSON column the flag is always true; for a JSON column it is the mark. So an
  // unmarked JSON ADD COLUMN reads as false, while a TEXT one reads as true.
  if (auto* add = std::get_if<alter::AddColumn>(&op)) add->keeps_json_texts = marked || add->def.ty != ColumnType::Json;
  if (auto* type = std::get_if<alter::AlterColumnType>(&op)) type->keeps_json_texts = marked || type->ty != ColumnType::Json;
}

// ---------------- buffered values ----------------

JsonError type_error(const JsonValue& v, std::string_view expected) {
  // Gives "invalid type: <value description>, expected <what>".
  return plain_error("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

// "invalid length N, expected K elements in sequence": a buffered array longer than its record.
JsonError too_long_error(size_t found, size_t expected) {
  // For example, too_long_error(3, 2) gives "invalid length 3, expected 2 elements in sequence".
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

// Decodes a FieldDef that was already buffered as a JsonValue, as the def member of an ALTER
// record. It accepts either an array taken by position or an object taken by name. The member
// lambda decodes the value at position i of kFieldDefMembers into f.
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
      // Null leaves default_uuid5 unset. Otherwise exactly two strings are required: ["ns"] fails
      // with "invalid length 1, expected a tuple of size 2", and three elements fail with
      // too_long_error(3, 2).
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
      // Position 7, generated. Null leaves it unset.
      default: {
        if (m.is_null()) return {};
        auto g = generated_from_content(m);
        if (!g) return Unexpected(g.error());
        f.generated = std::move(*g);
        return {};
      }
    }
  };
  // Matches the five required members passed to read_object in read_field_def.
  constexpr size_t kRequired = 5;
  if (v.is_array()) {
    const JsonArray& a = v.as_array();
    // Members are decoded before the length is checked. So a four-element array whose name is not
    // a string reports the type error, not the short length.
    for (size_t i = 0; i < kFieldDefMembers.size() && i < a.size(); ++i) {
      QD_TRY(member(i, a[i]));
    }
    if (a.size() < kRequired) {
      return Unexpected(plain_error("invalid length " + std::to_string(a.size()) +
                                    ", expected struct FieldDef with 8 elements"));
    }
    // A nine-element array fails with too_long_error(9, 8).
    if (a.size() > kFieldDefMembers.size()) return Unexpected(too_long_error(a.size(), kFieldDefMembers.size()));
    return f;
  }
  if (!v.is_object()) return Unexpected(type_error(v, "struct FieldDef"));
  // Unknown keys are skipped. A repeated key is decoded again; a later non-null value overrides
  // the earlier one, while a later null leaves default_uuid5 or generated as they were.
  std::array<bool, 8> seen{};
  for (const auto& [key, value] : v.as_object()) {
    int idx = find_name(key, kFieldDefMembers);
    if (idx < 0) continue;
    seen[size_t(idx)] = true;
    QD_TRY(member(size_t(idx), value));
  }
  // Only the first five members must appear; the first one missing is named, e.g. "missing field
  // `ty`".
  for (size_t i = 0; i < kRequired; ++i) {
    if (!seen[i]) return Unexpected(plain_error(std::string("missing field `") + kFieldDefMembers[i] + "`"));
  }
  return f;
}

// Gives a positionless error of a buffered value the reader's current position.
JsonError placed(const JsonReader& r, JsonError e) {
  // line == 0 marks an error built without a position. It is rebuilt at the reader's current spot,
  // which is after the whole buffered value was read.
  if (e.line != 0) return e;
  return r.error(std::move(e.message));
}

// The members of the operation `tag`, taken from buffered (name, value) pairs.
R<AlterTableOp> alter_op_from_members(size_t tag, const std::vector<std::pair<std::string, JsonValue>>& members,
                                      const JsonReader& r) {
  // Finds the single pair called `name`. A second one is a duplicate_field error and none is
  // missing_field, so callers never see an ambiguous member.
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
  // tag is the position in kAlterTags; default is alter_column_type.
  switch (tag) {
    case 0: {
      auto v = get("def");
      if (!v) return Unexpected(v.error());
      auto def = field_def_content(**v);
      if (!def) return Unexpected(placed(r, def.error()));
      // keeps_json_texts is left as constructed here; the caller sets it through
      // set_keeps_json_texts.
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

// Used only in the array form's short-length message, e.g. "struct variant
// AlterTableOp::RenameColumn with 2 elements".
constexpr std::array<const char*, 5> kAlterVariantNames = {"AddColumn", "DropColumn", "RenameColumn", "RenameTable",
                                                           "AlterColumnType"};
// The member names of each operation (the second null for one-member operations).
template <size_t... I>
constexpr auto alter_member_names(std::index_sequence<I...>) {
  // Takes the first and last member keys of each operation; an operation with one member gets
  // nullptr in the second slot.
  auto names = [](auto tag) {
    auto keys = member_keys(alter_members<typename decltype(tag)::type>());
    return std::array<const char*, 2>{keys[0], keys.size() > 1 ? keys[keys.size() - 1] : nullptr};
  };
  return std::array{names(std::type_identity<std::variant_alternative_t<I, AlterTableOpVariant>>{})...};
}
constexpr auto kAlterMembers = alter_member_names(std::make_index_sequence<kAlterTags.size()>{});

// Two when the operation has a second member name, else one.
size_t alter_member_count(size_t tag) { return kAlterMembers[tag][1] ? 2 : 1; }

// The tag value of the object or array form.
R<size_t> read_alter_tag(JsonReader& r) {
  // Only a string is accepted; an unknown name fails with unknown_variant, listing kAlterTags.
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  if (*t != JsonToken::String) return Unexpected(r.invalid_type("variant identifier"));
  auto name = r.read_string_view();
  if (!name) return Unexpected(name.error());
  int idx = find_name(*name, kAlterTags);
  if (idx < 0) return Unexpected(unknown_variant(r, *name, kAlterTags));
  return size_t(idx);
}

// Reads one ALTER operation in array or object form.
R<AlterTableOp> read_alter_op(JsonReader& r) {
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  std::vector<std::pair<std::string, JsonValue>> members;
  // In the array form the first element is the tag and the rest are the members by position; e.g.
  // ["rename_column","a","b"] renames a to b. This form has no slot for keeps_json_texts, so the
  // flag is set as unmarked.
  if (*t == JsonToken::Array) {
    QD_TRY(r.begin_array());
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
    // Too few elements fail with invalid_length at the reader's position; too many fail with
    // too_long_error, placed the same way.
    if (elems.size() < want) {
      std::string len_text = std::string("struct variant AlterTableOp::") + kAlterVariantNames[*tag] + " with " +
                             std::to_string(want) + (want == 1 ? " element" : " elements");
      return Unexpected(r.invalid_length(elems.size(), len_text));
    }
    if (elems.size() > want) return Unexpected(placed(r, too_long_error(elems.size(), want)));
    // Positions are given member names so that both forms share the lookups of
    // alter_op_from_members.
    for (size_t i = 0; i < want; ++i) members.emplace_back(kAlterMembers[*tag][i], std::move(elems[i]));
    QD_ASSIGN_OR_RETURN(AlterTableOp op, alter_op_from_members(*tag, members, r));
    set_keeps_json_texts(op, false);
    return op;
  }
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type("internally tagged enum AlterTableOp"));
  QD_TRY(r.begin_object());
  // "op" may appear at any position among the keys; all other members are buffered until the tag
  // is known.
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
  // A keeps_json_texts that is not a boolean is an error; if it is repeated, the last value wins.
  bool marked = false;
  for (const auto& [name, value] : members) {
    if (name != kKeepsJsonTexts) continue;
    if (!value.is_bool()) return Unexpected(placed(r, type_error(value, "a boolean")));
    marked = value.as_bool();
  }
  // Members the variant does not have are ignored, whatever their value.
  std::erase_if(members, [&](const auto& m) {
    // This also drops keeps_json_texts, which was read above and is not a variant member.
    const auto& names = kAlterMembers[*tag];
    return !(m.first == names[0] || (names[1] && m.first == names[1]));
  });
  QD_ASSIGN_OR_RETURN(AlterTableOp op, alter_op_from_members(*tag, members, r));
  set_keeps_json_texts(op, marked);
  return op;
}

}  // namespace

// ---------------- writers ----------------

void column_type_to_json(ColumnType ty, std::string& out) {
  // Writes the type's name as a JSON string, the form that read_column_type's string branch
  // accepts.
  out += '"';
  out += column_type_name(ty);
  out += '"';
}

void field_def_to_json(const FieldDef& f, std::string& out) { kFieldDef.write(f, out); }

void index_hint_to_json(const IndexHint& h, std::string& out) { kIndexHint.write(h, out); }

void table_schema_to_json(const TableSchema& s, std::string& out) { kTableSchema.write(s, out); }

std::string table_schema_to_json(const TableSchema& s) {
  std::string out;
  out.reserve(128);
  table_schema_to_json(s, out);
  return out;
}

// Writes "op" first, then the variant's members in alter_members order, then the flag when needed.
std::string alter_table_op_to_json(const AlterTableOp& op) {
  std::string out;
  out.reserve(128);
  out += "{\"op\":\"";
  out += kAlterTags[op.index()];
  out += '"';
  std::visit([&](const auto& x) { write_members(x, alter_members<std::decay_t<decltype(x)>>(), out, ','); },
             op.base());
  // Written for a JSON column alone, so the records of other ALTERs keep their bytes.
  if (std::optional<bool> keeps = keeps_json_texts(op); keeps && *keeps) out += ",\"" + std::string(kKeepsJsonTexts) + "\":true";
  out += '}';
  return out;
}

// ---------------- stream readers ----------------

JsonResult<ColumnType> read_column_type(JsonReader& r) {
  // Takes either a type name as a string, or an object of exactly one key naming the type with a
  // null value; an empty object fails with "expected value".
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
  QD_TRY(r.begin_object());
  r.skip_ws();
  if (r.peek_byte() == '}') return Unexpected(r.peek_error("expected value"));
  auto key = r.next_key();
  if (!key) return Unexpected(key.error());
  if (!*key) return Unexpected(r.error("expected value"));
  int idx = find_name(**key, kColumnTypeNames);
  if (idx < 0) return Unexpected(unknown_variant(r, **key, kColumnTypeNames));
  QD_TRY(read_json_null(r));
  QD_TRY(close_variant_object(r));
  return ColumnType(idx);
}

// Only the first five members of FieldDef and IndexHint are required: later ones were
// added after records were first written.
JsonResult<FieldDef> read_field_def(JsonReader& r) {
  FieldDef f;
  // 5 is the number of leading members that must be present.
  QD_TRY(read_object(r, kFieldDef.expect, f, kFieldDef.desc, 5));
  return f;
}

JsonResult<IndexHint> read_index_hint(JsonReader& r) {
  IndexHint h;
  QD_TRY(read_object(r, kIndexHint.expect, h, kIndexHint.desc, 5));
  return h;
}

JsonResult<TableSchema> read_table_schema(JsonReader& r) { return kTableSchema.read<TableSchema>(r); }

// ---------------- whole texts ----------------

JsonResult<TableSchema> table_schema_from_json_str(std::string_view text) {
  // Each whole-text reader reads one value and then calls finish before returning it.
  JsonReader r(text, JsonReadOptions{128});
  auto s = read_table_schema(r);
  if (!s) return Unexpected(s.error());
  QD_TRY(r.finish());
  return s;
}

JsonResult<ColumnType> column_type_from_json_str(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto ty = read_column_type(r);
  if (!ty) return Unexpected(ty.error());
  QD_TRY(r.finish());
  return ty;
}

JsonResult<AlterTableOp> alter_table_op_from_json(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto op = read_alter_op(r);
  if (!op) return Unexpected(op.error());
  QD_TRY(r.finish());
  return op;
}

// ---------------- buffered values ----------------

JsonResult<ColumnType> column_type_from_content(const JsonValue& v) {
  // Mirrors read_column_type on a buffered value; an object must have exactly one key, and its
  // value must be null.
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

// The public entry to field_def_content.
JsonResult<FieldDef> field_def_from_content(const JsonValue& v) { return field_def_content(v); }

}  // namespace qd
