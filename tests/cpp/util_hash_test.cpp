/*
 * Tests the hash, checksum and integer-coding helpers: SeaHash against a JSON file of reference
 * vectors and at shifted start addresses, CRC-32 and CRC-32C on check values, seeded continuation
 * and Crc32Ranges sub-ranges, and LEB128 encoding, decoding and refusal. The local read_file feeds
 * only the vectors test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>

#include "util/crc.h"
#include "util/json.h"
#include "util/leb128.h"
#include "util/seahash.h"

namespace qd {
namespace {

// Reads with POSIX calls until end of file or an error and returns what was read; a file that does
// not open gives an empty string, which the vectors test refuses.
std::string read_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

TEST(SeaHash, MatchesEveryVector) {
  // QUENDAL_TESTDATA names the directory of the vectors file, whose "vectors" array holds objects
  // with "text" and "seahash" members.
  std::string text = read_file(std::string(QUENDAL_TESTDATA) + "/seahash.json");
  ASSERT_FALSE(text.empty());
  auto doc = parse_json(text);
  ASSERT_TRUE(doc) << doc.error().full_message();
  const JsonValue* vectors = doc->find("vectors");
  ASSERT_TRUE(vectors && vectors->is_array());
  ASSERT_FALSE(vectors->as_array().empty());
  for (const JsonValue& v : vectors->as_array()) {
    const std::string& s = v.find("text")->as_string();
    EXPECT_EQ(seahash(s), v.find("seahash")->as_u64()) << "text: " << s;
  }
}

TEST(SeaHash, UnalignedInputGivesSameHash) {
  std::string base(100, '\0');
  for (size_t i = 0; i < base.size(); ++i) base[i] = char(i * 37 + 11);
  // Filler of 1 to 7 bytes moves the hashed bytes to every start offset below 8 within the buffer,
  // and the hash must not change.
  for (size_t off = 1; off < 8; ++off) {
    std::string shifted = std::string(off, 'x') + base;
    EXPECT_EQ(seahash(shifted.data() + off, base.size()), seahash(base));
  }
}

TEST(Crc, CheckValues) {
  const char* s = "123456789";
  EXPECT_EQ(crc32(s, 9), 0xCBF43926u);
  EXPECT_EQ(crc32c(s, 9), 0xE3069283u);
  EXPECT_EQ(crc32c_scalar(s, 9), 0xE3069283u);
  // An empty input with the default seed checksums to 0.
  EXPECT_EQ(crc32(s, 0), 0u);
  EXPECT_EQ(crc32c(s, 0), 0u);
}

TEST(Crc, SeedContinuesAndTwinsAgree) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
  // Each length is cut at 0, a third and its end (9 cuts at 0, 3 and 9); the CRC of the first
  // part, given as the seed for the rest, must equal the CRC of the whole.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    for (size_t split : {size_t(0), len / 3, len}) {
      uint32_t a = crc32(data.data(), split);
      EXPECT_EQ(crc32(data.data() + split, len - split, a), crc32(data.data(), len));
      uint32_t c = crc32c(data.data(), split);
      EXPECT_EQ(crc32c(data.data() + split, len - split, c), crc32c(data.data(), len));
      EXPECT_EQ(crc32c_scalar(data.data() + 1, len ? len - 1 : 0, 5), crc32c(data.data() + 1, len ? len - 1 : 0, 5));
    }
  }
}

TEST(Crc, RangesMatchDirectChecksums) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 97 + 3);
  Crc32Ranges ranges(data);
  // Bounds sit near multiples of 64 and at both ends; from == to asks for an empty range.
  for (size_t from : {0u, 1u, 63u, 64u, 65u, 130u, 299u, 300u})
    for (size_t to : {0u, 1u, 5u, 64u, 128u, 129u, 200u, 299u, 300u})
      if (from <= to) EXPECT_EQ(ranges.of(from, to), crc32(data.data() + from, to - from)) << from << ".." << to;
}

TEST(Leb128, RoundTripAndEncodedForms) {
  struct Case {
    uint64_t v;
    const char* bytes;
    size_t len;
  };
  // Seven bits per byte, lowest group first, with 0x80 on all but the last: 300 is 2*128+44, so
  // 0x2c|0x80 gives 0xac, then 0x02.
  const Case cases[] = {
      {0, "\x00", 1},
      {127, "\x7f", 1},
      {128, "\x80\x01", 2},
      {300, "\xac\x02", 2},
      {std::numeric_limits<uint64_t>::max(), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10},
  };
  for (const auto& c : cases) {
    std::string out;
    leb128_put(out, c.v);
    EXPECT_EQ(out, std::string(c.bytes, c.len));
    size_t pos = 0;
    auto back = leb128_get(reinterpret_cast<const uint8_t*>(out.data()), out.size(), &pos);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(pos, out.size());
  }
  std::string seq;
  // Values 1, 4, 13, 40 and on (v*3+1) below 2^63 are written back to back and read in order, with
  // pos carried from one read to the next.
  for (uint64_t v = 1; v != 0 && v < (uint64_t(1) << 63); v = v * 3 + 1) leb128_put(seq, v);
  size_t pos = 0;
  for (uint64_t v = 1; v != 0 && v < (uint64_t(1) << 63); v = v * 3 + 1) {
    auto got = leb128_get(reinterpret_cast<const uint8_t*>(seq.data()), seq.size(), &pos);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(pos, seq.size());
}

// Readers take forms longer than the shortest; the tenth byte gives only bit 63.
TEST(Leb128, LongFormsAndTheTenthByte) {
  struct Case {
    const char* bytes;
    size_t len;
    uint64_t v;
  };
  // In the fourth case the tenth byte's 0x02 would set bit 64, which a 64-bit value has no room
  // for, so it reads as 0.
  const Case cases[] = {
      {"\x80\x00", 2, 0},
      {"\xff\x80\x80\x00", 4, 127},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10, uint64_t(1) << 63},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 10, 0},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto got = leb128_get(reinterpret_cast<const uint8_t*>(c.bytes), c.len, &pos);
    ASSERT_TRUE(got) << c.len;
    EXPECT_EQ(*got, c.v);
    EXPECT_EQ(pos, c.len);
  }
}

TEST(Leb128, RejectsTruncatedAndOversized) {
  struct Case {
    const char* bytes;
    size_t len;
  };
  // No bytes, a last byte still marked to continue, and a tenth byte that continues; pos stays 0
  // on each refusal.
  const Case bad[] = {
      {"", 0},
      {"\x80", 1},
      {"\xff\xff", 2},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x00", 11},
  };
  for (const auto& c : bad) {
    size_t pos = 0;
    EXPECT_FALSE(leb128_get(reinterpret_cast<const uint8_t*>(c.bytes), c.len, &pos)) << c.len;
    EXPECT_EQ(pos, 0u);
  }
}

}  // namespace
}  // namespace qd
