// Change listeners and the pending change set handed to them after writes.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

struct ChangeSet {
  std::vector<std::string> collections;  // slug part before the first "/" of written slugs
  std::vector<std::string> keys;         // written slugs
  std::vector<std::string> edge_types;   // edge types written
  bool empty() const { return collections.empty() && keys.empty() && edge_types.empty(); }
  bool operator==(const ChangeSet&) const = default;
};

// Appends a copy of `s` unless an equal text is already in the list.
void push_unique_string(std::vector<std::string>& list, std::string_view s);

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // Receives the changes gathered since the last dispatch.
  virtual void on_changes(const ChangeSet& changes) = 0;
};

}  // namespace qd
