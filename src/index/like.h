// LIKE and ILIKE pattern tests: the pattern covers the whole text, "%" standing for any run
// of characters (none included), "_" for exactly one character, anything else for itself.
// There is no escape character.
#pragma once
#include <string_view>

namespace qd {

// Case-sensitive: characters other than "%" and "_" match their own bytes, white space
// included.
bool like_matches(std::string_view text, std::string_view pattern);

// Case-insensitive: both sides are case-folded one character to one character first
// (fold_case), so `_` stands for one character of the text as written.
bool ilike_matches(std::string_view text, std::string_view pattern);

}  // namespace qd
