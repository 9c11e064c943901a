// Reads arbitrary text as a whole step list; whatever reads must write back to a text that
// reads again to equal steps and writes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/step_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto steps = qd::steps_from_json_text(text);
  if (!steps) return 0;
  std::string written = qd::steps_to_json(*steps);
  auto again = qd::steps_from_json_text(written);
  if (!again) {
    // The one expected loss: a vector element beyond the f32 range reads as infinity and is
    // written as null.
    if (again.error().message.find("invalid type: null, expected f32") != std::string::npos) return 0;
    abort();
  }
  if (!(*again == *steps)) abort();
  if (qd::steps_to_json(*again) != written) abort();
  return 0;
}
