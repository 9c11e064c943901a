// Checksums of the file formats.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qd {
// CRC-32 (ISO-HDLC, as zlib computes it). `seed` continues an earlier checksum.
uint32_t crc32(const void* data, size_t len, uint32_t seed = 0);
// CRC-32C (Castagnoli). Uses the SSE4.2 instruction when the CPU has it.
uint32_t crc32c(const void* data, size_t len, uint32_t seed = 0);
// The table-driven twin (same results), for tests and CPUs without SSE4.2.
uint32_t crc32c_scalar(const void* data, size_t len, uint32_t seed = 0);
}  // namespace qd
