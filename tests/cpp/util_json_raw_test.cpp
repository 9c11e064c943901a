#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
}  // namespace qd
