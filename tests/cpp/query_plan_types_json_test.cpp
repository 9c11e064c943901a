// Metric and Literal names in JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "query/plan_types_json.h"
#include "test_support.h"

namespace qd {
namespace {

TEST(MetricJson, NamesBothWays) {
  // The enum's underlying values follow this order, 0 to 3, as the loop checks against i.
  const Metric all[] = {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1};
  const char* texts[] = {"\"Cosine\"", "\"L2\"", "\"Dot\"", "\"L1\""};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(uint8_t(all[i]), i);
    std::string out;
    metric_to_json(all[i], out);
    // A unit variant is written as a bare quoted name, and reading it back must give the same
    // Metric.
    EXPECT_EQ(out, texts[i]);
    auto back = test::read_whole(out, metric_from_json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all[i]);
  }
}

TEST(MetricJson, ReaderTable) {
  struct Case {
    const char* text;
    std::optional<Metric> ok;
    const char* err;
  };
  // The reader also accepts an object with exactly one variant key whose value is null. Names are
  // case-sensitive, and an object with no key or with two keys is rejected with "expected value".
  const Case cases[] = {
      {"{\"L2\":null}", Metric::L2, nullptr},
      {" { \"Dot\" : null } ", Metric::Dot, nullptr},
      {"\"cosine\"", std::nullopt, "unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1`"},
      {"\"l2\"", std::nullopt, "unknown variant `l2`"},
      {"{\"l2\":null}", std::nullopt, "unknown variant `l2`"},
      {"{\"L2\":1}", std::nullopt, "invalid type: integer `1`, expected unit"},
      {"{\"L2\":nul}", std::nullopt, "expected ident"},
      {"{}", std::nullopt, "expected value"},
      {"{\"L2\":null,\"L1\":null}", std::nullopt, "expected value"},
      {"{\"L2\":null", std::nullopt, "EOF while parsing an object"},
      {"{1:null}", std::nullopt, "key must be a string"},
      {"{\"L2\" null}", std::nullopt, "expected `:`"},
      {"3", std::nullopt, "expected value"},
      {"", std::nullopt, "EOF while parsing a value"},
  };
  test::expect_reads(cases, [](const char* text) { return test::read_whole(text, metric_from_json); });
}

TEST(LiteralJson, WritesEachVariant) {
  struct Case {
    Literal lit;
    const char* text;
  };
  // Number is written with a fractional part even for whole values, so 3 becomes 3.0; a Str value
  // has its quote escaped.
  const Case cases[] = {
      {Literal::null(), "\"Null\""},
      {Literal::boolean(true), "{\"Bool\":true}"},
      {Literal::boolean(false), "{\"Bool\":false}"},
      {Literal::number(3), "{\"Number\":3.0}"},
      {Literal::number(-0.25), "{\"Number\":-0.25}"},
      {Literal::str("a\"b"), "{\"Str\":\"a\\\"b\"}"},
      {Literal::str(""), "{\"Str\":\"\"}"},
  };
  for (const Case& c : cases) {
    std::string out;
    literal_to_json(c.lit, out);
    EXPECT_EQ(out, c.text);
    auto back = test::read_whole(out, literal_from_json);
    ASSERT_TRUE(back.has_value()) << back.error().full_message();
    EXPECT_EQ(*back, c.lit);
  }
  // Variant names are matched case-sensitively, so "str" finds nothing.
  EXPECT_EQ(literal_variant_from_name("Str"), Literal::Kind::Str);
  EXPECT_EQ(literal_variant_from_name("str"), std::nullopt);
}

TEST(LiteralJson, ReaderTable) {
  struct Case {
    const char* text;
    std::optional<Literal> ok;
    const char* err;
  };
  // A Number accepts integer text up to 18446744073709551615, read as a double. The variants that
  // carry a value cannot appear as bare strings, and an object-form Null must have exactly null as
  // its value.
  const Case cases[] = {
      {"{\"Null\":null}", Literal::null(), nullptr},
      {"{\"Number\":3}", Literal::number(3.0), nullptr},
      {"{\"Number\":18446744073709551615}", Literal::number(18446744073709551615.0), nullptr},
      {"{\"Str\":\"\"}", Literal::str(""), nullptr},
      {"{\"Number\":\"3\"}", std::nullopt, "invalid type: string \"3\", expected f64"},
      {"{\"Number\":null}", std::nullopt, "invalid type: null, expected f64"},
      {"{\"Bool\":1}", std::nullopt, "expected a boolean"},
      {"{\"Str\":1}", std::nullopt, "expected a string"},
      {"\"Str\"", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {"\"Bool\"", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {"{\"Bool\":true,\"Str\":\"x\"}", std::nullopt, "expected value"},
      {"\"Int\"", std::nullopt, "unknown variant `Int`, expected one of `Null`, `Bool`, `Number`, `Str`"},
      {"{\"Null\":0}", std::nullopt, "expected unit"},
      {"[]", std::nullopt, "expected value"},
  };
  test::expect_reads(cases, [](const char* text) { return test::read_whole(text, literal_from_json); });
}

}  // namespace
}  // namespace qd
