/*
 * Tests for PayloadStore, an append-only byte store that hands back each payload's place as an
 * offset and length. Appends and batch appends pack payloads end to end from offset 0. Reads are
 * bounded by the stored bytes, and typed reads also depend on a payload's first byte. release only
 * counts dead bytes, and compaction_due weighs them against the live ones. compact calls a visitor
 * that passes it every live location's offset by reference, then packs the live bytes and rewrites
 * those offsets in place.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/payload_store.h"

namespace qd {
namespace {

// Each offset must equal the sum of all earlier lengths; for example, payload 0 is {"i":0}, 7
// bytes at offset 0, so payload 1 starts at 7.
TEST(PayloadStore, AppendsKeepEarlierPayloadsIntact) {
  PayloadStore store;
  std::vector<std::pair<PayloadLocation, std::string>> written;
  // Enough appends to force several buffer growths.
  for (int i = 0; i < 20000; ++i) {
    // The trailing run of i % 97 'x' bytes makes the lengths vary, so the buffer grows at
    // different points within and between payloads.
    std::string p = "{\"i\":" + std::to_string(i) + std::string(size_t(i % 97), 'x') + "}";
    written.emplace_back(store.append(p), p);
  }
  uint64_t expected_offset = 0;
  for (const auto& [loc, bytes] : written) {
    EXPECT_EQ(loc.offset, expected_offset);
    expected_offset += bytes.size();
    ASSERT_EQ(store.read_bytes(loc.offset, loc.length), bytes);
  }
  EXPECT_EQ(store.end_offset(), expected_offset);
}

// A payload read back from the store and stored again, while the store grows under it.
TEST(PayloadStore, AppendOfItsOwnBytesSurvivesGrowth) {
  PayloadStore store;
  PayloadLocation first = store.append(std::string(1000, 'a') + "b");
  for (int i = 0; i < 200; ++i) {
    std::string scratch;
    // The view points into the store's own buffer, as holds() confirms below, so append must still
    // copy the right bytes when growing moves that buffer.
    std::string_view own = *store.read_view(first.offset, first.length, scratch);
    PayloadLocation loc = store.append(own);
    ASSERT_EQ(store.read_bytes(loc.offset, loc.length), std::string(1000, 'a') + "b");
  }
  // holds is true only for a view lying inside the store's bytes; a string literal lies elsewhere.
  EXPECT_FALSE(store.holds("elsewhere"));
  std::string scratch;
  EXPECT_TRUE(store.holds(*store.read_view(first.offset, first.length, scratch)));
}

// A batch large enough to be given its room up front, beside one that holds the store's own
// bytes (which growing first would move): both store what they were given.
TEST(PayloadStore, LargeBatchesStoreTheirItemsWhetherOrNotTheyAreTheStoresOwn) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own bytes" : "outside bytes");
    PayloadStore store;
    PayloadLocation first = store.append(std::string(60000, 'a'));
    std::string big(300000, 'b'), scratch;
    std::string_view item = own ? *store.read_view(first.offset, first.length, scratch) : std::string_view(big);
    // The expected text is copied first because the view may point into bytes the batch causes to
    // be moved.
    const std::string expected(item);
    auto locs = store.append_batch({item, big, "{}"});
    ASSERT_EQ(locs.size(), 3u);
    EXPECT_EQ(store.read_bytes(locs[0].offset, locs[0].length), expected);
    EXPECT_EQ(store.read_bytes(locs[1].offset, locs[1].length), big);
    EXPECT_EQ(store.read_bytes(locs[2].offset, locs[2].length), "{}");
    // The earlier 60000-byte payload must survive the batch's growth unchanged.
    EXPECT_EQ(store.read_bytes(first.offset, first.length), std::string(60000, 'a'));
  }
}

TEST(PayloadStore, ReadsOutsideTheStoredBytesGiveNone) {
  PayloadStore store;
  store.append("{\"a\":1}");  // 7 bytes at 0
  struct Case {
    uint64_t offset;
    uint32_t length;
    bool readable;
  };
  // The store holds 7 bytes. {UINT64_MAX - 2, 4} wraps to an end of 1, which is inside the 7
  // bytes, so the bounds check must catch the wrap and not just compare ends.
  const Case cases[] = {
      {0, 7, true},
      {6, 1, true},
      {0, 8, false},
      {7, 1, false},
      {100, 1, false},
      {UINT64_MAX, 1, false},           // offset + length wraps around
      {UINT64_MAX - 2, 4, false},
      {UINT64_MAX, 0, true},            // length 0 never touches the store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(store.read_bytes(c.offset, c.length).has_value(), c.readable);
    EXPECT_EQ(store.read_json_text(c.offset, c.length).has_value(), c.readable);
    // read_value is checked only for unreadable ranges, because a readable range such as {6, 1} (a
    // lone "}") still holds no value.
    if (!c.readable) {
      EXPECT_FALSE(store.read_value(c.offset, c.length));
    }
  }
}

TEST(PayloadStore, PayloadFormsByFirstByte) {
  PayloadStore store;
  auto json = store.append(R"({"a":[1,2]})");
  // The length is given explicitly: 8 bytes, a leading byte 1 followed by {"a":1}.
  auto none_form = store.append(std::string("\x01{\"a\":1}", 8));
  auto bad_json = store.append("{\"a\":");

  auto v = store.read_value(json.offset, json.length);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_json(), R"({"a":[1,2]})");

  // Form 1 reads as none through every typed read; the raw bytes are still there.
  EXPECT_FALSE(store.read_value(none_form.offset, none_form.length));
  EXPECT_FALSE(store.read_json_text(none_form.offset, none_form.length));
  EXPECT_TRUE(store.read_bytes(none_form.offset, none_form.length));

  // Unparsable text: no value, but the text is handed back unvalidated.
  EXPECT_FALSE(store.read_value(bad_json.offset, bad_json.length));
  // read_json_text returns the text without parsing it, even when read_value fails on the same
  // bytes.
  EXPECT_EQ(store.read_json_text(bad_json.offset, bad_json.length), "{\"a\":");

  // Empty payload: empty bytes and text, no value.
  EXPECT_EQ(store.read_bytes(0, 0), "");
  EXPECT_EQ(store.read_json_text(0, 0), "");
  EXPECT_FALSE(store.read_value(0, 0));
}

TEST(PayloadStore, BatchAppendGivesConsecutiveLocations) {
  PayloadStore store;
  // An empty batch returns no locations.
  EXPECT_TRUE(store.append_batch({}).empty());
  store.append("xx");
  // "xx" takes bytes 0 and 1, so "abc" lands at 2. The empty payload takes no room, so it shares
  // offset 5 with "de".
  auto locs = store.append_batch({"abc", "", "de"});
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(locs[0], (PayloadLocation{2, 3}));
  EXPECT_EQ(locs[1], (PayloadLocation{5, 0}));
  EXPECT_EQ(locs[2], (PayloadLocation{5, 2}));
  EXPECT_EQ(store.read_bytes(5, 2), "de");
}


TEST(PayloadStore, CompactionIsDueWhenDeadBytesOutweighLiveOnesPastTheFloor) {
  constexpr uint32_t MiB = 1u << 20;
  struct Case {
    uint32_t live, dead;
    bool due;
  };
  // A store is due only when dead bytes reach 1 MiB and strictly exceed live ones. For example,
  // {MiB, MiB} fails the strict test, while {MiB, MiB + 1} passes.
  const Case cases[] = {
      {0, 0, false},
      {0, MiB - 1, false},    // under the floor, however little is live
      {0, MiB, true},
      {MiB, MiB, false},      // dead must pass live
      {MiB, MiB + 1, true},
      {4 * MiB, 3 * MiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.live) + " live, " + std::to_string(c.dead) + " dead");
    PayloadStore store;
    // release takes only a byte count, so part of one payload's length can be declared dead.
    store.append(std::string(c.live + c.dead, 'x'));
    store.release(c.dead);
    EXPECT_EQ(store.dead_bytes(), c.dead);
    EXPECT_EQ(store.compaction_due(), c.due);
  }
}

TEST(PayloadStore, CompactMovesLiveBytesInStoredOrderAndFitsTheBuffer) {
  PayloadStore store;
  std::vector<std::pair<PayloadLocation, std::string>> live;
  for (int i = 0; i < 3000; ++i) {
    std::string p = "{\"i\":" + std::to_string(i) + std::string(size_t(i % 300), 'y') + "}";
    PayloadLocation loc = store.append(p);
    // Every third payload is kept, and the others' lengths are released as dead.
    if (i % 3 == 0) live.emplace_back(loc, p);
    else store.release(loc.length);
  }
  live.emplace_back(store.append(""), "");  // an empty payload keeps reading empty
  // Visited newest first: the bytes still keep the order they were stored in.
  std::reverse(live.begin(), live.end());
  // compact rewrites each visited offset through the reference it is given; the length is passed
  // by value and only read.
  auto each_live = [&](absl::FunctionRef<void(uint64_t&, uint32_t)> visit) {
    for (auto& [loc, bytes] : live) visit(loc.offset, loc.length);
  };
  store.compact(each_live);
  EXPECT_EQ(store.dead_bytes(), 0u);
  uint64_t expected_offset = 0;
  // Walking oldest first, the kept payloads must sit packed from offset 0.
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    const auto& [loc, bytes] = *it;
    EXPECT_EQ(loc.offset, expected_offset);
    expected_offset += bytes.size();
    ASSERT_EQ(store.read_bytes(loc.offset, loc.length), bytes);
  }
  EXPECT_EQ(store.end_offset(), expected_offset);
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // After compaction the capacity is the live bytes rounded up to a page. For example, with
  // 4096-byte pages, 10000 bytes give 12288.
  EXPECT_EQ(store.capacity_bytes(), (expected_offset + page - 1) / page * page);
  // Appends go on after the moved bytes.
  PayloadLocation next = store.append("{\"after\":1}");
  EXPECT_EQ(next.offset, expected_offset);
  EXPECT_EQ(store.read_bytes(next.offset, next.length), "{\"after\":1}");
}

TEST(PayloadStore, CompactKeepsSharedAndOverlappingLocations) {
  PayloadStore store;
  // The 3 MiB dead run in front makes compaction move the later payloads down to offset 0.
  store.append(std::string(3 << 20, 'd'));
  store.release(3 << 20);
  PayloadLocation whole = store.append("{\"a\":\"0123456789\"}");
  std::string text = *store.read_bytes(whole.offset, whole.length);
  // The same bytes twice, a slice inside them, one reaching past their end into the next
  // payload, an empty one at their end, and one outside the store.
  PayloadLocation next = store.append("[1,2]");
  // The fourth location starts 10 bytes into whole and ends 3 bytes into "[1,2]"; the last lies 10
  // bytes past the end.
  std::vector<PayloadLocation> locs = {whole,
                                       whole,
                                       {whole.offset + 6, 10},
                                       {whole.offset + 10, uint32_t(whole.length - 10 + 3)},
                                       {whole.offset + whole.length, 0},
                                       next,
                                       {store.end_offset() + 10, 4}};
  std::vector<std::string> before;
  // The last location is skipped because it lies outside the store and has no bytes to compare.
  for (size_t k = 0; k + 1 < locs.size(); ++k) before.push_back(*store.read_bytes(locs[k].offset, locs[k].length));
  store.compact([&](absl::FunctionRef<void(uint64_t&, uint32_t)> visit) {
    for (auto& l : locs) visit(l.offset, l.length);
  });
  EXPECT_EQ(locs[0].offset, 0u);
  // Only whole and "[1,2]" (5 bytes) survive, so nothing else remains after them.
  EXPECT_EQ(store.end_offset(), text.size() + 5);
  for (size_t k = 0; k + 1 < locs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(store.read_bytes(locs[k].offset, locs[k].length), before[k]);
  }
  // A location outside the store is given offset UINT64_MAX, where any read of nonzero length
  // fails.
  EXPECT_EQ(locs.back().offset, UINT64_MAX);
}

TEST(PayloadStore, CompactKeepsRoomForAsManyBytesAsWereWrittenSinceTheFirstDeadOne) {
  constexpr uint32_t KiB = 1024;
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  auto round = [&](uint64_t n) { return (n + page - 1) / page * page; };
  struct Case {
    const char* name;
    bool rewrites;  // each payload written again after the first release, else removed
    bool keep_room;
  };
  for (const Case& c : {Case{"rewrites", true, true}, Case{"removals", false, true},
                        Case{"rewrites, room not asked", true, false}}) {
    SCOPED_TRACE(c.name);
    PayloadStore store;
    std::vector<PayloadLocation> live;
    // Eight 256 KiB payloads, 2 MiB in all.
    for (int i = 0; i < 8; ++i) live.push_back(store.append(std::string(256 * KiB, char('a' + i))));
    uint64_t written = 0;
    // Six releases make 1.5 MiB dead. With rewrites, the same 1.5 MiB is written again after the
    // first release.
    for (int i = 0; i < 6; ++i) {
      store.release(live[i].length);
      if (c.rewrites) {
        live[i] = store.append(std::string(256 * KiB, char('A' + i)));
        written += 256 * KiB;
      } else {
        // A removed payload keeps its offset but gets length 0, and it is still visited.
        live[i].length = 0;
      }
    }
    store.compact(
        [&](absl::FunctionRef<void(uint64_t&, uint32_t)> visit) {
          for (auto& l : live) visit(l.offset, l.length);
        },
        c.keep_room);
    // With rewrites all eight payloads are live, 2 MiB; with removals only the last two are, 512
    // KiB.
    const uint64_t kept = c.rewrites ? 8 * 256 * KiB : 2 * 256 * KiB;
    EXPECT_EQ(store.end_offset(), kept);
    // With keep_room, rewrites keep 2 MiB + 1.5 MiB = 3.5 MiB and removals keep 512 KiB, since
    // nothing was written. Without it, capacity is just the 2 MiB kept.
    EXPECT_EQ(store.capacity_bytes(), round(c.keep_room ? kept + written : kept));
    for (int i = 0; i < 8; ++i) {
      if (!live[i].length) continue;
      char fill = c.rewrites && i < 6 ? char('A' + i) : char('a' + i);
      ASSERT_EQ(store.read_bytes(live[i].offset, live[i].length), std::string(256 * KiB, fill));
    }
  }
}

TEST(PayloadStore, CompactWithoutDeadBytesOnlyGivesBackSpareRoom) {
  PayloadStore store;
  PayloadLocation a = store.append(std::string(5000, 'a'));
  // Growth leaves capacity above the 5000 bytes stored, and compact hands the spare part back.
  uint64_t grown = store.capacity_bytes();
  int visits = 0;
  // With no dead bytes the visitor is never called, so no offset changes.
  store.compact([&](absl::FunctionRef<void(uint64_t&, uint32_t)>) { ++visits; });
  EXPECT_EQ(visits, 0);  // nothing moves
  EXPECT_LT(store.capacity_bytes(), grown);
  EXPECT_GE(store.capacity_bytes(), 5000u);
  EXPECT_EQ(store.read_bytes(a.offset, a.length), std::string(5000, 'a'));

  // Everything dead: the mapping goes entirely.
  store.release(a.length);
  store.compact([](absl::FunctionRef<void(uint64_t&, uint32_t)>) {});
  EXPECT_EQ(store.capacity_bytes(), 0u);
  EXPECT_EQ(store.end_offset(), 0u);
  // Once the buffer is dropped, the store can still be appended to, and the first append lands at
  // offset 0 again.
  EXPECT_EQ(store.read_bytes(store.append("{}").offset, 2), "{}");
}

}  // namespace
}  // namespace qd
