/*
 * Builds a ChangeSet's lists, each text kept at most once.
 */
#include "core/change_set.h"

#include <algorithm>

namespace qd {

void push_unique_string(std::vector<std::string>& list, std::string_view s) {
  // A linear scan, so each push costs the list's length.
  if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
}

}  // namespace qd
