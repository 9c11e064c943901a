// UUID text forms and the two generators used by UUIDV4()/UUIDV5() and by INSERT column
// defaults. Text form: 36 lower-case hex characters in groups 8-4-4-4-12.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

using UuidBytes = std::array<uint8_t, 16>;

// The 36-character text of 16 bytes.
std::string uuid_to_text(const UuidBytes& b);

// Reads a UUID written in one of the four standard forms: 32 hex digits; 8-4-4-4-12 with
// hyphens; that form in braces; "urn:uuid:" followed by it. Hex digits in either case.
std::optional<UuidBytes> uuid_parse(std::string_view text);

// A random version 4 UUID (16 bytes from the OS random source, version and variant bits
// set). A failing random source stops the call (Fatal).
std::string uuid_v4();

// The version 5 (SHA-1) UUID of `name` in the namespace `ns`, read with uuid_parse; none
// when `ns` is no UUID (taken as some other namespace, it gave a UUID the text never named).
std::optional<std::string> uuid_v5(std::string_view ns, std::string_view name);

}  // namespace qd
