// Log record byte forms: exact binary and JSON bytes, the JSON reader's leniency and
// refusals, and every kind through both forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exec/schema_json.h"
#include "format/wal_record.h"
#include "format/wal_record_fields.h"
#include "test_support.h"

namespace qd {
namespace {

using std::nullopt;

// "01 0a ff" -> bytes.
std::string unhex(std::string_view hex) {
  // Each byte is two hex digits. Single spaces may separate the pairs, so a length field can be
  // written as a group such as "01000000".
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Base 16 turns a pair such as "ff" into 255, which the char cast stores as the byte 0xff.
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

using test::hex;

// What a decode gave, as text for the failure messages: the JSON form or the error.
std::string describe(const Result<WalEntry>& r) {
  // A successful decode is printed in its JSON form (binary = false), so a mismatch shows as
  // readable text even for binary input.
  return r ? encode_wal_entry(*r, false) : "error: " + r.error().message;
}

// When `want` is nullopt, the decode must fail with InvalidData. Only binary mode pins the
// message, because every binary failure reads the same; JSON messages are checked in their own
// test. Otherwise the decoded entry must equal `want` exactly.
void expect_decodes(std::string_view payload, bool binary, const std::optional<WalEntry>& want) {
  auto got = decode_wal_entry(payload, binary);
  if (!want) {
    ASSERT_FALSE(got) << describe(got);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    if (binary) {
      EXPECT_EQ(got.error().message, "bad binary WAL frame");
    }
    return;
  }
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, *want) << describe(got);
}

// Non-finite floats check that both forms carry them. The JSON form writes them as the strings
// "NaN", "Infinity" and "-Infinity".
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One record of every kind, each field distinct and some with bytes that need escaping.
std::vector<WalEntry> every_kind() {
  // The order must follow WalEntry's alternatives, index 0 through 16. The first test checks this.
  // The vector mixes -0.0f, the smallest subnormal 1e-45f and the largest finite f32, and now_ms
  // takes the int64 minimum.
  return {
      wal::Put{"u1", R"({"name":"Ann \"A\""})"},
      wal::Remove{"caf\xC3\xA9"},
      wal::Link{"u1", "u2", "knows"},
      wal::LinkMeta{"u1", "u2", "knows", R"({"since":2020})"},
      wal::Unlink{"u1", "u2", "knows"},
      wal::UnlinkWhere{"u1", "u2", "knows", R"({"w":1})"},
      wal::UpdateEdge{"u1", "u2", "knows", R"({"w":1})", R"({"w":2})"},
      wal::CreateTable{"users", R"({"collection":"users","fields":[]})"},
      wal::PutVector{"u1", "emb", {0.5f, -0.0f, 1e-45f, 3.4028235e38f, kNaN, kInf, -kInf, 0.1f}},
      wal::CreateIndex{"users", "btree", {"age", "", "name\t"}},
      wal::DropTable{"users"},
      wal::DropIndex{"users", "hash", "age"},
      wal::AlterTable{"users", alter_table_op_to_json(alter::RenameTable{"people"})},
      wal::Update{R"([{"Scan":"users"}])", R"([["n",3]])", std::numeric_limits<int64_t>::min()},
      wal::TxnBegin{},
      wal::TxnEnd{},
      wal::Unknown{},
  };
}

TEST(FormatWalRecord, EveryKindReadsBackFromBothForms) {
  std::vector<WalEntry> entries = every_kind();
  // Because the sample count must equal the variant size, adding a kind to WalEntry fails here
  // until it has a sample.
  ASSERT_EQ(entries.size(), std::variant_size_v<WalEntry>);
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].index(), i) << "one sample per kind, in order";
  // The extra entries cover empty strings, an empty vector, an empty field list, a named index and
  // a stored Put, none of which every_kind has.
  entries.push_back(wal::Put{"", "", true});
  entries.push_back(wal::PutVector{"s", "f", {}});
  entries.push_back(wal::CreateIndex{"c", "gin", {}});
  entries.push_back(wal::CreateIndex{"c", "gin", {"f"}, "i1"});
  entries.push_back(wal::Update{"[]", "[]", -1});
  for (bool binary : {true, false}) {
    for (const WalEntry& e : entries) {
      std::string bytes = encode_wal_entry(e, binary);
      // Binary bytes are traced as hex because they are mostly unprintable.
      SCOPED_TRACE(binary ? hex(bytes) : bytes);
      expect_decodes(bytes, binary, e);
      // The appending overload adds the same bytes behind what is there.
      std::string out = "xy";
      encode_wal_entry(e, binary, out);
      EXPECT_EQ(out, "xy" + bytes);
    }
  }
}

// The layout is one tag byte, then each string as a 4-byte little-endian length and its bytes. For
// example, Remove{"a"} is 01, 01000000 (length 1), then 61 ('a'). Lists and vectors carry a 4-byte
// count first, floats are their little-endian IEEE bits (1.0f is 0000803f), and now_ms is 8
// little-endian bytes. Tags are not variant indices: CreateTable is alternative 7 but tag 05.
TEST(FormatWalRecord, BinaryBytes) {
  struct Case {
    WalEntry entry;
    const char* bytes;
  };
  const Case cases[] = {
      {wal::Remove{"a"}, "01 01000000 61"},
      {wal::TxnBegin{}, "0b"},
      {wal::TxnEnd{}, "0c"},
      {wal::Unknown{}, "ff"},
      // The two later edge kinds carry the last tags, not their declaration positions.
      {wal::UnlinkWhere{"a", "b", "c", "d"}, "0e 01000000 61 01000000 62 01000000 63 01000000 64"},
      {wal::UpdateEdge{"a", "b", "c", "d", "e"}, "0f 01000000 61 01000000 62 01000000 63 01000000 64 01000000 65"},
      {wal::Put{"", "{}"}, "00 00000000 02000000 7b7d"},
      {wal::Put{"a", "{}", true}, "00 01000000 61 02000000 7b7d 01"},
      {wal::Link{"a", "b", "c"}, "02 01000000 61 01000000 62 01000000 63"},
      {wal::CreateTable{"t", "{}"}, "05 01000000 74 02000000 7b7d"},
      {wal::PutVector{"a", "f", {}}, "06 01000000 61 01000000 66 00000000"},
      {wal::PutVector{"a", "f", {1.0f, -kInf}}, "06 01000000 61 01000000 66 02000000 0000803f 000080ff"},
      {wal::CreateIndex{"t", "hash", {"x", "yz"}}, "07 01000000 74 04000000 68617368 02000000 01000000 78 02000000 797a"},
      // A name trails the fields, written only when given.
      {wal::CreateIndex{"t", "hash", {"x"}, "i"}, "07 01000000 74 04000000 68617368 01000000 01000000 78 01000000 69"},
      {wal::DropTable{"t"}, "08 01000000 74"},
      {wal::DropIndex{"t", "m", "f"}, "09 01000000 74 01000000 6d 01000000 66"},
      {wal::AlterTable{"t", "{}"}, "0a 01000000 74 02000000 7b7d"},
      {wal::Update{"[]", "", -1}, "0d 02000000 5b5d 00000000 ffffffffffffffff"},
      {wal::Update{"", "", 0x0102030405060708}, "0d 00000000 00000000 0807060504030201"},
  };
  for (const Case& c : cases) {
    // Comparing hex strings makes a mismatch show readable bytes. The JSON form names which entry
    // failed.
    EXPECT_EQ(hex(encode_wal_entry(c.entry, true)), hex(unhex(c.bytes))) << encode_wal_entry(c.entry, false);
  }
}

TEST(FormatWalRecord, BinaryDecoding) {
  struct Case {
    const char* bytes;
    std::optional<WalEntry> want;  // nullopt: "bad binary WAL frame"
  };
  // A tag past the known ones, such as 10, 80 or ff, decodes to Unknown and its remaining bytes
  // are ignored. A known tag must use up exactly its fields, so "0b 0b 0b" fails. Strings must be
  // valid UTF-8: overlong forms, encoded surrogates and broken sequences are refused.
  const Case cases[] = {
      {"10", wal::Unknown{}},
      {"ff 00 01 02", wal::Unknown{}},
      {"80", wal::Unknown{}},
      {"", nullopt},
      {"00 05000000 6162", nullopt},             // slug claims 5 bytes, has 2
      {"00 01000000 61", nullopt},               // Put ends after its slug
      {"01 010000", nullopt},                    // length field cut
      {"01 01000000 61 99", nullopt},            // a byte past the record
      {"0b", wal::TxnBegin{}},
      {"0b 0b 0b", nullopt},
      {"01 02000000 c328", nullopt},             // invalid UTF-8
      {"01 03000000 eda080", nullopt},           // an encoded surrogate
      {"01 02000000 c080", nullopt},             // overlong
      {"01 02000000 c3a9", wal::Remove{"\xC3\xA9"}},
      {"01 00000000", wal::Remove{""}},
      // Counts far beyond the payload fail when the bytes run out.
      {"06 00000000 00000000 ffffffff 0000803f", nullopt},
      {"07 00000000 00000000 ffffffff 00000000", nullopt},
      {"07 00000000 00000000 02000000 00000000", nullopt},
      {"0d 00000000 00000000 ffffffffffffff", nullopt},  // now_ms one byte short
      {"0d 00000000 00000000 ffffffffffffffff", wal::Update{"", "", -1}},
      // The marks after the payload field: 01 stored, then 02 in place, and nothing more.
      {"00 00000000 00000000 01", wal::Put{"", "", true}},
      {"00 00000000 00000000 01 02", wal::Put{"", "", true, true}},
      {"00 00000000 00000000 01 ff", nullopt},
      {"00 00000000 00000000 01 02 02", nullopt},
      {"00 00000000 00000000 02", nullopt},
      {"00 00000000 00000000 02 01", nullopt},
      {"00 00000000 00000000", wal::Put{"", "", false}},
      // A create_index record's name: one text after the fields, never empty, nothing after it.
      {"07 00000000 00000000 00000000 01000000 69", wal::CreateIndex{"", "", {}, "i"}},
      {"07 00000000 00000000 00000000 00000000", nullopt},
      {"07 00000000 00000000 00000000 01000000 69 00", nullopt},
      {"07 00000000 00000000 00000000 02000000 69", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Every case goes through expect_decodes, so each refusal must carry exactly the "bad binary
    // WAL frame" message.
    expect_decodes(unhex(c.bytes), true, c.want);
  }
}

// Each strict prefix of each sample is tried, from the empty string up to one byte short. Each one
// must fail. No sample ends in an optional trailer (no stored Put, no named index), so every
// prefix cuts a required field.
TEST(FormatWalRecord, BinaryPayloadCutAnywhereInsideItsFieldsFails) {
  for (const WalEntry& e : every_kind()) {
    std::string bytes = encode_wal_entry(e, true);
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(hex(bytes.substr(0, n)));
      expect_decodes(bytes.substr(0, n), true, nullopt);
    }
  }
}

// Members appear in a fixed order with "op" first. JSON payloads such as meta, op_json or
// steps_json are written as escaped strings, not nested values. Optional members like "name" and
// "stored" appear only when set. Floats take the shortest digits that read back to the same f32,
// with ".0" added when integral, so 0.1f prints as 0.1 and 16777216.0f as 16777216.0.
TEST(FormatWalRecord, JsonBytes) {
  struct Case {
    WalEntry entry;
    const char* text;
  };
  const Case cases[] = {
      {wal::Put{"u1", R"({"name":"Ann"})"}, R"({"op":"put","slug":"u1","payload":"{\"name\":\"Ann\"}"})"},
      {wal::LinkMeta{"u1", "u2", "knows", R"({"since":2020})"},
       R"({"op":"link_meta","from":"u1","to":"u2","edge_type":"knows","meta":"{\"since\":2020}"})"},
      {wal::PutVector{"u1", "embedding", {0.5f, 1.0f, -2.25f}},
       R"({"op":"put_vector","slug":"u1","field":"embedding","data":[0.5,1.0,-2.25]})"},
      {wal::CreateIndex{"users", "btree", {"age", "name"}},
       R"({"op":"create_index","collection":"users","method":"btree","fields":["age","name"]})"},
      {wal::CreateIndex{"users", "btree", {"age"}, "i1"},
       R"({"op":"create_index","collection":"users","method":"btree","fields":["age"],"name":"i1"})"},
      {wal::AlterTable{"users", alter_table_op_to_json(alter::RenameTable{"people"})},
       R"({"op":"alter_table","collection":"users","op_json":"{\"op\":\"rename_table\",\"new_name\":\"people\"}"})"},
      {wal::TxnEnd{}, R"({"op":"txn_end"})"},
      {wal::TxnBegin{}, R"({"op":"txn_begin"})"},
      {wal::Unknown{}, R"({"op":"unknown"})"},
      {wal::UnlinkWhere{"a", "b", "c", "{}"}, R"({"op":"unlink_where","from":"a","to":"b","edge_type":"c","props":"{}"})"},
      {wal::UpdateEdge{"a", "b", "c", "{}", "{}"},
       R"({"op":"update_edge","from":"a","to":"b","edge_type":"c","props":"{}","sets":"{}"})"},
      {wal::Update{"[]", "[]", -5}, R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-5})"},
      {wal::Update{"", "", std::numeric_limits<int64_t>::min()},
       R"({"op":"update","steps_json":"","updates_json":"","now_ms":-9223372036854775808})"},
      {wal::Put{"a", "{}", true}, R"({"op":"put","slug":"a","payload":"{}","stored":true})"},
      // Escapes: quote, reverse solidus, tab, 0x01, then raw é, solidus and 0x7F.
      {wal::Remove{"\"\\\t\x01\xC3\xA9/\x7F"}, "{\"op\":\"remove\",\"slug\":\"\\\"\\\\\\t\\u0001\xC3\xA9/\x7F\"}"},
      {wal::Remove{"\b\f\n\r\x1F"}, R"({"op":"remove","slug":"\b\f\n\r\u001f"})"},
      // Plain decimals for exponents -6 through 12, exponent form beyond; shortest f32 digits.
      {wal::PutVector{"", "", {1.0f, 12.34f, 1e12f, 1e13f, 1e-6f, 1.5e-7f, 0.0f, -0.0f, 0.1f, 16777216.0f, -3.4028235e38f}},
       R"({"op":"put_vector","slug":"","field":"","data":[1.0,12.34,1000000000000.0,1e13,0.000001,1.5e-7,0.0,-0.0,0.1,)"
       R"(16777216.0,-3.4028235e38]})"},
      {wal::PutVector{"", "", {kNaN, kInf, -kInf, 1e-45f}},
       R"({"op":"put_vector","slug":"","field":"","data":["NaN","Infinity","-Infinity",1e-45]})"},
  };
  // The whole encoding is compared as one string, so member order, spacing and escape spelling are
  // all fixed.
  for (const Case& c : cases) EXPECT_EQ(encode_wal_entry(c.entry, false), c.text);
}

TEST(FormatWalRecord, JsonReading) {
  struct Case {
    const char* text;
    std::optional<WalEntry> want;  // nullopt: refused
  };
  // Floats must land on a finite f32 that is nonzero when the text is nonzero. 1e39 overflows and
  // 1e-50 rounds to zero, so both are refused. 1e-40 is a subnormal and is accepted.
  const Case cases[] = {
      // Member order; unknown members and other kinds' members refused (an unknown kind's skipped).
      {R"({"slug":"u1","op":"remove"})", wal::Remove{"u1"}},
      {R"({"payload":"{}","slug":"a","op":"put"})", wal::Put{"a", "{}"}},
      {R"({"op":"remove","slug":"u1","payload":"x"})", nullopt},
      {R"({"op":"remove","slug":"u1","extra":[1,{"a":null}]})", nullopt},
      {R"({"payload":"{}","x":{"op":1},"slug":"a","op":"put"})", nullopt},
      {R"({"op":"link","to":"b","edge_type":"e","from":"a"})", wal::Link{"a", "b", "e"}},
      // Tags: exact and case-sensitive; anything unrecognised is Unknown.
      {R"({"op":"truncate"})", wal::Unknown{}},
      {R"({"op":"unknown","x":1})", wal::Unknown{}},
      {R"({"op":"Put","slug":"a","payload":"{}"})", wal::Unknown{}},
      {R"({"op":"re\u006dove","slug":"a"})", wal::Remove{"a"}},
      {R"({"\u006fp":"remove","slug":"a"})", wal::Remove{"a"}},
      {R"({"op":5})", nullopt},
      {R"({"op":null})", nullopt},
      {R"({"slug":"u1"})", nullopt},
      {R"({})", nullopt},
      {R"({"op":"remove","op":"remove","slug":"u1"})", nullopt},
      {R"({"slug":"u1","op":"remove","op":"remove"})", nullopt},
      {R"({"op":"txn_end","op":"txn_end"})", nullopt},
      // Fields: each exactly once, of its own type.
      {R"({"op":"remove"})", nullopt},
      {R"({"op":"remove","slug":null})", nullopt},
      {R"({"op":"remove","slug":"a","slug":"a"})", nullopt},
      {R"({"op":"put","slug":"a"})", nullopt},
      {R"({"op":"put","slug":"a","payload":{}})", nullopt},
      {R"({"op":"link_meta","from":"a","to":"b","edge_type":"e","metadata":"{}"})", nullopt},
      {R"({"op":"create_index","collection":"c","method":"m","fields":["a",1]})", nullopt},
      {R"({"op":"create_index","collection":"c","method":"m","fields":"a"})", nullopt},
      {R"({"name":"i","op":"create_index","collection":"c","method":"m","fields":[]})", wal::CreateIndex{"c", "m", {}, "i"}},
      {R"({"op":"create_index","collection":"c","method":"m","fields":[],"name":""})", nullopt},
      {R"({"op":"create_index","collection":"c","method":"m","fields":[],"name":5})", nullopt},
      {R"({"op":"create_index","collection":"c","method":"m","fields":[],"name":"i","name":"i"})", nullopt},
      {R"({"op":"remove","slug":"a","name":"i"})", nullopt},
      {R"({"op":"txn_begin","id":7})", nullopt},
      // The array form.
      {R"(["remove","u1"])", wal::Remove{"u1"}},
      {R"(["put","a","{}"])", wal::Put{"a", "{}"}},
      {R"(["update","[]","[]",-1])", wal::Update{"[]", "[]", -1}},
      {R"(["create_index","c","m",["x"]])", wal::CreateIndex{"c", "m", {"x"}}},
      {R"(["txn_begin"])", wal::TxnBegin{}},
      {R"(["nope"])", wal::Unknown{}},
      {R"(["txn_begin",7])", nullopt},
      {R"(["remove"])", nullopt},
      {R"(["remove","a","b"])", nullopt},
      {R"(["put","a","{}",true])", nullopt},
      {R"([])", nullopt},
      {R"([5,"a"])", nullopt},
      // Other values.
      {"", nullopt},
      {"   ", nullopt},
      {R"("remove")", nullopt},
      {"null", nullopt},
      {"7", nullopt},
      // now_ms: an i64 integer only.
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-5})", wal::Update{"[]", "[]", -5}},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775807})",
       wal::Update{"", "", std::numeric_limits<int64_t>::max()}},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":1.0})", nullopt},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":1e3})", nullopt},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775808})", nullopt},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":-9223372036854775809})", nullopt},
      {R"({"op":"update","steps_json":"","updates_json":"","now_ms":"5"})", nullopt},
      // data: numbers to the nearest f32, the three non-finite names, nothing else.
      {R"({"op":"put_vector","slug":"s","field":"f","data":[1,2.5,-0.03]})", wal::PutVector{"s", "f", {1.0f, 2.5f, -0.03f}}},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[]})", wal::PutVector{"s", "f", {}}},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[0,-0,1e-40]})", wal::PutVector{"s", "f", {0.0f, -0.0f, 1e-40f}}},
      // A number put_vector refuses: it would come back infinite or as 0.
      {R"({"op":"put_vector","slug":"s","field":"f","data":[1e39]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[-1e39]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[1e-50]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[1e-300]})", nullopt},
      // Halfway between 1 and the next f32 plus a hair: rounding through f64 would give 1.
      {R"({"op":"put_vector","slug":"s","field":"f","data":[1.00000005960464477550]})",
       wal::PutVector{"s", "f", {1.00000012f}}},
      {R"({"op":"put_vector","slug":"s","field":"f","data":["NaN","Infinity","-Infinity"]})",
       wal::PutVector{"s", "f", {kNaN, kInf, -kInf}}},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[null]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":["1"]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":["nan"]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[[1]]})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":1})", nullopt},
      // What follows the value.
      {"{\"op\":\"txn_end\"} \n\t\r", wal::TxnEnd{}},
      {"\n {\"op\":\"txn_end\"}", wal::TxnEnd{}},
      {R"({"op":"txn_end"}{"op":"txn_end"})", nullopt},
      {R"({"op":"txn_end"},)", nullopt},
      {R"({"op":"txn_end"})", wal::TxnEnd{}},
      {R"({"op":"txn_end")", nullopt},
      {R"({"slug":"a","op":"remove")", nullopt},
      // Strings: escapes decoded, bad text refused.
      {R"({"op":"remove","slug":"\u00e9\ud83d\ude00"})", wal::Remove{"\xC3\xA9\xF0\x9F\x98\x80"}},
      {R"({"op":"remove","slug":"\ud800"})", nullopt},
      {"{\"op\":\"remove\",\"slug\":\"\xC3\x28\"}", nullopt},
      {"{\"op\":\"remove\",\"slug\":\"a\x01\"}", nullopt},
      // A Put's marks: booleans, each once, in place only when stored; no other kind has them.
      {R"({"op":"put","slug":"a","payload":"{}","stored":true})", wal::Put{"a", "{}", true}},
      {R"({"stored":true,"op":"put","slug":"a","payload":"{}"})", wal::Put{"a", "{}", true}},
      {R"({"op":"put","slug":"a","payload":"{}","stored":false})", wal::Put{"a", "{}", false}},
      {R"({"op":"put","slug":"a","payload":"{}","stored":true,"in_place":true})", wal::Put{"a", "{}", true, true}},
      {R"({"op":"put","slug":"a","payload":"{}","in_place":true})", nullopt},
      {R"({"op":"put","slug":"a","payload":"{}","stored":1})", nullopt},
      {R"({"op":"put","slug":"a","payload":"{}","stored":"true"})", nullopt},
      {R"({"op":"put","slug":"a","payload":"{}","stored":[true]})", nullopt},
      {R"({"op":"put","slug":"a","payload":"{}","stored":true,"stored":null})", nullopt},
      {R"({"op":"put","slug":"a","payload":"{}","stored":true,"stored":true})", nullopt},
      {R"({"op":"remove","slug":"a","stored":true})", nullopt},
      {R"({"op":"put_vector","slug":"s","field":"f","data":[],"in_place":true})", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_decodes(c.text, false, c.want);
    // decode_wal_entry in JSON mode is the reader itself.
    auto direct = read_wal_entry_json(c.text);
    EXPECT_EQ(bool(direct), bool(c.want));
  }
}

// With the record object as level one, 126 arrays inside make 127 levels, which are accepted as an
// Unknown. 127 arrays make 128 levels, which are refused.
TEST(FormatWalRecord, JsonNestingStopsAt127Levels) {
  // The record object is level 1; a member of a kind this build does not know adds `levels` more.
  auto record = [](size_t levels) {
    return R"({"op":"later","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  expect_decodes(record(126), false, wal::Unknown{});
  expect_decodes(record(127), false, nullopt);
  // The same limit when "op" comes last and the members are read a second time.
  expect_decodes(R"({"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"op":"later"})", false,
                 wal::Unknown{});
  // The message comes from the underlying JSON reader's depth check rather than a generic frame
  // error.
  auto err = decode_wal_entry(record(127), false);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("recursion limit exceeded"), std::string::npos) << err.error().message;
}

TEST(FormatWalRecord, JsonErrorsCarryTheReadersMessage) {
  auto e = decode_wal_entry(R"({"op":"remove","slug":"a","slug":"b"})", false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::InvalidData);
  // rfind from position 0 can only match at the start, so this is a prefix test. The column number
  // after it is not pinned.
  EXPECT_EQ(e.error().message.rfind("duplicate field `slug` at line 1 column ", 0), 0u) << e.error().message;
  e = decode_wal_entry(R"({"op":"remove"})", false);
  ASSERT_FALSE(e);
  // A missing member is reported by name with the same prefix check.
  EXPECT_EQ(e.error().message.rfind("missing field `slug`", 0), 0u) << e.error().message;
}

// parse_wal_op_tag reads one JSON string and returns the variant index, not the binary tag. For
// example, "put" gives 0, "alter_table" gives 12 and "txn_end" gives 15. Any other string,
// including "", "Put" and "unknown", gives 16, Unknown's index. Leading whitespace is skipped, and
// a value that is not a string is refused.
TEST(FormatWalRecord, OpTags) {
  struct Case {
    const char* text;
    int kind;  // -1: refused
  };
  const Case cases[] = {
      {R"("put")", 0},     {R"( "txn_end")", 15}, {R"("alter_table")", 12}, {R"("Put")", 16},
      {R"("unknown")", 16}, {R"("")", 16},         {R"("p\u0075t")", 0},    {"3", -1},
      {"null", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader r(c.text);
    auto k = walrec::parse_wal_op_tag(r);
    if (c.kind < 0) {
      ASSERT_FALSE(k);
      EXPECT_NE(k.error().message.find("expected variant identifier"), std::string::npos);
    } else {
      // full_message is printed on failure, giving more than the bare message.
      ASSERT_TRUE(k) << k.error().full_message();
      EXPECT_EQ(*k, c.kind);
    }
  }
}

}  // namespace
}  // namespace qd
