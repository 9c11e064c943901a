// Trigrams of indexed strings and of LIKE / ILIKE patterns. A trigram is three consecutive
// code points of the folded text; the index compares them only through their keys.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// The folding ILIKE compares by (fold_case): a value ILIKE matches holds the trigrams of the
// pattern's runs. Each character folds alone, so a fragment folds as it does inside a longer
// value (a final sigma as a medial one), and LIKE finds it too.
std::string trigram_fold(std::string_view text);

// The trigrams of a text, in text order, duplicates kept: windows of three code points of
// the folded text with one space added at each end. Empty for fewer than three code points.
std::vector<std::string> text_trigrams(std::string_view text);

// The trigrams every value matching the LIKE or ILIKE pattern must hold, in pattern order,
// duplicates kept: those of each run of characters between the wildcards `%` and `_`; white
// space in it is a character like any other. Runs get no padding, so the trigrams narrow and
// the pattern test decides. Empty when the pattern has no run of three code points: every
// value may then match.
std::vector<std::string> like_pattern_trigrams(std::string_view pattern);

// 32-bit FNV-1a of the trigram's bytes.
uint32_t trigram_key(std::string_view trigram);

}  // namespace qd
