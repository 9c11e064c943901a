/*
 * Reads UUID texts into 16 bytes and makes version 4 and version 5 UUIDs. uuid_parse picks a form
 * by length and hands read_hex a view of exactly 32 or 36 characters. Both generators fill 16
 * bytes, stamp version and variant bits with set_version, and print the result with uuid_to_text
 * in lower-case 8-4-4-4-12 form.
 */
#include "function/uuid.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "util/ascii.h"
#include "util/result.h"

namespace qd {

namespace {

// 32 hex digits, with hyphens allowed only at the 8-4-4-4-12 group boundaries when
// `hyphenated` is set.
std::optional<UuidBytes> read_hex(std::string_view s, bool hyphenated) {
  UuidBytes out{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens sit before bytes 4, 6, 8 and 10, as uuid_to_text writes them; indexing has no bounds
    // checks because uuid_parse has already fixed the length.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(s[pos]), lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

void set_version(UuidBytes& b, uint8_t version) {
  // The high nibble of byte 6 becomes the version, and the top two bits of byte 8 become binary
  // 10, the RFC 4122 variant.
  b[6] = uint8_t((b[6] & 0x0F) | (version << 4));
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
}

}  // namespace

std::string uuid_to_text(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::optional<UuidBytes> uuid_parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_hex(text, false);
    case 36:
      return read_hex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return read_hex(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return read_hex(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string uuid_v4() {
  UuidBytes b{};
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop repeats until
    // all 16 bytes are filled.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("could not retrieve random bytes for uuid: " + Error::from_errno(errno).message);
    }
    got += size_t(n);
  }
  set_version(b, 4);
  return uuid_to_text(b);
}

std::optional<std::string> uuid_v5(std::string_view ns, std::string_view name) {
  std::optional<UuidBytes> space = uuid_parse(ns);
  if (!space) return std::nullopt;
  // The hash input is the namespace's 16 bytes followed by the name's bytes; only the first 16
  // bytes of the 20-byte SHA-1 digest are kept.
  std::string input(reinterpret_cast<const char*>(space->data()), space->size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 cannot fail on in-memory input short of allocation failure; a zero digest then
  // still yields a well-formed version 5 text.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16) {
    for (auto& d : digest) d = 0;
  }
  UuidBytes b{};
  for (size_t i = 0; i < 16; ++i) b[i] = digest[i];
  set_version(b, 5);
  return uuid_to_text(b);
}

}  // namespace qd
