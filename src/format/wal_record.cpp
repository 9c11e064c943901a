// The binary form: a tag byte, then the kind's fields back to back (strings and lists
// behind a u32 length or count, i64 as 8 bytes, all little-endian). Decoding trusts no
// length: every count is checked against the bytes that remain as it is consumed, and the
// record must end exactly where its frame does.
#include "format/wal_record.h"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "format/wal_record_fields.h"
#include "util/byte_order.h"
#include "util/unicode.h"

namespace qd {

namespace {

// Binary tag of each kind, by variant index. The markers and the two later edge kinds sit
// out of declaration order; Unknown is 255.
constexpr std::array<uint8_t, std::variant_size_v<WalEntry>> kTag = {0, 1,  2, 3, 4,  14, 15, 5,  6,
                                                                      7, 8, 9, 10, 13, 11, 12, 255};
constexpr uint8_t kFirstUnknownTag = 16;
constexpr char kStoredMark = 0x01;
// After the stored mark only.
constexpr char kInPlaceMark = 0x02;

constexpr std::array<uint8_t, kFirstUnknownTag> kKindOfTag = [] {
  std::array<uint8_t, kFirstUnknownTag> k{};
  for (size_t i = 0; i < kTag.size(); ++i)
    if (kTag[i] < kFirstUnknownTag) k[kTag[i]] = uint8_t(i);
  return k;
}();

void put_field(std::string& out, const std::string& s) {
  put_u32(out, uint32_t(s.size()));
  out += s;
}
void put_field(std::string& out, const std::vector<float>& v) {
  put_u32(out, uint32_t(v.size()));
  for (float f : v) put_u32(out, std::bit_cast<uint32_t>(f));
}
void put_field(std::string& out, const std::vector<std::string>& v) {
  put_u32(out, uint32_t(v.size()));
  for (const std::string& s : v) put_field(out, s);
}
void put_field(std::string& out, int64_t v) {
  put_u64(out, uint64_t(v));
}

// The payload after the tag; each read consumes its value or reports it is not there.
class Cursor {
 public:
  explicit Cursor(std::string_view rest) : rest_(rest) {}

  bool field(std::string& s) {
    uint32_t n;
    std::string_view bytes;
    if (!u32(n) || !take(n, bytes) || !utf8_valid(bytes)) return false;
    s.assign(bytes);
    return true;
  }
  bool field(std::vector<float>& v) {
    uint32_t n;
    v.clear();
    if (!u32(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t bits;
      if (!u32(bits)) return false;
      v.push_back(std::bit_cast<float>(bits));
    }
    return true;
  }
  bool field(std::vector<std::string>& v) {
    uint32_t n;
    v.clear();
    if (!u32(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (!field(v.emplace_back())) return false;
    }
    return true;
  }
  bool field(int64_t& v) {
    uint32_t lo, hi;
    if (!u32(lo) || !u32(hi)) return false;
    v = int64_t(uint64_t(hi) << 32 | lo);
    return true;
  }
  // Consumes the mark byte `m` when it comes next.
  bool mark(char m) {
    if (rest_.empty() || rest_[0] != m) return false;
    rest_.remove_prefix(1);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  bool take(size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool u32(uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = load_u32(b, 0);
    return true;
  }

  std::string_view rest_;
};

// Decodes into `out`, reusing the room of its strings when it already holds this kind (a
// replay decodes millions of records into one).
template <size_t I>
bool decode_kind(Cursor& c, WalEntry& out) {
  using T = walrec::Kind<I>;
  T& rec = out.index() == I ? std::get<I>(out) : out.template emplace<I>();
  bool ok = std::apply([&](const auto&... m) { return (c.field(rec.*m.ptr) && ...); }, walrec::fields<T>());
  if (!ok) return false;
  if constexpr (std::is_same_v<T, wal::Put>) {
    rec.stored = c.mark(kStoredMark);
    rec.in_place = rec.stored && c.mark(kInPlaceMark);
  }
  if constexpr (std::is_same_v<T, wal::CreateIndex>) {
    rec.name.clear();
    // A name is written only when given: an empty one is no record this build writes.
    if (!c.at_end() && (!c.field(rec.name) || rec.name.empty())) return false;
  }
  // A byte past the record is no record this build writes: refused like one cut short.
  return c.at_end();
}

template <size_t... I>
bool decode_fields(size_t kind, Cursor& c, WalEntry& out, std::index_sequence<I...>) {
  static constexpr bool (*kDecode[])(Cursor&, WalEntry&) = {decode_kind<I>...};
  return kDecode[kind](c, out);
}

Status decode_binary(std::string_view payload, WalEntry& out) {
  auto bad = [] { return fail(Error::invalid_data("bad binary WAL frame")); };
  if (payload.empty()) return bad();
  uint8_t tag = uint8_t(payload[0]);
  if (tag >= kFirstUnknownTag) {
    out = wal::Unknown{};
    return {};
  }
  Cursor c(payload.substr(1));
  if (!decode_fields(kKindOfTag[tag], c, out, std::make_index_sequence<std::variant_size_v<WalEntry>>{})) {
    out = wal::Unknown{};
    return bad();
  }
  return {};
}

}  // namespace

void encode_wal_entry(const WalEntry& e, bool binary, std::string& out) {
  if (!binary) return walrec::write_json(e, out);
  out.push_back(char(kTag[e.index()]));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        std::apply([&](const auto&... m) { (put_field(out, x.*m.ptr), ...); }, walrec::fields<T>());
        if constexpr (std::is_same_v<T, wal::Put>) {
          if (x.stored) out.push_back(kStoredMark);
          if (x.stored && x.in_place) out.push_back(kInPlaceMark);
        }
        if constexpr (std::is_same_v<T, wal::CreateIndex>) {
          if (!x.name.empty()) put_field(out, x.name);
        }
      },
      e);
}

std::string encode_wal_entry(const WalEntry& e, bool binary) {
  std::string out;
  out.reserve(64);
  encode_wal_entry(e, binary, out);
  return out;
}

Result<WalEntry> decode_wal_entry(std::string_view payload, bool binary) {
  WalEntry out;
  QD_TRY(decode_wal_entry(payload, binary, out));
  return out;
}

Status decode_wal_entry(std::string_view payload, bool binary, WalEntry& out) {
  if (binary) return decode_binary(payload, out);
  QD_ASSIGN_OR_RETURN(out, read_wal_entry_json(payload));
  return {};
}

}  // namespace qd
