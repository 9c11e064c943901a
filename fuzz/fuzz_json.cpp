// Reads arbitrary bytes as JSON. A text that parses must write canonically, read back to an
// equal value and write the same text again; the streaming skip must agree with the full
// parse on success and on the exact error; the one-pass canonical writer, where it takes a
// text, must write what the value writes, and must take no text the reader refuses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"
#include "util/json_canonical.h"
#include "util/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qd::parse_json(text);

  qd::JsonReader r(text);
  auto skipped = r.skip_value();
  if (skipped) skipped = r.finish();
  if (bool(v) != bool(skipped)) abort();
  std::string direct = "prefix";
  const bool wrote = qd::write_canonical_json(text, direct);
  if (wrote && !v) abort();
  if (!wrote && direct != "prefix") abort();
  if (!v) {
    const qd::JsonError& a = v.error();
    const qd::JsonError& b = skipped.error();
    if (a.message != b.message || a.line != b.line || a.column != b.column) abort();
    return 0;
  }

  std::string out = v->to_json();
  if (wrote && direct != "prefix" + out) abort();
  auto again = qd::parse_json(out);
  if (!again) abort();
  if (!(*again == *v)) abort();
  if (again->to_json() != out) abort();
  return 0;
}
