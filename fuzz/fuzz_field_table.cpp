// Arbitrary bytes as a field table blob and a binary payload value: the first two bytes
// give the blob's length, the blob follows, the rest is the value. Whatever decodes must
// encode to bytes that decode equal; the in-record reader and the skipper must agree with
// the full decoder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/binary_payload.h"
#include "format/field_table.h"
#include "util/byte_order.h"
#include "util/crc.h"

namespace {

std::string with_header(std::string_view value) {
  std::string rec(5, '\0');
  rec[0] = char(qd::kBinaryPayloadForm);
  qd::store_u32(rec.data() + 1, qd::crc32(value.data(), value.size()));
  return rec.append(value);
}

bool names_distinct(const qd::FieldTable& t) { return t.ids.size() == t.names.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t blob_len = size >= 2 ? (data[0] | size_t(data[1]) << 8) : 0;
  std::string_view rest = in.substr(std::min<size_t>(2, size));
  std::string_view blob = rest.substr(0, std::min(blob_len, rest.size()));
  std::string_view value = rest.substr(blob.size());

  // The blob as given, and with its CRC mended so that its names get read.
  std::string mended(blob);
  if (mended.size() >= 9) {
    qd::store_u32(mended.data() + 5, qd::crc32(mended.data() + 9, mended.size() - 9));
  }
  qd::FieldTable table;
  for (std::string_view candidate : {blob, std::string_view(mended)}) {
    auto t = qd::decode_field_table(candidate);
    if (!t) continue;
    std::string enc = qd::encode_field_table(*t);
    auto again = qd::decode_field_table(enc);
    if (!again || again->names != t->names || qd::encode_field_table(*again) != enc) abort();
    for (uint32_t i = 0; i < t->names.size(); ++i)
      if (*t->find(t->names[i]) < i) abort();  // the lookup holds the last index of a name
    table = std::move(*t);
  }
  if (table.names.empty()) {
    for (const char* n : {"a", "b", "a", "c"}) table.add(n);
  }

  // The value bare, and wrapped in a record with a correct header.
  size_t end = 0, skipped = 0;
  auto v = qd::decode_binary_value(value, &end, table);
  bool skips = qd::skip_binary_value(value, &skipped);
  if (v && (!skips || skipped != end)) abort();
  std::string rec = with_header(value);
  auto whole = qd::decode_binary_payload(rec, table);
  if (whole.has_value() != v.has_value() || (v && !(*whole == *v))) abort();
  qd::decode_binary_payload(in, table);  // the raw input as a record, for the header checks

  for (const auto& name : table.names) {
    auto field = qd::read_binary_payload_field(rec, name, table);
    if (v && v->is_object() && names_distinct(table) && field.has_value() != (v->find(name) != nullptr)) abort();
  }
  if (!v) return 0;

  qd::FieldTable copy = table;
  auto enc = qd::encode_binary_payload(*v, copy);
  if (!enc || copy.names != table.names) abort();  // every name was already there
  auto back = qd::decode_binary_payload(*enc, copy);
  if (!back || !(*back == *v)) abort();
  return 0;
}
