// Growing an absl hash table so that running out of memory is a std::bad_alloc and nothing
// worse. absl sets a table's new capacity before it allocates it: a growth that fails leaves
// the table naming memory it never got, and destroying it (while the bad_alloc unwinds)
// frees foreign pointers. And an insert marks its slot full before it builds the element:
// an element whose building throws leaves a slot that is destroyed unbuilt.
//
// So a table that grows with the length of a statement (its names, its columns) makes room
// here before each insert, and inserts elements built beforehand (moved in, which cannot
// throw). make_table_room takes the room in a fresh table and moves the elements across only once
// it has it; a failure leaves the table as it was.
#pragma once
#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include <absl/container/internal/raw_hash_set.h>

namespace qd {

// Room in `table` for `more` further elements without a growth inside an insert. For tables
// that never erase: tombstones take room this does not see.
template <class Table>
void make_table_room(Table& table, size_t more) {
  const size_t need = table.size() + more;
  if (table.capacity() != 0 && need <= absl::container_internal::CapacityToGrowth(table.capacity())) return;
  // Doubling: n inserts one at a time move n elements in all.
  const size_t target = std::max(need, 2 * table.size());
  alignas(Table) unsigned char storage[sizeof(Table)];
  Table* fresh = ::new (storage) Table();
  // A failed reserve leaves `fresh` naming memory it never got, so it is left undestroyed
  // then (it owns nothing) and the bad_alloc goes on.
  fresh->reserve(target);
  for (auto it = table.begin(); it != table.end();) fresh->insert(table.extract(it++));
  table.swap(*fresh);
  fresh->~Table();
}

// A copy of `from` built as make_table_room builds: a copy by absl's own constructor that runs out
// of memory destroys a half-built table.
template <class Table>
Table copy_table(const Table& from) {
  Table to;
  make_table_room(to, from.size());
  for (const auto& entry : from) {
    if constexpr (requires { typename Table::mapped_type; }) {
      typename Table::key_type key(entry.first);
      typename Table::mapped_type value(entry.second);
      to.try_emplace(std::move(key), std::move(value));
    } else {
      typename Table::key_type key(entry);
      to.insert(std::move(key));
    }
  }
  return to;
}

// The entry of `key` in `map`, added with `value` when absent: the key is copied, and room
// made, before the map takes them. `value` must not throw as it moves.
template <class Map, class Key, class Value>
std::pair<typename Map::iterator, bool> find_or_add(Map& map, const Key& key, Value&& value) {
  if (auto it = map.find(key); it != map.end()) return {it, false};
  typename Map::key_type copy(key);
  make_table_room(map, 1);
  return map.try_emplace(std::move(copy), std::forward<Value>(value));
}

// `key` added to the set `set` (copied, and room made, first); false when it was there.
template <class Set, class Key>
bool add_new(Set& set, Key&& key) {
  if (set.contains(key)) return false;
  typename Set::key_type copy(std::forward<Key>(key));
  make_table_room(set, 1);
  set.insert(std::move(copy));
  return true;
}

}  // namespace qd
