#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json_raw.h"

namespace qd {
namespace {

struct SetCase {
  const char* text;
  const char* name;
  const char* value;
  std::optional<std::string> expected;
};

TEST(JsonRawSet, Table) {
  const SetCase cases[] = {
      // insertion into empty objects, with and without white space
      {"{}", "a", "1", R"({"a":1})"},
      {"{ }", "a", "1", R"({ "a":1})"},
      {"{\n}", "a", "1", "{\n\"a\":1}"},
      {R"({"b":2})", "a", "1", R"({"b":2,"a":1})"},
      {R"(  {"b":2}  )", "a", "1", R"(  {"b":2,"a":1}  )"},
      // replacement keeps the surrounding white space
      {R"({"a":2})", "a", "1", R"({"a":1})"},
      {R"({"a" : 2 ,"b":3})", "a", "\"x\"", R"({"a" : "x" ,"b":3})"},
      {"{\"a\"\t\n:\r\n[1, 2]}", "a", "null", "{\"a\"\t\n:\r\nnull}"},
      // a nested member of the same name is not the top-level one
      {R"({"_collection":"x","child":{"_id":"c1"}})", "_id", R"("s")",
       R"({"_collection":"x","child":{"_id":"c1"},"_id":"s"})"},
      {R"({"a":[{"b":1}],"c":{"d":{"b":2}}})", "b", "9", R"({"a":[{"b":1}],"c":{"d":{"b":2}},"b":9})"},
      // string contents are never members
      {R"({"note":"\"is_admin\":true"})", "is_admin", "false", R"({"note":"\"is_admin\":true","is_admin":false})"},
      {R"({"s":"a\"b","b":1})", "b", "2", R"({"s":"a\"b","b":2})"},
      {R"({"s":"ends with backslash\\","b":1})", "b", "2", R"({"s":"ends with backslash\\","b":2})"},
      {R"({"a":[1,[2,"]"],{"b":3}],"b":4})", "b", "5", R"({"a":[1,[2,"]"],{"b":3}],"b":5})"},
      {R"({"a":"}{][","b":4})", "b", "5", R"({"a":"}{][","b":5})"},
      // the last of duplicate top-level members is the one replaced
      {R"({"a":1,"a":2})", "a", "3", R"({"a":1,"a":3})"},
      // names written with escapes match after decoding
      {R"({"\u005fid":"x"})", "_id", R"("y")", R"({"\u005fid":"y"})"},
      // scalar kinds are delimited
      {R"({"a":-1.5e3,"b":true,"c":false,"d":null})", "c", "1", R"({"a":-1.5e3,"b":true,"c":1,"d":null})"},
      {R"({"a":12})", "a", "7", R"({"a":7})"},
      // not a complete object: the caller keeps its text
      {R"({"a":1)", "b", "2", std::nullopt},
      {R"({"a":1)", "a", "2", std::nullopt},
      {"[1,2]", "a", "1", std::nullopt},
      {"", "a", "1", std::nullopt},
      {R"("text")", "a", "1", std::nullopt},
      {R"({"a":tru})", "a", "1", std::nullopt},
      {R"({"a":bare})", "b", "1", std::nullopt},
      {R"({"a":"unterminated})", "b", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_json_key_raw(c.text, c.name, c.value), c.expected);
  }
}

struct ExtractCase {
  const char* text;
  std::vector<std::string> names;
  const char* expected;  // canonical JSON of the result object
};

TEST(JsonRawExtract, Table) {
  const ExtractCase cases[] = {
      {R"({"a":1,"b":"x","c":[1,{"d":2}]})", {"a", "b", "c"}, R"({"a":1,"b":"x","c":[1,{"d":2}]})"},
      {R"({"child":{"_id":"c1"}})", {"_id"}, "{}"},
      {R"({"_collection":"x","child":{"_id":"c1"},"_id":"top"})", {"_id"}, R"({"_id":"top"})"},
      {R"({"s":"\"is_admin\":true"})", {"is_admin"}, "{}"},
      {R"({"s":"a\"b"})", {"s"}, R"({"s":"a\"b"})"},
      {R"({"a":1,"a":2})", {"a"}, R"({"a":2})"},
      {R"({"a"  :  [1, 2]})", {"a"}, R"({"a":[1,2]})"},
      {R"({"t":true,"f":false,"n":null})", {"t", "f", "n"}, R"({"f":false,"n":null,"t":true})"},
      {R"({"big":18446744073709551615,"neg":-3,"f":2.5})", {"big", "neg", "f"},
       R"({"big":18446744073709551615,"f":2.5,"neg":-3})"},
      {R"({"a":"\u00e9"})", {"a"}, "{\"a\":\"\xc3\xa9\"}"},
      // values the reader refuses are left out
      {R"({"a":-,"b":1})", {"a", "b"}, R"({"b":1})"},
      {R"({"a":12ab,"b":1})", {"a"}, "{}"},
      // a text cut short keeps the members completed before the cut
      {R"({"a":1,"b":"long)", {"a", "b"}, R"({"a":1})"},
      {R"({"a":12)", {"a"}, "{}"},
      {R"({"a":[1,2)", {"a"}, "{}"},
      // absent names and non-objects
      {R"({"a":1})", {"z"}, "{}"},
      {"[1,2]", {"a"}, "{}"},
      {"", {"a"}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_json_keys_raw(c.text, std::span<const std::string>(c.names)).to_json(), c.expected);
  }
}

TEST(JsonRawExtract, SingleKeyAndValueSlice) {
  const char* text = R"({"a" : "x" , "b":{"c":[1]} })";
  EXPECT_EQ(find_json_value_raw(text, "b"), std::optional<std::string_view>(R"({"c":[1]})"));
  EXPECT_EQ(find_json_value_raw(text, "c"), std::nullopt);
  auto a = extract_json_key_raw(text, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_json(), R"("x")");
}

// The multi-edit must equal applying the edits one after another.
TEST(JsonRawSetMany, MatchesSequentialEdits) {
  const char* texts[] = {
      "{}", "{ }", R"({"a":1})", R"({"_id":"own","x":{"_key":"k"}})", R"({"a":1,"a":2,"b":[{}]})",
  };
  const std::vector<RawMemberEdit> edit_lists[] = {
      {{"_updated_unix", "5"}, {"_created_unix", "4"}, {"_id", "\"s\""}, {"_key", "\"k\""}},
      {{"a", "1"}, {"a", "2"}},
      {{"b", "\"x\""}, {"a", "[]"}, {"c", "{}"}, {"b", "null"}},
  };
  for (const char* text : texts) {
    for (const auto& edits : edit_lists) {
      SCOPED_TRACE(text);
      std::string seq = text;
      for (const auto& e : edits) seq = find_json_key_raw(seq, e.name, e.value_text).value();
      std::string out = "prefix:";
      ASSERT_TRUE(set_json_keys_raw(text, edits, out));
      EXPECT_EQ(out, "prefix:" + seq);
    }
  }
  std::string out = "unchanged";
  RawMemberEdit e{"a", "1"};
  EXPECT_FALSE(set_json_keys_raw("{", std::span(&e, 1), out));
  EXPECT_EQ(out, "unchanged");
}

// Absent members placed before a given member's opening quote, among replacements and
// members going in at the end; those going in at one place keep their edit order.
TEST(JsonRawEditedObject, PlacesInsertionsWhereAsked) {
  struct Case {
    std::string_view text;
    std::vector<RawMemberEdit> edits;
    std::vector<RawMemberSpan> spans;
    std::string_view expected;
  };
  const Case cases[] = {
      // {"b":1,"d":2}: quotes of b and d at 1 and 7, d's value at 11..12
      {R"({"b":1,"d":2})", {{"a", "0"}, {"c", "9"}}, {{0, 0, false, 1}, {0, 0, false, 7}}, R"({"a":0,"b":1,"c":9,"d":2})"},
      {R"({"b":1,"d":2})", {{"c", "3"}, {"cc", "4"}, {"e", "5"}, {"f", "6"}},
       {{0, 0, false, 7}, {0, 0, false, 7}, {}, {}}, R"({"b":1,"c":3,"cc":4,"d":2,"e":5,"f":6})"},
      {R"({"b":1,"d":2})", {{"d", "[]"}, {"a", "0"}}, {{11, 12, true}, {0, 0, false, 1}}, R"({"a":0,"b":1,"d":[]})"},
      {"{}", {{"a", "1"}, {"b", "2"}}, {{}, {}}, R"({"a":1,"b":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RawObjectEnd end{c.text.size() - 1, c.text == "{}"};
    std::string out(edited_object_size(c.text, end, c.edits, c.spans), '?');
    write_edited_object(c.text, end, c.edits, c.spans, out.data());
    EXPECT_EQ(out, c.expected);
  }
}

// ---- the plain fast pass and the reader scan ----

// What scan_plain_json_object reports, checked against parse_json: the fast pass may
// decline any text, but a text it accepts must parse as an object with the same members.
void expect_plain_scan_sound(std::string_view text, std::vector<RawMemberSlice>& members) {
  RawObjectEnd end;
  bool plain = scan_plain_json_object(text, members, end);
  auto parsed = parse_json(text);
  if (!plain) return;
  ASSERT_TRUE(parsed) << "plain pass accepted text the reader refuses: " << text;
  ASSERT_TRUE(parsed->is_object()) << text;
  EXPECT_EQ(text[end.close_brace], '}') << text;
  EXPECT_EQ(end.empty, members.empty()) << text;
  JsonObject from_slices;
  for (const auto& m : members) {
    auto v = parse_json(text.substr(m.begin, m.end - m.begin));
    ASSERT_TRUE(v) << text;
    from_slices.emplace_back(std::string(m.name), std::move(*v));
  }
  EXPECT_EQ(JsonValue::object(std::move(from_slices)), *parsed) << text;
}

TEST(JsonRawPlainScan, AcceptsCommonPayloadsWithTheirMembers) {
  const char* text = " {\"_collection\": \"users\", \"n\" :-0.5,\"t\":\"a\\\"b\\n\\u00e9\",\"s\":\"caf\xc3\xa9\","
                     "\"l\":[1,{\"x\":[]},null,true,false],\"o\":{}}\n";
  std::vector<RawMemberSlice> members;
  RawObjectEnd end;
  // \u escapes are the reader's: this text is declined until that member goes.
  EXPECT_FALSE(scan_plain_json_object(text, members, end));
  std::string plain = text;
  plain.replace(plain.find("\\u00e9"), 6, "x");
  ASSERT_TRUE(scan_plain_json_object(plain, members, end));
  std::vector<std::string> names;
  for (const auto& m : members) names.emplace_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"_collection", "n", "t", "s", "l", "o"}));
  EXPECT_EQ(plain.substr(members[0].begin, members[0].end - members[0].begin), "\"users\"");
  EXPECT_EQ(plain.substr(members[5].begin, members[5].end - members[5].begin), "{}");
  EXPECT_EQ(end.close_brace, plain.size() - 2);
  EXPECT_FALSE(end.empty);
  expect_plain_scan_sound(plain, members);
}

TEST(JsonRawPlainScan, DeclinesWhatItLeavesToTheReader) {
  const char* cases[] = {
      // not objects, or not JSON
      "", "[]", "5", "\"s\"", "{", "{}}", "{} x", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":01}", "{\"a\":1.}",
      "{\"a\":-}", "{\"a\":.5}", "{\"a\":tru}", "{\"a\":nulll}", "{\"a\":[1,]}", "{\"a\":[1 2]}",
      "{\"a\":\"\x01\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\xc3\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"open}", "{\"a\":1\x0b}",
      // valid, but the reader's to judge or decode
      "{\"\\u005fid\":1}", "{\"a\\n\":1}", "{\"a\":1e5}", "{\"a\":1E-5}", "{\"a\":\"\\ud83d\\ude00\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::vector<RawMemberSlice> members;
    RawObjectEnd end;
    EXPECT_FALSE(scan_plain_json_object(text, members, end));
  }
  // Nesting: declined past 100 levels, well before the reader's limit.
  std::string deep = "{\"a\":" + std::string(99, '[') + std::string(99, ']') + "}";
  std::vector<RawMemberSlice> members;
  RawObjectEnd end;
  EXPECT_TRUE(scan_plain_json_object(deep, members, end));
  deep = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(scan_plain_json_object(deep, members, end));
  // Integers: up to 300 digits (no f64 overflow possible), more are the reader's.
  EXPECT_TRUE(scan_plain_json_object("{\"a\":" + std::string(300, '9') + ".5}", members, end));
  EXPECT_FALSE(scan_plain_json_object("{\"a\":" + std::string(301, '9') + "}", members, end));
}

// The plain pass tells that no nested object names a member twice only when none does (it may
// also say no when it cannot tell); repeated_member_name names the first repeat at any depth.
TEST(JsonRawRepeatedNames, PlainPassAndFullCheckAgree) {
  std::string many = "{\"o\":{";
  for (int i = 0; i < 70; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many += "}}";
  struct Case {
    std::string text;
    bool nested_unique;                   // what the plain pass says
    std::optional<std::string> repeated;  // what the full check finds
  };
  const Case cases[] = {
      {R"({"a":1,"o":{"a":1,"b":2}})", true, std::nullopt},
      {R"({"l":[{"a":1},{"a":2}],"p":{"a":{"a":1},"b":{"a":2}}})", true, std::nullopt},
      {R"({"o":{"a":1,"a":2}})", false, "a"},
      {R"({"o":{"b":{"x":1,"y":[{"z":1}]},"a":1,"a":2}})", false, "a"},
      {R"({"l":[1,{"b":{"a":1,"a":2}}]})", false, "a"},
      {R"({"o":{"a/":1,"a\/":2}})", false, "a/"},
      {R"({"o":{"a\/":1,"b":2}})", false, std::nullopt},  // escaped: left to the full check
      {R"({"a":1,"a":2})", true, "a"},                     // the top level is the members' list's
      {many, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<RawMemberSlice> members;
    RawObjectEnd end;
    bool nested_unique = false;
    ASSERT_TRUE(scan_plain_json_object(c.text, members, end, &nested_unique));
    EXPECT_EQ(nested_unique, c.nested_unique);
    auto repeated = repeated_member_name(c.text);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, c.repeated);
  }
  EXPECT_FALSE(repeated_member_name(R"({"a":1,"b":)"));
}

// Valid texts the plain pass declines for their escapes and exponents are listed all the
// same; only an escaped member name is refused.
TEST(JsonRawWrittenMembers, ListsValidObjectsAsThePlainPassDoes) {
  const char* texts[] = {
      "{}",
      " {\"_collection\": \"users\", \"n\" :-0.5,\"t\":\"a\\\"b\\u00e9\",\"e\":1e300,\"l\":[1,{\"x\":\"]}\"}],\"o\":{}}\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<RawMemberSlice> members;
    RawObjectEnd end;
    ASSERT_TRUE(list_written_json_members(text, members, end));
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(end.empty, members.empty());
    EXPECT_EQ(text[end.close_brace], '}');
    JsonObject from_slices;
    std::string_view t = text;
    for (const auto& m : members) {
      auto v = parse_json(t.substr(m.begin, m.end - m.begin));
      ASSERT_TRUE(v);
      from_slices.emplace_back(std::string(m.name), std::move(*v));
    }
    EXPECT_EQ(JsonValue::object(std::move(from_slices)), *parsed);
  }
  std::vector<RawMemberSlice> members;
  RawObjectEnd end;
  EXPECT_FALSE(list_written_json_members("{\"a\":1,\"b\\n\":2}", members, end));
  EXPECT_FALSE(list_written_json_members("{\"a\":1", members, end));
}

// Random payloads and random damage: whatever the fast pass accepts, the reader accepts
// with the same members.
TEST(JsonRawPlainScan, NeverAcceptsWhatTheReaderRefuses) {
  std::mt19937_64 rng(20240611);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  const char* atoms[] = {"0", "-0", "12", "-7", "1.25", "-0.0", "1e3", "18446744073709551616", "true", "false",
                         "null", "\"\"", "\"x y\"", "\"a\\\"b\"", "\"\\t\\/\"", "\"\xc3\xa9\xe2\x82\xac\"",
                         "\"\\u0041\"", "\"\xf0\x9f\x98\x80\""};
  const char* ws[] = {"", "", " ", "\n", "\t ", "\r\n"};
  std::function<void(std::string&, int)> value = [&](std::string& out, int depth) {
    size_t k = depth > 4 ? 0 : pick(6);
    out += ws[pick(6)];
    if (k <= 3) {
      out += atoms[pick(std::size(atoms))];
    } else if (k == 4) {
      out += '[';
      size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        value(out, depth + 1);
      }
      out += ws[pick(6)];
      out += ']';
    } else {
      out += '{';
      size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += ws[pick(6)];
        out += pick(5) ? "\"k" + std::to_string(pick(3)) + "\"" : "\"_id\"";
        out += ws[pick(6)];
        out += ':';
        value(out, depth + 1);
      }
      out += ws[pick(6)];
      out += '}';
    }
    out += ws[pick(6)];
  };
  const char noise[] = {'"', '\\', ',', ':', '{', '}', '[', ']', '-', '.', 'e', '0', '5', ' ', '\x01', '\xc3',
                        '\x80', '\xff', 'n', 't'};
  std::vector<RawMemberSlice> members;
  size_t accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = "{";
    size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      text += "\"m" + std::to_string(pick(4)) + "\":";
      value(text, 1);
    }
    text += '}';
    size_t damage = pick(3);
    for (size_t d = 0; d < damage && !text.empty(); ++d) {
      size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(text.begin() + ptrdiff_t(at), noise[pick(sizeof noise)]); break;
        default: text[at] = noise[pick(sizeof noise)]; break;
      }
    }
    SCOPED_TRACE(text);
    expect_plain_scan_sound(text, members);
    RawObjectEnd end;
    accepted += scan_plain_json_object(text, members, end);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 1000u);  // the fast pass does take the common texts
}

// The reader scan validates exactly as parse_json does and hands each top-level member on.
TEST(JsonRawReaderScan, SameErrorsAsTheReaderAndMembersInOrder) {
  const char* texts[] = {"{", "[1,", "{\"a\":1,}", "{\"a\":[1}", "nul", "{} x", "\"\\ud800\"", "{\"a\":\"\xff\"}",
                         "5", "[]", " {\"\\u005fid\" : [1, {\"b\": 2}], \"c\":\"x\"} "};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<std::pair<std::string, std::string>> seen;
    auto r = scan_json_object(text, [&](std::string_view name, JsonReader& reader) -> JsonResult<void> {
      reader.peek_byte();
      size_t begin = reader.position();
      if (auto s = reader.skip_value(); !s) return s;
      seen.emplace_back(std::string(name), std::string(text).substr(begin, reader.position() - begin));
      return {};
    });
    auto parsed = parse_json(text);
    ASSERT_EQ(bool(r), bool(parsed));
    if (!parsed) {
      EXPECT_EQ(r.error().full_message(), parsed.error().full_message());
      continue;
    }
    ASSERT_EQ(r->has_value(), parsed->is_object());
    if (!parsed->is_object()) continue;
    EXPECT_EQ(seen.size(), parsed->as_object().size());
    for (const auto& [name, slice] : seen) EXPECT_EQ(parse_json(slice).value(), *parsed->find(name));
  }
}

}  // namespace
}  // namespace qd
