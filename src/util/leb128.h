// Unsigned LEB128 varints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qd {
void leb128_put(std::string& out, uint64_t v);
// Decodes at *pos, advancing it; nullopt on truncation or a value over 64 bits.
std::optional<uint64_t> leb128_get(const uint8_t* data, size_t len, size_t* pos);
}  // namespace qd
