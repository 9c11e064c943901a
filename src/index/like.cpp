#include "index/like.h"

#include <string>

#include "util/unicode.h"

namespace qd {
namespace {

bool fragments_in_order(std::string_view text, std::string_view p) {
  size_t b = 0, e = p.size();
  while (b < e && p[b] == '%') ++b;
  while (e > b && p[e - 1] == '%') --e;
  if (b == e) return true;  // empty, or only "%"
  std::string_view core = p.substr(b, e - b);
  size_t pos = 0;
  size_t i = 0;
  while (i <= core.size()) {
    size_t next = core.find('%', i);
    if (next == std::string_view::npos) next = core.size();
    std::string_view frag = core.substr(i, next - i);
    if (!frag.empty()) {
      size_t at = text.find(frag, pos);
      if (at == std::string_view::npos) return false;
      pos = at + frag.size();
    }
    i = next + 1;
  }
  return true;
}

}  // namespace

bool like_matches(std::string_view text, std::string_view pattern) { return fragments_in_order(text, pattern); }

bool ilike_matches(std::string_view text, std::string_view pattern) {
  return fragments_in_order(to_lower(text), to_lower(pattern));
}

}  // namespace qd
