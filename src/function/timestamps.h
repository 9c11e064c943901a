// Points in time read from JSON values, as whole Unix seconds.
#pragma once
#include <cstdint>
#include <optional>

#include "util/json.h"

namespace qd {

// Numbers are seconds already (floats truncated with saturation, NaN 0); texts are read as
// RFC 3339, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", or a 10-byte
// Y-M-D date at midnight UTC (month and day roll over). None for anything else.
std::optional<int64_t> timestamp_to_unix_secs(const JsonValue& v);

}  // namespace qd
