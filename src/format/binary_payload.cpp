/*
 * Encodes JSON values into binary payload records and reads them back, with member names replaced
 * by FieldTable indexes. The encoder reserves the header, appends one tagged value recursively,
 * then stores the CRC of everything after the header. The readers check that header first and then
 * walk a Cursor over the bytes: decode_value builds a value, skip_value only steps past one, and
 * read_binary_payload_field uses both to reach a single top-level member. All three walks count
 * nesting down from kMaxBinaryNesting and fail at zero.
 */
#include "format/binary_payload.h"

#include <algorithm>
#include <cmath>

#include "util/byte_order.h"
#include "util/crc.h"
#include "util/leb128.h"
#include "util/unicode.h"

namespace qd {

namespace {

// The tag values are the format's byte values, 0 to 8 in this order, so reordering them changes
// how every stored record reads.
enum Tag : uint8_t { kNull, kFalse, kTrue, kSigned, kFloat, kUnsigned, kString, kArray, kObject };
// 1 + 4 bytes, so the encoded value starts at offset 5.
constexpr size_t kRecordHeader = 5;  // form byte and CRC

// Bounds-checked reads over one record. Every failure leaves the reader in an unspecified
// place; callers give up on the first one.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t pos;

  std::optional<uint64_t> number() { return leb128_get(data, size, &pos); }
  std::optional<std::string_view> bytes(uint64_t n) {
    // Compares n with the bytes left rather than pos + n with size, so a huge corrupt length
    // cannot wrap around and pos never passes size.
    if (n > size - pos) return std::nullopt;
    std::string_view out(reinterpret_cast<const char*>(data) + pos, size_t(n));
    pos += size_t(n);
    return out;
  }
  // A count of items that take at least `min_bytes` each, bounded by what is left, so a
  // corrupt count cannot ask for more memory than the record could describe.
  size_t reservation(uint64_t count, size_t min_bytes) const {
    // For example, a count of 1000 members with 10 bytes left and min_bytes 2 reserves 5; the loop
    // still fails by itself once the bytes run out.
    return size_t(std::min<uint64_t>(count, (size - pos) / min_bytes));
  }
};

Cursor cursor_at(std::string_view bytes, size_t pos) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), pos};
}

std::optional<JsonValue> decode_value(Cursor& c, const FieldTable& table, size_t levels_left) {
  if (c.pos >= c.size) return std::nullopt;
  switch (c.data[c.pos++]) {
    case kNull: return JsonValue(nullptr);
    case kFalse: return JsonValue(false);
    case kTrue: return JsonValue(true);
    case kSigned: {
      auto z = c.number();
      if (!z) return std::nullopt;
      // Zigzag decoding: the low bit is the sign and the rest the magnitude; 6 gives 3, and 5
      // gives 2 ^ -1, which is -3.
      return JsonValue(int64_t(*z >> 1) ^ -int64_t(*z & 1));
    }
    case kFloat: {
      auto raw = c.bytes(8);
      if (!raw) return std::nullopt;
      double d = load_f64(*raw, 0);
      // The encoder writes NaN and infinities as null, so a non-finite float here is refused.
      if (!std::isfinite(d)) return std::nullopt;
      return JsonValue(d);
    }
    case kUnsigned: {
      auto v = c.number();
      if (!v) return std::nullopt;
      return JsonValue(*v);
    }
    case kString: {
      auto len = c.number();
      if (!len) return std::nullopt;
      auto s = c.bytes(*len);
      if (!s || !utf8_valid(*s)) return std::nullopt;
      return JsonValue(*s);
    }
    case kArray: {
      auto count = c.number();
      // The count is read before the depth check; a container met with levels_left at zero is
      // refused, so at most kMaxBinaryNesting containers nest.
      if (!count || levels_left == 0) return std::nullopt;
      JsonArray items;
      // Each item takes at least its tag byte, so 1 byte each bounds the reservation.
      items.reserve(c.reservation(*count, 1));
      for (uint64_t i = 0; i < *count; ++i) {
        auto item = decode_value(c, table, levels_left - 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return JsonValue(std::move(items));
    }
    case kObject: {
      auto count = c.number();
      if (!count || levels_left == 0) return std::nullopt;
      JsonObject members;
      // Each member takes at least an index byte and a tag byte, hence 2.
      members.reserve(c.reservation(*count, 2));
      for (uint64_t i = 0; i < *count; ++i) {
        auto index = c.number();
        if (!index) return std::nullopt;
        auto field = uint32_t(*index);  // only the low 32 bits name the field
        // An index the table cannot name refuses the whole value.
        if (field >= table.names.size()) return std::nullopt;
        auto value = decode_value(c, table, levels_left - 1);
        if (!value) return std::nullopt;
        members.emplace_back(table.names[field], std::move(*value));
      }
      return JsonValue::object(std::move(members));  // sorted; a repeated name keeps the later value
    }
    default: return std::nullopt;
  }
}

// Follows decode_value's layout and depth rule but builds nothing and takes no FieldTable, so
// field indexes are never checked against one.
bool skip_value(Cursor& c, size_t levels_left) {
  if (c.pos >= c.size) return false;
  switch (c.data[c.pos++]) {
    case kNull:
    case kFalse:
    case kTrue: return true;
    case kSigned:
    case kUnsigned: return c.number().has_value();
    case kFloat: return c.bytes(8).has_value();
    case kString: {
      auto len = c.number();
      return len && c.bytes(*len);
    }
    case kArray:
    case kObject: {
      // The tag byte is already consumed, so it is read back at pos - 1 to tell the two containers
      // apart.
      bool object = c.data[c.pos - 1] == kObject;
      auto count = c.number();
      if (!count || levels_left == 0) return false;
      for (uint64_t i = 0; i < *count; ++i) {
        if (object && !c.number()) return false;
        if (!skip_value(c, levels_left - 1)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Appends one tagged value to out; it returns false only when arrays or objects nest past
// levels_left, and out then holds a partial value.
bool encode_value(const JsonValue& v, FieldTable& table, std::string& out, size_t levels_left) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out.push_back(char(kNull)); return true;
    case JsonValue::Kind::Bool: out.push_back(char(v.as_bool() ? kTrue : kFalse)); return true;
    case JsonValue::Kind::U64:
      out.push_back(char(kUnsigned));
      leb128_put(out, v.as_u64());
      return true;
    case JsonValue::Kind::I64: {
      int64_t i = v.as_i64();
      out.push_back(char(kSigned));
      // Zigzag encoding: i << 1, xored with the sign spread over all bits. -3 gives 5 and 3 gives
      // 6, so small magnitudes of either sign stay short in LEB128.
      leb128_put(out, (uint64_t(i) << 1) ^ uint64_t(i >> 63));
      return true;
    }
    case JsonValue::Kind::F64: {
      double d = v.as_f64();
      if (!std::isfinite(d)) {
        out.push_back(char(kNull));
        return true;
      }
      out.push_back(char(kFloat));
      put_f64(out, d);
      return true;
    }
    case JsonValue::Kind::String:
      out.push_back(char(kString));
      leb128_put(out, v.as_string().size());
      out += v.as_string();
      return true;
    case JsonValue::Kind::Array:
      // The depth is checked before the tag is written, matching the decoder, which refuses the
      // same container.
      if (levels_left == 0) return false;
      out.push_back(char(kArray));
      leb128_put(out, v.as_array().size());
      for (const auto& item : v.as_array())
        if (!encode_value(item, table, out, levels_left - 1)) return false;
      return true;
    case JsonValue::Kind::Object:
      if (levels_left == 0) return false;
      out.push_back(char(kObject));
      leb128_put(out, v.as_object().size());
      for (const auto& [name, member] : v.as_object()) {
        leb128_put(out, table.intern(name));
        if (!encode_value(member, table, out, levels_left - 1)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool binary_record_checks_out(std::string_view record) {
  if (record.size() < kRecordHeader || uint8_t(record[0]) != kBinaryPayloadForm) return false;
  const auto* d = reinterpret_cast<const uint8_t*>(record.data());
  return crc32(d + kRecordHeader, record.size() - kRecordHeader) == load_u32(record, 1);
}

std::optional<JsonValue> decode_binary_value(std::string_view bytes, size_t* pos, const FieldTable& table) {
  Cursor c = cursor_at(bytes, *pos);
  auto v = decode_value(c, table, kMaxBinaryNesting);
  *pos = c.pos;
  return v;
}

bool skip_binary_value(std::string_view bytes, size_t* pos) {
  Cursor c = cursor_at(bytes, *pos);
  bool ok = skip_value(c, kMaxBinaryNesting);
  *pos = c.pos;
  return ok;
}

std::optional<JsonValue> decode_binary_payload(std::string_view record, const FieldTable& table) {
  if (!binary_record_checks_out(record)) return std::nullopt;
  size_t pos = kRecordHeader;
  return decode_binary_value(record, &pos, table);
}

std::optional<JsonValue> read_binary_payload_field(std::string_view record, std::string_view name,
                                                   const FieldTable& table) {
  auto wanted = table.find(name);
  // The name lookup comes first, so a table without the name costs no CRC pass. A bare header, or
  // a top-level value that is not an object, gives none.
  if (!wanted || !binary_record_checks_out(record) || record.size() <= kRecordHeader ||
      uint8_t(record[kRecordHeader]) != kObject)
    return std::nullopt;
  Cursor c = cursor_at(record, kRecordHeader + 1);
  auto count = c.number();
  if (!count) return std::nullopt;
  // Members are scanned in stored order and the first index match returns at once, whereas a full
  // decode keeps the later of two equal names.
  for (uint64_t i = 0; i < *count; ++i) {
    auto index = c.number();
    if (!index) return std::nullopt;
    // The object itself is the first level.
    if (uint32_t(*index) == *wanted) return decode_value(c, table, kMaxBinaryNesting - 1);
    // Members before the wanted one are only skipped, so their strings and floats are not
    // validated here.
    if (!skip_value(c, kMaxBinaryNesting - 1)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> encode_binary_payload(const JsonValue& value, FieldTable& table) {
  // Five zero bytes hold the header's place: the form byte is set now, and the CRC only once the
  // body is complete.
  std::string out(kRecordHeader, '\0');
  out[0] = char(kBinaryPayloadForm);
  if (!encode_value(value, table, out, kMaxBinaryNesting)) return std::nullopt;
  uint32_t crc = crc32(out.data() + kRecordHeader, out.size() - kRecordHeader);
  store_u32(out.data() + 1, crc);
  return out;
}

}  // namespace qd
