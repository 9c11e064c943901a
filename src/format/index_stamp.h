// The stamp that ties an index file to the snapshot written with it: a trailer after the
// file's body, so readers of the body, which ignore what follows its last record, keep its
// layout as it is.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

// The stamp of the snapshot file's bytes (0 without a snapshot).
uint64_t snapshot_stamp(std::string_view snapshot_bytes);

// The file bytes followed by the stamp trailer: a magic, the snapshot stamp and the
// SeaHash of the bytes before it.
std::string stamp_index_file(std::string bytes, uint64_t snapshot_stamp);
// The body of a stamped file when its trailer names this snapshot and its bytes are whole;
// none otherwise (the index is then rebuilt).
std::optional<std::string_view> stamped_index_bytes(std::string_view file, uint64_t snapshot_stamp);

}  // namespace qd
