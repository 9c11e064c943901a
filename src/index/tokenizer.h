// The one tokenizer of the text indexes, for documents and queries alike.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// Full Unicode lower-casing (root locale), then maximal runs of alphabetic or numeric
// characters, each a token whatever its length. Text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);
// The same tokens as views into `lower`, which receives the lower-cased text; both buffers
// are reused, so a loop over many texts allocates little.
void tokenize_into(std::string_view text, std::string& lower, std::vector<std::string_view>& tokens);

}  // namespace qd
