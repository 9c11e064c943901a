// What an ORDER BY key names, decided once for every road that sorts (plain SELECT, DISTINCT,
// GROUP BY rows, prepared, views, MATCH selects, their WITH stages, UNION, joins, SHORTEST): a
// position is the item at it, whatever its alias; a name (dotted or not) is an alias first,
// then a member. Each road then reads the bound item or member its own way.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/name_set.h"
#include "util/query_error.h"

namespace qd {

struct OrderBinding {
  std::optional<size_t> item;  // the select-list item the key names
  std::string member;          // else the member it reads, as written
};

// The keys of one ORDER BY over a select list whose items go by `names` (their output names,
// in order). `positions` tells whether a position is read: a list with * or score items has
// none. Two keys are given twice when they bind to the same item or the same member: the
// second never decides anything, and its direction would be dropped.
class OrderKeyBinder {
 public:
  OrderKeyBinder(std::vector<std::string> names, bool positions)
      : names_(std::move(names)), positions_(positions) {}
  // A column position: a bare whole number as written, sign included.
  QResult<OrderBinding> bind_position(double n);
  // A name with its member path, its qualifier as written (`t.n`, `a.n`): the alias it is, else
  // `member`, the member it reads (the plain road reads `t.n` as n).
  QResult<OrderBinding> bind_name(const std::string& written, std::string member);

 private:
  QResult<OrderBinding> seen(OrderBinding b, std::string_view written);

  std::vector<std::string> names_;
  bool positions_;
  SeenNameCopies seen_;
};

}  // namespace qd
