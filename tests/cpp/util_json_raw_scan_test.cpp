// find_json_values_raw: several members found in one scan, which stops once every name
// has a value unless the rest of the text could name one again.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json_raw.h"

namespace qd {
namespace {

using Found = std::vector<std::optional<std::string>>;

Found find_all(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::optional<std::string_view>> out(names.size());
  find_json_values_raw(text, names, out);
  Found f;
  for (const auto& v : out) f.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  return f;
}

struct ValuesCase {
  std::string text;
  std::vector<std::string> names;
  Found expected;
};

TEST(JsonRawFindValues, Table) {
  const std::string pad(40, 'x');  // long enough for the wide compare loop
  const ValuesCase cases[] = {
      {R"({"a":1,"b":"x"})", {"a", "b", "c"}, {"1", R"("x")", std::nullopt}},
      // a later member of the same name wins, also after every name already has a value
      {R"({"a":1,"b":2,"a":3})", {"a", "b"}, {"3", "2"}},
      {R"({"a":1,"b":2,"pad":")" + pad + R"(","a":[4]})", {"a", "b"}, {"[4]", "2"}},
      {R"({"a":1,"pad":")" + pad + R"(","\u0061":5})", {"a"}, {"5"}},
      // an escaped long name among the text's last bytes
      {R"({"a_rather_long_member_name":1,"a":2,"b":3,"pad":"xxxxxxxxxx","a_rather_long_membe\u0072_name":4})",
       {"a_rather_long_member_name", "a", "b"}, {"4", "2", "3"}},
      // the name inside a string or a nested object is no member
      {R"({"a":1,"s":"\"a\":9","o":{"a":8},"pad":")" + pad + R"("})", {"a"}, {"1"}},
      {R"({"a":1,"o":{"a":8})" + std::string(",\"pad\":\"") + pad + "\"}", {"a"}, {"1"}},
      // a name asked twice gets the same value twice
      {R"({"a":1})", {"a", "a"}, {"1", "1"}},
      {R"({"":1,"b":2})", {"", "b"}, {"1", "2"}},
      // texts cut short give what was complete before the cut
      {R"({"a":1,"b":"unterminated)", {"a", "b"}, {"1", std::nullopt}},
      {R"({"a":12)", {"a"}, {std::nullopt}},
      {"[1,2]", {"a"}, {std::nullopt}},
      {"", {"a"}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_all(c.text, c.names), c.expected);
  }
}

// Every name answered as the one-name search (a full scan) answers it, on objects full of
// repeated, escaped and look-alike names.
TEST(JsonRawFindValues, AgreesWithOneNameSearch) {
  // Long names too: the scan for a later mention tests the text's last bytes apart.
  const char* const keys[] = {"a", "b", "ab", "\\u0061", "\\\"a", "a\\\\", "c", "a_rather_long_member_name",
                              "a_rather_long_membe\\u0072_name"};
  const char* const values[] = {"1", "\"a\"", "\"\\\"a\\\":2\"", "{\"a\":3}", "[\"a\",{\"b\":[]}]", "null",
                                "-2.5e3", "\"x y z x y z x y z\""};
  // The first name also stops at any backslash; each list puts another name first.
  const std::vector<std::vector<std::string>> name_lists = {
      {"a", "b", "ab", "\"a", "a\\", "zz", "a_rather_long_member_name"},
      {"a_rather_long_member_name", "a", "b"}};
  std::mt19937 rng(5);
  for (int round = 0; round < 6000; ++round) {
    const std::vector<std::string>& names = name_lists[round % 2];
    std::string text = "{";
    for (size_t m = 0, n = rng() % 9; m < n; ++m) {
      if (m) text += rng() % 2 ? ", " : ",";
      text += std::string("\"") + keys[rng() % std::size(keys)] + "\":" + values[rng() % std::size(values)];
    }
    text += "}";
    if (rng() % 10 == 0) text.resize(rng() % (text.size() + 1));  // cut short
    Found got = find_all(text, names);
    for (size_t k = 0; k < names.size(); ++k) {
      auto one = find_json_value_raw(text, names[k]);
      EXPECT_EQ(got[k], one ? std::optional<std::string>(std::string(*one)) : std::nullopt) << text << " " << names[k];
    }
  }
}

// Long string values are skipped in blocks: an escape or the closing quote at any place
// relative to a block still ends the string where it does, and a text cut inside the string
// still reads as incomplete.
TEST(JsonRawLongStrings, EscapesAndEndsAtEveryBlockPosition) {
  for (size_t len : {0, 1, 15, 16, 17, 31, 63, 64, 65, 79, 80, 81, 127, 128, 200}) {
    for (const char* escape : {"\\\"", "\\\\", ""}) {
      for (size_t at = 0; at <= len; ++at) {
        if (!*escape && at) break;  // without an escape, one case per length
        std::string body(len, 'w');
        body.insert(at, escape);
        const std::string text = "{\"s\":\"" + body + "\",\"b\":1}";
        SCOPED_TRACE(text);
        EXPECT_EQ(find_json_value_raw(text, "b"), std::optional<std::string_view>("1"));
        EXPECT_EQ(find_json_value_raw(text, "s"), std::optional<std::string_view>("\"" + body + "\""));
        std::string out;
        ASSERT_TRUE(set_json_keys_raw(text, std::vector<RawMemberEdit>{{"b", "2"}}, out));
        EXPECT_EQ(out, "{\"s\":\"" + body + "\",\"b\":2}");
        // Cut before the closing quote: no member after it, and no complete object.
        const std::string cut = text.substr(0, 6 + body.size());
        EXPECT_EQ(find_json_value_raw(cut, "b"), std::nullopt);
        std::string none;
        EXPECT_FALSE(set_json_keys_raw(cut, std::vector<RawMemberEdit>{{"b", "2"}}, none));
      }
    }
  }
}

}  // namespace
}  // namespace qd
