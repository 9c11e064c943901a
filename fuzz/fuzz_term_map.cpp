// Arbitrary bytes two ways. As a term map: whatever opens answers every lookup kind without
// reading outside the bytes or running away. As a vocabulary
// (lines of the input): the built map answers exact, prefix and fuzzy lookups as brute force.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/cpp/edit_distance_ref.h"
#include "index/term_map.h"
#include "util/unicode.h"

namespace {

using qd::TermMap;

using qd::testing_ref::levenshtein;

void as_map(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + std::min<size_t>(size, 2048));
  // The walk budget scales with the declared key count, which the footer may overstate;
  // keep it small so one input stays cheap.
  if (bytes.size() >= 36) {
    size_t at = bytes[0] == 3 ? bytes.size() - 20 : bytes.size() - 16;
    std::memset(bytes.data() + at + 1, 0, 7);
    bytes[at] &= 3;
  }
  auto m = TermMap::open(bytes);
  if (!m) return;
  std::vector<std::pair<std::string, uint64_t>> seen;
  (void)m->for_each([&](std::string_view k, uint64_t v) {
    seen.emplace_back(std::string(k), v);
    return seen.size() < 64;
  });
  // A corrupt node may list one byte twice or disagree with its index, so a walk and get()
  // need not agree here; they only must stay inside the bytes.
  std::vector<std::string> probes = {"", "a", "ab", "abc", "tree"};
  for (size_t i = 0; i < seen.size() && i < 4; ++i) probes.push_back(seen[i].first);
  size_t budget = 0;
  auto few = [&](std::string_view, uint64_t) { return ++budget % 64 != 0; };
  for (const auto& p : probes) {
    (void)m->get(p);
    (void)m->prefix_entries(p, few);
    for (uint32_t d : {0u, 1u, 2u}) (void)m->levenshtein_entries(p.substr(0, 24), d, few);
  }
}

void as_vocabulary(const uint8_t* data, size_t size) {
  std::map<std::string, uint64_t> vocab;
  std::string in(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
  uint64_t value = 0;
  for (size_t p = 0; p <= in.size();) {
    size_t e = std::min(in.find('\n', p), in.size());
    if (e > p && e - p <= 32) vocab.emplace(in.substr(p, e - p), value += (e - p) * 1315423911u);
    p = e + 1;
  }
  qd::TermMapBuilder b;
  for (const auto& [k, v] : vocab)
    if (!b.insert(k, v)) abort();
  if (!vocab.empty() && b.insert(vocab.begin()->first, 0)) abort();
  auto bytes = b.finish();
  auto m = TermMap::open(bytes);
  if (!m) abort();
  std::vector<std::pair<std::string, uint64_t>> all;
  if (!m->for_each([&](std::string_view k, uint64_t v) { all.emplace_back(std::string(k), v); return true; })) abort();
  if (all != std::vector<std::pair<std::string, uint64_t>>(vocab.begin(), vocab.end())) abort();
  size_t n = 0;
  for (const auto& [probe, _] : vocab) {
    if (++n > 4) break;
    for (const auto& [k, v] : vocab)
      if (m->get(k) != v) abort();
    std::string prefix = probe.substr(0, probe.size() / 2);
    std::vector<std::pair<std::string, uint64_t>> got, want;
    (void)m->prefix_entries(prefix, [&](std::string_view k, uint64_t v) { got.emplace_back(std::string(k), v); return true; });
    for (const auto& e : vocab)
      if (e.first.starts_with(prefix)) want.push_back(e);
    if (got != want) abort();
    if (!qd::utf8_valid(probe)) continue;
    for (uint32_t d : {1u, 2u}) {
      got.clear();
      want.clear();
      auto r = m->levenshtein_entries(probe, d, [&](std::string_view k, uint64_t v) { got.emplace_back(std::string(k), v); return true; });
      if (!r || !*r) abort();
      for (const auto& e : vocab)
        if (qd::utf8_valid(e.first) && levenshtein(probe, e.first) <= d) want.push_back(e);
      if (got != want) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  as_map(data, size);
  as_vocabulary(data, size);
  return 0;
}
