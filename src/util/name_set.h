// Names met one by one and asked whether each came before: the duplicate test of every list
// of named items (select items, columns, SET members, map keys, pattern variables). A short
// list is searched in place, as most are; a long one goes into a hash set, so that a list of
// n names costs n steps rather than n * n.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "util/hash_room.h"

namespace qd {

// `Name` std::string_view keeps views, whose bytes must outlive the set; std::string keeps
// copies, for names whose strings move on.
template <class Name = std::string_view>
class BasicSeenNames {
 public:
  // True when `name` was added before; otherwise adds it.
  bool seen_or_add(std::string_view name) {
    if (set_.empty()) {
      for (const Name& n : list_)
        if (n == name) return true;
      list_.emplace_back(name);
      if (list_.size() > kShort) {
        make_table_room(set_, list_.size());
        for (Name& n : list_) set_.insert(std::move(n));
        list_.clear();
      }
      return false;
    }
    if (set_.contains(lookup(name))) return true;
    Name copy(name);
    make_table_room(set_, 1);
    set_.insert(std::move(copy));
    return false;
  }
  bool contains(std::string_view name) const {
    if (!set_.empty()) return set_.contains(Name(name));
    for (const Name& n : list_)
      if (n == name) return true;
    return false;
  }

 private:
  // A copy is found by a view of its bytes, without building a copy to ask with.
  static auto lookup(std::string_view name) {
    if constexpr (std::is_same_v<Name, std::string>) {
      return absl::string_view(name.data(), name.size());
    } else {
      return name;
    }
  }
  static constexpr size_t kShort = 16;
  absl::InlinedVector<Name, kShort> list_;
  absl::flat_hash_set<Name> set_;
};

using SeenNames = BasicSeenNames<std::string_view>;
using SeenNameCopies = BasicSeenNames<std::string>;

// Whether a name is one of a fixed list (GROUP BY keys, say): searched in place while the
// list is short, hashed once it is long. The names viewed must outlive it.
class NameList {
 public:
  explicit NameList(std::span<const std::string> names) : names_(names) {
    if (names.size() <= kShort) return;
    make_table_room(set_, names.size());
    set_.insert(names.begin(), names.end());
  }
  bool contains(std::string_view name) const {
    if (names_.size() > kShort) return set_.contains(name);
    for (const std::string& n : names_)
      if (n == name) return true;
    return false;
  }

 private:
  static constexpr size_t kShort = 16;
  std::span<const std::string> names_;
  absl::flat_hash_set<std::string_view> set_;
};

// Where each name of a growing list of distinct names stands, the names kept by the caller:
// a short list is searched in place through name_at(i), a long one is hashed (copies, so
// the caller's list may move).
class NamePositions {
 public:
  NamePositions() = default;
  NamePositions(const NamePositions& other) : at_(copy_table(other.at_)) {}
  NamePositions(NamePositions&&) noexcept = default;
  NamePositions& operator=(const NamePositions& other) {
    at_ = copy_table(other.at_);
    return *this;
  }
  NamePositions& operator=(NamePositions&&) noexcept = default;
  template <class NameAt>
  std::optional<size_t> find(std::string_view name, size_t size, NameAt&& name_at) const {
    if (at_.empty()) {
      for (size_t i = 0; i < size; ++i)
        if (name_at(i) == name) return i;
      return std::nullopt;
    }
    auto it = at_.find(absl::string_view(name.data(), name.size()));
    return it == at_.end() ? std::nullopt : std::optional<size_t>(it->second);
  }
  // The list has just had `name` appended, at position size - 1.
  template <class NameAt>
  void added(std::string_view name, size_t size, NameAt&& name_at) {
    if (!at_.empty()) {
      std::string copy(name);
      make_table_room(at_, 1);
      at_.emplace(std::move(copy), size - 1);
    } else if (size > kShort) {
      make_table_room(at_, size);
      for (size_t i = 0; i < size; ++i) {
        std::string copy(name_at(i));
        at_.emplace(std::move(copy), i);
      }
    }
  }

 private:
  static constexpr size_t kShort = 16;
  absl::flat_hash_map<std::string, size_t> at_;
};

// Index of the first name equal to an earlier one of `names`, or nothing.
inline std::optional<size_t> first_repeated(std::span<const std::string> names) {
  SeenNames seen;
  for (size_t i = 0; i < names.size(); ++i)
    if (seen.seen_or_add(names[i])) return i;
  return std::nullopt;
}

}  // namespace qd
