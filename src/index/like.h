// LIKE and ILIKE pattern tests. The pattern language is small: "%" separates fragments that
// must occur in the value in order; "_" and everything else match only themselves, and the
// ends of the pattern anchor nothing.
#pragma once
#include <string_view>

namespace qd {

// Case-sensitive: an empty pattern or one of only "%" matches everything; otherwise each
// "%"-separated fragment must be found (exact bytes, white space included) at or after the
// end of the previous one.
bool like_matches(std::string_view text, std::string_view pattern);

// Case-insensitive: both sides are lower-cased with the full Unicode mapping first.
bool ilike_matches(std::string_view text, std::string_view pattern);

}  // namespace qd
