// ASCII helpers: only ASCII letters and digits count, so UTF-8 text passes through intact.
#include <gtest/gtest.h>

#include "util/ascii.h"

namespace qd {
namespace {

// Only ASCII letters change case, so the two-byte UTF-8 letters pass through, and their two cases
// still compare unequal.
TEST(Ascii, CaseMappingLeavesOtherBytesAlone) {
  EXPECT_EQ(to_ascii_upper("caf\xC3\xA9 Show_1"), "CAF\xC3\xA9 SHOW_1");
  EXPECT_EQ(to_ascii_lower("CAF\xC3\x89 SHOW_1"), "caf\xC3\x89 show_1");
  EXPECT_TRUE(eq_ignore_ascii_case("sHoW", "SHOW"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));
  EXPECT_FALSE(eq_ignore_ascii_case("show", "shows"));
  // Every byte from 0x80 up, including UTF-8 lead and continuation bytes, is neither alphanumeric
  // nor a hex digit.
  for (int b = 0x80; b < 0x100; ++b) {
    EXPECT_FALSE(is_ascii_alnum(char(b))) << b;
    EXPECT_EQ(hex_value(char(b)), -1) << b;
  }
}

TEST(Ascii, HexDigits) {
  const std::string_view digits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_value(digits[v]), v);
    // The same loop checks the upper-case letters A to F.
    EXPECT_EQ(hex_value(ascii_upper(digits[v])), v);
  }
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(hex_value('/'), -1);
}

}  // namespace
}  // namespace qd
