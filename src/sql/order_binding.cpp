#include "sql/order_binding.h"

#include <algorithm>

#include "query/column_text.h"
#include "sql/condition_parser.h"
#include "sql/parser.h"
#include "sql/token.h"

namespace qd {

QResult<OrderBinding> OrderKeyBinder::bind_position(double n) {
  QD_ASSIGN_OR_RETURN(size_t at, order_position(n, names_.size(), positions_));
  return seen(OrderBinding{at, {}}, format_f64_plain(n));
}

QResult<OrderBinding> OrderKeyBinder::bind_name(const std::string& written, std::string member) {
  // A member spelled like an encoding was escaped; an alias holds the name as written.
  const std::string_view name = escaped_member(written).value_or(written);
  auto named = std::find(names_.begin(), names_.end(), name);
  if (named != names_.end()) return seen(OrderBinding{size_t(named - names_.begin()), {}}, name);
  return seen(OrderBinding{std::nullopt, std::move(member)}, name);
}

QResult<OrderBinding> OrderKeyBinder::seen(OrderBinding b, std::string_view written) {
  // Items and members apart: 0xFF starts no member name.
  if (seen_.seen_or_add(b.item ? "\xff" + std::to_string(*b.item) : b.member))
    return std::unexpected(given_twice("ORDER BY key \"" + std::string(written) + "\""));
  return b;
}

}  // namespace qd
