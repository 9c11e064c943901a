#include "sql/select_parser.h"

#include <algorithm>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "format/system_members.h"
#include "query/aggregate.h"
#include "sql/condition_compiler.h"
#include "sql/condition_parser.h"
#include "sql/grouped_columns.h"
#include "sql/match_select_parser.h"
#include "sql/order_binding.h"
#include "sql/parser.h"
#include "sql/projection.h"
#include "sql/score_parser.h"
#include "util/seahash.h"
#include "util/name_set.h"

namespace qd {

namespace {

// ---- Choosing the form (scans only, nothing consumed) ----

// A comma at bracket depth 0 after the first FROM, before WHERE, ORDER, LIMIT, GROUP,
// WITH or UNION, makes a multi-FROM join. A comma after WITH or UNION belongs to a WITH
// item list or to a later arm's select list, not to this FROM list. A first item that is a
// MATCH may carry a WHERE of its own before the next item, so there WHERE ends nothing: a
// comma after it is a join too (or a condition after a comma, which the join refuses).
// Gives the index of that comma.
std::optional<size_t> multi_from_comma(std::span<const Token> toks) {
  size_t i = 0;
  while (i < toks.size() && !toks[i].is_kw(Keyword::From)) ++i;
  if (i + 1 >= toks.size()) return std::nullopt;
  const bool match_first = toks[i + 1].is_kw(Keyword::Match);
  size_t depth = 0;
  for (++i; i < toks.size(); ++i) {
    const Token& t = toks[i];
    switch (t.kind) {
      case TokenKind::LParen:
      case TokenKind::LBrace:
      case TokenKind::LBracket:
        ++depth;
        break;
      case TokenKind::RParen:
      case TokenKind::RBrace:
      case TokenKind::RBracket:
        if (depth > 0) --depth;
        break;
      case TokenKind::Comma:
        if (depth == 0) return i;
        break;
      case TokenKind::Kw:
        if (depth == 0 && ((t.kw == Keyword::Where && !match_first) || t.kw == Keyword::Order ||
                           t.kw == Keyword::Limit || t.kw == Keyword::Group ||
                           t.kw == Keyword::With || t.kw == Keyword::Union)) {
          return std::nullopt;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

bool has_from_match(std::span<const Token> toks) {
  for (size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i].is_kw(Keyword::From) && toks[i + 1].is_kw(Keyword::Match)) return true;
  return false;
}

bool has_from_match_shortest(std::span<const Token> toks) {
  for (size_t i = 0; i + 2 < toks.size(); ++i) {
    if (toks[i].is_kw(Keyword::From) && toks[i + 1].is_kw(Keyword::Match) &&
        toks[i + 2].is_ident_upper("SHORTEST")) {
      return true;
    }
  }
  return false;
}

// After a complete query only the end of input may follow; anything else would be a
// clause the query silently ignores. `offset_hint` tells how the road skips rows.
QResult<void> expect_end(Parser& p, std::string_view offset_hint) {
  if (p.at_eof()) return {};
  QD_TRY(refuse_misplaced_words(p, offset_hint));
  return std::unexpected(p.error_got("end of input"));
}

// The end of a MATCH, shortest-path or join select: the words those selects leave to the
// plain road (OFFSET, a second ORDER BY key, a second LIMIT, ORDER BY after LIMIT) are
// refused saying so, rather than as the bare token the end check stops at.
QResult<void> expect_graph_select_end(Parser& p) {
  constexpr std::string_view kWhere = " in a MATCH, shortest-path or join select";
  QD_TRY(refuse_misplaced_words(p, "a MATCH, shortest-path or join select takes no offset: drop the first rows in Python"));
  if (p.at_eof()) return {};
  if (p.at_kw(Keyword::Offset))
    return std::unexpected(QueryError::invalid_value("OFFSET is not supported" + std::string(kWhere) +
                                                     " (it takes LIMIT alone): drop the first rows in Python"));
  if (p.at(TokenKind::Comma))
    return std::unexpected(QueryError::invalid_value("a second ORDER BY key is not supported" + std::string(kWhere) +
                                                     " (its ORDER BY takes one key)"));
  if (p.at_kw(Keyword::Limit)) return std::unexpected(given_twice("LIMIT"));
  if (p.at_kw(Keyword::Having))
    return std::unexpected(QueryError::invalid_value("HAVING is not supported" + std::string(kWhere) +
                                                     ": keep the groups you want in Python"));
  if (p.at_kw(Keyword::Order))
    return std::unexpected(QueryError::invalid_value("ORDER BY after LIMIT is not supported" + std::string(kWhere) +
                                                     ": write ORDER BY before LIMIT"));
  // A MATCH select reads its UNION before this check; a join or shortest path has none.
  if (p.at_kw(Keyword::Union))
    return std::unexpected(QueryError::invalid_value(
        "UNION is not supported after a shortest-path or join select: UNION joins SELECT ... FROM MATCH selects; "
        "run the selects apart and merge their rows"));
  return std::unexpected(p.error_got("end of input"));
}

// What follows UNION: another SELECT ... FROM MATCH, read as a set (each row once).
QResult<void> refuse_union_arm(const Parser& p) {
  if (p.at_kw(Keyword::All))
    return std::unexpected(QueryError::invalid_value(
        "UNION ALL is not supported: a UNION of MATCH selects keeps each row once; run the selects apart to keep "
        "repeated rows"));
  const std::span<const Token> rest = p.tokens().subspan(p.position());
  const size_t select_end = std::find_if(rest.begin() + 1, rest.end(),
                                         [](const Token& t) { return t.is_kw(Keyword::Union); }) - rest.begin();
  const std::optional<size_t> comma = multi_from_comma(rest.first(select_end));
  // A condition after a MATCH's WHERE makes no join of the arm; it is refused as such.
  if (comma) QD_TRY(refuse_comma_item(p, *comma + 1, false));
  if (!has_from_match(rest.first(select_end)) || comma)
    return std::unexpected(QueryError::invalid_value(
        "a UNION arm that is no SELECT ... FROM MATCH select (a join or a plain select) is not supported: UNION joins "
        "MATCH selects; run the selects apart and merge their rows"));
  return {};
}

// ---- SELECT aliases in GROUP BY and HAVING ----
//
// A name in HAVING that is a SELECT alias means the aliased column, as in standard SQL, even
// when the documents also have a member of that name. The names are rewritten to the column's
// own text here, so running the query pays nothing per row. A name that is no alias keeps its
// meaning. ORDER BY binds its keys by sql/order_binding, as every road does.

// The columns of a select list by the name their rows carry (an alias, or the name an unaliased
// column is given), so a long list answers each look-up by one hash. The first column under a
// name answers for it. Refers into `columns`, which must outlive it.
class ColumnAliases {
 public:
  explicit ColumnAliases(const std::vector<std::string>& columns) {
    make_table_room(by_name_, columns.size());
    for (const std::string& c : columns) {
      std::string_view source = column_source(c);
      std::string name = output_column_name(c);
      // Every column under its name, its own text too: an aggregate named by its full text
      // (__AGG__SUM__n) reads as that aggregate in HAVING as in ORDER BY.
      by_name_.try_emplace(std::move(name), source);
    }
  }

  // The column text an alias stands for, or nothing when `name` is no alias.
  std::optional<std::string_view> find(std::string_view name) const {
    // A member spelled like an encoding was escaped; an alias holds the name as written.
    name = escaped_member(name).value_or(name);
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }

 private:
  absl::flat_hash_map<std::string, std::string_view> by_name_;
};

// The key of an ORDER BY: a position, or a name (with its member path), as the binder reads it.
// A name written after the table's qualifier (`t.n`) keeps it for the alias look-up and reads
// the member n when it is no alias. 1.0 is a constant.
struct PlainOrderKey {
  std::optional<double> position;
  std::string written, member;
};

QResult<OrderBinding> bind_plain_key(OrderKeyBinder& binder, const PlainOrderKey& key) {
  if (key.position) return binder.bind_position(*key.position);
  return binder.bind_name(key.written, key.member);
}

PlainOrderKey plain_name_key(std::string member, bool qualified, const std::optional<std::string>& qualifier) {
  std::string written = qualified && qualifier ? *qualifier + "." + member : member;
  return PlainOrderKey{std::nullopt, std::move(written), std::move(member)};
}

// Grouped rows hold the select list's columns only: a member key sorts by the column that reads
// the member. One that none reads but another item goes by its name would read that item.
QResult<std::string> grouped_member_key(const std::vector<std::string>& columns, std::string member) {
  for (const std::string& c : columns) {
    const std::string_view source = column_source(c);
    if (escaped_member(source).value_or(source) == member) return output_column_name(c);
  }
  for (const std::string& c : columns)
    if (output_column_name(c) == member)
      return std::unexpected(QueryError::invalid_value(
          "ORDER BY the member " + member + " under GROUP BY, where " + member +
          " names another column of the grouped rows, is not supported: select " + member +
          " under a name of its own and order by that name"));
  return member;
}

// A key after the first: a member's name or path, or a column's position.
QResult<PlainOrderKey> read_later_order_key(Parser& p, const std::optional<std::string>& qualifier) {
  const bool negative = p.at(TokenKind::Dash) && p.peek_at(1).is(TokenKind::Num);
  if (negative || p.at(TokenKind::Num)) {
    if (negative) p.advance();
    const Token& t = p.next_token();
    if (!t.whole) return std::unexpected(constant_key_error("ORDER BY", (negative ? "-" : "") + number_as_written(t)));
    return PlainOrderKey{negative ? -t.num : t.num, {}, {}};
  }
  const bool qualified = p.peek().qualified;
  QD_ASSIGN_OR_RETURN(auto name, read_order_name(p));
  return plain_name_key(parse_field_path(p, std::move(name)), qualified, qualifier);
}

// A first key spelled like a keyword that stands alone (`ORDER BY sum DESC`, `x.DESC` once
// the qualifier is dropped) names its column or member, as MATCH's ORDER BY and every later
// key read it; inside an expression a keyword stays refused, saying to quote it.
bool keyword_named_key(const Parser& p) {
  if (!p.at(TokenKind::Kw)) return false;
  const Token& next = p.peek_at(1);
  if (next.is(TokenKind::Eof) || next.is(TokenKind::Comma)) return true;
  for (Keyword kw : {Keyword::Asc, Keyword::Desc, Keyword::Limit, Keyword::Offset, Keyword::Union})
    if (next.is_kw(kw)) return true;
  return false;
}

QResult<ScoreExpr> keyword_key(Parser& p) {
  QD_ASSIGN_OR_RETURN(auto name, read_order_name(p));
  return ScoreExpr(score::Field{std::move(name)});
}

// Whether `leaf` holds for any operand of a sort expression's arithmetic.
template <class Leaf>
bool any_operand(const ScoreExpr& e, const Leaf& leaf) {
  return std::visit(
      [&](const auto& v) -> bool {
        if constexpr (requires { v.operand; }) {
          return any_operand(*v.operand, leaf);
        } else if constexpr (requires { v.left; v.right; }) {
          return any_operand(*v.left, leaf) || any_operand(*v.right, leaf);
        } else {
          return leaf(v);
        }
      },
      e.base());
}

// Whether a sort expression reads anything of a row (a member or a score function): one that
// reads none is one value for every row, which orders nothing.
bool reads_a_row(const ScoreExpr& e) {
  return any_operand(e, []<class T>(const T&) { return !std::is_same_v<T, score::Lit>; });
}

// A column position is a bare number (`1`, `-1`); `(1)` or `1 + 0` is an expression.
bool is_position(std::span<const Token> written) {
  if (written.size() == 2 && written[0].is(TokenKind::Dash)) written = written.subspan(1);
  // 1.0 and 1e0 are constants: only digits alone name a position.
  return written.size() == 1 && written[0].is(TokenKind::Num) && written[0].whole;
}

// A score (a distance, a vector measure, BM25) is sorted by on its own: the plain road has no
// sort by a score and then by a member.
QueryError score_beside_another_key(std::string_view score) {
  return QueryError::invalid_value("ORDER BY " + std::string(score) +
                                   " beside another key is not supported: a score sorts alone; order by the score "
                                   "only, or select it and sort the rows yourself");
}

// A constant expression as written, from its tokens (numbers, parameters, operators, brackets).
std::string constant_text(std::span<const Token> written) {
  std::string out;
  for (const Token& t : written) {
    switch (t.kind) {
      case TokenKind::Num: out += number_as_written(t); break;
      case TokenKind::Param: out += "$" + std::to_string(t.param); break;
      case TokenKind::LParen: out += '('; break;
      case TokenKind::RParen: out += ')'; break;
      case TokenKind::Plus: out += " + "; break;
      case TokenKind::Dash: out += out.empty() || out.back() == '(' ? "-" : " - "; break;
      case TokenKind::Star: out += " * "; break;
      case TokenKind::Slash: out += " / "; break;
      default: out += t.display(); break;
    }
  }
  return out;
}

// The name of a test that only an index over documents answers, found anywhere in `c`. A
// group row is none of those documents, so such a test let every group pass.
const char* document_index_test(const Condition& c) {
  return std::visit(
      [](const auto& v) -> const char* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cond::Not>) {
          return document_index_test(*v.inner);
        } else if constexpr (std::is_same_v<T, cond::Or>) {
          for (const ConditionList& g : v.groups)
            for (const Condition& inner : g)
              if (const char* t = document_index_test(inner)) return t;
          return nullptr;
        } else if constexpr (std::is_same_v<T, cond::Bm25Threshold> || std::is_same_v<T, cond::Bm25Func>) {
          return "BM25";
        } else if constexpr (std::is_same_v<T, cond::Search>) {
          return "SEARCH";
        } else if constexpr (std::is_same_v<T, cond::VectorNear>) {
          return "VECTOR_NEAR";
        } else {
          return nullptr;
        }
      },
      c.base());
}

// A group row holds its group columns and its aggregates only: any other name in HAVING
// has no value there, so its test failed or passed for every group alike.
QResult<void> check_having_fields(const ConditionList& having, const std::vector<std::string>& group_by) {
  const NameList grouped(group_by);
  auto ungrouped = [&](const std::string& f) {
    const std::string_view member = escaped_member(f).value_or(f);
    return !f.starts_with(kAggMarker) && !grouped.contains(member);
  };
  const std::string* f = find_condition_field(having, ungrouped);
  if (!f) return {};
  return std::unexpected(QueryError::invalid_value(
      "HAVING " + *f + ": " + *f + " is neither a GROUP BY column nor an aggregate; test it in WHERE, add it to "
      "GROUP BY, or test an aggregate of it such as MAX(" + *f + ")"));
}

// The plain road's columns as the grouping rule reads them: a score column reads the
// document through its index, which no member fixes. A HAVING groups the rows as an
// aggregate does.
QResult<void> check_grouped_columns(const std::vector<std::string>& columns,
                                    const std::vector<ScoreProjection>& score_items,
                                    const std::vector<std::string>& group_by, const OrderClause& order,
                                    bool having, bool star) {
  std::vector<GroupedColumn> reads;
  // `*` shows every member of a row, which a group has one of only where GROUP BY fixes it.
  if (star) reads.push_back(GroupedColumn{"*", {}, true});
  std::vector<std::string> outputs;
  // HAVING without GROUP BY tests the one group of all rows, as an aggregate column makes it.
  bool aggregated = having;
  for (const std::string& col : columns) {
    outputs.push_back(output_column_name(col));
    if (aggregate_column_source(col)) {
      aggregated = true;
      continue;
    }
    if (auto g = grouped_column(decode_column(col))) reads.push_back(std::move(*g));
  }
  for (const ScoreProjection& s : score_items) reads.push_back(GroupedColumn{s.alias, {}, true});
  std::vector<std::string> order_keys;
  if (const auto* sort = std::get_if<order_clause::Sort>(&order))
    for (const SortKey& k : sort->keys) order_keys.emplace_back(escaped_member(k.field).value_or(k.field));
  const NameList grouped(group_by);
  // A score reads the document, which a group per document (GROUP BY _key) fixes whole.
  if (!grouped.contains("_key") && !grouped.contains("_id")) {
    if (const auto* v = std::get_if<order_clause::Vector>(&order)) order_keys.push_back(v->field);
    if (const auto* e = std::get_if<order_clause::Expr>(&order)) order_keys = score_key_reads(e->expr);
  }
  return check_grouped(reads, !group_by.empty(), aggregated, outputs, order_keys,
                       [&](std::string_view name) { return grouped.contains(name); });
}

// The DISTINCT rule (check_distinct_order) over a plain select: under `*` the rows are whole
// documents, which hold every member; else a key names an item (`item_keys`, by key) or a
// member a column reads, and a score expression is refused.
QResult<void> check_plain_distinct_order(bool distinct, bool star, const std::vector<std::string>& columns,
                                         const OrderClause& order, const std::vector<bool>& item_keys) {
  if (!distinct || star) return {};
  auto selected = [&](std::string_view key) {
    return std::any_of(columns.begin(), columns.end(), [&](const std::string& col) { return column_source(col) == key; });
  };
  if (const auto* sort = std::get_if<order_clause::Sort>(&order)) {
    for (size_t i = 0; i < sort->keys.size(); ++i)
      if (!item_keys[i]) QD_TRY(check_distinct_order(true, sort->keys[i].field, selected));
  } else if (const auto* v = std::get_if<order_clause::Vector>(&order)) {
    return check_distinct_order(true, v->field + " <-> [...]", selected);
  } else if (std::holds_alternative<order_clause::Expr>(order)) {
    return check_distinct_order(true, "a score expression", selected);
  }
  return {};
}

// ORDER BY and LIMIT written after the last arm order and cut the merged rows, as in SQL;
// read as the last arm's own, they sorted and cut that arm alone.
// The columns of an arm as a text for messages and comparison; "a whole document" for an arm
// whose rows are its variable's documents.
std::string union_arm_columns(const SelectQuery& q) {
  auto whole = [](const SelectExpr& e) {
    if (std::holds_alternative<sel::VarAll>(e.expr)) return true;
    const auto* f = std::get_if<sel::Field>(&e.expr);
    return f && f->field == "*";
  };
  if (q.graph || (q.returns.size() == 1 && whole(q.returns[0]))) return "a whole document";
  std::string out = "(";
  for (size_t i = 0; i < q.returns.size(); ++i) {
    if (i) out += ", ";
    out += q.returns[i].name;
  }
  return out + ")";
}

// ORDER BY and LIMIT before UNION would sort and cut one arm alone, which SQL does not take:
// they order and cut the merged rows, written after the last arm.
QResult<void> refuse_arm_order(const SelectQuery& arm) {
  const char* clause = arm.order_key || arm.order_score ? "ORDER BY" : arm.limit ? "LIMIT" : nullptr;
  if (!clause) return {};
  return std::unexpected(QueryError::invalid_value(
      std::string(clause) + " before UNION is not supported: ORDER BY and LIMIT go after the last SELECT of a UNION, "
                            "where they order and cut the merged rows"));
}

QResult<ParsedQuery> union_of(std::vector<SelectQuery> arms) {
  pq::Union u;
  // Arms of other columns merged rows of different shapes into one answer.
  const std::string first = union_arm_columns(arms.front());
  for (size_t i = 1; i < arms.size(); ++i) {
    std::string other = union_arm_columns(arms[i]);
    if (other == first) continue;
    return std::unexpected(QueryError::invalid_value("each SELECT of a UNION gives the same columns in the same order: " +
                                                     first + " and " + other + " differ"));
  }
  SelectQuery& last = arms.back();
  if (last.order_score) {
    return std::unexpected(QueryError::invalid_value(
        "ORDER BY a score after UNION: order the merged rows by an output column"));
  }
  if (last.order_key) {
    if (!last.order_key->item) {
      return std::unexpected(QueryError::invalid_value("ORDER BY after UNION names an output column, not `" +
                                                       last.order_key->key + "`"));
    }
  }
  u.order_by = std::exchange(last.order_key, std::nullopt);
  u.limit = std::exchange(last.limit, std::nullopt);
  u.arms = std::move(arms);
  return ParsedQuery{std::move(u)};
}

// HAVING reads aggregates under their column text and group columns under their names.
void resolve_having_alias(Condition& c, const ColumnAliases& columns) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cond::Not>) {
          resolve_having_alias(*v.inner, columns);
        } else if constexpr (std::is_same_v<T, cond::Or>) {
          for (ConditionList& g : v.groups)
            for (Condition& inner : g) resolve_having_alias(inner, columns);
        } else if constexpr (requires { v.field; }) {
          if constexpr (std::is_same_v<decltype(v.field), std::string>) {
            auto source = columns.find(v.field);
            if (source && (source->starts_with(kAggMarker) || is_plain_field_path(*source) || escaped_member(*source)))
              v.field = *source;
          }
        }
      },
      c.base());
}

// Two items of the list must not fall under one output name. An unaliased aggregate or BM25
// column that shares its short name with another item is renamed by its full name.
QResult<void> settle_select_names(std::vector<std::string>& columns, std::vector<ScoreProjection>& score_items) {
  std::vector<ItemName> items;
  for (const std::string& c : columns) {
    std::optional<std::string> full;
    if (c.starts_with(kAggMarker)) full = c;
    items.push_back(ItemName{output_column_name(c), std::move(full)});
  }
  for (const ScoreProjection& s : score_items) {
    std::optional<std::string> full;
    if (const auto* b = std::get_if<score::Bm25>(&s.expr); b && s.alias == bm25_column_name(b->field, b->query, false))
      full = bm25_column_name(b->field, b->query, true);
    items.push_back(ItemName{s.alias, std::move(full)});
  }
  QD_ASSIGN_OR_RETURN(std::vector<std::string> names, settle_output_names(items));
  for (size_t i = 0; i < columns.size(); ++i)
    if (names[i] != items[i].name) columns[i] = alias_column(names[i], columns[i]);
  for (size_t i = 0; i < score_items.size(); ++i) score_items[i].alias = names[columns.size() + i];
  return {};
}

// ---- Plain SELECT ----

namespace {

// The name that qualifies members in a plain select: the x of `FROM t [AS] x`, else the table t,
// read by the FROM clause's own readers ahead of the select list, so that `x.` is dropped inside
// its functions, aggregates and CASE as it is after FROM. Nothing when the FROM names no one
// table or does not parse (the FROM clause then says why).
struct TableQualifier {
  std::string name;
  std::string table;
  bool alias = false;
};

QueryError unknown_qualifier(const std::string& q, const std::string& table, const std::optional<std::string>& alias) {
  return QueryError::invalid_value("unknown qualifier " + q +
                                   (alias && q == table ? ": the table is named by its alias " + *alias + " in this select"
                                                        : ""));
}
std::optional<TableQualifier> table_qualifier_ahead(Parser& p) {
  const size_t start = p.position();
  int depth = 0;
  std::optional<TableQualifier> out;
  for (; !p.at(TokenKind::Eof); p.advance()) {
    if (p.at(TokenKind::LParen)) ++depth;
    else if (p.at(TokenKind::RParen)) --depth;
    else if (depth == 0 && p.at_kw(Keyword::From)) break;
  }
  if (p.eat_kw(Keyword::From)) {
    auto target = parse_target_collection(p);
    if (target && *target) {
      out = TableQualifier{**target, **target, false};
      if (p.eat_kw(Keyword::As) || p.at(TokenKind::Ident)) {
        if (auto a = p.expect_table_name()) out = TableQualifier{std::move(*a), **target, true};
        else out.reset();
      }
    }
  }
  p.set_position(start);
  return out;
}

// A bare alias names the table, in whichever clause it is written.
QueryError alias_not_member(const std::string& where, const std::string& alias) {
  return QueryError::invalid_value(where + " is the table's alias, not a member: name its members (" + alias +
                                   ".name), or select the whole row (" + alias + ".*)");
}

// A select item that is the table's alias alone (`SELECT x FROM t AS x`) names the table, not a
// member called x; its rows are the whole documents, which x.* selects.
QResult<void> refuse_bare_alias_item(const Parser& p, const std::string& alias) {
  const std::span<const Token> toks = p.tokens().subspan(p.position());
  int depth = 0;
  for (size_t i = 0; i < toks.size() && !(depth == 0 && toks[i].is_kw(Keyword::From)); ++i) {
    const Token& t = toks[i];
    if (t.is(TokenKind::LParen)) ++depth;
    else if (t.is(TokenKind::RParen)) --depth;
    if (depth != 0 || !t.is(TokenKind::Ident) || t.text != alias) continue;
    const bool starts = i == 0 || toks[i - 1].is(TokenKind::Comma);
    const Token& next = i + 1 < toks.size() ? toks[i + 1] : toks.back();
    const bool ends = next.is(TokenKind::Comma) || next.is_kw(Keyword::From) || next.is_kw(Keyword::As);
    if (starts && ends) return std::unexpected(alias_not_member("the select item " + alias, alias));
  }
  return {};
}

// The same bare alias in the clauses after FROM (WHERE o = 5, GROUP BY o, ORDER BY o) names the
// table as it does in the select list, and is refused alike rather than read as a member o. Read
// before the qualifier is dropped: `o.` qualifies, and the `o` of `o.o` is a member.
QResult<void> refuse_bare_alias_in_clauses(const Parser& p, const std::string& alias) {
  const std::span<const Token> toks = p.tokens().subspan(p.position());
  size_t i = 0;
  for (int depth = 0; i < toks.size() && !(depth == 0 && toks[i].is_kw(Keyword::From)); ++i) {
    if (toks[i].is(TokenKind::LParen)) ++depth;
    else if (toks[i].is(TokenKind::RParen)) --depth;
  }
  // Past FROM t [AS] o: the alias's own place.
  auto names_alias = [&](const Token& t) {
    return (t.is(TokenKind::Ident) || (t.is(TokenKind::Str) && t.double_quoted)) && t.text == alias;
  };
  while (i < toks.size() && !names_alias(toks[i])) ++i;
  // A table aliased by its own name (`FROM x AS x`, `FROM x x`): the alias is the second x.
  if (i + 2 < toks.size() && toks[i + 1].is_kw(Keyword::As) && names_alias(toks[i + 2])) i += 2;
  else if (i + 1 < toks.size() && names_alias(toks[i + 1])) ++i;
  std::string clause = "WHERE";
  for (++i; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.is_kw(Keyword::Where) || t.is_kw(Keyword::Having)) clause = to_ascii_upper(keyword_text(t.kw));
    else if (t.is_kw(Keyword::Group)) clause = "GROUP BY";
    else if (t.is_kw(Keyword::Order)) clause = "ORDER BY";
    if (!t.is(TokenKind::Ident) || t.text != alias || toks[i - 1].is(TokenKind::Dot)) continue;
    const Token& next = i + 1 < toks.size() ? toks[i + 1] : toks.back();
    if (next.is(TokenKind::Dot) || next.is(TokenKind::LParen)) continue;
    return std::unexpected(alias_not_member(alias + " in " + clause, alias));
  }
  return {};
}

// A `q.name` left in the clauses after the qualifier of the table was dropped names no table of
// the FROM: refused in the words the select list uses, not as a stray dot.
QResult<void> refuse_unknown_clause_qualifier(const Parser& p, const std::optional<TableQualifier>& table) {
  const std::span<const Token> toks = p.tokens().subspan(p.position());
  for (size_t i = 0; i + 2 < toks.size(); ++i) {
    const Token& t = toks[i];
    if (!t.is_qualifier_word() || !toks[i + 1].is(TokenKind::Dot) || (i > 0 && toks[i - 1].is(TokenKind::Dot)))
      continue;
    const Token& member = toks[i + 2];
    if (!member.is(TokenKind::Ident) && !(member.is(TokenKind::Str) && member.double_quoted)) continue;
    if (!table) return std::unexpected(unknown_qualifier(t.text, {}, std::nullopt));
    return std::unexpected(
        unknown_qualifier(t.text, table->table, table->alias ? std::optional(table->name) : std::nullopt));
  }
  return {};
}

}  // namespace

QResult<StepList> parse_plain_select(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Select, "SELECT"));
  const bool distinct = p.eat_kw(Keyword::Distinct);

  // One reader of the alias qualifier for the whole statement: select list and clauses alike.
  const std::optional<TableQualifier> qualifier = table_qualifier_ahead(p);
  if (qualifier && qualifier->alias) {
    QD_TRY(refuse_bare_alias_item(p, qualifier->name));
    QD_TRY(refuse_bare_alias_in_clauses(p, qualifier->name));
  }
  if (qualifier) p.drop_qualifier(qualifier->name);
  // The qualifiers of `t.name` and `t.*`, held to the table once FROM is read.
  std::vector<std::string> qualifiers;
  auto note_qualifier = [&] {
    if (p.peek().is_qualifier_word() && p.peek_at(1).is(TokenKind::Dot)) qualifiers.push_back(p.peek().text);
  };
  note_qualifier();
  // t.* reads as *.
  if (p.peek().is_qualifier_word() && p.peek_at(1).is(TokenKind::Dot) && p.peek_at(2).is(TokenKind::Star)) {
    p.advance();
    p.advance();
  }

  std::vector<std::string> columns;
  std::vector<ScoreProjection> score_items;
  auto add_score_item = [&](SelectItem item) -> QResult<void> {
    if (auto* s = std::get_if<select_item::Score>(&item)) {
      score_items.push_back(ScoreProjection{std::move(s->expr), std::move(s->alias)});
    } else if (auto* b = std::get_if<select_item::UnaliasedBm25>(&item)) {
      std::string alias = bm25_column_name(b->field, b->query, false);
      score_items.push_back(
          ScoreProjection{ScoreExpr{score::Bm25{std::move(b->field), std::move(b->query)}},
                          std::move(alias)});
    } else {
      return std::unexpected(QueryError::invalid_value(
          "cannot mix * with plain fields; use score functions with AS alias after *"));
    }
    return {};
  };

  const bool star = p.eat(TokenKind::Star);
  if (star) {
    while (p.eat(TokenKind::Comma)) {
      note_qualifier();
      QD_ASSIGN_OR_RETURN(auto item, parse_select_item(p));
      QD_TRY(add_score_item(std::move(item)));
      // Every document holds these: refused by the text, whatever rows come back. A member of
      // some documents only is refused at the first row that holds it.
      if (is_system_member(score_items.back().alias)) {
        return std::unexpected(QueryError::invalid_value(
            "the select item \"" + score_items.back().alias +
            "\" names a member every document holds, which * already selects; give it another name with AS"));
      }
    }
  } else {
    do {
      if (columns.size() + score_items.size() > 0) note_qualifier();
      auto item = parse_select_item(p);
      if (!item) return std::unexpected(item.error());
      if (auto* c = std::get_if<select_item::Column>(&*item)) {
        columns.push_back(std::move(c->text));
      } else if (auto r = add_score_item(std::move(*item)); !r) {
        return std::unexpected(r.error());
      }
    } while (p.eat(TokenKind::Comma));
  }
  QD_TRY(p.expect_from_after_select_list());
  auto target = parse_target_collection(p);
  if (!target) return std::unexpected(target.error());
  // `FROM o AS x` or `FROM o x`: as in SQL the alias then names the table, and `o.name` is refused.
  std::optional<std::string> table_alias;
  if (*target && (p.eat_kw(Keyword::As) || p.at(TokenKind::Ident))) {
    QD_ASSIGN_OR_RETURN(auto a, p.expect_table_name());
    table_alias = std::move(a);
  }
  // A qualifier that names no table of the FROM would otherwise be dropped.
  for (const std::string& q : qualifiers) {
    const std::optional<std::string>& named = table_alias ? table_alias : *target;
    if (!named || q != *named) return std::unexpected(unknown_qualifier(q, target->value_or(""), table_alias));
  }
  QD_TRY(settle_select_names(columns, score_items));
  QD_TRY(refuse_unknown_clause_qualifier(p, qualifier));

  ConditionList where;
  if (p.eat_kw(Keyword::Where)) {
    QD_ASSIGN_OR_RETURN(auto conds, parse_where_conditions(p));
    where = std::move(conds);
  }

  std::vector<std::string> group_by;
  if (p.eat_kw(Keyword::Group)) {
    QD_TRY(p.expect_keyword(Keyword::By, "BY"));
    SeenNameCopies seen_keys;
    const ColumnAliases aliases(columns);
    do {
      QD_TRY(refuse_constant_order_key(p, "GROUP BY"));
      QD_TRY(refuse_group_key_expression(p, ""));
      QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
      QD_TRY(refuse_group_key_expression(p, name));
      // A computed column's alias names no member, so grouping by it as one would put every
      // row in one group.
      if (auto source = aliases.find(name); source && source->starts_with("__")) {
        return std::unexpected(QueryError::invalid_value(
            "GROUP BY " + name + ": " + name +
            " is the alias of a computed column, and GROUP BY groups by document members only"));
      }
      // A second key on the same member groups nothing further: taken, it would be a word ignored.
      if (seen_keys.seen_or_add(name)) return std::unexpected(given_twice("GROUP BY key \"" + name + "\""));
      group_by.push_back(std::move(name));
    } while (p.eat(TokenKind::Comma));
  }

  ConditionList having;
  if (p.eat_kw(Keyword::Having)) {
    QD_ASSIGN_OR_RETURN(auto conds, parse_condition_list(p));
    having = std::move(conds);
    for (const Condition& c : having)
      if (const char* test = document_index_test(c)) {
        return std::unexpected(QueryError::invalid_value(
            std::string(test) + " in HAVING: it tests documents through their index, and a group is no document; put it in WHERE"));
      }
  }

  OrderClause order = order_clause::None{};
  // By sort key: whether it names an item of the select list, rather than a member.
  std::vector<bool> item_keys;
  // The key that names a score item, which sorts by the item's score.
  std::optional<std::pair<size_t, size_t>> score_key;
  if (p.eat_kw(Keyword::Order)) {
    QD_TRY(p.expect_keyword(Keyword::By, "BY"));
    const TokenKind after = p.peek_at(1).kind;
    if (p.at(TokenKind::Ident) &&
        (after == TokenKind::VecCosineOp || after == TokenKind::VecL2Op ||
         after == TokenKind::VecDotOp || after == TokenKind::VecL1Op)) {
      auto field = p.expect_name();
      if (!field) return std::unexpected(field.error());
      p.advance();  // the operator
      Metric metric = after == TokenKind::VecCosineOp ? Metric::Cosine
                      : after == TokenKind::VecL2Op   ? Metric::L2
                      : after == TokenKind::VecDotOp  ? Metric::Dot
                                                      : Metric::L1;
      QD_ASSIGN_OR_RETURN(auto vec, parse_vector_arg(p));
      order = order_clause::Vector{std::move(*field), std::move(vec), metric};
    } else {
      QD_TRY(refuse_constant_order_key(p));
      const size_t from = p.position();
      QD_ASSIGN_OR_RETURN(auto expr, keyword_named_key(p) ? keyword_key(p) : parse_score_sum(p));
      const std::span<const Token> written = p.tokens().subspan(from, p.position() - from);
      const std::optional<std::string> qualifier_name =
          qualifier ? std::optional<std::string>(qualifier->name) : std::nullopt;
      std::optional<PlainOrderKey> first_key;
      if (const auto* field = std::get_if<score::Field>(&expr.base()))
        first_key = plain_name_key(field->name, !written.empty() && written.front().qualified, qualifier_name);
      if (const auto* lit = std::get_if<score::Lit>(&expr.base()); lit && is_position(written)) {
        first_key = PlainOrderKey{*lit->value.number(), {}, {}};
      } else if (!reads_a_row(expr)) {
        return std::unexpected(constant_key_error("ORDER BY", constant_text(written)));
      }
      // Ascending unless DESC is written, a score as a field: the direction every road reads.
      const bool asc = parse_sort_direction(p);
      if (first_key) {
        std::vector<std::string> names;
        for (const std::string& c : columns) names.push_back(output_column_name(c));
        for (const ScoreProjection& s : score_items) names.push_back(s.alias);
        OrderKeyBinder binder(std::move(names), score_items.empty());
        // Without GROUP BY the sort runs over documents, so an item is sorted by its text, which
        // the sort reads from each document (a computed one evaluated there); grouped rows
        // already carry each column under its name.
        const bool grouped = !group_by.empty();
        std::vector<SortKey> keys;
        auto add_key = [&](const PlainOrderKey& key, bool ascending) -> QResult<void> {
          QD_ASSIGN_OR_RETURN(OrderBinding b, bind_plain_key(binder, key));
          item_keys.push_back(b.item.has_value());
          if (!b.item) {
            QD_ASSIGN_OR_RETURN(auto field, grouped ? grouped_member_key(columns, b.member) : std::move(b.member));
            keys.push_back(SortKey{std::move(field), ascending});
          } else if (*b.item < columns.size()) {
            const std::string& c = columns[*b.item];
            keys.push_back(SortKey{grouped ? output_column_name(c) : std::string(column_source(c)), ascending});
          } else {
            score_key = std::pair(keys.size(), *b.item - columns.size());
            keys.push_back(SortKey{score_items[score_key->second].alias, ascending});
          }
          return {};
        };
        QD_TRY(add_key(*first_key, asc));
        while (p.eat(TokenKind::Comma)) {
          QD_ASSIGN_OR_RETURN(auto key, read_later_order_key(p, qualifier_name));
          QD_TRY(add_key(key, parse_sort_direction(p)));
        }
        order = order_clause::Sort{std::move(keys)};
      } else {
        if (p.at(TokenKind::Comma)) return std::unexpected(score_beside_another_key("a score"));
        order = order_clause::Expr{std::move(expr), asc};
      }
    }
  }

  std::optional<uint64_t> limit, offset;
  while (p.at_kw(Keyword::Limit) || p.at_kw(Keyword::Offset)) {
    const bool is_limit = p.next_token().kw == Keyword::Limit;
    std::optional<uint64_t>& slot = is_limit ? limit : offset;
    if (slot) return std::unexpected(given_twice(is_limit ? "LIMIT" : "OFFSET"));
    QD_ASSIGN_OR_RETURN(auto n, p.expect_non_negative_int(is_limit ? "LIMIT" : "OFFSET"));
    slot = n;
  }

  if (p.at_kw(Keyword::Union)) {
    return std::unexpected(QueryError::expected(
        "end of query",
        "UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM MATCH … "
        "UNION SELECT … FROM MATCH …`, or run the two SELECTs separately and merge"));
  }
  QD_TRY(expect_end(p, "write LIMIT count OFFSET offset"));
  if (star && group_by.empty() && !having.empty()) {
    return std::unexpected(QueryError::invalid_value(
        "SELECT * with HAVING and no GROUP BY is not supported: HAVING tests the one group of all rows, which is "
        "no document; select aggregates (SELECT COUNT(*) AS n ...) or add GROUP BY"));
  }
  QD_TRY(check_grouped_columns(columns, score_items, group_by, order, !having.empty(), star));
  QD_TRY(check_plain_distinct_order(distinct, star, columns, order, item_keys));

  // ORDER BY a score item sorts by that item's expression. A score sorts alone: beside another
  // key its alias would read as a member no document holds, the score ignored.
  if (score_key) {
    auto& sort = std::get<order_clause::Sort>(order);
    const ScoreProjection& item = score_items[score_key->second];
    if (sort.keys.size() > 1) return std::unexpected(score_beside_another_key(item.alias + " (a score)"));
    order = order_clause::Expr{item.expr, sort.keys[score_key->first].ascending};
  }

  const ColumnAliases aliases(columns);
  for (Condition& c : having) resolve_having_alias(c, aliases);
  QD_TRY(check_having_fields(having, group_by));

  // First steps: the source, with the filter that narrows it best placed first.
  StepList steps;
  if (!*target) {
    steps.push_back(step::All{});
    for (auto& c : where) steps.push_back(compile_cond(std::move(c)));
  } else {
    const std::string& coll = **target;
    std::optional<size_t> key_at, slug_at;
    bool spatial = false, vector = false;
    for (size_t i = 0; i < where.size(); ++i) {
      const Condition& c = where[i];
      if (const auto* cmp = std::get_if<cond::Compare>(&c.base());
          cmp && cmp->op == CmpOp::Eq && cmp->value.is_string()) {
        if (!key_at && cmp->field == "_key") key_at = i;
        if (!slug_at && cmp->field == "_id") slug_at = i;
      }
      spatial = spatial || std::holds_alternative<cond::StDWithin>(c.base()) ||
                std::holds_alternative<cond::StDistance>(c.base());
      vector = vector || std::holds_alternative<cond::VectorNear>(c.base());
    }
    auto compile_where = [&](auto&& pick) {
      for (size_t i = 0; i < where.size(); ++i)
        if (pick(where[i])) steps.push_back(compile_cond(where[i]));
    };
    auto collection_eq = [&] {
      steps.push_back(step::WhereEq{"_collection", JsonValue(coll)});
    };
    if (key_at) {
      const auto& key = std::get<cond::Compare>(where[*key_at].base()).value.as_string();
      steps.push_back(step::One{seahash(coll + "/" + key), key, collection_hash_of(coll)});
      collection_eq();  // the slug may name a node another table holds
      for (size_t i = 0; i < where.size(); ++i)
        if (i != *key_at) steps.push_back(compile_cond(std::move(where[i])));
    } else if (slug_at) {
      // `_id` is the node's slug: the one node it names, then every test (its own too).
      const auto& slug = std::get<cond::Compare>(where[*slug_at].base()).value.as_string();
      steps.push_back(step::One{seahash(slug)});
      collection_eq();
      for (auto& c : where) steps.push_back(compile_cond(std::move(c)));
    } else if (spatial) {
      auto is_spatial = [](const Condition& c) {
        return std::holds_alternative<cond::StDWithin>(c.base()) ||
               std::holds_alternative<cond::StDistance>(c.base());
      };
      compile_where(is_spatial);
      collection_eq();
      compile_where([&](const Condition& c) { return !is_spatial(c); });
    } else if (vector) {
      auto is_vector = [](const Condition& c) {
        return std::holds_alternative<cond::VectorNear>(c.base());
      };
      compile_where(is_vector);
      collection_eq();
      compile_where([&](const Condition& c) { return !is_vector(c); });
    } else {
      steps.push_back(step::Collection{seahash(coll)});
      for (auto& c : where) steps.push_back(compile_cond(std::move(c)));
    }
  }

  push_group_steps(steps, std::move(group_by), std::move(having), distinct);
  push_tail_steps(steps, std::move(order), offset, limit, std::move(score_items),
                  std::move(columns), star);
  return steps;
}

}  // namespace

QResult<void> take_table_qualifier(Parser& p, const std::optional<std::string>& table) {
  if (table) p.drop_qualifier(*table);
  return refuse_unknown_clause_qualifier(
      p, table ? std::optional(TableQualifier{*table, *table, false}) : std::nullopt);
}

namespace {

QResult<ParsedQuery> parse_select_kind(Parser& p) {
  const std::span<const Token> toks = p.tokens();
  QD_TRY(check_param_count(toks, p.params().size()));

  const Token& first = toks.front();
  if (first.is_kw(Keyword::Match)) {
    return std::unexpected(QueryError::expected(
        "SELECT ... FROM MATCH (...)",
        "bare MATCH statement — write it as `SELECT ... FROM MATCH (...)`"));
  }
  if (first.is_kw(Keyword::Select)) {
    if (multi_from_comma(toks)) {
      QD_ASSIGN_OR_RETURN(auto q, parse_multi_from(p));
      QD_TRY(expect_graph_select_end(p));
      return ParsedQuery{pq::MultiFromJoin{std::move(q)}};
    }
    if (toks.size() >= 2 && has_from_match(toks)) {
      if (has_from_match_shortest(toks)) {
        QD_ASSIGN_OR_RETURN(auto q, parse_shortest_path(p));
        QD_TRY(expect_graph_select_end(p));
        return ParsedQuery{pq::ShortestPath{std::move(q)}};
      }
      QD_ASSIGN_OR_RETURN(auto arm, parse_match_select(p));
      if (!p.at_kw(Keyword::Union)) {
        QD_TRY(expect_graph_select_end(p));
        return ParsedQuery{pq::Select{std::move(arm)}};
      }
      std::vector<SelectQuery> arms;
      arms.push_back(std::move(arm));
      while (p.at_kw(Keyword::Union)) {
        QD_TRY(refuse_arm_order(arms.back()));
        p.advance();
        QD_TRY(refuse_union_arm(p));
        QD_ASSIGN_OR_RETURN(auto next, parse_match_select(p));
        arms.push_back(std::move(next));
      }
      QD_TRY(expect_graph_select_end(p));
      return union_of(std::move(arms));
    }
  }
  QD_ASSIGN_OR_RETURN(auto steps, parse_plain_select(p));
  return ParsedQuery{pq::Steps{std::move(steps)}};
}

QResult<ParsedQuery> parse_select_with(Parser& p) {
  QResult<ParsedQuery> q = parse_select_kind(p);
  if (q) q->written = written_numbers(p.tokens(), p.now_texts());
  return q;
}

}  // namespace

QResult<ParsedQuery> parse_select(std::vector<Token> tokens, std::vector<JsonValue> params) {
  Parser p(std::move(tokens), std::move(params));
  return parse_select_with(p);
}

QResult<ParsedQuery> parse_select(std::span<const Token> tokens, std::vector<JsonValue> params) {
  Parser p(tokens, std::move(params));
  return parse_select_with(p);
}

QResult<ParsedQuery> parse_select(std::span<const Token> tokens, std::vector<JsonValue> params,
                                  size_t& param_reads) {
  Parser p(tokens, std::move(params));
  QResult<ParsedQuery> q = parse_select_with(p);
  param_reads = p.param_reads();
  return q;
}

}  // namespace qd
