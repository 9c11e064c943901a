// The canonical text of a JSON document written straight from its text, without building a
// value: what parse_json(text)->to_json() gives, for the documents most payloads are.
#pragma once
#include <string>
#include <string_view>

namespace qd {

// Appends to `out` exactly what parse_json(text)->to_json() would write, and returns true;
// or returns false with `out` unchanged when the text uses what this pass leaves to the full
// reader (\u escapes, escaped member names, numbers with an exponent or more than 18 integer
// digits, nesting deeper than 100 levels) or is not valid JSON. The caller then takes the
// full reader's road, which gives the exact value or error.
bool write_canonical_json(std::string_view text, std::string& out);

}  // namespace qd
