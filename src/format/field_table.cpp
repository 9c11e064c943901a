/*
 * Keeps the list of field names that binary payloads refer to by index, and converts it to the
 * checksummed QDFT blob and back. add always appends, while intern appends only names that find
 * does not already know. Decoding replays the names through add, so every index keeps the position
 * it was written at.
 */
#include "format/field_table.h"

#include <cstring>

#include "format/ids.h"
#include "util/byte_order.h"
#include "util/crc.h"
#include "util/leb128.h"
#include "util/unicode.h"

namespace qd {

namespace {
constexpr char kMagic[4] = {'Q', 'D', 'F', 'T'};
constexpr uint8_t kVersion = 1;
// 4 magic bytes, 1 version byte, then the 4-byte CRC at offset 5.
constexpr size_t kHeader = 9;  // magic, version, crc
}  // namespace

uint32_t FieldTable::add(std::string name) {
  auto index = static_cast<uint32_t>(names.size());
  ids.insert_or_assign(name, index);
  names.push_back(std::move(name));
  return index;
}

uint32_t FieldTable::intern(std::string_view name) {
  if (auto id = find(name)) return *id;
  return add(std::string(name));
}

std::optional<uint32_t> FieldTable::find(std::string_view name) const {
  auto it = ids.find(absl_view(name));
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

std::string encode_field_table(const FieldTable& table) {
  std::string body;
  leb128_put(body, table.names.size());
  for (const auto& name : table.names) {
    leb128_put(body, name.size());
    body += name;
  }
  uint32_t crc = crc32(body.data(), body.size());
  std::string out(kMagic, sizeof kMagic);
  out.push_back(char(kVersion));
  put_u32(out, crc);
  return out + body;
}

std::optional<FieldTable> decode_field_table(std::string_view bytes) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      uint8_t(bytes[4]) != kVersion)
    return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The CRC is checked before anything in the body is parsed.
  if (crc32(data + kHeader, bytes.size() - kHeader) != load_u32(bytes, 5)) return std::nullopt;
  size_t pos = kHeader;
  auto count = leb128_get(data, bytes.size(), &pos);
  if (!count) return std::nullopt;
  FieldTable table;
  // Every name takes at least its length byte, so the bytes left bound the count.
  if (*count > bytes.size() - pos) return std::nullopt;
  table.names.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = leb128_get(data, bytes.size(), &pos);
    if (!len || *len > bytes.size() - pos) return std::nullopt;
    std::string_view name = bytes.substr(pos, *len);
    if (!utf8_valid(name)) return std::nullopt;
    // add, not intern, so a name listed twice keeps both of its indexes as written. The blob does
    // not carry the binary_payloads flag, so it stays 0 here.
    table.add(std::string(name));
    pos += *len;
  }
  return table;
}

}  // namespace qd
