// Reads arbitrary bytes as checkpoint.commit; whatever reads names only plain file names of
// the directory, and must write to bytes that read back equal and write again the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/file_commit.h"

namespace {

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = qd::decode_commit_record("checkpoint.commit", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!set) return 0;
  for (const auto* names : {&set->names, &set->removals})
    for (const std::string& name : *names)
      if (!plain_name(name)) abort();
  std::string written = qd::encode_commit_record(*set);
  auto again = qd::decode_commit_record("checkpoint.commit", written);
  if (!again || !(*again == *set)) abort();
  if (qd::encode_commit_record(*again) != written) abort();
  return 0;
}
