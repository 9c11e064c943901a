/*
 * Works out which members each select column reads, so that a grouped or aggregated query can
 * refuse a column whose value is not fixed per group. grouped_column builds a GroupedColumn from a
 * typed column or a select-list item, marking it opaque when no member names what it reads;
 * check_grouped then tests those members and the ORDER BY keys against is_key. score_key_reads and
 * check_distinct_order serve the same checks for score expressions and DISTINCT.
 */
#include "sql/grouped_columns.h"

#include <algorithm>
#include <variant>

#include <absl/container/flat_hash_set.h>

#include "sql/match_select_parser.h"
#include "sql/select_expr.h"
#include "util/hash_room.h"

namespace qd {

namespace {

// The members of one column, each once; the ones listed are hashed, so a column over many
// members costs one look-up per member.
class ReadMembers {
 public:
  // Holds a reference to `out`, so it must not outlive that column; `seen_` keeps each name to its
  // first add, in the order first read.
  explicit ReadMembers(GroupedColumn& out) : out_(out) {}
  void add(std::string name) {
    if (add_new(seen_, name)) out_.members.push_back(std::move(name));
  }
  GroupedColumn& column() { return out_; }

 private:
  GroupedColumn& out_;
  absl::flat_hash_set<std::string> seen_;
};

// The members an expression of the plain road reads; a score leaf reads the document through
// an index, which no member fixes.
void expr_members(const Expr& e, ReadMembers& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ex::Member> || std::is_same_v<T, ex::MemberOrName>) {
          out.add(v.name);
        } else if constexpr (std::is_same_v<T, ex::Var>) {
          out.add(v.name);
        } else if constexpr (std::is_same_v<T, ex::VarMember>) {
          // `a.*` reads the whole node and adds `a`; `a.name` adds "a.name".
          out.add(v.field == "*" ? v.var : v.var + "." + v.field);
        } else if constexpr (std::is_same_v<T, ex::Arith>) {
          expr_members(*v.left, out);
          expr_members(*v.right, out);
        } else if constexpr (std::is_same_v<T, ex::Neg>) {
          expr_members(*v.operand, out);
        } else if constexpr (std::is_same_v<T, ex::Text>) {
          for (const Expr& item : v.items) expr_members(item, out);
        } else if constexpr (std::is_same_v<T, ex::Call>) {
          // Arguments past the function's last are not read (NOW's and UUIDV4's empty piece).
          const size_t read = v.fn && v.fn->max_args != kAnyArity ? std::min<size_t>(v.args.size(), v.fn->max_args)
                                                                 : v.args.size();
          for (size_t i = 0; i < read; ++i) expr_members(v.args[i], out);
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          for (const ex::When& w : v.whens) {
            expr_members(w.left, out);
            expr_members(w.result, out);
          }
          expr_members(*v.otherwise, out);
        } else if constexpr (std::is_same_v<T, ex::GeoDistance>) {
          out.add(v.field);
        } else if constexpr (std::is_same_v<T, ex::Bm25> || std::is_same_v<T, ex::SearchScore> ||
                             std::is_same_v<T, ex::VectorScore>) {
          // A score leaf marks the whole column opaque instead of naming a member, so
          // check_grouped refuses it under grouping.
          out.column().opaque = true;
        }  // Lit and Num read nothing
      },
      e.base());
}

}  // namespace

// Nothing gives no column to check; a member, centroid or GeoJSON column reads just its source
// member, and a Case or Function column every member its expression reads.
std::optional<GroupedColumn> grouped_column(const TypedColumn& column) {
  GroupedColumn out{column.name, {}, false};
  switch (column.kind) {
    case TypedColumn::Kind::Nothing: return std::nullopt;
    case TypedColumn::Kind::Member:
    case TypedColumn::Kind::Centroid:
    case TypedColumn::Kind::GeoJson: out.members.push_back(column.source); break;
    // GROUP BY names members only, never a path into one.
    case TypedColumn::Kind::Path: out.opaque = true; break;
    case TypedColumn::Kind::Case:
    case TypedColumn::Kind::Function: {
      ReadMembers members(out);
      expr_members(column.expr, members);
      break;
    }
  }
  return out;
}

std::optional<GroupedColumn> grouped_column(const SelectExpr& item, std::span<const std::string_view> with_values) {
  if (aggregate_function_name(item.expr)) return std::nullopt;
  if (std::holds_alternative<sel::Now>(item.expr) || std::holds_alternative<sel::NodeOf>(item.expr))
    return std::nullopt;
  GroupedColumn out{item.name, {}, false};
  // A bare variable (`a`, `a.*`) shows every member of its node, which no var.field key fixes:
  // one arbitrary row's node stood for the whole group.
  if (std::holds_alternative<sel::PathFunction>(item.expr) || std::holds_alternative<sel::VarAll>(item.expr)) {
    out.opaque = true;
    return out;
  }
  FieldRefs refs;
  select_expr_field_refs(item, refs);
  ReadMembers members(out);
  // A field ref adds `var.field`; a `var.*` ref adds the bare variable only when `var` is among
  // `with_values`, e.g. with_values {"n"} turns (n, *) into "n" and drops (a, *).
  for (const auto& [var, field] : refs) {
    if (field != "*") {
      members.add(std::string(var) + "." + std::string(field));
    } else if (std::find(with_values.begin(), with_values.end(), var) != with_values.end()) {
      members.add(std::string(var));
    }
  }
  const auto* f = std::get_if<sel::Field>(&item.expr);
  // A `var.*` field that produced no member reads nothing a key can fix, so it is opaque.
  if (f && f->field == "*" && out.members.empty()) out.opaque = true;
  return out;
}

QResult<void> check_grouped(std::span<const GroupedColumn> columns, bool grouped, bool aggregated,
                            std::span<const std::string> outputs, std::span<const std::string> order_keys,
                            const std::function<bool(std::string_view)>& is_key) {
  // Without GROUP BY or an aggregate nothing is checked; otherwise an opaque column is refused by
  // its own name, and any other by its first member that is_key rejects.
  if (!grouped && !aggregated) return {};
  for (const GroupedColumn& c : columns) {
    if (c.opaque) return std::unexpected(QueryError::not_grouped(c.name));
    for (const std::string& m : c.members)
      if (!is_key(m)) return std::unexpected(QueryError::not_grouped(m));
  }
  // Order keys are checked only with GROUP BY, so an aggregate alone leaves ORDER BY free; each
  // key passes when it names an output column or is a group key.
  if (!grouped) return {};
  const absl::flat_hash_set<std::string_view> shown(outputs.begin(), outputs.end());
  for (const std::string& k : order_keys)
    if (!shown.contains(k) && !is_key(k))
      return std::unexpected(QueryError::not_grouped(k));
  return {};
}

namespace {

void add_score_reads(const ScoreExpr& e, const std::optional<std::string>& var, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& v) {
        // Walks a score expression by shape: a node with an operand, or with left and right,
        // recurses, and a node with a field records it; other nodes read nothing.
        if constexpr (requires { v.operand; }) {
          add_score_reads(*v.operand, var, out);
        } else if constexpr (requires { v.left; v.right; }) {
          add_score_reads(*v.left, var, out);
          add_score_reads(*v.right, var, out);
        } else if constexpr (requires { v.field; }) {
          // A dotless field is qualified by `var`: var "d" and field "body" give "d.body";
          // "x.body", or no var, keeps the field as written.
          const bool qualify = var && v.field.find('.') == std::string::npos;
          out.push_back(qualify ? *var + "." + v.field : v.field);
        }
      },
      e.base());
}

}  // namespace

std::vector<std::string> score_key_reads(const ScoreExpr& e, const std::optional<std::string>& var) {
  std::vector<std::string> out;
  add_score_reads(e, var, out);
  return out;
}

QResult<void> check_distinct_order(bool distinct, std::string_view key,
                                   const std::function<bool(std::string_view)>& selected) {
  // Only DISTINCT restricts ORDER BY; the key must then be one that `selected` accepts.
  if (!distinct || selected(key)) return {};
  return std::unexpected(QueryError::invalid_value(
      "for SELECT DISTINCT, ORDER BY expressions must appear in select list: ORDER BY " + std::string(key) +
      " reads a value the distinct rows do not hold; select it too, or order by a selected column"));
}

}  // namespace qd
