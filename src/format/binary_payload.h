// The binary payload form: a payload record of the store whose first byte is 2, with
// object member names replaced by their index in the store's FieldTable.
//
//   byte 0      form, 2
//   bytes 1..4  u32 LE CRC-32 of bytes 5 to the end of the record
//   byte 5..    one encoded value; bytes after it are covered by the CRC and ignored
//
// An encoded value is a tag byte and its data; every count, length and index is LEB128:
//   0 null, 1 false, 2 true,
//   3 integer as zigzag LEB128 (a result of 0 or more reads as unsigned),
//   4 f64 LE, finite,          5 unsigned integer,
//   6 string: length, UTF-8 bytes,
//   7 array: count, values,    8 object: count, then per member a field index (its low
//                                32 bits, below the table's length) and a value.
// Arrays and objects nest at most kMaxBinaryNesting deep; deeper is malformed, so a
// corrupt record cannot run the decoder out of stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/field_table.h"
#include "format/payload_form.h"
#include "util/json.h"

namespace qd {

inline constexpr size_t kMaxBinaryNesting = 128;

// Whether a record's header checks out: form byte 2 and the CRC of everything after byte 5.
bool binary_record_checks_out(std::string_view record);

// The value of one binary payload record; none when it is shorter than 5 bytes, its form
// byte or CRC is wrong, or its value is malformed (overrun, bad number, unknown tag,
// invalid UTF-8, non-finite float, field index outside `table`, nesting too deep). Object
// members come out in name order; a name given twice keeps the later value.
std::optional<JsonValue> decode_binary_payload(std::string_view record, const FieldTable& table);

// Decodes one encoded value at *pos and advances *pos past it; none when malformed (*pos
// is then unspecified).
std::optional<JsonValue> decode_binary_value(std::string_view bytes, size_t* pos, const FieldTable& table);

// Advances *pos past one encoded value without building it; false when malformed. Neither
// UTF-8 nor float finiteness is checked.
bool skip_binary_value(std::string_view bytes, size_t* pos);

// The value of the top-level member `name` of an object record, decoding only that member;
// none when the table lacks the name, the record does not check out (as above) or is not
// an object, the member is missing, or a value on the way to it is malformed. The first
// member with the name's index wins.
std::optional<JsonValue> read_binary_payload_field(std::string_view record, std::string_view name,
                                                   const FieldTable& table);

// The binary record of `value`, interning member names into `table`; none when arrays and
// objects nest deeper than kMaxBinaryNesting (names interned by then stay). Unsigned integers take tag 5, negative ones
// tag 3; non-finite floats become null, as in JSON text.
std::optional<std::string> encode_binary_payload(const JsonValue& value, FieldTable& table);

}  // namespace qd
