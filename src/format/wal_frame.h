// The frames of the log file wal.log: an 8-byte header ("QDWB" binary frames or "QDWJ" JSON
// frames, then u32 version 1; a legacy log has no header and JSON frames), then frames back
// to back: u32 CRC-32 of the next 4 + n bytes, u32 n, n payload bytes (one encoded WalEntry,
// wal_record.h). The file's reading and writing are storage's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd {

inline constexpr uint32_t kWalMaxPayload = 67108864;  // longest payload a reader accepts
inline constexpr size_t kWalHeaderSize = 8;

// What the first bytes of a log say of its frames: Binary for "QDWB", Json for "QDWJ", None
// (a legacy log, JSON frames from offset 0) for anything else or fewer than 4 bytes.
enum class WalMagic : uint8_t { Binary, Json, None };
WalMagic wal_magic(std::string_view head);

// CRC-32 of the length field and payload of one frame.
uint32_t wal_frame_crc(std::string_view len_and_payload);
// Appends one frame (crc, length, payload) to `out`.
void append_wal_frame(std::string& out, std::string_view payload);
// Fills in the length and CRC of the frame at `at` of `out`, whose payload runs to the end
// (8 bytes were left for them).
void seal_wal_frame(std::string& out, size_t at);

// The 8 header bytes of a new log: "QDWB" (binary frames) or "QDWJ" (JSON), version 1.
std::string wal_header(bool binary);

}  // namespace qd
