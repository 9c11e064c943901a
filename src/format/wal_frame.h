// The frames of the log file wal.log: an 8-byte header ("QDWB" binary frames or "QDWJ" JSON
// frames, then a u32 that readers skip: 1, or the tie of a log a checkpoint started; a legacy
// log has no header and JSON frames), then frames back to back: u32 CRC-32 of the next 4 + n
// bytes, u32 n, n payload bytes (one encoded WalEntry, wal_record.h). The file's reading and
// writing are storage's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

inline constexpr uint32_t kWalMaxPayload = 67108864;  // longest payload a reader accepts
inline constexpr size_t kWalHeaderSize = 8;

// What the first bytes of a log say of its frames: Binary for "QDWB", Json for "QDWJ", None
// (a legacy log, JSON frames from offset 0) for anything else or fewer than 4 bytes.
enum class WalMagic : uint8_t { Binary, Json, None };
WalMagic wal_magic(std::string_view head);
// Whether `head` (non-empty, shorter than a header) can be the start of a header a crash tore.
bool wal_torn_header(std::string_view head);

// CRC-32 of the length field and payload of one frame.
uint32_t wal_frame_crc(std::string_view len_and_payload);
// Appends one frame (crc, length, payload) to `out`.
void append_wal_frame(std::string& out, std::string_view payload);
// Fills in the length and CRC of the frame at `at` of `out`, whose payload runs to the end
// (8 bytes were left for them).
void seal_wal_frame(std::string& out, size_t at);

// Bytes 4 to 7 of the header (the version field, which no reader checks) hold 1 in a log
// tied to no checkpoint, else the tie that the snapshot of the checkpoint it follows
// records: a number drawn per checkpoint, never 0 or 1. A log put back beside another
// checkpoint's files is then told from the one that belongs there.
inline constexpr uint32_t kWalUntied = 1;
inline constexpr size_t kWalTieAt = 4;

// The 8 header bytes of a new log: "QDWB" (binary frames) or "QDWJ" (JSON), then `tie`.
std::string wal_header(bool binary, uint32_t tie = kWalUntied);
// The tie of a log whose first 8 bytes are `head`: none for a legacy log (no magic) or
// fewer than 8 bytes.
std::optional<uint32_t> wal_header_tie(std::string_view head);
// A fresh tie for the log a checkpoint starts.
uint32_t draw_wal_tie();

}  // namespace qd
