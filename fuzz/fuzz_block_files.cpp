// Names and lengths of files found in a block cache directory, and S3 error bodies: what
// registers must be a block of the remote file at its exact length, and an error code taken
// from a body must be plain text that the body holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "remote/block_cache.h"
#include "remote/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string code = qd::s3_error_code(in);
  if (!code.empty() && in.find(code) == std::string_view::npos) abort();
  if (size < 4) return 0;
  uint32_t total;
  std::memcpy(&total, data, 4);
  qd::BlockCache cache(nullptr, "p", total, 0);
  uint64_t used = 0;
  // Lines of "<name> <length>".
  size_t at = 4;
  while (at < size) {
    size_t end = in.find('\n', at);
    if (end == std::string_view::npos) end = size;
    std::string_view line = in.substr(at, end - at);
    at = end + 1;
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) continue;
    uint64_t length = std::strtoull(std::string(line.substr(sp + 1)).c_str(), nullptr, 10);
    std::string_view name = line.substr(0, sp);
    bool taken = cache.register_block_file(name, length);
    std::optional<uint64_t> block = qd::parse_block_file_name(name);
    if (taken) {
      if (!block || length != cache.block_length(*block) || length == 0 || length > qd::kBlockSize) abort();
      if (std::to_string(*block) + ".blk" != name) abort();
      used = cache.disk_used();
    } else if (cache.disk_used() != used) {
      abort();
    }
  }
  return 0;
}
