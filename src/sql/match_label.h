// The label of the first node pattern of the first MATCH in a query text, found by a scan
// of the text rather than a parse, so that it also answers for texts the parser refuses.
#pragma once
#include <optional>
#include <string_view>

namespace qd {

// After the first "match" (any ASCII case, anywhere in the text) and the first "(" after
// it: the characters up to a space, "(", ")", ",", "-", "{" or other white space, with
// everything up to the first ":" dropped when there is one, trimmed. None when there is
// no "match", no "(" after it, or nothing is left. The result is a view into `text`.
// MATCH (s:students)-[...]->(c) gives students; MATCH (s) gives s.
std::optional<std::string_view> first_match_label(std::string_view text);

}  // namespace qd
