/*
 * Recognises and writes the log's 8-byte header, draws checkpoint ties, and builds frames.
 * append_wal_frame leaves 8 bytes, appends the payload, then seal_wal_frame fills in the length
 * and the CRC. The CRC covers the length field that follows it.
 */
#include "format/wal_frame.h"

#include "util/byte_order.h"
#include "util/clock.h"
#include "util/crc.h"

namespace qd {

namespace {

constexpr std::string_view kMagicBinary = "QDWB";
constexpr std::string_view kMagicJson = "QDWJ";

}  // namespace

WalMagic wal_magic(std::string_view head) {
  head = head.substr(0, 4);
  if (head == kMagicBinary) return WalMagic::Binary;
  if (head == kMagicJson) return WalMagic::Json;
  return WalMagic::None;
}

// Only a head of 1 to 7 bytes that is a prefix of a magic counts: "QD" is torn, while "QX" reads
// as a legacy log.
bool wal_torn_header(std::string_view head) {
  if (head.empty() || head.size() >= kWalHeaderSize) return false;
  std::string_view magic = head.substr(0, 4);
  return kMagicBinary.starts_with(magic) || kMagicJson.starts_with(magic);
}

uint32_t wal_frame_crc(std::string_view len_and_payload) {
  return crc32(len_and_payload.data(), len_and_payload.size());
}

void seal_wal_frame(std::string& out, size_t at) {
  // The length is stored first because the CRC is taken over bytes from at + 4 onward, which
  // include it.
  store_u32(out.data() + at + 4, uint32_t(out.size() - at - 8));
  store_u32(out.data() + at, wal_frame_crc(std::string_view(out).substr(at + 4)));
}

void append_wal_frame(std::string& out, std::string_view payload) {
  size_t at = out.size();
  out.resize(at + 8);
  out.append(payload);
  seal_wal_frame(out, at);
}

std::string wal_header(bool binary, uint32_t tie) {
  std::string h(binary ? kMagicBinary : kMagicJson);
  h.resize(kWalHeaderSize);
  store_u32(h.data() + kWalTieAt, tie);
  return h;
}

std::optional<uint32_t> wal_header_tie(std::string_view head) {
  if (head.size() < kWalHeaderSize || wal_magic(head) == WalMagic::None) return std::nullopt;
  return load_u32(head, kWalTieAt);
}

uint32_t draw_wal_tie() {
  uint32_t tie = 0;
  random_bytes(&tie, sizeof tie);
  // Draws of 0 and 1 become 2 and 3, so a tie is never 0 and never kWalUntied.
  return tie > kWalUntied ? tie : tie + 2;
}

}  // namespace qd
