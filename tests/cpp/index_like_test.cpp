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
        // Empty and all-"%" patterns match everything, the empty text included.
        LikeCase{"", "", true, true}, LikeCase{"", "%", true, true}, LikeCase{"abc", "%%%", true, true},
        // White space in the pattern is a character (Unicode white space too).
        LikeCase{"abc", "   ", false, false}, LikeCase{"a b", " ", true, true},
        LikeCase{" abc ", " abc ", true, true}, LikeCase{"abc", "\u3000abc\u00a0", false, false},
        LikeCase{"paragraph", "graph ", false, false}, LikeCase{"a graph of", "GRAPH ", false, true},
        // Ends anchor nothing.
        LikeCase{"xxabcxx", "abc", true, true}, LikeCase{"xabc", "abc%", true, true},
        LikeCase{"abcx", "%abc", true, true}, LikeCase{"zzz", "%abc%", false, false},
        // A run of "%" separates like one; fragments keep their order.
        LikeCase{"ab", "a%%b", true, true}, LikeCase{"a-b", "a%%b", true, true}, LikeCase{"ba", "a%%b", false, false},
        // Fragments never overlap.
        LikeCase{"ababa", "aba%aba", false, false}, LikeCase{"abaaba", "aba%aba", true, true},
        // "_" is an ordinary character.
        LikeCase{"xa_cx", "a_c", true, true}, LikeCase{"abc", "a_c", false, false},
        // Case: only ILIKE folds, with full Unicode mapping.
        LikeCase{"ABC", "abc", false, true}, LikeCase{"École", "%ÉCOLE%", false, true},
        LikeCase{"ΟΔΟΣ", "%οδος%", false, true}, LikeCase{"straße", "STRASSE", false, false}));

}  // namespace
}  // namespace qd
