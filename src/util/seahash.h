// SeaHash with the standard initial state: node ids, collection and edge-type hashes.
#pragma once
#include <cstdint>
#include <string_view>

namespace qd {
uint64_t seahash(const void* data, size_t len);
inline uint64_t seahash(std::string_view s) { return seahash(s.data(), s.size()); }
}  // namespace qd
