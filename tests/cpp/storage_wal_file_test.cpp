#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/database.h"
#include "format/wal_record.h"
#include "storage/replay.h"
#include "storage/wal_file.h"
#include "temp_dir.h"

namespace qd {
namespace {

std::string u32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}
std::string header(bool binary, uint32_t version = 1) { return (binary ? "QDWB" : "QDWJ") + u32(version); }
std::string framed(std::string_view payload) {
  std::string out;
  append_wal_frame(out, payload);
  return out;
}
std::string frame(const WalEntry& e, bool binary) { return framed(encode_wal_entry(e, binary)); }

// A Put kept byte for byte by replay, so that what reads back is exactly its payload.
// A stored put, as a write logs it: its text holds the node's own _id and _key.
wal::Put put(const std::string& slug) {
  return {slug, R"({"_id":")" + slug + R"(","_key":")" + slug + R"(","of":")" + slug + R"("})", true};
}

std::string slug_of(const WalEntry& e) {
  if (auto* p = std::get_if<wal::Put>(&e)) return p->slug;
  return "<not a put>";
}

// Every frame of a log as records, and how the reading ended.
struct ReadBack {
  bool binary = false;
  std::vector<std::string> puts;  // slugs of the Put records, in order
  WalReader::Next last = WalReader::Next::End;
};
// The reader of a log the test wrote; failing to open it fails the test.
std::optional<WalReader> open_reader(const std::string& path) {
  auto reader = WalReader::open(path);
  if (!reader) {
    ADD_FAILURE() << reader.error().message;
    return std::nullopt;
  }
  return std::move(*reader);
}

ReadBack read_log(const std::string& path) {
  ReadBack out;
  auto reader = open_reader(path);
  if (!reader) return out;
  out.binary = reader->binary();
  std::string_view payload;
  while ((out.last = reader->next(payload)) == WalReader::Next::Frame) {
    auto e = decode_wal_entry(payload, out.binary);
    out.puts.push_back(e ? slug_of(*e) : "<undecodable>");
  }
  return out;
}

struct Replayed {
  std::unique_ptr<Database> db = std::make_unique<Database>();
  ReplayOutcome out;
};
Replayed replay_file(const std::string& path) {
  Replayed r;
  auto reader = open_reader(path);
  if (!reader) return r;
  r.db->set_replaying(true);
  r.out = replay_wal(*r.db, *reader);
  r.db->set_replaying(false);
  return r;
}

// ---------------- frames and the reader ----------------

TEST(WalReaderTest, PayloadLengthLimit) {
  struct Case {
    uint32_t n;
    WalReader::Next expected;
  };
  // The frames are whole and their CRCs right: only the length decides.
  const Case cases[] = {{kWalMaxPayload, WalReader::Next::Frame}, {kWalMaxPayload + 1, WalReader::Next::Damaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    TempDir dir;
    std::string path = dir.file("wal.log");
    std::string covered = u32(c.n) + std::string(c.n, '\0');
    write_file(path, header(true) + u32(wal_frame_crc(covered)) + u32(c.n));
    std::filesystem::resize_file(path, kWalHeaderSize + 8 + c.n);
    auto reader = WalReader::open(path);
    ASSERT_TRUE(reader);
    std::string_view payload;
    ASSERT_EQ(reader->next(payload), c.expected);
    if (c.expected == WalReader::Next::Frame) {
      EXPECT_EQ(payload.size(), c.n);
      EXPECT_EQ(reader->next(payload), WalReader::Next::End);
    }
  }
}

TEST(WalReaderTest, AnyChangedByteOfAFrameIsDamage) {
  for (bool binary : {true, false}) {
    std::string first = frame(put("a/1"), binary);
    std::string log = header(binary) + first + frame(put("a/2"), binary);
    for (size_t at = kWalHeaderSize; at < kWalHeaderSize + first.size(); ++at) {
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        SCOPED_TRACE(testing::Message() << "binary " << binary << " byte " << at << " mask " << int(mask));
        TempDir dir;
        std::string changed = log;
        changed[at] = char(changed[at] ^ mask);
        write_file(dir.file("wal.log"), changed);
        ReadBack r = read_log(dir.file("wal.log"));
        EXPECT_TRUE(r.puts.empty());
        EXPECT_EQ(r.last, WalReader::Next::Damaged);
      }
    }
  }
}

TEST(WalReaderTest, BytesUnderAFrameHeaderAfterTheLastFrameAreATornFrame) {
  for (bool binary : {true, false}) {
    for (size_t keep = 1; keep < 8; ++keep) {
      SCOPED_TRACE(testing::Message() << "binary " << binary << " keep " << keep);
      std::string torn = frame(put("a/2"), binary).substr(0, keep);
      for (bool zero : {false, true}) {
        TempDir dir;
        write_file(dir.file("wal.log"),
                   header(binary) + frame(put("a/1"), binary) + (zero ? std::string(keep, '\0') : torn));
        ReadBack r = read_log(dir.file("wal.log"));
        EXPECT_EQ(r.puts, std::vector<std::string>{"a/1"});
        EXPECT_EQ(r.last, zero ? WalReader::Next::End : WalReader::Next::Damaged);
      }
    }
  }
}

TEST(WalReaderTest, HeaderForms) {
  struct Case {
    const char* name;
    std::string head;
    bool binary_frames;
    std::vector<std::string> puts;
    std::optional<uint32_t> tie;  // the header's second field
  };
  const Case cases[] = {
      {"binary", header(true), true, {"a/1"}, 1},
      {"json", header(false), false, {"a/1"}, 1},
      {"binary version 2", header(true, 2), true, {"a/1"}, 2},
      {"json version 2", header(false, 2), false, {"a/1"}, 2},
      {"tied to a checkpoint", header(true, 0x9E3779B1), true, {"a/1"}, 0x9E3779B1},
      {"no header", "", false, {"a/1"}, std::nullopt},
      {"header alone", header(true), true, {}, 1},
      // Under four bytes there is no header; the stray bytes hold no frame.
      {"three stray bytes", "QDW", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string log = c.head;
    for (const auto& s : c.puts) log += frame(put(s), c.binary_frames);
    write_file(dir.file("wal.log"), log);
    ReadBack r = read_log(dir.file("wal.log"));
    EXPECT_EQ(r.binary, c.binary_frames);
    EXPECT_EQ(r.puts, c.puts);
    EXPECT_EQ(r.last, WalReader::Next::End);
    EXPECT_EQ(open_reader(dir.file("wal.log"))->tie(), c.tie);
  }
}

// ---------------- replay ----------------

// One piece of a log under test: a record's frame, whole or spoiled, or raw bytes.
struct Piece {
  WalEntry record;
  int keep = 0;         // > 0: only the first `keep` bytes of the frame; < 0: all but the last -keep
  bool flip = false;    // one payload bit flipped
  std::string raw;      // these bytes instead of a frame
  bool is_raw = false;

  std::string bytes(bool binary) const {
    if (is_raw) return raw;
    std::string f = frame(record, binary);
    if (flip) f.back() = char(f.back() ^ 0x04);
    if (keep > 0) f.resize(size_t(keep));
    if (keep < 0) f.resize(f.size() - size_t(-keep));
    return f;
  }
};
Piece rec(WalEntry e) { return {std::move(e), 0, false, "", false}; }
Piece flipped(WalEntry e) { return {std::move(e), 0, true, "", false}; }
Piece part(WalEntry e, int keep) { return {std::move(e), keep, false, "", false}; }
Piece raw(std::string bytes) { return {wal::Unknown{}, 0, false, std::move(bytes), true}; }

TEST(WalReplayTest, AppliesIntactRecordsInFileOrder) {
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::vector<std::string> slugs;  // nodes present afterwards
    uint64_t edges = 0;
    bool damaged = false;
    bool txn_open = false;
    bool nodes_replayed = false;
    size_t good_pieces = 0;  // the pieces before good_end
    size_t txn_pieces = 0;   // the pieces before txn_start, when txn_open
    std::optional<size_t> refused_piece;  // the piece whose frame the replay cannot apply and stops at
  };
  std::vector<Case> cases = {
      {"header alone", {}, {}, 0, false, false, false, 0},
      {"zero-filled tail", {rec(put("a")), raw(std::string(100, '\0'))}, {"a"}, 0, false, false, true, 1},
      {"a byte behind zeros", {rec(put("a")), raw(std::string(20, '\0') + "x")}, {"a"}, 0, true, false, true, 1},
      {"payload cut short", {rec(put("a")), part(put("b"), -1)}, {"a"}, 0, true, false, true, 1},
      {"flipped bit in the middle", {rec(put("a")), flipped(put("b")), rec(put("c"))}, {"a"}, 0, true, false, true, 1},
      {"payload that does not decode", {rec(put("a")), raw(framed(std::string(1, '\0'))), rec(put("c"))},
       {"a"}, 0, true, false, true, 1},
      {"transaction without end", {rec(wal::TxnBegin{}), rec(put("a")), rec(put("b"))}, {}, 0, false, true, false,
       3, 0},
      // No write logs either marker: each is refused where it stands, the unit before a
      // second begin not dropped.
      {"transaction begun again",
       {rec(wal::TxnBegin{}), rec(put("a")), rec(wal::TxnBegin{}), rec(put("b")), rec(wal::TxnEnd{})},
       {}, 0, false, false, false, 3, 0, 2},
      {"end without begin", {rec(wal::TxnEnd{}), rec(put("a"))}, {}, 0, false, false, false, 1, 0, 0},
      {"end after an end",
       {rec(wal::TxnBegin{}), rec(put("a")), rec(wal::TxnEnd{}), rec(wal::TxnEnd{}), rec(put("b"))},
       {"a"}, 0, false, false, true, 4, 0, 3},
      {"damage inside a transaction",
       {rec(put("a")), rec(wal::TxnBegin{}), rec(put("b")), flipped(put("c"))},
       {"a"}, 0, true, true, true, 3, 1},
      {"unknown record inside a transaction",
       {rec(wal::TxnBegin{}), rec(put("a")), rec(wal::Unknown{}), rec(put("b")), rec(wal::TxnEnd{})},
       {"a"}, 0, false, false, true, 5, 0, 2},
      {"links only", {rec(wal::Link{"a", "b", "t"}), rec(wal::Link{"b", "a", "t"})}, {}, 2, false, false, false, 2},
      {"put that is not an object",
       {rec(put("a")), rec(wal::Put{"x", "[1]", true}), rec(put("c"))}, {"a"}, 0, false, false, true, 2, 0, 1},
      {"put that does not read",
       {rec(put("a")), rec(wal::Put{"y", "{", false}), rec(put("c"))}, {"a"}, 0, false, false, true, 2, 0, 1},
  };
  for (int k = 1; k <= 7; ++k) {  // a torn frame, as a payload cut short is
    cases.push_back({"frame header cut after " + std::to_string(k) + " bytes",
                     {rec(put("a")), part(put("b"), k)}, {"a"}, 0, true, false, true, 1});
  }
  for (bool binary : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (binary ? " (binary)" : " (json)"));
      TempDir dir;
      std::string log = header(binary);
      std::vector<uint64_t> ends{log.size()};  // ends[i]: offset after the first i pieces
      for (const auto& p : c.pieces) {
        log += p.bytes(binary);
        ends.push_back(log.size());
      }
      write_file(dir.file("wal.log"), log);
      Replayed r = replay_file(dir.file("wal.log"));
      std::vector<std::string> slugs = r.db->all_slugs();
      std::sort(slugs.begin(), slugs.end());
      EXPECT_EQ(slugs, c.slugs);
      for (const auto& s : c.slugs) EXPECT_EQ(r.db->get_json_text(s), put(s).payload);
      EXPECT_EQ(r.db->edge_count(), c.edges);
      EXPECT_EQ(r.out.damaged, c.damaged);
      EXPECT_EQ(r.out.txn_open, c.txn_open);
      EXPECT_EQ(r.out.nodes_replayed, c.nodes_replayed);
      EXPECT_EQ(r.out.good_end, ends[c.good_pieces]);
      if (c.txn_open) {
        EXPECT_EQ(r.out.txn_start, ends[c.txn_pieces]);
      }
      EXPECT_EQ(r.out.refused.has_value(), c.refused_piece.has_value());
      if (c.refused_piece) {
        EXPECT_EQ(r.out.refused_at, ends[*c.refused_piece]);
      }
    }
  }
}

// A crash tears only the end of the log: damage followed by a frame that passes its check
// is found before the replay, which then reads the same frames without checking them again.
TEST(WalReplayTest, DamageBeforeIntactFramesIsFoundBeforeTheReplay) {
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::optional<std::pair<size_t, size_t>> damage;  // pieces before the damaged frame / the intact one
  };
  std::string damaged_length = frame(put("b"), true);
  damaged_length[6] = char(damaged_length[6] ^ 0x10);
  const std::vector<Case> cases = {
      {"intact", {rec(put("a")), rec(put("b"))}, std::nullopt},
      {"torn last frame", {rec(put("a")), flipped(put("b"))}, std::nullopt},
      {"last frame cut short", {rec(put("a")), part(put("b"), -1)}, std::nullopt},
      {"zeros, then a byte", {rec(put("a")), raw(std::string(20, '\0') + "x")}, std::nullopt},
      {"flipped bit in the middle", {rec(put("a")), flipped(put("b")), rec(put("c"))}, std::pair{1, 2}},
      {"zeroed frame header", {rec(put("a")), raw(std::string(30, '\0')), rec(put("c"))}, std::pair{1, 2}},
      {"damaged length field", {rec(put("a")), raw(damaged_length), rec(put("c"))}, std::pair{1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string log = header(true);
    std::vector<uint64_t> ends{log.size()};
    for (const auto& p : c.pieces) {
      log += p.bytes(true);
      ends.push_back(log.size());
    }
    write_file(dir.file("wal.log"), log);
    auto reader = open_reader(dir.file("wal.log"));
    ASSERT_TRUE(reader);
    std::optional<WalReader::MiddleDamage> found = reader->find_middle_damage();
    ASSERT_EQ(found.has_value(), c.damage.has_value());
    if (found) {
      EXPECT_EQ(found->at, ends[c.damage->first]);
      EXPECT_EQ(found->intact_after, ends[c.damage->second]);
      continue;
    }
    // Read through once, the replay gives what a fresh reader does.
    Database db;
    db.set_replaying(true);
    ReplayOutcome out = replay_wal(db, *reader);
    db.set_replaying(false);
    Replayed fresh = replay_file(dir.file("wal.log"));
    EXPECT_EQ(db.all_slugs(), fresh.db->all_slugs());
    EXPECT_EQ(out.good_end, fresh.out.good_end);
    EXPECT_EQ(out.damaged, fresh.out.damaged);
  }
}

TEST(WalReplayTest, LinksReadBackThroughTheEdgeListing) {
  TempDir dir;
  write_file(dir.file("wal.log"),
             header(true) + frame(put("a"), true) + frame(put("b"), true) + frame(wal::Link{"a", "b", "t"}, true));
  Replayed r = replay_file(dir.file("wal.log"));
  std::vector<EdgeRecord> expected{{"a", "b", "t", std::nullopt}};
  EXPECT_EQ(r.db->edges_from("a"), expected);
  EXPECT_EQ(r.db->edges_to("b"), expected);
}

// ---------------- the writer ----------------

TEST(WalWriterTest, NewLogStartsWithItsHeaderAtOffsetZero) {
  // A missing log, an empty one, or the stray bytes of a header torn by a crash.
  const std::optional<std::string> before[] = {std::nullopt, "", "Q", "QDWB\x01\x00", std::string("QDWJ\x01\x00\x00", 7)};
  for (bool binary : {true, false}) {
    for (const auto& b : before) {
      SCOPED_TRACE(testing::Message() << "binary " << binary << " stray " << (b ? b->size() : 99));
      TempDir dir;
      std::string path = dir.file("wal.log");
      if (b) write_file(path, *b);
      // The header holds the tie asked for (a log that follows a checkpoint).
      auto w = WalWriter::open(path, binary, 0x9E3779B1);
      ASSERT_TRUE(w);
      EXPECT_EQ((*w)->binary(), binary);
      EXPECT_EQ(read_file(path), header(binary, 0x9E3779B1));
      WalEntry a = put("a");
      ASSERT_TRUE((*w)->append({&a, 1}, false, kRecordLogTexts));
      w->reset();  // the close cuts the zero-filled room off
      EXPECT_EQ(read_file(path), header(binary, 0x9E3779B1) + frame(a, binary));
    }
  }
}

TEST(WalWriterTest, ExistingLogKeepsItsFormat) {
  struct Case {
    const char* name;
    std::string existing;
    bool asked;
    bool frames_binary;
  };
  const Case cases[] = {
      {"binary log asked for json", header(true) + frame(put("a"), true), false, true},
      {"json log asked for binary", header(false) + frame(put("a"), false), true, false},
      {"header alone asked for json", header(true), false, true},
      {"headerless log", frame(put("a"), false), true, false},
      {"log tied to a checkpoint", header(true, 0x9E3779B1) + frame(put("a"), true), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("wal.log");
    write_file(path, c.existing);
    auto w = WalWriter::open(path, c.asked);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->binary(), c.frames_binary);
    WalEntry b = put("b");
    ASSERT_TRUE((*w)->append({&b, 1}, false, kRecordLogTexts));
    w->reset();
    EXPECT_EQ(read_file(path), c.existing + frame(b, c.frames_binary));
  }
}

TEST(WalWriterTest, RecordOverTheFrameLimitIsRefusedWithNothingWritten) {
  // The Put whose binary payload is exactly the limit, and one byte longer.
  size_t overhead = encode_wal_entry(wal::Put{"big", "", true}, true).size();
  wal::Put at_limit{"big", std::string(kWalMaxPayload - overhead, 'x'), true};
  wal::Put over = at_limit;
  over.payload.push_back('x');
  ASSERT_EQ(encode_wal_entry(at_limit, true).size(), kWalMaxPayload);

  for (bool hold : {false, true}) {
    SCOPED_TRACE(testing::Message() << "hold " << hold);
    TempDir dir;
    std::string path = dir.file("wal.log");
    auto w = WalWriter::open(path, true);
    ASSERT_TRUE(w);
    // Nothing of a batch goes in when one of its records is refused.
    WalEntry batch[] = {put("a"), over};
    auto refused = (*w)->append(batch, hold, kRecordLogTexts);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("67108864"), std::string::npos) << refused.error().message;
    EXPECT_EQ((*w)->size(), kWalHeaderSize);
    // The writer goes on; the record at the limit is written and reads back.
    WalEntry fits[] = {put("b"), at_limit};
    ASSERT_TRUE((*w)->append(fits, hold, kRecordLogTexts));
    (*w)->flush(kRecordLogTexts);
    w->reset();
    ReadBack r = read_log(path);
    EXPECT_EQ(r.puts, (std::vector<std::string>{"b", "big"}));
    EXPECT_EQ(r.last, WalReader::Next::End);
  }
}

TEST(WalWriterTest, HeldFramesReachTheFileOnFlush) {
  TempDir dir;
  std::string path = dir.file("wal.log");
  auto w = WalWriter::open(path, true);
  ASSERT_TRUE(w);
  WalEntry held[] = {put("a"), put("b")};
  ASSERT_TRUE((*w)->append(held, true, kRecordLogTexts));
  EXPECT_EQ((*w)->size(), header(true).size() + frame(held[0], true).size() + frame(held[1], true).size());
  EXPECT_TRUE(read_log(path).puts.empty());
  (*w)->flush(kRecordLogTexts);
  // While the writer is open, its zero-filled room reads as the end of the log.
  ReadBack r = read_log(path);
  EXPECT_EQ(r.puts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.last, WalReader::Next::End);
  // A record appended without holding goes after the held ones.
  WalEntry c = put("c");
  ASSERT_TRUE((*w)->append(held, true, kRecordLogTexts));
  ASSERT_TRUE((*w)->append({&c, 1}, false, kRecordLogTexts));
  EXPECT_EQ(read_log(path).puts, (std::vector<std::string>{"a", "b", "a", "b", "c"}));
}

// Runs `body` in a child process, which ignores SIGXFSZ so that a write over the file-size
// limit fails with EFBIG; returns the child's exit code.
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool set_file_size_limit(rlim_t soft) {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  lim.rlim_cur = std::min(soft, lim.rlim_max);
  return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

TEST(WalWriterTest, FailedWriteLeavesNoPartOfAFrame) {
  struct Case {
    const char* name;
    bool limit_before_open;  // else after the first frame, inside the zero-filled room
    bool hold;               // a failed write of held frames refuses every later append
  };
  const Case cases[] = {
      {"growing the file", true, false},
      {"inside the zero-filled room", false, false},
      {"held frames growing the file", true, true},
      {"held frames inside the zero-filled room", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("wal.log");
    int code = in_child([&] {
      if (c.limit_before_open && !set_file_size_limit(20000)) return 1;
      auto w = WalWriter::open(path, true);
      if (!w) return 2;
      WalEntry first = put("first");
      if (!(*w)->append({&first, 1}, false, kRecordLogTexts)) return 3;
      // Not at a frame boundary: the failing write is cut short part way through a frame.
      if (!c.limit_before_open && !set_file_size_limit((*w)->size() + 20000)) return 1;
      bool failed = false;
      for (int i = 0; i < 200 && !failed; ++i) {
        WalEntry batch[] = {wal::Put{"n/" + std::to_string(i), R"({"pad":")" + std::string(1500, 'p') + "\"}", true},
                            wal::Put{"m/" + std::to_string(i), R"({"pad":")" + std::string(700, 'q') + "\"}", true}};
        try {
          if (!(*w)->append(batch, c.hold, kRecordLogTexts)) return 4;
          (*w)->flush(kRecordLogTexts);
        } catch (const Fatal&) {
          failed = true;
        }
      }
      if (!failed) return 5;
      if (!set_file_size_limit(RLIM_INFINITY)) return 1;
      WalEntry after = put("after");
      try {
        if (!(*w)->append({&after, 1}, false, kRecordLogTexts)) return 6;
        if (c.hold) return 7;
      } catch (const Fatal&) {
        if (!c.hold) return 8;
      }
      return 0;
    });
    ASSERT_EQ(code, 0);
    ReadBack r = read_log(path);
    EXPECT_EQ(r.last, WalReader::Next::End);
    ASSERT_GE(r.puts.size(), 2u);
    EXPECT_EQ(r.puts.front(), "first");
    EXPECT_EQ(r.puts.back() == "after", !c.hold);
  }
}

}  // namespace
}  // namespace qd
