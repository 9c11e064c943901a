// Field tables, binary payloads and field index files: exact bytes of small examples,
// corrupt and truncated input, and searches checked against a std::map model.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/field_index_file.h"
#include "core/payload_store.h"
#include "format/binary_payload.h"
#include "format/field_table.h"
#include "test_support.h"
#include "util/crc.h"

namespace qd {
namespace {

using test::J;

// Builds a byte string from small ints, keeping only the low eight bits of each, so 0xFF and 255
// give the same byte.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(char(uint8_t(b)));
  return out;
}

// Writes the 32-bit value little-endian, lowest byte first; le64 below puts the low word before
// the high word.
std::string le32(uint32_t v) { return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)}); }

std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// Stores the raw IEEE-754 bits of the double, little-endian, so -0.0, infinities and NaN keep
// their exact bit patterns.
std::string f64(double d) { return le64(std::bit_cast<uint64_t>(d)); }

// Adds names in the given order and keeps duplicates; the first test shows that a repeated name
// takes a new entry.
FieldTable table_of(std::vector<std::string> names) {
  FieldTable t;
  for (auto& n : names) t.add(std::move(n));
  return t;
}

// ---------------- field tables ----------------

std::string qdft(const std::string& body, int version = 1) {
  // The header is the four magic bytes, one version byte and the CRC-32 of the body, so the body
  // starts at offset 9 and byte 5 is the CRC's lowest byte.
  return "QDFT" + bytes({version}) + le32(crc32(body.data(), body.size())) + body;
}

// The body is a count and then length-prefixed names; a duplicate name stays in names, but find
// reports the later index.
TEST(FieldTableBlob, ExactBytesAndTheLaterDuplicateInTheLookup) {
  FieldTable t = table_of({"a", "b", "a"});
  std::string body = bytes({3, 1, 'a', 1, 'b', 1, 'a'});
  EXPECT_EQ(encode_field_table(t), qdft(body));
  auto back = decode_field_table(qdft(body));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->names, (std::vector<std::string>{"a", "b", "a"}));
  // "a" sits at entries 0 and 2, and the lookup answers 2.
  EXPECT_EQ(back->find("a"), 2u);
  EXPECT_EQ(back->find("b"), 1u);
  EXPECT_FALSE(back->find("c"));
}

// The tables cover no names, one empty name, a multi-byte UTF-8 name and a 300-byte name, which is
// longer than any one-byte length.
TEST(FieldTableBlob, RoundTrips) {
  const std::vector<std::vector<std::string>> tables = {
      {}, {""}, {"age", "name", "\xC3\xA9t\xC3\xA9"}, {std::string(300, 'x'), "y"}};
  for (const auto& names : tables) {
    auto back = decode_field_table(encode_field_table(table_of(names)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->names, names);
  }
}

TEST(FieldTableBlob, WhatDecodesAndWhatDoesNot) {
  std::string good = qdft(bytes({1, 1, 'a'}));
  std::string bad_crc = good;
  // Flips a bit in the stored CRC and leaves the body intact, so only the checksum comparison can
  // reject it.
  bad_crc[5] ^= 1;
  // The CRC is correct for an empty body, so the checksum passes but there is no count byte to
  // read.
  std::string empty_body_crc = "QDFT" + bytes({1}) + le32(crc32("", 0));
  struct Case {
    const char* what;
    std::string blob;
    std::optional<std::vector<std::string>> names;
  };
  // Two accepted cases are easy to miss: bytes after the last name are ignored, and the count 0x81
  // 0x00 is a two-byte number that still means 1.
  const Case cases[] = {
      {"one name", good, std::vector<std::string>{"a"}},
      {"empty table", qdft(bytes({0})), std::vector<std::string>{}},
      {"trailing bytes under the crc", qdft(bytes({1, 1, 'a', 9, 9})), std::vector<std::string>{"a"}},
      {"long-form count", qdft(bytes({0x81, 0x00, 1, 'a'})), std::vector<std::string>{"a"}},
      {"no count byte", empty_body_crc, std::nullopt},
      {"eight bytes", good.substr(0, 8), std::nullopt},
      {"empty", "", std::nullopt},
      {"wrong magic", "QDFX" + good.substr(4), std::nullopt},
      {"version 2", qdft(bytes({1, 1, 'a'}), 2), std::nullopt},
      {"crc", bad_crc, std::nullopt},
      {"truncated", good.substr(0, good.size() - 1), std::nullopt},
      {"name past the end", qdft(bytes({1, 5, 'a'})), std::nullopt},
      {"count past the names", qdft(bytes({2, 1, 'a'})), std::nullopt},
      {"huge count", qdft(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})), std::nullopt},
      {"unfinished number", qdft(bytes({0x80})), std::nullopt},
      {"invalid utf-8 name", qdft(bytes({2, 1, 'a', 1, 0xFF})), std::nullopt},
      {"surrogate name", qdft(bytes({1, 3, 0xED, 0xA0, 0x80})), std::nullopt},
  };
  // Comparing has_value first means names are compared only when both sides decoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = decode_field_table(c.blob);
    ASSERT_EQ(t.has_value(), c.names.has_value());
    if (t) {
      EXPECT_EQ(t->names, *c.names);
    }
  }
}

// ---------------- binary payloads ----------------

std::string record(const std::string& value) {
  // A record is the form byte 2, the CRC-32 of the value, and then the value, which starts at
  // offset 5.
  return bytes({2}) + le32(crc32(value.data(), value.size())) + value;
}

// Nested arrays `levels` deep around a null.
std::string nested_arrays(size_t levels) {
  // Each level adds an array tag with count 1, so levels = 2 gives 7,1,7,1,0 and the null is the
  // innermost element.
  std::string v;
  for (size_t i = 0; i < levels; ++i) v += bytes({7, 1});
  return v + bytes({0});
}

// The case names give each tag: 0 null, 1 false, 2 true, 3 zigzag signed, 4 double, 5 unsigned, 6
// string, 7 array, 8 object; any other tag is rejected.
TEST(BinaryPayload, DecodesByTag) {
  FieldTable t = table_of({"age", "name"});
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    std::string value;
    std::optional<std::string> json;  // none: malformed
  };
  // Worked case: "object age 42" has one member with field index 0 and value 3,0x54; zigzag turns
  // 84 into 42. In "zigzag min", the ten-byte number 2^64-1 zigzags to -2^63.
  const Case cases[] = {
      {"null", bytes({0}), "null"},
      {"false", bytes({1}), "false"},
      {"true", bytes({2}), "true"},
      {"zigzag -1", bytes({3, 1}), "-1"},
      {"zigzag 1", bytes({3, 2}), "1"},
      {"zigzag min", bytes({3}) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "-9223372036854775808"},
      {"float", bytes({4}) + f64(2.5), "2.5"},
      {"infinity", bytes({4}) + f64(INFINITY), std::nullopt},
      {"nan", bytes({4}) + f64(NAN), std::nullopt},
      {"short float", bytes({4, 0, 0, 0}), std::nullopt},
      {"unsigned max", bytes({5}) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       std::to_string(u64max)},
      {"eleven-byte number", bytes({5}) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0}),
       std::nullopt},
      {"string", bytes({6, 2, 'h', 'i'}), "\"hi\""},
      {"string past the end", bytes({6, 3, 'h', 'i'}), std::nullopt},
      {"string length overflowing the position",
       bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'x'}), std::nullopt},
      {"invalid utf-8", bytes({6, 1, 0xC3}), std::nullopt},
      {"array", bytes({7, 2, 5, 1, 0}), "[1,null]"},
      {"array short of elements", bytes({7, 3, 5, 1, 0}), std::nullopt},
      {"array claiming 2^64-1 elements", bytes({7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0}),
       std::nullopt},
      {"object age 42", bytes({8, 1, 0, 3, 0x54}), "{\"age\":42}"},
      {"members come out by name", bytes({8, 2, 1, 6, 1, 'x', 0, 5, 7}), "{\"age\":7,\"name\":\"x\"}"},
      {"a repeated member keeps the later value", bytes({8, 2, 0, 5, 1, 0, 5, 2}), "{\"age\":2}"},
      {"field index 2^32 + 1 is entry 1", bytes({8, 1, 0x81, 0x80, 0x80, 0x80, 0x10, 2}), "{\"name\":true}"},
      {"field index outside the table", bytes({8, 1, 2, 0}), std::nullopt},
      {"object claiming 2^64-1 members", bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0}),
       std::nullopt},
      {"tag 9", bytes({9}), std::nullopt},
      {"tag 255", bytes({255}), std::nullopt},
      {"no value", "", std::nullopt},
      {"trailing bytes under the crc", bytes({5, 3, 0xEE, 0xEE}), "3"},
      {"128 levels", nested_arrays(128), std::string(128, '[') + "null" + std::string(128, ']')},
      {"129 levels", nested_arrays(129), std::nullopt},
  };
  // Each value is wrapped in a valid record, so only the value bytes decide acceptance; the table
  // gives index 0 as age and index 1 as name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decode_binary_payload(record(c.value), t);
    ASSERT_EQ(v.has_value(), c.json.has_value());
    if (v) {
      EXPECT_EQ(v->to_json(), *c.json);
    }
  }
}

// A non-negative zigzag value comes back as U64 and a negative one as I64, and a float keeps the
// sign of -0.0.
TEST(BinaryPayload, IntegerKindsAndNegativeZero) {
  FieldTable t;
  auto minus_one = decode_binary_payload(record(bytes({3, 1})), t);
  ASSERT_TRUE(minus_one);
  EXPECT_EQ(minus_one->kind(), JsonValue::Kind::I64);
  auto one = decode_binary_payload(record(bytes({3, 2})), t);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind(), JsonValue::Kind::U64);
  auto zero = decode_binary_payload(record(bytes({4}) + f64(-0.0)), t);
  ASSERT_TRUE(zero && zero->kind() == JsonValue::Kind::F64);
  EXPECT_TRUE(std::signbit(zero->as_f64()));
}

// Every damaged record must fail both the full decode and the one-field read; the intact record
// decodes only with a table that has entry 0.
TEST(BinaryPayload, RecordChecks) {
  FieldTable t = table_of({"age"});
  std::string good = record(bytes({8, 1, 0, 3, 0x54}));
  std::string flipped_crc = good;
  // Byte 1 is the CRC's lowest byte. The last value byte 0x54 becomes 0x55, which is still a valid
  // number, so only the CRC catches it.
  flipped_crc[1] ^= 1;
  std::string flipped_value = good;
  flipped_value[good.size() - 1] ^= 1;
  std::string form_1 = good;
  // Form byte 1 is refused even though the CRC and the value are intact.
  form_1[0] = 1;
  const std::pair<const char*, std::string> bad[] = {
      {"crc", flipped_crc},      {"value under the crc", flipped_value}, {"form byte", form_1},
      {"header only", record("")}, {"four bytes", good.substr(0, 4)},      {"truncated", good.substr(0, good.size() - 1)},
  };
  for (const auto& [what, rec] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(decode_binary_payload(rec, t));
    EXPECT_FALSE(read_binary_payload_field(rec, "age", t));
  }
  EXPECT_TRUE(decode_binary_payload(good, t));
  // An empty table has no entry 0, so the member's field index is out of range.
  EXPECT_FALSE(decode_binary_payload(good, FieldTable{}));
}

TEST(BinaryPayload, ReadsOneField) {
  // Member 0 is "a" holding [1,[2]], member 1 is "b" holding "x", and member 2 repeats "a" with 9.
  // The "a" case yields the first member, whereas a full decode keeps the later one.
  FieldTable t = table_of({"a", "b", "c"});
  // {"a": [1, [2]], "b": "x", "a": 9}: member 0 holds a nested array, a later member repeats it.
  std::string obj = record(bytes({8, 3, 0, 7, 2, 5, 1, 7, 1, 5, 2, 1, 6, 1, 'x', 0, 5, 9}));
  struct Case {
    const char* name;
    std::string rec;
    std::optional<std::string> json;
  };
  // Members before the wanted one are only skipped. Skipping checks structure, so a bad tag fails,
  // but it does not check UTF-8 or finite floats. The wanted value itself is fully decoded.
  const Case cases[] = {
      {"b", obj, "\"x\""},                                       // skips the nested array
      {"a", obj, "[1,[2]]"},                                     // the first matching member wins
      {"c", obj, std::nullopt},                                  // in the table, not in the record
      {"zz", obj, std::nullopt},                                 // not in the table
      {"a", record(bytes({7, 1, 5, 1})), std::nullopt},          // not an object
      {"b", record(bytes({8, 2, 0, 9, 1, 5, 1})), std::nullopt},  // malformed member before it
      {"b", record(bytes({8, 2, 0, 6, 1, 0xFF, 1, 5, 1})), "1"},  // skipping checks no UTF-8
      {"b", record(bytes({8, 2, 0, 4}) + f64(INFINITY) + bytes({1, 5, 1})), "1"},
      {"b", record(bytes({8, 1, 1, 6, 1, 0xFF})), std::nullopt},  // the wanted value must decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_binary_payload_field(c.rec, c.name, t);
    ASSERT_EQ(v.has_value(), c.json.has_value());
    if (v) {
      EXPECT_EQ(v->to_json(), *c.json);
    }
  }
  // With an empty table, field index 0 names no field, so the read fails.
  EXPECT_FALSE(read_binary_payload_field(obj, "a", FieldTable{}));

  // The object is the first of 128 levels: a member nesting 127 more is skipped, 128 more is not.
  for (size_t more : {127u, 128u}) {
    // Member 0 is the nested arrays and member 1 (name "b") is unsigned 4; both readers must agree
    // on the depth limit.
    std::string rec = record(bytes({8, 2, 0}) + nested_arrays(more) + bytes({1, 5, 4}));
    EXPECT_EQ(read_binary_payload_field(rec, "b", t).has_value(), more == 127) << more;
    EXPECT_EQ(decode_binary_payload(rec, t).has_value(), more == 127) << more;
  }
}

TEST(BinaryPayload, SkipMatchesDecodeOnWellFormedValues) {
  FieldTable t = table_of({"k"});
  const std::string values[] = {bytes({0}), bytes({3, 0x80, 0x01}), bytes({4}) + f64(1.5),
                                bytes({6, 2, 'o', 'k'}), bytes({8, 1, 0, 7, 2, 0, 2}), nested_arrays(128)};
  for (const auto& v : values) {
    // A trailing 0xAA must not be consumed: skipping and decoding each report the end of the
    // value, not the end of the buffer.
    std::string with_tail = v + bytes({0xAA});
    size_t skipped = 0, decoded = 0;
    EXPECT_TRUE(skip_binary_value(with_tail, &skipped));
    EXPECT_TRUE(decode_binary_value(with_tail, &decoded, t));
    EXPECT_EQ(skipped, v.size());
    EXPECT_EQ(decoded, v.size());
  }
  size_t pos = 0;
  // Skipping has the same 129-level limit as decoding.
  EXPECT_FALSE(skip_binary_value(nested_arrays(129), &pos));
}

TEST(BinaryPayload, EncodesWhatDecodesBack) {
  FieldTable t;
  // The encoder adds "age" to the empty table and writes 42 with the unsigned tag 5, not the
  // zigzag tag 3.
  EXPECT_EQ(encode_binary_payload(J(R"({"age":42})"), t), record(bytes({8, 1, 0, 5, 42})));
  EXPECT_EQ(t.names, (std::vector<std::string>{"age"}));
  const char* docs[] = {
      R"({"age":42,"name":"Ada","tags":["x",{"age":-7}],"ok":true,"none":null})",
      R"([-9223372036854775808,18446744073709551615,0,-0.0,1e300,"\u00e9"])",
      R"({"":{"":{}}})",
      R"("just text")",
  };
  // One table serves all documents, so it grows as new names appear and earlier names keep their
  // indexes.
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    JsonValue v = J(doc);
    auto rec = encode_binary_payload(v, t);
    ASSERT_TRUE(rec);
    EXPECT_EQ(decode_binary_payload(*rec, t), v);
    // A table read back from its blob decodes the same record.
    EXPECT_EQ(decode_binary_payload(*rec, *decode_field_table(encode_field_table(t))), v);
  }
  // The order shows that members are visited by name, not in text order; the nested "age" reuses
  // entry 0, and "" comes from the third document.
  EXPECT_EQ(t.names, (std::vector<std::string>{"age", "name", "none", "ok", "tags", ""}));
  // Non-finite floats are written as null, as JSON text writes them.
  EXPECT_EQ(decode_binary_payload(*encode_binary_payload(JsonValue(INFINITY), t), t), JsonValue(nullptr));
}

// Levels alternate between an object with key "k" and a one-element array around a null; the
// outermost value counts as a level, so 128 encodes and 129 returns nothing.
TEST(BinaryPayload, EncoderStopsAt128Levels) {
  for (size_t levels : {128u, 129u}) {
    JsonValue v(nullptr);
    for (size_t i = 0; i < levels; ++i) {
      if (i % 2) v = JsonValue(JsonArray{std::move(v)});
      else v = JsonValue::object({{"k", std::move(v)}});
    }
    FieldTable t;
    auto rec = encode_binary_payload(v, t);
    ASSERT_EQ(rec.has_value(), levels == 128) << levels;
    if (rec) {
      EXPECT_EQ(decode_binary_payload(*rec, t), v);
    }
  }
}

// The store's key_dictionary serves as the field table, and append returns the offset and length
// to read back.
TEST(BinaryPayload, PayloadStoreReadsTheBinaryForm) {
  PayloadStore store;
  JsonValue doc = J(R"({"b":[1,2],"a":"x"})");
  auto rec = encode_binary_payload(doc, store.key_dictionary());
  ASSERT_TRUE(rec);
  auto loc = store.append(*rec);
  EXPECT_EQ(store.read_value(loc.offset, loc.length), doc);
  // The text output lists members by name, whatever order the source used.
  EXPECT_EQ(store.read_json_text(loc.offset, loc.length), R"({"a":"x","b":[1,2]})");
  std::string broken = *rec;
  // Changing the last value byte breaks the CRC, so both read paths refuse it.
  broken.back() ^= 1;
  auto bad = store.append(broken);
  EXPECT_FALSE(store.read_value(bad.offset, bad.length));
  EXPECT_FALSE(store.read_json_text(bad.offset, bad.length));
}

// ---------------- field index files ----------------

FieldKey num(double d) { return FieldKey::number(d); }
// Shorthands used to build index keys.
FieldKey str(std::string s) { return FieldKey::string(std::move(s)); }

TEST(FieldIndexFile, ExactBytesOfATwoKeyIndex) {
  BtreeIndex index;
  index[num(1.0)] = {7, 9};
  index[str("a")] = {5};
  // Layout: 16-byte header, then 24-byte entries (key offset, key length, ids offset, id count).
  // Keys start at 64: tag 2 plus eight float bytes end at 73, and tag 3 plus 'a' end at 75. Five
  // zero bytes pad to 80, the ids 7 and 9 fill 80 to 96, and id 5 fills 96 to 104.
  std::string expected = std::string("QDFIDX\0\0", 8) + le64(2) +              //
                         le64(64) + le32(9) + le64(80) + le32(2) +           // entry 0
                         le64(73) + le32(2) + le64(96) + le32(1) +           // entry 1
                         bytes({2}) + f64(1.0) + bytes({3, 'a'}) +           // keys
                         std::string(5, '\0') + le64(7) + le64(9) + le64(5);  // padding, ids
  ASSERT_EQ(expected.size(), 104u);
  EXPECT_EQ(encode_field_index(index), expected);
  // An empty index is only the magic and a zero count, 16 bytes.
  EXPECT_EQ(encode_field_index(BtreeIndex{}), std::string("QDFIDX\0\0", 8) + le64(0));
}

TEST(FieldIndexFile, SearchesOfTheTwoKeyIndex) {
  BtreeIndex index;
  index[num(1.0)] = {7, 9};
  index[str("a")] = {5};
  auto fi = FieldIndex::from_bytes(encode_field_index(index));
  ASSERT_TRUE(fi);
  using B = FieldIndexBound;
  EXPECT_EQ(fi->get(num(1.0)), (std::vector<NodeId>{7, 9}));
  EXPECT_FALSE(fi->get(num(2.0)));
  // Number 1.0 sorts before string "a", so an open upper bound returns both lists in key order.
  EXPECT_EQ(fi->range(B::included(num(1.0)), B::unbounded()), (std::vector<NodeId>{7, 9, 5}));
  // No key lies strictly between the two keys, so the result is empty.
  EXPECT_EQ(fi->range(B::excluded(num(1.0)), B::excluded(str("a"))), std::vector<NodeId>{});
  EXPECT_EQ(fi->range(B::unbounded(), B::unbounded()), (std::vector<NodeId>{7, 9, 5}));
  // A lower bound above the upper bound gives an empty result rather than an error.
  EXPECT_EQ(fi->range(B::included(num(5)), B::included(num(3))), std::vector<NodeId>{});
  // true asks for descending order, so the string key comes first.
  auto down = fi->scan_ordered(true);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].first, str("a"));
  EXPECT_EQ(down[1].second, (std::vector<NodeId>{7, 9}));
}

// decode_field_key never fails. Empty input, an unknown tag or a short number gives null; a
// missing bool byte gives false; extra bytes are ignored; invalid UTF-8 is replaced with U+FFFD.
TEST(FieldIndexFile, DecodesStoredKeys) {
  struct Case {
    std::string stored;
    FieldKey key;
  };
  const Case cases[] = {
      {"", FieldKey::null()},
      {bytes({0, 1, 2}), FieldKey::null()},
      {bytes({9, 'x'}), FieldKey::null()},
      {bytes({1}), FieldKey::boolean(false)},
      {bytes({1, 0}), FieldKey::boolean(false)},
      {bytes({1, 2}), FieldKey::boolean(true)},
      {bytes({2}) + f64(-0.0).substr(0, 7), FieldKey::null()},
      {bytes({2}) + f64(-0.0) + "tail", num(-0.0)},
      {bytes({3}), str("")},
      {bytes({3, 'a', 0xFF, 'b'}), str("a\xEF\xBF\xBD" "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    FieldKey k = decode_field_key(c.stored);
    EXPECT_EQ(k, c.key);
    // Number here can only be the -0.0 case, and its sign must survive decoding.
    if (k.kind == FieldKey::Kind::Number) {
      EXPECT_TRUE(std::signbit(k.num));
    }
  }
}

// Searches over a file agree with std::map over the same keys, including the keys whose
// order is easy to get wrong (signed zeros, infinities, NaNs, prefixes, Null and Bool).
TEST(FieldIndexFile, SearchesAgreeWithAMapModel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FieldKey> universe = {
      FieldKey::null(), FieldKey::boolean(false), FieldKey::boolean(true), num(-nan), num(-INFINITY),
      num(-1e300), num(-1), num(-0.0), num(0.0), num(1e-300), num(1), num(1.5), num(INFINITY), num(nan),
      str(""), str("a"), str("ab"), str("b"), str("\xC3\xA9"), str(std::string(1, '\x7f'))};
  // A fixed seed makes every round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    BtreeIndex model;
    for (const auto& k : universe) {
      // Each key is kept with probability about one half and gets 0 to 3 ids.
      if (rng() % 2) continue;
      std::vector<NodeId> ids(rng() % 4);
      // Two 32-bit draws fill the whole 64-bit id, so the high bits of stored ids are exercised
      // too.
      for (auto& id : ids) id = rng() | (uint64_t(rng()) << 32);
      model[k] = ids;  // an empty list too: stored and found like any other
    }
    auto fi = FieldIndex::from_bytes(encode_field_index(model));
    ASSERT_TRUE(fi);
    ASSERT_EQ(fi->size(), model.size());

    // The model position is the index of an iterator within the sorted map.
    auto pos_of = [&](BtreeIndex::const_iterator it) { return uint64_t(std::distance(model.cbegin(), it)); };
    for (const auto& k : universe) {
      auto it = model.lower_bound(k);
      bool found = it != model.end() && it->first == k;
      // search gives the lower-bound position whether or not the key is present, so a missing key
      // reports where it would be inserted.
      EXPECT_EQ(fi->search(k), (FieldIndex::Position{found, pos_of(it)}));
      if (found) {
        EXPECT_EQ(fi->get(k), it->second);
      } else {
        EXPECT_FALSE(fi->get(k));
      }
    }

    using B = FieldIndexBound;
    // The unbounded bound plus included and excluded versions of all 20 keys give 41 bounds, so
    // each round checks 1681 ranges.
    std::vector<B> bounds = {B::unbounded()};
    for (const auto& k : universe) {
      bounds.push_back(B::included(k));
      bounds.push_back(B::excluded(k));
    }
    for (const auto& lo : bounds) {
      for (const auto& hi : bounds) {
        std::vector<NodeId> want;
        for (const auto& [k, ids] : model) {
          FieldKeyLess less;
          // An included lower bound admits keys not less than it, and an excluded one only keys
          // greater than it. The upper bound mirrors this. Both use the same FieldKeyLess
          // ordering.
          bool above = lo.kind == B::Kind::Unbounded || (lo.kind == B::Kind::Included ? !less(k, lo.key) : less(lo.key, k));
          bool below = hi.kind == B::Kind::Unbounded || (hi.kind == B::Kind::Included ? !less(hi.key, k) : less(k, hi.key));
          if (above && below) want.insert(want.end(), ids.begin(), ids.end());
        }
        ASSERT_EQ(fi->range(lo, hi), want);
      }
    }

    std::vector<std::pair<FieldKey, std::vector<NodeId>>> up;
    // The model's id lists are converted with to_vector to match the type scan_ordered returns.
    for (const auto& [k, ids] : model) up.emplace_back(k, ids.to_vector());
    EXPECT_EQ(fi->scan_ordered(false), up);
    EXPECT_EQ(fi->scan_ordered(true), std::vector(up.rbegin(), up.rend()));
  }
}

TEST(FieldIndexFile, RejectsEntriesPointingOutside) {
  BtreeIndex index;
  index[num(1.0)] = {7, 9};
  index[str("a")] = {5};
  const std::string good = encode_field_index(index);
  auto patched = [&](size_t at, std::string with) {
    std::string b = good;
    b.replace(at, with.size(), with);
    return b;
  };
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"count beyond the entries", patched(8, le64(4))},
      {"count near 2^64", patched(8, le64(~uint64_t(0) / 24 + 1))},
      {"key offset past the end", patched(16, le64(104))},
      {"key offset near 2^64", patched(16, le64(~uint64_t(0)))},
      {"key length past the end", patched(24, le32(41))},
      {"ids offset past the end", patched(28, le64(200))},
      {"ids offset near 2^64", patched(28, le64(~uint64_t(0) - 3))},
      {"id count past the end", patched(36, le32(4))},
      {"id count near 2^32", patched(36, le32(~uint32_t(0)))},
      {"keys out of order", patched(40, le64(60))},
      {"id lists overlapping", patched(52, le64(88))},
      {"truncated", good.substr(0, 103)},
      {"fifteen bytes", good.substr(0, 15)},
      {"other magic", patched(0, "QDFIDY")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(FieldIndex::from_bytes(c.file));
  }
  EXPECT_TRUE(FieldIndex::from_bytes(good));
  // Bytes after the last id list do not make the file invalid.
  EXPECT_TRUE(FieldIndex::from_bytes(good + "more"));
}

// load has three outcomes: an index, no index (short, foreign or missing file), or an I/O error.
TEST(FieldIndexFile, LoadsFromDisk) {
  char tmpl[] = "/tmp/quendal-fieldidx-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::filesystem::path dir(tmpl);
  auto write = [&](const std::string& name, const std::string& content) {
    FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  write("empty.bin", std::string("QDFIDX\0\0", 8) + le64(0));
  write("short.bin", std::string("QDFIDX\0\0", 8) + std::string(7, '\0'));
  write("other.bin", std::string(16, 'x'));
  // A directory with an index file's name cannot be read as a file, which gives the Io error.
  std::filesystem::create_directory(dir / "sub.bin");

  auto empty = FieldIndex::load(dir / "empty.bin");
  ASSERT_TRUE(empty && *empty);
  EXPECT_FALSE((*empty)->get(FieldKey::null()));
  EXPECT_TRUE((*empty)->range(FieldIndexBound::unbounded(), FieldIndexBound::unbounded()).empty());
  EXPECT_TRUE((*empty)->scan_ordered(false).empty());
  // Searching an empty index reports not found at position 0.
  EXPECT_EQ((*empty)->search(str("x")), (FieldIndex::Position{false, 0}));
  for (const char* passed_over : {"short.bin", "other.bin", "missing.bin"}) {
    auto r = FieldIndex::load(dir / passed_over);
    ASSERT_TRUE(r) << passed_over;
    EXPECT_FALSE(*r) << passed_over;
  }
  auto unreadable = FieldIndex::load(dir / "sub.bin");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::Io);
  std::filesystem::remove_all(dir);
}

// A name is "fieldidx_", the decimal hash, "_", two hex digits for each byte of the field, and
// ".bin"; an empty field leaves the hex part empty.
TEST(FieldIndexFile, FileNamesBothWays) {
  EXPECT_EQ(field_index_file_name(42, "age"), "fieldidx_42_616765.bin");
  EXPECT_EQ(field_index_file_name(18446744073709551615u, "\xC3\xA9"), "fieldidx_18446744073709551615_c3a9.bin");
  EXPECT_EQ(field_index_file_name(0, ""), "fieldidx_0_.bin");
  struct Case {
    const char* name;
    std::optional<FieldIndexKey> key;
  };
  // The parser accepts a leading plus, leading zeros and upper- or mixed-case hex. It rejects
  // overflow, signs alone, empty or spaced digits, odd or non-hex digits, a second underscore,
  // bytes that are not valid UTF-8 or a surrogate, and any other prefix or suffix.
  const Case cases[] = {
      {"fieldidx_42_616765.bin", FieldIndexKey{42, "age"}},
      {"fieldidx_+42_616765.bin", FieldIndexKey{42, "age"}},
      {"fieldidx_0042_616765.bin", FieldIndexKey{42, "age"}},
      {"fieldidx_42_C3A9.bin", FieldIndexKey{42, "\xC3\xA9"}},
      {"fieldidx_42_c3A9.bin", FieldIndexKey{42, "\xC3\xA9"}},
      {"fieldidx_7_.bin", FieldIndexKey{7, ""}},
      {"fieldidx_18446744073709551615_61.bin", FieldIndexKey{18446744073709551615u, "a"}},
      {"fieldidx_18446744073709551616_61.bin", std::nullopt},  // overflow
      {"fieldidx_-1_61.bin", std::nullopt},
      {"fieldidx_+_61.bin", std::nullopt},
      {"fieldidx__61.bin", std::nullopt},
      {"fieldidx_4 2_61.bin", std::nullopt},
      {"fieldidx_42_616.bin", std::nullopt},      // odd count of digits
      {"fieldidx_42_6g.bin", std::nullopt},
      {"fieldidx_42_61_62.bin", std::nullopt},
      {"fieldidx_42_ff.bin", std::nullopt},       // not UTF-8
      {"fieldidx_42_eda080.bin", std::nullopt},   // a surrogate
      {"fieldidx_42.bin", std::nullopt},
      {"fieldidx_42_61.bin.tmp", std::nullopt},
      {"fieldidx_42_61.BIN", std::nullopt},
      {"Fieldidx_42_61.bin", std::nullopt},
      {"fieldidx_.bin", std::nullopt},
      {"fieldidx.bin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_field_index_file_name(c.name), c.key);
  }
  // Round trip through both functions, including a four-byte UTF-8 character and a space.
  for (const auto& [hash, field] : std::vector<std::pair<uint64_t, std::string>>{{1, "x"}, {99, "\xF0\x9F\x98\x80 y"}}) {
    EXPECT_EQ(parse_field_index_file_name(field_index_file_name(hash, field)), (FieldIndexKey{hash, field}));
  }
}

}  // namespace
}  // namespace qd
