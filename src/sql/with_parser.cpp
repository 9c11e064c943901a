/*
 * Parses one WITH stage of a MATCH select into a WithStage: its items, then MATCH, the start node,
 * the hops and the stage WHERE, in that order under parse_with_stage. Arithmetic items go through
 * parse_with_expr, parse_with_product and parse_with_primary, folded by parse_left_fold with
 * combine, while COUNT and function, CASE or || items use the select list's parser. Key equalities
 * on the start variable can come from both the start's parentheses and the stage WHERE:
 * parse_stage_start records them in the anchor, the keyed flag and the key list, and
 * parse_stage_where continues from that state on a copy of the anchor.
 */
#include "sql/with_parser.h"

#include <string>

#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/projection.h"
#include "sql/select_expr.h"
#include "util/seahash.h"

namespace qd {

namespace {

// The two fold levels pass only Plus, Dash, Star or Slash, so the default branch stands for Dash:
// a - b gives Sub(a, b).
WithExpr combine(TokenKind op, WithExpr left, WithExpr right) {
  switch (op) {
    case TokenKind::Star: return withx::Mul{std::move(left), std::move(right)};
    case TokenKind::Slash: return withx::Div{std::move(left), std::move(right)};
    case TokenKind::Plus: return withx::Add{std::move(left), std::move(right)};
    default: return withx::Sub{std::move(left), std::move(right)};
  }
}

// A value inside the start node's WHERE: a row reference, or a literal as every condition
// reads one (a list, a negative number).
QResult<CondValue> read_start_value(Parser& p) {
  // Only peeks, so the fallback at the end can hand the untouched token to parse_value; each
  // accepting case consumes exactly one token.
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Kw:
      if (t.kw == Keyword::Null) { p.advance(); return CondValue::lit(JsonValue()); }
      if (t.kw == Keyword::True) { p.advance(); return CondValue::lit(JsonValue(true)); }
      if (t.kw == Keyword::False) { p.advance(); return CondValue::lit(JsonValue(false)); }
      break;
    case TokenKind::Str:
      if (t.double_quoted) break;  // a name: the literal reader refuses it as a value
      return CondValue::lit(JsonValue(p.next_token().text));
    case TokenKind::Num:
      // A whole number keeps every digit, as the literal reader keeps it.
      return CondValue::lit(number_token_value(p.next_token()));
    // A bare identifier is a column of the incoming rows, resolved when the stage runs, not a
    // literal.
    case TokenKind::Ident:
      return CondValue::row_ref(p.next_token().text);
    // A parameter is bound now, so its value becomes a literal, never a row reference.
    case TokenKind::Param: {
      uint64_t n = p.next_token().param;
      auto v = p.param(n);
      if (!v) return std::unexpected(v.error());
      return CondValue::lit(**v);
    }
    default:
      break;
  }
  // Other keywords, double-quoted names and tokens such as a list's opening bracket or a minus
  // sign land here; parse_value reads or refuses them.
  QD_ASSIGN_OR_RETURN(JsonValue v, parse_value(p));
  return CondValue::lit(std::move(v));
}

// A function call, CASE or `||` chain: the forms the MATCH select list reads, which a WITH
// item reads with the same parser so that one text has one value in either place.
bool reads_select_form(const Parser& p) {
  const Token& t = p.peek();
  if (t.kind == TokenKind::Kw && t.kw == Keyword::Case) return true;
  if (starts_text_chain(p)) return true;
  // A string alone counts only if starts_text_chain accepted it above.
  if (t.kind == TokenKind::Str) return false;
  if (t.kind != TokenKind::Ident && t.kind != TokenKind::Kw) return false;
  // A name followed by ( is a call only for an identifier; SUM, AVG, MIN, MAX and COUNT are
  // keywords that parse_with_item takes before this test.
  if (p.peek_at(1).is(TokenKind::LParen)) return t.kind == TokenKind::Ident;
  // Otherwise a member followed by ||: for a.s || 'x' the tokens a, dot, s and || stand at offsets
  // 0 to 3.
  return p.peek_at(1).is(TokenKind::Dot) && p.peek_at(3).is(TokenKind::Concat);
}

}  // namespace

// ---- WITH items ----

QResult<std::vector<WithItem>> parse_with_items(Parser& p) {
  std::vector<WithItem> items;
  do {
    QD_ASSIGN_OR_RETURN(auto item, parse_with_item(p));
    items.push_back(std::move(item));
  } while (p.eat(TokenKind::Comma));
  // A stage row holds one value per name: a second item under a name hid the first.
  std::vector<std::string> names;
  for (const WithItem& item : items) names.push_back(item.alias);
  QD_TRY(check_output_names(names));
  return items;
}

// Walks the tree depth first, left before right, so names come out in written order: a.x + b * n
// gives a, b, n. A Field gives its variable, not its member, and a Num gives nothing. The views
// point into e and are valid only while e lives.
void with_expr_names(const WithExpr& e, std::vector<std::string_view>& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, withx::Field>) {
          out.push_back(x.var);
        } else if constexpr (std::is_same_v<T, withx::Name>) {
          out.push_back(x.name);
        } else if constexpr (!std::is_same_v<T, withx::Num>) {
          with_expr_names(*x.left, out);
          with_expr_names(*x.right, out);
        }
      },
      e.base());
}

QResult<WithItem> parse_with_item(Parser& p) {
  WithItem item;
  // COUNT returns here, before the AS handling below: parse_match_select_item has already read any
  // AS and its name.
  if (p.at_kw(Keyword::Count)) {
    // Every COUNT form is read and folded as the select list's: COUNT(*), COUNT(a),
    // COUNT(a.s), COUNT(DISTINCT a.s).
    QD_ASSIGN_OR_RETURN(SelectExpr e, parse_match_select_item(p));
    // After COUNT(*) AS n the cursor stands past n, so the token two back is AS; anything else
    // there means no alias was written.
    const size_t at = p.position();
    if (at < 2 || !p.tokens()[at - 2].is_kw(Keyword::As))
      return std::unexpected(p.error_got("AS alias (required for aggregate/complex expressions)"));
    item.agg = WithAgg::Count;
    item.alias = e.name;
    item.form = std::move(e);
    return item;
  } else if (p.at_kw(Keyword::Sum) || p.at_kw(Keyword::Avg) || p.at_kw(Keyword::Min) ||
             p.at_kw(Keyword::Max)) {
    // Consumes the aggregate keyword; only these four reach the switch, so default is MAX.
    switch (p.next_token().kw) {
      case Keyword::Sum: item.agg = WithAgg::Sum; break;
      case Keyword::Avg: item.agg = WithAgg::Avg; break;
      case Keyword::Min: item.agg = WithAgg::Min; break;
      default: item.agg = WithAgg::Max; break;
    }
    // The argument is a parenthesized arithmetic expression; with agg set, the item needs AS below
    // or fails.
    QD_ASSIGN_OR_RETURN(auto arg, parse_with_call_arg(p));
    item.expr = std::move(arg);
  } else if (reads_select_form(p)) {
    QD_ASSIGN_OR_RETURN(SelectExpr e, parse_match_select_item(p));
    // Its name without AS is the call's text, which no later stage can write as a name.
    const size_t at = p.position();
    // The same two-back test as for COUNT.
    const bool aliased = at >= 2 && p.tokens()[at - 2].is_kw(Keyword::As);
    if (!aliased) {
      return std::unexpected(QueryError::invalid_value(
          "a WITH item that is a function, CASE or || needs a name: write AS and a name after it"));
    }
    item.alias = e.name;
    item.form = std::move(e);
    return item;
  } else {
    QD_ASSIGN_OR_RETURN(auto e, parse_with_expr(p));
    // A constant is the same on every row: it carries nothing a later stage could not write.
    std::vector<std::string_view> read;
    with_expr_names(e, read);
    // For example 2 * 3 reads no name and is refused, while n * 2 reads n and is kept.
    if (read.empty()) {
      return std::unexpected(QueryError::invalid_value(
          "a constant is no WITH item: a WITH item reads a variable, a member or an aggregate"));
    }
    item.expr = std::move(e);
  }

  // Only aggregates and arithmetic items reach this point; COUNT and select forms returned above.
  if (p.eat_kw(Keyword::As)) {
    QD_ASSIGN_OR_RETURN(auto alias, read_alias(p));
    item.alias = std::move(alias);
    return item;
  }
  // Default names: a.age is named age and n is named n; a + 1, or an aggregate without AS, falls
  // through to the error below.
  if (item.agg == WithAgg::None) {
    if (const auto* f = std::get_if<withx::Field>(&*item.expr)) {
      item.alias = f->field;
      return item;
    }
    if (const auto* n = std::get_if<withx::Name>(&*item.expr)) {
      item.alias = n->name;
      return item;
    }
  }
  return std::unexpected(p.error_got("AS alias (required for aggregate/complex expressions)"));
}

QResult<WithExpr> parse_with_call_arg(Parser& p) {
  QD_TRY(p.expect_lparen());
  auto e = parse_with_expr(p);
  if (!e) return std::unexpected(e.error());
  QD_TRY(p.expect_rparen());
  return e;
}

// Two levels, each left-associative: a + b * c folds as Add(a, Mul(b, c)), and a - b - c as
// Sub(Sub(a, b), c).
QResult<WithExpr> parse_with_expr(Parser& p) {
  return parse_left_fold(p, TokenKind::Plus, TokenKind::Dash, parse_with_product, combine);
}

QResult<WithExpr> parse_with_product(Parser& p) {
  return parse_left_fold(p, TokenKind::Star, TokenKind::Slash, parse_with_primary, combine);
}

QResult<WithExpr> parse_with_primary(Parser& p) {
  switch (p.peek_kind()) {
    case TokenKind::Ident:
    // A keyword may stand as a variable or name here; expect_name gives its text.
    case TokenKind::Kw: {
      QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
      // v.f becomes a Field holding the variable and the member.
      if (p.eat(TokenKind::Dot)) {
        QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
        return WithExpr{withx::Field{std::move(name), std::move(field)}};
      }
      return WithExpr{withx::Name{std::move(name)}};
    }
    case TokenKind::Num:
      return WithExpr{withx::Num{number_token_value(p.next_token())}};
    case TokenKind::Dash:
      // parse_minus_sign is given a zero Num to fold the negation with through combine.
      return parse_minus_sign(p, parse_with_primary, combine, WithExpr{withx::Num{JsonValue(uint64_t(0))}});
    case TokenKind::LParen: {
      // The guard bounds how deep parentheses nest and is held until this case returns.
      QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
      p.advance();
      auto e = parse_with_expr(p);
      if (!e) return e;
      QD_TRY(p.expect_rparen());
      return e;
    }
    case TokenKind::Param: {
      uint64_t n = p.next_token().param;
      QD_ASSIGN_OR_RETURN(auto v, p.param(n));
      // Only a numeric binding is accepted; any other value is refused as a parameter type error.
      if (!v->is_number()) return std::unexpected(QueryError::param_type(n, "number"));
      return WithExpr{withx::Num{*v}};
    }
    default:
      return std::unexpected(p.error_got("number, identifier, or ( in WITH expression"));
  }
}

// ---- Stage start and stage WHERE ----

QResult<StageStart> parse_stage_start(Parser& p) {
  QD_TRY(p.expect_lparen());
  StageStart start;

  // A string or a parameter names one node by slug; a parameter must be bound to a string.
  if (p.at(TokenKind::Str) || p.at(TokenKind::Param)) {
    const Token& t = p.next_token();
    std::string slug;
    if (t.kind == TokenKind::Str) {
      slug = std::move(t.text);
    } else {
      QD_ASSIGN_OR_RETURN(auto v, p.param(t.param));
      if (!v->is_string()) return std::unexpected(QueryError::param_type(t.param, "string"));
      slug = v->as_string();
    }
    // A label after a slug, as in ('k':Label), is refused with the error labelled_slug_start
    // builds.
    if (p.eat(TokenKind::Colon)) {
      QD_ASSIGN_OR_RETURN(auto label, p.expect_name());
      return std::unexpected(labelled_slug_start(slug, label));
    }
    QD_TRY(p.expect_rparen());
    // The node is found by the hash of its slug text.
    start.lookup = StartAnchor::node(seahash(slug));
    return start;
  }

  // Otherwise the start is a variable, with an optional label and property map.
  QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
  start.var = var;

  if (p.eat(TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(auto label, p.expect_table_name());
    start.label = label;
  }
  // A property map on the start node: equality conditions on its variable.
  PropertyMap props;
  if (p.at(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(auto read, read_property_map(p, MapErrors::Expected));
    props = std::move(read);
    // Each map member becomes an Eq condition on the variable, ahead of any WHERE conditions.
    for (const auto& [key, value] : props) start.conditions.push_back(RowCond{var, key, CmpOp::Eq, CondValue::lit(value)});
  }

  // Without a label the variable's own name is the slug looked up, as in (alice); no WHERE is read
  // then, so one before ) fails at expect_rparen.
  if (!start.label) {
    QD_TRY(p.expect_rparen());
    start.lookup = StartAnchor::node(seahash(var));
    pin_map_key(props, start.label, start.lookup);
    return start;
  }

  std::vector<RowCond> where;
  if (p.eat_kw(Keyword::Where)) {
    for (;;) {
      QD_TRY(refuse_unread_condition(p, "a MATCH start node's WHERE"));
      // Each condition names a bare member of the start variable (WHERE age > 3); the var.field
      // text is only for messages.
      QD_ASSIGN_OR_RETURN(auto field, p.expect_name());
      if (p.at_kw(Keyword::Between) || (p.at_kw(Keyword::Not) && p.peek_at(1).is_kw(Keyword::Between))) {
        QD_ASSIGN_OR_RETURN(auto tests, read_member_tests(p, var + "." + field));
        push_member_tests(where, var, field, std::move(tests));
      } else {
        QD_ASSIGN_OR_RETURN(auto op, read_graph_cmp_op(p, var + "." + field));
        auto value = read_start_value(p);
        if (!value) return std::unexpected(value.error());
        // Only literal bounds are checked now; a row reference's value is known only when rows
        // arrive.
        if (value->is_literal()) QD_TRY(check_ordered_bound(var + "." + field, op, value->literal, true));
        where.push_back(RowCond{var, std::move(field), op, std::move(*value)});
      }
      if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a MATCH start node's WHERE"));
      if (!p.eat_kw(Keyword::And)) break;
    }
  }
  QD_TRY(p.expect_rparen());

  // With a label the start scans the collection by the label's hash unless a key below pins one
  // node.
  start.lookup = StartAnchor::collection(seahash(*start.label));
  // _key = 'k' names one node of the collection; two that name different nodes name none.
  for (auto& c : where) {
    // Only Eq with a string literal pins; _key with a number or another operator stays a
    // condition.
    if (c.field == "_key" && c.op == CmpOp::Eq && c.value.is_literal() &&
        c.value.literal.is_string()) {
      // start.keyed carries whether a key is already pinned, and parse_stage_where starts from it.
      pin_start_key(start.lookup, key_anchor(start.label, c.value.literal.as_string()), start.keyed);
      start.keys.push_back(c.value.literal.as_string());
    } else {
      start.conditions.push_back(std::move(c));
    }
  }
  return start;
}

QResult<std::vector<RowCond>> parse_stage_where(Parser& p, const StageStart& start,
                                                StartAnchor& lookup, std::vector<std::string>& keys) {
  std::vector<RowCond> out;
  if (!p.eat_kw(Keyword::Where)) return out;
  // A key here thus meets one pinned inside the parentheses; lookup is the caller's copy of the
  // start's anchor.
  bool keyed = start.keyed;
  for (;;) {
    QD_TRY(refuse_unread_condition(p, "a WITH stage's WHERE"));
    QD_ASSIGN_OR_RETURN(auto conds, read_var_condition(p, true));
    for (RowCond& c : conds) {
      QD_ASSIGN_OR_RETURN(auto key, take_start_key(c, start.var, start.label, lookup, keyed));
      // A key of another kind left the lookup no node; kept as a condition, it also keeps
      // no row of a start bound by the stage before.
      if (key && c.value.literal.is_string()) keys.push_back(c.value.literal.as_string());
      else out.push_back(std::move(c));
    }
    if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a WITH stage's WHERE"));
    // The list ends at the first condition not followed by AND.
    if (!p.eat_kw(Keyword::And)) return out;
  }
}

// A WITH stage's items lead straight into its MATCH: a filter, order or cut of the stage's
// rows is no clause it reads.
QResult<void> refuse_stage_clause(const Parser& p) {
  if (p.at_kw(Keyword::Where))
    return std::unexpected(QueryError::invalid_value(
        "a WHERE after a WITH stage's items is not supported: test the carried values in the WHERE of the MATCH "
        "that follows"));
  if (p.at_kw(Keyword::Order) || p.at_kw(Keyword::Limit) || p.at_kw(Keyword::Offset))
    return std::unexpected(QueryError::invalid_value(
        std::string(p.at_kw(Keyword::Order) ? "ORDER BY" : p.at_kw(Keyword::Limit) ? "LIMIT" : "OFFSET") +
        " in a WITH stage is not supported: ORDER BY and LIMIT go after the last MATCH"));
  return {};
}

QResult<WithStage> parse_with_stage(Parser& p) {
  WithStage stage;
  // DISTINCT is refused before the items, so the message names it instead of an item error.
  if (p.at_kw(Keyword::Distinct))
    return std::unexpected(QueryError::invalid_value(
        "WITH DISTINCT is not supported: a WITH stage carries each row on; write DISTINCT after the last SELECT"));
  QD_ASSIGN_OR_RETURN(auto items, parse_with_items(p));
  stage.items = std::move(items);
  QD_TRY(refuse_stage_clause(p));
  QD_TRY(p.expect_keyword(Keyword::Match, "MATCH"));
  QD_ASSIGN_OR_RETURN(auto start, parse_stage_start(p));
  QD_ASSIGN_OR_RETURN(auto pattern, parse_match_pattern(p));
  QD_TRY(check_pattern_names(start.var, pattern.hops));
  // A copy the stage WHERE may narrow to one node, or to none, before it becomes the stage's
  // anchor.
  StartAnchor lookup = start.lookup;
  // The keys from the parentheses come first; parse_stage_where appends its own.
  stage.start_keys = start.keys;
  QD_ASSIGN_OR_RETURN(auto where, parse_stage_where(p, start, lookup, stage.start_keys));

  stage.anchor = lookup;
  stage.var = start.var;
  stage.label = start.label;
  stage.hops = std::move(pattern.hops);
  stage.conditions = std::move(where);
  for (auto& c : start.conditions) stage.conditions.push_back(std::move(c));
  for (auto& c : pattern.conditions) stage.conditions.push_back(std::move(c));
  return stage;
}

}  // namespace qd
