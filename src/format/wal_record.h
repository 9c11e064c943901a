// The two byte forms of a log record (the payload of one frame): binary (tag byte, then the
// fields length-prefixed) and JSON (one compact object tagged by "op"). Which one a log uses
// is fixed by its header.
#pragma once
#include <string>
#include <string_view>

#include "format/wal_entry.h"
#include "util/result.h"

namespace qd {

// Appends the record's payload bytes to `out` in the binary form when `binary`, else in the
// JSON form. Cannot fail.
void encode_wal_entry(const WalEntry& e, bool binary, std::string& out);
std::string encode_wal_entry(const WalEntry& e, bool binary);

// Reads one payload. Every failure is an Error of kind InvalidData: "bad binary WAL frame"
// for the binary form, the JSON reader's message for the JSON form. Unknown kinds decode as
// wal::Unknown.
Result<WalEntry> decode_wal_entry(std::string_view payload, bool binary);
Result<WalEntry> read_wal_entry_json(std::string_view payload);
// decode_wal_entry into `out`, reusing its room; on failure `out` is left Unknown.
Status decode_wal_entry(std::string_view payload, bool binary, WalEntry& out);

}  // namespace qd
