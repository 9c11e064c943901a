// Arbitrary bytes as a field index file (also behind the magic, so that the entry checks
// get exercised): whatever loads is searched every way without reading outside it, and a
// file whose keys ascend answers as a std::map of its entries does and writes back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/field_index_file.h"

namespace {

using qd::FieldIndex;
using qd::FieldIndexBound;
using qd::FieldKey;

void exercise(const FieldIndex& fi) {
  auto up = fi.scan_ordered(false);
  auto down = fi.scan_ordered(true);
  if (up.size() != fi.size() || down.size() != fi.size()) abort();
  std::vector<FieldKey> probes = {FieldKey::null(), FieldKey::boolean(false), FieldKey::boolean(true),
                                  FieldKey::number(-0.0), FieldKey::number(0.0), FieldKey::number(1e308),
                                  FieldKey::string(""), FieldKey::string("m")};
  for (size_t i = 0; i < up.size() && i < 8; ++i) probes.push_back(up[i].first);

  qd::FieldKeyLess less;
  bool ascending = true;
  for (size_t i = 1; i < up.size(); ++i) ascending = ascending && less(up[i - 1].first, up[i].first);
  qd::BtreeIndex model;
  if (ascending) model.insert(up.begin(), up.end());

  std::vector<FieldIndexBound> bounds = {FieldIndexBound::unbounded()};
  for (const auto& k : probes) {
    bounds.push_back(FieldIndexBound::included(k));
    bounds.push_back(FieldIndexBound::excluded(k));
    auto pos = fi.search(k);
    auto got = fi.get(k);
    if (pos.pos > fi.size() || got.has_value() != pos.found) abort();
    if (!ascending) continue;
    auto it = model.lower_bound(k);
    bool found = it != model.end() && !less(k, it->first);
    if (pos.found != found || pos.pos != uint64_t(std::distance(model.begin(), it))) abort();
    if (found && *got != it->second) abort();
  }
  for (const auto& lo : bounds)
    for (const auto& hi : bounds) fi.range(lo, hi);

  if (ascending) {
    auto again = FieldIndex::from_bytes(qd::encode_field_index(model));
    if (!again || again->scan_ordered(false) != up) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto fi = FieldIndex::from_bytes(in)) exercise(*fi);
  if (size < 8 || std::memcmp(data, "QDFIDX\0\0", 8) != 0) {
    if (auto fi = FieldIndex::from_bytes(std::string("QDFIDX\0\0", 8) + in)) exercise(*fi);
  }
  qd::decode_field_key(in);
  qd::parse_field_index_file_name(in);
  return 0;
}
