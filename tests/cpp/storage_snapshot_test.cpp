// snapshot.json and manifest.json codecs: exact written bytes, the header and version
// rules, each record's reader (both forms, missing, duplicate and unknown members, number
// forms) and the nesting bound. Read cases are tables of (input, what is written back or
// the error text).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "format/manifest.h"
#include "storage/snapshot.h"
#include "util/crc.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

// The smallest text any reader here accepts: a version and the two lists that must be present.
// Dropping `edges` or `version` gives the "missing field" errors checked below.
constexpr std::string_view kMinimal = R"({"version":3,"nodes":[],"edges":[]})";
// What a default Snapshot writes. The three flags are always written, even when false, and every
// optional list that is absent is left out. Reads that end in the minimal state are compared
// against this text.
constexpr std::string_view kMinimalWritten =
    R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[],"edges":[]})";

// The snapshot checksum computed apart from the code under test: CRC-32C of the header's
// first 12 bytes, then the text.
uint32_t crc32c_of_parts(std::string_view head, std::string_view text) {
  // The CRC is chained: the head's CRC seeds the text's, so the result covers bytes 0 to 11 and
  // then everything from byte 16 on. The four checksum bytes at 12 to 15 are skipped, so a
  // checksum can never cover itself.
  return crc32c_scalar(text.data(), text.size(), crc32c_scalar(head.data(), head.size()));
}

// Four bytes that, appended to `file` (a header and text), make its checksum 0: the CRC
// is linear, so the bytes are found by solving for them bit by bit.
std::string forge_crc32c_zero(const std::string& file) {
  // The checksum of `file` with a four-byte candidate tail appended to its text, least significant
  // byte first. The header's own checksum slot is ignored, as it is when a file is sealed.
  auto crc_with = [&](uint32_t tail) {
    // Everything past the 16-byte header, so the tail is appended to the text and not to the
    // header.
    std::string t = file.substr(16);
    for (int i = 0; i < 4; ++i) t += char(uint8_t(tail >> (8 * i)));
    return crc32c_of_parts(file.substr(0, 12), t);
  };
  // crc(tail) = crc(0) ^ L(tail) with L linear over GF(2): Gaussian elimination on 32 columns.
  uint32_t base = crc_with(0);
  // cols[b] is the change in the checksum that tail bit b alone causes. By linearity, the change
  // any tail causes is the XOR of the columns for its set bits.
  uint32_t cols[32];
  for (int b = 0; b < 32; ++b) cols[b] = crc_with(1u << b) ^ base;
  // rows[k] holds a reduced vector whose highest set bit is k, or 0 if none has been found yet.
  // combo[k] records which tail bits XOR together to produce it.
  uint32_t rows[32] = {}, combo[32] = {};
  // Reduce: basis vectors keyed by their top bit, each with the tail bits that make it.
  for (int b = 0; b < 32; ++b) {
    // v starts as column b and c as the single tail bit b. Both are reduced together so that c
    // always names the tail bits whose effects XOR to v.
    uint32_t v = cols[b], c = 1u << b;
    // Walk v's set bits from the top down. The loop stops early once v has been reduced to 0,
    // which means column b depends on earlier ones.
    for (int bit = 31; bit >= 0 && v; --bit) {
      if (!(v >> bit & 1)) continue;
      // No stored vector leads with this bit yet, so v becomes the one that does.
      if (!rows[bit]) {
        rows[bit] = v, combo[bit] = c;
        break;
      }
      // Cancel the leading bit with the stored row and fold that row's tail bits into c. Either
      // the next set bit leads, or v becomes 0.
      v ^= rows[bit], c ^= combo[bit];
    }
  }
  // The checksum must go from base to 0, so the tail's effect must equal base. Reducing `want` to
  // 0 with the rows collects that tail in `tail`.
  uint32_t want = base, tail = 0;
  // Top bit down: each set bit of want is cleared by its row, which only touches that bit and
  // lower ones. A bit with no row would stay set, and the ASSERT_EQ in the caller would catch it.
  for (int bit = 31; bit >= 0; --bit) {
    if (want >> bit & 1) want ^= rows[bit], tail ^= combo[bit];
  }
  // Same byte order as crc_with, so the bytes appended by the caller give exactly the tail that
  // was solved for.
  std::string out;
  for (int i = 0; i < 4; ++i) out += char(uint8_t(tail >> (8 * i)));
  return out;
}

// A 16-byte header: the magic (so eight bytes, since the text starts at byte 16), then `low` as
// the version word in bytes 8 to 11, then `high` in the checksum slot at bytes 12 to 15. With
// `high` left at 0, the reads below treat the file as carrying no checksum. header(3, 1) instead
// claims a checksum that cannot match.
std::string header(uint32_t low, uint32_t high = 0) {
  std::string h(kSnapshotMagic);
  for (int i = 0; i < 4; ++i) h += char(uint8_t(low >> (8 * i)));
  for (int i = 0; i < 4; ++i) h += char(uint8_t(high >> (8 * i)));
  return h;
}

// Writes a record list the way the snapshot writes its lists: brackets, commas, and each record
// appending its own JSON to `out`.
template <class T>
std::string write_list(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    list[i].to_json(out);
  }
  return out + "]";
}
// For lists that may be absent. A null read comes back as "absent", so a case can tell null apart
// from an empty list, which writes "[]".
template <class T>
std::string write_list(const std::optional<std::vector<T>>& list) {
  return list ? write_list(*list) : "absent";
}

// A read as text: what the result writes back, or "error: " and the message.
template <class R>
std::string outcome(const R& r) {
  // full_message appends the position, " at line L column C", which is why the expected texts
  // carry it. Some checks below compare `.message` alone and expect no position.
  if (!r) return "error: " + r.error().full_message();
  // Whole-record results (a Snapshot) write themselves as a string. List results, from the
  // per-record from_slice readers, have no such member and are written with write_list.
  if constexpr (requires { r->to_json(); }) {
    return r->to_json();
  } else {
    return write_list(*r);
  }
}

// One row of a read table, fed to check_reads or to a loop of its own.
struct ReadCase {
  std::string input;
  // "=" keeps rows short when a read must write back byte for byte what it was given.
  std::string want;  // the text written back, "=" for the input itself, or "error: ..."
};

// `read` is a from_slice function. Every row is decoded and rendered through outcome, and each
// failure reports the input that caused it.
template <class Read>
void check_reads(const std::vector<ReadCase>& cases, Read read) {
  for (const auto& c : cases) {
    // Expanding "=" here keeps the comparison the same for round-trip rows and rewrite rows.
    std::string want = c.want == "=" ? c.input : c.want;
    EXPECT_EQ(outcome(read(c.input)), want) << c.input;
  }
}

// A node that carries its payload inline, with the offset, length, collection and spatial members
// left unset. Unset members are not written.
SnapNode payload_node(std::string slug, JsonValue payload) {
  SnapNode n;
  n.slug = std::move(slug);
  n.payload = std::move(payload);
  return n;
}

// An HNSW record with only its field and metric chosen. The rest stay at their defaults, which
// write as version 0, m 16, ef_construction 200, an empty graph and a null entry point.
SnapHnsw hnsw(std::string field, Metric metric = Metric::Cosine) {
  SnapHnsw h;
  h.field = std::move(field);
  h.metric = metric;
  return h;
}

// `depth` nested empty arrays; for example, 3 gives "[[[]]]", which is three levels of nesting.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------- root record and file

TEST(SnapshotRoot, WritesMembersInDeclaredOrderAndLeavesAbsentListsOut) {
  // A default Snapshot writes exactly the minimal form, with no optional list engaged.
  Snapshot s;
  EXPECT_EQ(s.to_json(), kMinimalWritten);

  // A chained assignment sets all three flags to true.
  s.is_disk_backed = s.topology_in_files = s.has_vector_files = true;
  // Payload keys are given as b, a and written back as a, b: payloads are written with their keys
  // sorted.
  s.nodes.push_back(payload_node("a/1", J(R"({"b":1,"a":2})")));
  // An edge without meta writes no "meta" member at all.
  s.edges.push_back({"a/1", "a/2", "knows", std::nullopt});
  // Engaged but empty, so it writes "schemas":[]. Presence matters, not length.
  s.schemas.emplace();
  s.vectors = std::vector<SnapVector>{{"a/1", "emb", {0.5f}}};
  s.hnsw_indexes = std::vector<SnapHnsw>{};
  s.btree_indexes = std::vector<SnapBtree>{{7, "age", {}}};
  // Members come in a fixed order: version, the three flags, nodes, edges, then each engaged
  // optional list in declared order.
  EXPECT_EQ(s.to_json(),
            R"({"version":3,"is_disk_backed":true,"has_vector_files":true,"topology_in_files":true,)"
            R"("nodes":[{"slug":"a/1","payload":{"a":2,"b":1}}],"edges":[{"from":"a/1","to":"a/2","edge_type":"knows"}],)"
            R"("schemas":[],"vectors":[{"slug":"a/1","field":"emb","data":[0.5]}],"hnsw_indexes":[],)"
            R"("btree_indexes":[{"collection_hash":7,"field":"age","entries":[]}]})");
}

// A file sealed as the writers seal it: `header` and `text`, the checksum put in.
std::string sealed(std::string header, std::string_view text) {
  // seal_snapshot_file works in place. It writes the checksum into the header and may append line
  // breaks to the text, as the zero-checksum case below shows.
  std::string file = std::move(header) + std::string(text);
  seal_snapshot_file(file);
  return file;
}

TEST(SnapshotRoot, FileStartsWithMagicVersionThreeAndChecksum) {
  // The default snapshot's file bytes, checked piece by piece: fixed prefix, independent checksum,
  // text, then a full decode.
  std::string bytes = Snapshot{}.to_file_bytes();
  // The first twelve bytes do not depend on the text for a version-3 file; only the four checksum
  // bytes after them do.
  EXPECT_EQ(bytes.substr(0, 12), std::string("QDSNAP\0\0\x03\0\0\0", 12));
  // Recomputed outside the code under test, from the prefix and the expected text.
  EXPECT_EQ(read_snapshot_header(bytes).checksum, crc32c_of_parts(bytes.substr(0, 12), kMinimalWritten));
  EXPECT_EQ(bytes.substr(16), kMinimalWritten);
  auto back = decode_snapshot_file(bytes);
  ASSERT_TRUE(back) << back.error().message();
  // A decode that passes the checksum must give back the value that was written.
  EXPECT_EQ(*back, Snapshot{});
}

// Every single-bit flip anywhere in a sealed file must make the decode fail.
TEST(SnapshotRoot, ChecksumCatchesEveryFlippedBitAndIsNeverZero) {
  std::string bytes = Snapshot{}.to_file_bytes();
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = bytes;
      bad[at] = char(bad[at] ^ (1 << bit));
      auto got = decode_snapshot_file(bad);
      // A flip in the magic leaves headerless text, which does not parse.
      ASSERT_FALSE(got) << at << " " << bit;
      // Bytes 8 onward are the version word, the checksum slot and the text, and all of them are
      // covered by the checksum. A flip there must be flagged as damage and not as a parse or
      // version error. A flip in the first eight bytes only has to fail.
      if (at >= 8) EXPECT_TRUE(got.error().damaged) << at << " " << bit;
    }
  }
  // A text whose checksum would be 0 gets line breaks until it is not; it reads the same.
  std::string zero = header(3) + std::string(kMinimal);
  zero += forge_crc32c_zero(zero);
  ASSERT_EQ(crc32c_of_parts(zero.substr(0, 12), zero.substr(16)), 0u);
  std::string file = zero;
  // A stored 0 would look like the empty checksum slot that header() leaves, so sealing must move
  // the checksum off 0.
  seal_snapshot_file(file);
  // Sealing only appends. The original text, forged tail included, is kept as a prefix.
  EXPECT_EQ(file.substr(0, zero.size()).substr(16), zero.substr(16));
  EXPECT_NE(read_snapshot_header(file).checksum, 0u);
  // All that was appended is line breaks, and at least one was added.
  EXPECT_TRUE(file.substr(zero.size()).find_first_not_of('\n') == std::string::npos && file.size() > zero.size());
}

// Every optional list is filled, with values at the edges of their types: u64 and u32 maxima, very
// large and very small doubles, the largest finite f32, a subnormal f32, negative zero, and
// strings with control bytes.
TEST(SnapshotRoot, RoundTripsEveryRecordKind) {
  Snapshot s;
  SnapNode reference;
  reference.slug = "r/1";
  // Unlike payload_node, this node refers to its payload by offset and length, at their type
  // maxima.
  reference.payload_offset = UINT64_MAX;
  reference.payload_len = UINT32_MAX;
  reference.collection = "r";
  reference.spatial_meta = SpatialMeta{1.5, -2.25, 0, 0.1, 1e-300, -1e300};
  s.nodes = {payload_node("p/1", J(R"({"x":[1,2.5,"t",null,{"y":true}]})")), reference};
  s.edges = {{"p/1", "r/1", "e", J(R"({"_key":"k","w":0.1})")}, {"r/1", "p/1", "e", std::nullopt}};
  TableSchema t;
  t.collection = "people";
  t.fields.emplace_back();
  t.fields.back().name = "age";
  t.fields.back().ty = ColumnType::Integer;
  t.indexes.range = {"age"};
  s.schemas = std::vector<TableSchema>{t};
  // One vector has an empty data list, which must stay empty rather than become absent.
  s.vectors = std::vector<SnapVector>{{"p/1", "emb", {0.1f, -3.4028235e38f, 1e-45f, -0.0f}}, {"r/1", "emb", {}}};
  SnapHnsw h = hnsw("emb", Metric::L1);
  h.version = 1;
  h.m = 8;
  h.ef_construction = UINT64_MAX;
  h.graph.level_mult = 0.36067376022224085;
  // Graph nodes are keyed by u64 and hold lists of neighbour ids. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold exactly, so equality after the round trip shows that ids are never
  // read through a double.
  h.graph.nodes[UINT64_MAX] = {{1, 9007199254740993ull}, {}};
  h.graph.nodes[0] = {{}};
  // The entry point is written as a two-element array, [UINT64_MAX, 1].
  h.graph.entry_point = {{UINT64_MAX, 1}};
  s.hnsw_indexes = std::vector<SnapHnsw>{h};
  s.btree_indexes = std::vector<SnapBtree>{
      {UINT64_MAX,
       "f\t\"",
       {{Literal::null(), {1}}, {Literal::boolean(false), {}}, {Literal::number(-0.0), {UINT64_MAX, 0}},
        {Literal::str("\x01"), {2}}}}};

  auto back = decode_snapshot_file(s.to_file_bytes());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  ASSERT_TRUE(back->btree_indexes);
  // Equality may not tell -0.0 from 0.0, so the sign bit of the Number key is checked directly.
  EXPECT_TRUE(std::signbit((*back->btree_indexes)[0].entries[2].first.as_number()));
}

// A table of headers and versions. A newer version without a checksum gets the unchecked error. A
// newer version behind a valid checksum gets the newer-format error. Damage gets its own message,
// and short or foreign-magic input is parsed as plain text.
TEST(SnapshotRoot, HeaderAndVersionRules) {
  // Without a checksum the version may be damaged; with one it is the writer's.
  const std::string refused4 = unchecked_snapshot_version_error("snapshot.json", 4);
  const std::string refused5 = unchecked_snapshot_version_error("snapshot.json", 5);
  // Rows to note: header(2) with text version 5 is refused as 5, because the text's version is
  // checked too. header(3) with text version 1 is accepted and keeps version 1. Version 4 in the
  // array form is refused like the object form.
  const std::vector<ReadCase> cases = {
      {header(3) + std::string(kMinimal), std::string(kMinimalWritten)},
      {std::string(kMinimal), std::string(kMinimalWritten)},
      // A newer header is refused before its text is looked at.
      {header(4) + "not json", refused4},
      {header(2) + R"({"version":5,"nodes":[],"edges":[]})", refused5},
      {R"({"version":5,"nodes":[],"edges":[]})", refused5},
      {R"([4,false,false,false,[],[],null,null,null,null])", refused4},
      {header(3) + R"({"version":1,"nodes":[],"edges":[]})",
       R"({"version":1,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[],"edges":[]})"},
      // Bytes 12 to 15 are not part of the version: they hold the checksum.
      {header(3, 1) + std::string(kMinimal),
       "quendal: `snapshot.json` is damaged: its checksum differs from the one in its header"},
      {sealed(header(3), kMinimal), std::string(kMinimalWritten)},
      {sealed(header(4), "not json"), newer_snapshot_format_error(4)},
      {sealed(header(3), R"({"version":6,"nodes":[],"edges":[]})"), newer_snapshot_format_error(6)},
      {header(4294967295u) + "{}", unchecked_snapshot_version_error("snapshot.json", 4294967295u)},
      // Fewer than 16 bytes, or another magic: headerless text.
      {"{}", "error: missing field `version` at line 1 column 2"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"QDSNAX\0\0\x03\0\0\0\0\0\0\0{}", "error: expected value at line 1 column 1"},
  };
  // Decodes each row and turns the outcome into text, the written-back JSON or an error, for
  // comparison.
  for (const auto& c : cases) {
    auto got = decode_snapshot_file(c.input);
    // Version and damage errors are compared by their message alone, because the expected texts
    // are the ready-made messages. Plain parse errors get the "error: " prefix used elsewhere.
    std::string text = got ? got->to_json()
                           : got.error().newer_version || got.error().damaged ? got.error().message()
                                                                              : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.input;
  }
  // The text "{" would fail to parse. Still, the error carries newer_version 4, so a sealed newer
  // header is refused before its text is parsed.
  auto refused = decode_snapshot_file(sealed(header(4), "{"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().newer_version, 4u);
  EXPECT_EQ(refused.error().message(),
            "this database was written by a newer quendal (snapshot format v4; this build supports up to v3). Your "
            "data is intact \xE2\x80\x94 this is a version check, not corruption.\n"
            "  \xE2\x86\x92 Upgrade quendal to the version that wrote it, then open normally.\n"
            "  \xE2\x86\x92 Or open it with that newer quendal and run `quendal migrate <db>` to rewrite it in a format "
            "this build can read.");
}

TEST(SnapshotRoot, ReaderRules) {
  // gin_indexes with nested content, an unknown "x" and a null schemas are all skipped. Members
  // may come in any order, so this reads back as the minimal snapshot.
  const std::string gin_and_unknown =
      R"({"gin_indexes":{"a":[[1],[2,{"b":[]}]]},"version":3,"x":null,"nodes":[],"edges":[],"schemas":null})";
  // Object-form rules: a null optional list reads as absent, trailing whitespace is allowed but
  // other trailing text is not, and duplicate members are refused even when skipped. Integers must
  // be unsigned, with no quotes and no fraction. The array form takes ten or eleven values; the
  // eleventh is dropped on write, and a twelfth is trailing text.
  check_reads(
      {
          {gin_and_unknown, std::string(kMinimalWritten)},
          {R"({"version":3,"nodes":[],"edges":[],"schemas":[],"vectors":null,"btree_indexes":[]})",
           R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[],)"
           R"("edges":[],"schemas":[],"btree_indexes":[]})"},
          {std::string(kMinimal) + "\n  \r\t", std::string(kMinimalWritten)},
          {std::string(kMinimal) + " x", "error: trailing characters at line 1 column 37"},
          {R"({"version":3,"nodes":[],"nodes":[],"edges":[]})", "error: duplicate field `nodes` at line 1 column 32"},
          {R"({"version":3,"nodes":[],"edges":[],"gin_indexes":1,"gin_indexes":2})",
           "error: duplicate field `gin_indexes` at line 1 column 65"},
          {R"({"version":3,"nodes":[]})", "error: missing field `edges` at line 1 column 24"},
          {R"({"edges":[],"nodes":[]})", "error: missing field `version` at line 1 column 23"},
          {R"({"version":"3","nodes":[],"edges":[]})",
           "error: invalid type: string \"3\", expected u32 at line 1 column 14"},
          {R"({"version":3.0,"nodes":[],"edges":[]})",
           "error: invalid type: floating point `3.0`, expected u32 at line 1 column 14"},
          {R"({"version":3,"is_disk_backed":1,"nodes":[],"edges":[]})",
           "error: invalid type: integer `1`, expected a boolean at line 1 column 31"},
          {R"({"version":3,"nodes":{},"edges":[]})", "error: invalid type: map, expected a sequence at line 1 column 22"},
          {"5", "error: invalid type: integer `5`, expected struct Snapshot at line 1 column 1"},
          // The array form: ten values at least; the eleventh (gin_indexes) may be left off.
          {R"([3,true,false,true,[],[],[],null,null,null])",
           R"({"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,"nodes":[],)"
           R"("edges":[],"schemas":[]})"},
          {R"([3,false,false,false,[],[],null,null,null,null,{"x":1}])", std::string(kMinimalWritten)},
          {R"([3,false,false,false,[],[]])",
           "error: invalid length 6, expected struct Snapshot with 11 elements at line 1 column 27"},
          {R"([3,false,false,false,[],[],null,null,null,null,null,0])", "error: trailing characters at line 1 column 53"},
      },
      Snapshot::from_slice);
}

TEST(SnapshotRoot, DataFilesFollowTheListsInTheObjectFormOnly) {
  Snapshot s;
  // Sizes and checksums at their u64 and u32 maxima must come back unchanged.
  s.data_files = std::vector<SnapFile>{{"nodes.bin", 3, 7}, {"payloads.bin", UINT64_MAX, UINT32_MAX}};
  const std::string files =
      R"("data_files":[{"name":"nodes.bin","size":3,"crc32c":7},)"
      R"({"name":"payloads.bin","size":18446744073709551615,"crc32c":4294967295}])";
  // The minimal text without its closing brace, so the expected data_files member can be appended
  // as the last one.
  std::string minimal(kMinimalWritten);
  minimal.pop_back();
  EXPECT_EQ(s.to_json(), minimal + "," + files + "}");
  // A reader that skips unknown members reads the rest as it was.
  EXPECT_EQ(s.to_file_bytes(9).substr(16), minimal + "," + files + R"(,"gin_indexes":9})");
  // Both files must decode to the same snapshot, so the extra gin_indexes member is skipped on
  // read.
  for (const std::string& bytes : {s.to_file_bytes(), s.to_file_bytes(9)}) {
    auto back = decode_snapshot_file(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  // data_files follows the optional-list rules: null is absent, each entry needs name, size and
  // crc32c, and a duplicate member is refused.
  check_reads(
      {
          {R"({"version":3,"nodes":[],"edges":[],"data_files":null})", std::string(kMinimalWritten)},
          {R"({"version":3,"nodes":[],"edges":[],"data_files":[{"name":"a","size":1}]})",
           "error: missing field `crc32c` at line 1 column 70"},
          {R"({"version":3,"nodes":[],"edges":[],"data_files":[],"data_files":[]})",
           "error: duplicate field `data_files` at line 1 column 64"},
      },
      Snapshot::from_slice);
}

TEST(SnapshotRoot, ViewColumnsFollowWalTieInTheObjectFormOnly) {
  Snapshot s;
  s.wal_tie = 5;
  // Engages the optional list and adds one schema to it, flagged as view columns.
  TableSchema& view = s.view_columns.emplace().emplace_back();
  view.collection = "w";
  view.fields.emplace_back().name = "at";
  view.fields.back().ty = ColumnType::Timestamptz;
  view.view_columns = true;
  const std::string text = s.to_json();
  // wal_tie is written directly before view_columns, and the view schema starts with its
  // collection.
  EXPECT_NE(text.find(R"("wal_tie":5,"view_columns":[{"collection":"w",)"), std::string::npos) << text;
  // Both the plain file and the one with gin_indexes appended must read back equal to the
  // snapshot.
  for (const std::string& bytes : {s.to_file_bytes(), s.to_file_bytes(9)}) {
    auto back = decode_snapshot_file(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
}

// Nesting depth is counted from the root, and 128 levels are refused.
TEST(SnapshotRoot, NestingStopsAt127Levels) {
  // Root, list and record take three levels; a payload may open 124 more.
  auto node_with = [](const std::string& payload) {
    // The payload sits three levels down: root object, nodes array, node object.
    return R"({"version":3,"nodes":[{"slug":"a","payload":)" + payload + R"(}],"edges":[]})";
  };
  // 3 + 124 = 127 levels, the deepest that is accepted.
  EXPECT_TRUE(Snapshot::from_slice(node_with(nested_arrays(124))));
  // 3 + 125 = 128 levels, which is one too many.
  auto deep = Snapshot::from_slice(node_with(nested_arrays(125)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Skipped members are bounded too.
  auto skipped = Snapshot::from_slice(R"({"gin_indexes":)" + nested_arrays(127) + "}");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
}

// Each test gets its own directory with a snapshot.json path inside it. The directory is removed
// afterwards.
class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests from sharing a
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("qd_snapshot_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "snapshot.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Mode "wb" truncates, so each put replaces the whole file with `bytes`.
  void put(const std::string& bytes) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SnapshotFile, ReadsMissingGoodNewerAndBrokenFiles) {
  // A missing file is not an error: the result succeeds and holds no snapshot.
  auto missing = read_snapshot_file(path_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  Snapshot s;
  s.nodes.push_back(payload_node("a", J("[1]")));
  put(s.to_file_bytes());
  auto good = read_snapshot_file(path_);
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ(**good, s);

  // An empty file is an error, not a missing snapshot. The parse message gets a prefix that names
  // the path.
  put("");
  auto empty = read_snapshot_file(path_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(empty.error().message,
            "could not read snapshot `" + path_ + "`: EOF while parsing a value at line 1 column 0");

  // An unsealed header with cut-off text fails as a parse error, not as damage, because there is
  // no checksum to compare.
  put(header(3) + R"({"version":3,"nodes":[})");
  auto broken = read_snapshot_file(path_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "could not read snapshot `" + path_ + "`: expected value at line 1 column 23");

  // Version 7 with no checksum is refused by the unchecked version error, which names the file
  // path.
  put(header(7) + "{}");
  auto newer = read_snapshot_file(path_);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(newer.error().message, unchecked_snapshot_version_error(path_, 7));

  // Changing the last byte after sealing leaves the checksum stale, so the error names the file as
  // damaged.
  std::string bytes = s.to_file_bytes();
  bytes.back() = ']';
  put(bytes);
  auto damaged = read_snapshot_file(path_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(damaged.error().message,
            "quendal: `" + path_ + "` is damaged: its checksum differs from the one in its header");
}

// ---------------------------------------------------------------- nodes and edges

TEST(SnapNodeRecord, Reads) {
  // A list of nodes in object or six-element array form. Null and missing optional members are
  // alike, payload keys are written sorted, floats are written with a fraction, and unknown
  // members are skipped. Integers are range-checked per type, and 18446744073709551616 (2^64) is
  // too big for u64, so it is read as a float and refused.
  check_reads(
      {
          {R"([{"slug":"a/1","payload":{"n":1}}])", "="},
          {R"([{"slug":"a/1"}])", "="},
          {"[]", "="},
          // null and missing optional members are alike.
          {R"([{"slug":"a","payload":null,"payload_offset":null,"payload_len":null,"collection":null,"spatial_meta":null}])",
           R"([{"slug":"a"}])"},
          {R"([{"payload":{"z":1,"_key":"k"},"slug":"a"}])", R"([{"slug":"a","payload":{"_key":"k","z":1}}])"},
          {R"([{"slug":"a","payload_offset":18446744073709551615,"payload_len":4294967295,"collection":"c",)"
           R"("spatial_meta":{"centroid_lat":1,"centroid_lon":2.5,"bbox_min_lat":-3,"bbox_min_lon":0,"bbox_max_lat":1e-7,"bbox_max_lon":10}}])",
           R"([{"slug":"a","payload_offset":18446744073709551615,"payload_len":4294967295,"collection":"c",)"
           R"("spatial_meta":{"centroid_lat":1.0,"centroid_lon":2.5,"bbox_min_lat":-3.0,"bbox_min_lon":0.0,"bbox_max_lat":0.0000001,"bbox_max_lon":10.0}}])"},
          {R"([["a",[1],9007199254740993,0,null,[0,0,0,0,0,0]]])",
           R"([{"slug":"a","payload":[1],"payload_offset":9007199254740993,"payload_len":0,)"
           R"("spatial_meta":{"centroid_lat":0.0,"centroid_lon":0.0,"bbox_min_lat":0.0,"bbox_min_lon":0.0,"bbox_max_lat":0.0,"bbox_max_lon":0.0}}])"},
          {R"([{"slug":"a","note":{"big":[[1,2],{"x":"y"}]}}])", R"([{"slug":"a"}])"},
          {R"([["a",null,null,null,null]])",
           "error: invalid length 5, expected struct SnapNode with 6 elements at line 1 column 26"},
          {R"([["a",null,null,null,null,null,null]])", "error: trailing characters at line 1 column 32"},
          {R"([{"slug":"a","slug":"b"}])", "error: duplicate field `slug` at line 1 column 20"},
          {R"([{"slug":"a","payload":null,"payload":1}])", "error: duplicate field `payload` at line 1 column 38"},
          {R"([{"payload":1}])", "error: missing field `slug` at line 1 column 14"},
          {R"([{"slug":1}])", "error: invalid type: integer `1`, expected a string at line 1 column 10"},
          {R"([{"slug":"a","payload_len":4294967296}])",
           "error: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
          {R"([{"slug":"a","payload_offset":1.0}])",
           "error: invalid type: floating point `1.0`, expected u64 at line 1 column 33"},
          {R"([{"slug":"a","payload_offset":-1}])",
           "error: invalid value: integer `-1`, expected u64 at line 1 column 32"},
          {R"([{"slug":"a","payload_offset":"1"}])",
           "error: invalid type: string \"1\", expected u64 at line 1 column 33"},
          {R"([{"slug":"a","payload_offset":18446744073709551616}])",
           "error: invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 50"},
          {R"([{"slug":"a","spatial_meta":{"centroid_lat":0,"centroid_lon":0,"bbox_min_lat":0,"bbox_min_lon":0,"bbox_max_lat":0}}])",
           "error: missing field `bbox_max_lon` at line 1 column 114"},
          {R"([{"slug":"a","spatial_meta":{"centroid_lat":null}}])",
           "error: invalid type: null, expected f64 at line 1 column 48"},
          {R"([{"slug":"a","spatial_meta":1}])",
           "error: invalid type: integer `1`, expected struct SpatialMeta at line 1 column 29"},
          {R"(["a"])", "error: invalid type: string \"a\", expected struct SnapNode at line 1 column 4"},
          {R"({})", "error: invalid type: map, expected a sequence at line 1 column 1"},
      },
      SnapNode::from_slice);
}

// Edges take object or four-element array form. A null meta is dropped, and "metadata" is an
// unknown member that is skipped, not taken as meta.
TEST(SnapEdgeRecord, Reads) {
  check_reads(
      {
          {R"([{"from":"a","to":"b","edge_type":"t"}])", "="},
          {R"([{"from":"a","to":"b","edge_type":"t","meta":{"w":1}}])", "="},
          {R"([{"edge_type":"t","meta":null,"to":"b","from":"a"}])", R"([{"from":"a","to":"b","edge_type":"t"}])"},
          {R"([{"from":"a","to":"b","edge_type":"t","metadata":{"w":1}}])", R"([{"from":"a","to":"b","edge_type":"t"}])"},
          {R"([["a","b","t",{"w":[]}]])", R"([{"from":"a","to":"b","edge_type":"t","meta":{"w":[]}}])"},
          {R"([["a","b","t"]])", "error: invalid length 3, expected struct SnapEdge with 4 elements at line 1 column 14"},
          {R"([{"from":"a","edge_type":"t"}])", "error: missing field `to` at line 1 column 29"},
          {R"([{"from":"a","to":"b","edge_type":"t","meta":1,"meta":2}])",
           "error: duplicate field `meta` at line 1 column 54"},
      },
      SnapEdge::from_slice);
}

TEST(SnapRecords, StringsEscapeAndReadBack) {
  SnapNode n;
  n.slug = "q\"b\\t\tc\x01\x7f/\xC3\xA9";
  std::string out;
  n.to_json(out);
  EXPECT_EQ(out, "{\"slug\":\"q\\\"b\\\\t\\tc\\u0001\x7f/\xC3\xA9\"}");
  // The record is wrapped in brackets because from_slice reads a list.
  auto back = SnapNode::from_slice("[" + out + "]");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], n);
}

// ---------------------------------------------------------------- vectors and HNSW graphs

TEST(SnapVectorRecord, Reads) {
  // Vectors take object or three-element array form. Integers in data are written as floats, for
  // example 1 becomes 1.0. A null list reads as absent, and each element must be a number.
  check_reads(
      {
          {R"([{"slug":"a/b","field":"emb","data":[1,-2,0.5]}])",
           R"([{"slug":"a/b","field":"emb","data":[1.0,-2.0,0.5]}])"},
          {R"([["a/b","emb",[1,2]]])", R"([{"slug":"a/b","field":"emb","data":[1.0,2.0]}])"},
          {R"([{"slug":"s","field":"f","data":[]}])", "="},
          {"null", "absent"},
          // Shortest f32 texts: plain for decimal exponents -6 to 12, exponent form beyond.
          {R"([{"slug":"s","field":"f","data":[0.1,1e-7,1.5e-7,0.000001,0.33333334,1e12,1e13,12345678901234,3.4028235e38,-0.0,0]}])",
           R"([{"slug":"s","field":"f","data":[0.1,1e-7,1.5e-7,0.000001,0.33333334,1000000000000.0,1e+13,1.2345679e+13,3.4028235e+38,-0.0,0.0]}])"},
          // 2^63 + 2^39 + 1 rounds up from its exact value; through a double first it would tie and round down.
          {R"([{"slug":"s","field":"f","data":[9223372586610589697]}])",
           R"([{"slug":"s","field":"f","data":[9.223373e+18]}])"},
          {R"([["a/b","emb",[1],4]])", "error: trailing characters at line 1 column 19"},
          {R"([["a/b","emb"]])", "error: invalid length 2, expected struct SnapVector with 3 elements at line 1 column 14"},
          {R"([{"slug":"s","field":"f","data":[null]}])", "error: invalid type: null, expected f32 at line 1 column 37"},
          {R"([{"slug":"s","field":"f","data":["1"]}])",
           "error: invalid type: string \"1\", expected f32 at line 1 column 36"},
          {R"([{"slug":"s","field":"f","data":{}}])", "error: invalid type: map, expected a sequence at line 1 column 33"},
          {R"([{"field":"f","data":[]}])", "error: missing field `slug` at line 1 column 24"},
          {R"([{"slug":"s","data":[]}])", "error: missing field `field` at line 1 column 23"},
          {R"({"slug":"s"})", "error: invalid type: map, expected a sequence at line 1 column 1"},
          {R"([1])", "error: invalid type: integer `1`, expected struct SnapVector at line 1 column 2"},
      },
      SnapVector::from_slice);
}

// The exact text of an HNSW record, including the defaults that fill unset members and the number
// format of level_mult.
TEST(SnapHnswRecord, WritesTheDeclaredFormExactly) {
  SnapHnsw h = hnsw("embedding");
  h.version = 1;
  h.graph.level_mult = 0.36067376022224085;
  // One node with two neighbour lists: [42] and an empty one.
  h.graph.nodes[13275823443627446535ull] = {{42}, {}};
  h.graph.entry_point = {{13275823443627446535ull, 1}};
  std::string out;
  h.to_json(out);
  EXPECT_EQ(out,
            R"({"field":"embedding","version":1,"m":16,"ef_construction":200,"metric":"Cosine","graph":{"m":16,)"
            R"("m_max0":32,"level_mult":0.36067376022224085,"nodes":{"13275823443627446535":[[42],[]]},)"
            R"("entry_point":[13275823443627446535,1]}})");

  // With no nodes, the entry point is written as null and level_mult as 0.0.
  SnapHnsw empty = hnsw("e", Metric::Dot);
  out.clear();
  empty.to_json(out);
  EXPECT_EQ(out, R"({"field":"e","version":0,"m":16,"ef_construction":200,"metric":"Dot","graph":{"m":16,)"
                 R"("m_max0":32,"level_mult":0.0,"nodes":{},"entry_point":null}})");

  // level_mult: plain decimals for decimal exponents -5 to 15.
  const std::vector<std::pair<double, std::string>> mults = {
      {1.4426950408889634, "1.4426950408889634"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},              {1e16, "1e+16"}};
  // Checks the boundaries of the plain format: 0.00001 is plain but 0.000001 is "1e-6", and 1e15
  // is plain but 1e16 is "1e+16".
  for (const auto& [d, text] : mults) {
    SnapHnsw m = hnsw("f");
    m.graph.level_mult = d;
    out.clear();
    m.to_json(out);
    EXPECT_NE(out.find("\"level_mult\":" + text + ","), std::string::npos) << out;
  }
}

TEST(SnapHnswRecord, Reads) {
  // A graph with no entry_point member, which reads as null. g_written is how it comes back.
  const std::string g = R"("graph":{"m":16,"m_max0":32,"level_mult":0.5,"nodes":{}})";
  const std::string g_written = R"("graph":{"m":16,"m_max0":32,"level_mult":0.5,"nodes":{},"entry_point":null})";
  // A one-record list whose graph has m 1, m_max0 2, level_mult 1, and the given nodes text.
  // `extra` adds members after nodes, and error columns count from this fixed prefix.
  auto with_nodes = [](const std::string& nodes, const std::string& extra = "") {
    return R"([{"field":"f","graph":{"m":1,"m_max0":2,"level_mult":1,"nodes":)" + nodes + extra + "}}]";
  };
  // The write-back of with_nodes: defaults filled in, level_mult written as 1.0, and the entry
  // point given or null.
  auto written_nodes = [](const std::string& nodes, const std::string& entry = "null") {
    return R"([{"field":"f","version":0,"m":16,"ef_construction":200,"metric":"Cosine","graph":{"m":1,"m_max0":2,)"
           R"("level_mult":1.0,"nodes":)" +
           nodes + ",\"entry_point\":" + entry + "}}]";
  };
  // In the array form, the metric may be a single-key map such as {"L2":null}. Duplicate node keys
  // are not an error and the last one wins, so "7" keeps [[2]]. Node keys must be unsigned
  // integers in quotes, and the entry point must have exactly two elements.
  check_reads(
      {
          {R"([{"field":"emb",)" + g + "}]",
           R"([{"field":"emb","version":0,"m":16,"ef_construction":200,"metric":"Cosine",)" + g_written + "}]"},
          {R"([["emb",1,4,18446744073709551615,{"L2":null},[1,2,0.5,{},null]]])",
           R"([{"field":"emb","version":1,"m":4,"ef_construction":18446744073709551615,"metric":"L2","graph":)"
           R"({"m":1,"m_max0":2,"level_mult":0.5,"nodes":{},"entry_point":null}}])"},
          {"null", "absent"},
          {"[]", "[]"},
          {with_nodes(R"({"7":[[1]],"7":[[2]]})"), written_nodes(R"({"7":[[2]]})")},
          {with_nodes(R"({"18446744073709551615":[[9007199254740993,0],[]]})", R"(,"entry_point":[18446744073709551615,3])"),
           written_nodes(R"({"18446744073709551615":[[9007199254740993,0],[]]})", "[18446744073709551615,3]")},
          {R"([{}])", "error: missing field `field` at line 1 column 3"},
          {R"([{"field":"f"}])", "error: missing field `graph` at line 1 column 14"},
          {R"([{"field":"f","graph":{"m":1,"m_max0":2,"nodes":{}}}])",
           "error: missing field `level_mult` at line 1 column 51"},
          {R"([["f",1,16,200,"Cosine"]])",
           "error: invalid length 5, expected struct SnapHnsw with 6 elements at line 1 column 24"},
          {R"([{"field":"f","graph":[1,2,0.5,{}]}])",
           "error: invalid length 4, expected struct HnswGraph with 5 elements at line 1 column 34"},
          {R"([{"field":"f","metric":"cosine",)" + g + "}]",
           "error: unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 31"},
          {R"([{"field":"f","metric":"Dot","metric":"Dot",)" + g + "}]",
           "error: duplicate field `metric` at line 1 column 38"},
          {R"([{"field":"f","version":4294967296,)" + g + "}]",
           "error: invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
          {R"([{"field":"f","m":16.0,)" + g + "}]",
           "error: invalid type: floating point `16.0`, expected usize at line 1 column 22"},
          {R"([{"field":"f","m":-1,)" + g + "}]", "error: invalid value: integer `-1`, expected usize at line 1 column 20"},
          {with_nodes(R"({"12a":[[1]]})"), "error: expected `\"` after the number of a key at line 1 column 70"},
          {with_nodes(R"({"x":[[1]]})"),
           "error: invalid value: expected key to be a number in quotes at line 1 column 68"},
          {with_nodes(R"({"-1":[[1]]})"), "error: invalid value: integer `-1`, expected u64 at line 1 column 69"},
          {with_nodes(R"({"1.5":[[1]]})"),
           "error: invalid type: floating point `1.5`, expected u64 at line 1 column 70"},
          {with_nodes(R"({"1":[1]})"), "error: invalid type: integer `1`, expected a sequence at line 1 column 70"},
          {with_nodes(R"({"1":[[-1]]})"), "error: invalid value: integer `-1`, expected u64 at line 1 column 72"},
          {with_nodes("[]"), "error: invalid type: sequence, expected a map at line 1 column 64"},
          {with_nodes("{}", R"(,"entry_point":[5])"), "error: invalid length 1, expected a tuple of size 2 at line 1 column 83"},
          {with_nodes("{}", R"(,"entry_point":[5,0,1])"), "error: trailing characters at line 1 column 86"},
          {with_nodes("{}", R"(,"level_mult":null)"), "error: duplicate field `level_mult` at line 1 column 79"},
          {R"([{"field":"f","graph":{"m":1,"m_max0":2,"level_mult":null,"nodes":{}}}])",
           "error: invalid type: null, expected f64 at line 1 column 57"},
          {R"([5])", "error: invalid type: integer `5`, expected struct SnapHnsw at line 1 column 2"},
      },
      SnapHnsw::from_slice);
}

// ---------------------------------------------------------------- btree index records

TEST(SnapBtreeRecord, WritesTheDeclaredForm) {
  // Null is written as the bare string "Null". Every other literal is a one-member object keyed by
  // its kind.
  SnapBtree b{42, "age", {{Literal::null(), {7}}, {Literal::number(31.5), {3, 9}}, {Literal::str("x"), {5}}}};
  std::string out;
  b.to_json(out);
  EXPECT_EQ(out, R"({"collection_hash":42,"field":"age","entries":[["Null",[7]],[{"Number":31.5},[3,9]],[{"Str":"x"},[5]]]})");
}

// On read, {"Null":null} is accepted and written back as "Null", and Number 3 comes back as 3.0. A
// bare "Bool" has no value and is refused. Variant names are case-sensitive, and each entry must
// be a two-element array of key and id list.
TEST(SnapBtreeRecord, Reads) {
  auto entries = [](const std::string& e) { return R"([{"collection_hash":1,"field":"f","entries":[)" + e + "]}]"; };
  check_reads(
      {
          {R"([[42,"age",[]]])", R"([{"collection_hash":42,"field":"age","entries":[]}])"},
          {R"([{"note":{"a":[1]},"entries":[],"field":"age","collection_hash":18446744073709551615}])",
           R"([{"collection_hash":18446744073709551615,"field":"age","entries":[]}])"},
          {"null", "absent"},
          {"[]", "[]"},
          {entries(R"(["Null",[9007199254740993]],[{"Null":null},[]],[{"Bool":true},[1]],[{"Number":3},[2]],[{"Str":"s"},[0]])"),
           entries(R"(["Null",[9007199254740993]],["Null",[]],[{"Bool":true},[1]],[{"Number":3.0},[2]],[{"Str":"s"},[0]])")},
          {R"([{"collection_hash":5.0,"field":"f","entries":[]}])",
           "error: invalid type: floating point `5.0`, expected u64 at line 1 column 23"},
          {R"([{"collection_hash":"5","field":"f","entries":[]}])",
           "error: invalid type: string \"5\", expected u64 at line 1 column 23"},
          {R"([{"collection_hash":-1,"field":"f","entries":[]}])",
           "error: invalid value: integer `-1`, expected u64 at line 1 column 22"},
          {R"([{"collection_hash":1}])", "error: missing field `field` at line 1 column 22"},
          {R"([[1,"f"]])", "error: invalid length 2, expected struct SnapBtree with 3 elements at line 1 column 8"},
          {R"([[1,"f",[],2]])", "error: trailing characters at line 1 column 12"},
          {entries(R"(["Bool",[1]])"), "error: invalid type: unit variant, expected newtype variant at line 1 column 52"},
          {entries(R"([{"Number":null},[1]])"), "error: invalid type: null, expected f64 at line 1 column 60"},
          {entries(R"([{"Bool":1},[1]])"), "error: invalid type: integer `1`, expected a boolean at line 1 column 55"},
          {entries(R"([{"bool":true},[1]])"),
           "error: unknown variant `bool`, expected one of `Null`, `Bool`, `Number`, `Str` at line 1 column 54"},
          {entries(R"(["Null",[1],[2]])"), "error: trailing characters at line 1 column 58"},
          {entries(R"(["Null"])"), "error: invalid length 1, expected a tuple of size 2 at line 1 column 53"},
          {entries(R"({"Null":[1]})"), "error: invalid type: map, expected a tuple of size 2 at line 1 column 46"},
          {entries(R"(["Null",1])"), "error: invalid type: integer `1`, expected a sequence at line 1 column 54"},
          {R"([{"collection_hash":1,"field":"f","entries":{}}])",
           "error: invalid type: map, expected a sequence at line 1 column 45"},
          {R"(["x"])", "error: invalid type: string \"x\", expected struct SnapBtree at line 1 column 4"},
      },
      SnapBtree::from_slice);
}

TEST(SnapBtreeRecord, EscapedTextsReadBack) {
  // Control and quote characters in both the field name and a string key.
  SnapBtree b{1, "f\"\\\t\x01", {{Literal::str("k\"\\\t\x01"), {1}}}};
  std::string out;
  b.to_json(out);
  EXPECT_EQ(out, R"({"collection_hash":1,"field":"f\"\\\t\u0001","entries":[[{"Str":"k\"\\\t\u0001"},[1]]]})");
  // Wrapped in brackets because from_slice reads a list. Both escaped texts must decode back to
  // the originals.
  auto back = SnapBtree::from_slice("[" + out + "]");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((**back)[0], b);
}

// Keys are ordered by kind first (null, bools, numbers, strings), then by value within a kind.
// -0.0 sorts below 0.0, and 5e-324, the smallest positive double, sorts above it. The string order
// matches comparing bytes.
TEST(LiteralOrder, KindsThenValues) {
  // Ascending; each key is below every later one.
  const std::vector<Literal> ascending = {
      Literal::null(),          Literal::boolean(false), Literal::boolean(true),
      Literal::number(-1e300),  Literal::number(-1),     Literal::number(-0.0),
      Literal::number(0.0),     Literal::number(5e-324), Literal::number(2),
      Literal::str(""),         Literal::str("a"),       Literal::str("ab"),
      Literal::str("b"),        Literal::str("\xC3\xA9")};
  // No key is less than itself, and every earlier key is less than every later one and never the
  // other way round.
  for (size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_FALSE(literal_less(ascending[i], ascending[i])) << i;
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_TRUE(literal_less(ascending[i], ascending[j])) << i << " < " << j;
      EXPECT_FALSE(literal_less(ascending[j], ascending[i])) << j << " < " << i;
    }
  }
}

// ---------------------------------------------------------------- remote manifest

TEST(ManifestRecord, Reads) {
  // Renders a manifest as version/generation/created_unix, followed by each segment's name, size
  // and crc32.
  auto manifest_text = [](const JsonResult<Manifest>& m) -> std::string {
    if (!m) return "error: " + m.error().full_message();
    std::string out = std::to_string(m->version) + "/" + std::to_string(m->generation) + "/" +
                      std::to_string(m->created_unix) + ":";
    for (const auto& s : m->segments) out += " " + s.name + "," + std::to_string(s.size) + "," + std::to_string(s.crc32);
    return out;
  };
  // Object and four-element array forms, with members in any order and surrounding whitespace
  // allowed. Unknown members are skipped, in the manifest and in each segment, and segments may
  // mix object and array forms. Integers are range-checked per type, empty input is an EOF error,
  // and the nesting bound is the same 128 levels, with root plus 127 refused.
  const std::vector<ReadCase> cases = {
      {R"({"version":1,"generation":3,"segments":[{"name":"payloads.bin","size":512,"crc32":99}],"created_unix":1})",
       "1/3/1: payloads.bin,512,99"},
      {R"([1,3,[["payloads.bin",512,99]],1])", "1/3/1: payloads.bin,512,99"},
      {" \n{\"created_unix\":18446744073709551615,\"segments\":[],\"generation\":0,\"version\":4294967295}\r\n\t",
       "4294967295/0/18446744073709551615:"},
      {R"({"version":1,"generation":3,"writer":{"x":[1,2]},"segments":[{"name":"a","writer":{"x":[1,2]},"size":1,"crc32":4294967295},)"
       R"(["a",2,0]],"created_unix":1})",
       "1/3/1: a,1,4294967295 a,2,0"},
      {R"({"version":1,"generation":3,"created_unix":1})", "error: missing field `segments` at line 1 column 45"},
      {R"({"segments":[]})", "error: missing field `version` at line 1 column 15"},
      {R"({"version":1,"generation":3,"segments":[{"name":"a","size":1}],"created_unix":1})",
       "error: missing field `crc32` at line 1 column 61"},
      {R"({"version":1,"version":1})", "error: duplicate field `version` at line 1 column 23"},
      {R"([1,3,[]])", "error: invalid length 3, expected struct Manifest with 4 elements at line 1 column 8"},
      {R"([1,3,[],1,5])", "error: trailing characters at line 1 column 11"},
      {R"([1,3,[["a",1]],1])", "error: invalid length 2, expected struct Segment with 3 elements at line 1 column 13"},
      {R"([1,3,[["a",1,2,3]],1])", "error: trailing characters at line 1 column 16"},
      {R"([1,3,[{"name":"a","size":1,"crc32":4294967296}],1])",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"version":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"([1,3,[{"name":"a","size":512.0,"crc32":1}],1])",
       "error: invalid type: floating point `512.0`, expected u64 at line 1 column 30"},
      {R"([1,null,[],1])", "error: invalid type: null, expected u64 at line 1 column 7"},
      {R"([1,3,{},1])", "error: invalid type: map, expected a sequence at line 1 column 6"},
      {R"([1,3,[7],1])", "error: invalid type: integer `7`, expected struct Segment at line 1 column 7"},
      {R"("m")", "error: invalid type: string \"m\", expected struct Manifest at line 1 column 3"},
      {R"([1,3,[],1] [1,3,[],1])", "error: trailing characters at line 1 column 12"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {R"({"x":)" + nested_arrays(127) + "}", "error: recursion limit exceeded at line 1 column 132"},
  };
  // Each row is decoded and rendered, and a mismatch reports the input.
  for (const auto& c : cases) EXPECT_EQ(manifest_text(Manifest::from_slice(c.input)), c.want) << c.input;
}

}  // namespace
}  // namespace qd
