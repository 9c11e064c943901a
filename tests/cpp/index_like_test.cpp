#include <gtest/gtest.h>

#include "index/like.h"

namespace qd {
namespace {

struct LikeCase {
  const char* text;
  const char* pattern;
  bool like;
  bool ilike;
};

class LikeTest : public ::testing::TestWithParam<LikeCase> {};

TEST_P(LikeTest, Matches) {
  const LikeCase& c = GetParam();
  EXPECT_EQ(like_matches(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
  EXPECT_EQ(ilike_matches(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LikeTest,
    ::testing::Values(
        // Empty and all-"%" patterns: the empty pattern matches only the empty text.
        LikeCase{"", "", true, true}, LikeCase{"a", "", false, false}, LikeCase{"", "%", true, true},
        LikeCase{"abc", "%%%", true, true},
        // White space in the pattern is a character (Unicode white space too).
        LikeCase{"abc", "   ", false, false}, LikeCase{"a b", "% %", true, true}, LikeCase{"a b", " ", false, false},
        LikeCase{" abc ", " abc ", true, true}, LikeCase{"abc", "\u3000abc\u00a0", false, false},
        LikeCase{"paragraph", "%graph %", false, false}, LikeCase{"a graph of", "%GRAPH %", false, true},
        // The pattern covers the whole text.
        LikeCase{"xxabcxx", "abc", false, false}, LikeCase{"abc", "abc", true, true},
        LikeCase{"xabc", "abc%", false, false}, LikeCase{"abcx", "abc%", true, true},
        LikeCase{"abcx", "%abc", false, false}, LikeCase{"xabc", "%abc", true, true},
        LikeCase{"paragraph", "graph%", false, false}, LikeCase{"zzz", "%abc%", false, false},
        // A run of "%" stands like one; pieces keep their order.
        LikeCase{"ab", "a%%b", true, true}, LikeCase{"a-b", "a%%b", true, true}, LikeCase{"ba", "a%%b", false, false},
        LikeCase{"ab", "a%b%", true, true}, LikeCase{"axbxc", "a%b%c", true, true},
        // Pieces never overlap.
        LikeCase{"ababa", "aba%aba", false, false}, LikeCase{"abaaba", "aba%aba", true, true},
        LikeCase{"aXbXb", "a%b", true, true}, LikeCase{"ab", "%ab%b", false, false},
        // "_" is one character, a multi-byte one too.
        LikeCase{"abc", "a_c", true, true}, LikeCase{"xa_cx", "a_c", false, false}, LikeCase{"ac", "a_c", false, false},
        LikeCase{"a\u00e9c", "a_c", true, true}, LikeCase{"a\u00e9c", "a__c", false, false},
        LikeCase{"abcd", "_%_", true, true}, LikeCase{"a", "_%_", false, false}, LikeCase{"xyab", "%_b", true, true},
        LikeCase{"aXbYc", "a_b%c", true, true}, LikeCase{"abbbc", "%b_c", true, true},
        // Case: only ILIKE folds, one character to one, so "_" stays one character of the text.
        LikeCase{"ABC", "abc", false, true}, LikeCase{"École", "%ÉCOLE%", false, true},
        LikeCase{"ΟΔΟΣ", "%οδος%", false, true}, LikeCase{"straße", "STRASSE", false, false},
        LikeCase{"İ", "_", true, true}, LikeCase{"İ", "i_", false, false}, LikeCase{"İ", "İ", true, true},
        LikeCase{"ß", "SS", false, false}, LikeCase{"ß", "ss", false, false}, LikeCase{"ß", "ẞ", false, true},
        LikeCase{"ß", "_", true, true}, LikeCase{"ǅ", "Ǆ", false, true}, LikeCase{"ǅ", "ǆ", false, true},
        LikeCase{"οδος", "ΟΔΟΣ", false, true}, LikeCase{"ΟΔΟΣ", "%ς", false, true}, LikeCase{"σς", "ΣΣ", false, true}));

}  // namespace
}  // namespace qd
