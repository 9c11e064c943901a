#include "sql/match_pattern.h"

#include <algorithm>
#include <string>

#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "util/numeric.h"
#include "util/seahash.h"
#include "util/name_set.h"

namespace qd {

namespace {

QResult<void> read_bracket_range(Parser& p, MatchHop& hop) {
  QD_ASSIGN_OR_RETURN(auto range, read_star_range(p));
  hop.min_hops = range.first;
  hop.max_hops = range.second;
  return check_hop_range(hop.min_hops, hop.max_hops);
}

}  // namespace

QResult<PropertyMap> read_property_map(Parser& p, MapErrors style) {
  p.advance();  // the "{"
  // The end of input reads as such except in the Got form.
  auto end = [&] { return style == MapErrors::Got ? p.error_got("}") : QueryError::unexpected_eof("}"); };
  PropertyMap props;
  SeenNameCopies keys;
  for (;;) {
    if (p.eat(TokenKind::RBrace)) return props;
    if (p.at_eof()) return std::unexpected(end());
    QD_ASSIGN_OR_RETURN(auto key, p.expect_name());
    if (!p.at(TokenKind::Colon)) {
      if (style == MapErrors::Expected) return std::unexpected(p.error_expected(":"));
      return std::unexpected(p.error_got(":"));
    }
    p.advance();
    QD_ASSIGN_OR_RETURN(auto value, parse_value(p));
    // Every road reads the map as a list of equalities or of members: a key given twice
    // would be both values on one and the last on another.
    if (keys.seen_or_add(key)) return std::unexpected(given_twice("property " + key + " of one map"));
    props.emplace_back(std::move(key), std::move(value));
    if (!p.eat(TokenKind::Comma) && !p.at(TokenKind::RBrace)) {
      if (p.at_eof()) return std::unexpected(end());
      return std::unexpected(p.error_got(", or }"));
    }
  }
}

JsonValue property_object(PropertyMap props) {
  // One sort of the whole map: a member set one at a time moves the sorted ones after it.
  JsonObject members;
  members.reserve(props.size());
  for (auto& [k, v] : props) members.emplace_back(std::move(k), std::move(v));
  return JsonValue::object(std::move(members));
}

QResult<void> check_hop_range(uint32_t min_hops, uint32_t max_hops) {
  if (min_hops > kMaxHopDepth || max_hops > kMaxHopDepth) {
    return std::unexpected(
        QueryError::invalid_value("graph hop depth exceeds the maximum (100000)"));
  }
  if (min_hops > max_hops) {
    return std::unexpected(QueryError::invalid_value(
        "graph hop range invalid: min " + std::to_string(min_hops) + " > max " +
        std::to_string(max_hops)));
  }
  // A walk of no hop (the node itself) is matched by no MATCH road; reading 0 as 1 would
  // answer another range than the one written.
  if (min_hops == 0) {
    const std::string max = std::to_string(max_hops);
    return std::unexpected(QueryError::invalid_value(
        max_hops == 0 ? std::string("a hop range starts at 1: 0..0 asks for walks of no hop, which are not matched; "
                                    "leave the hop out")
                      : "a hop range starts at 1: 0.." + max +
                            " would include walks of no hop, which are not matched; write 1.." + max));
  }
  return {};
}

void push_match_condition(std::vector<RowCond>& list, RowCond c) { list.push_back(std::move(c)); }

void push_property_conditions(std::vector<RowCond>& list, const std::string& var,
                              const std::vector<std::pair<std::string, JsonValue>>& props) {
  for (const auto& [key, value] : props) {
    push_match_condition(list, RowCond{var, key, CmpOp::Eq, CondValue::lit(value)});
  }
}

QResult<NodePattern> read_node_pattern(Parser& p) {
  QD_TRY(p.expect_lparen());
  NodePattern node;
  if (p.eat(TokenKind::RParen)) return node;

  if (p.at(TokenKind::Param)) {
    uint64_t n = p.next_token().param;
    QD_ASSIGN_OR_RETURN(auto v, p.param(n));
    if (!v->is_string()) return std::unexpected(QueryError::param_type(n, "string"));
    node.name = v->as_string();
    node.slug = true;
    // A label keeps a later node to that table, as after a quoted slug.
    if (p.eat(TokenKind::Colon)) {
      QD_ASSIGN_OR_RETURN(auto label, p.expect_table_name());
      node.label = std::move(label);
    }
    QD_TRY(p.expect_rparen());
    return node;
  }

  if (p.at(TokenKind::Ident) || p.at(TokenKind::Str)) {
    node.slug = p.at(TokenKind::Str);
    // A quoted slug is a text, the node's slug: the one place here a quoted text is read.
    QD_ASSIGN_OR_RETURN(auto name, p.expect_word());
    node.name = std::move(name);
  }
  if (p.eat(TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(auto label, p.expect_table_name());
    node.label = std::move(label);
  }
  if (p.at(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(auto props, read_property_map(p, MapErrors::Expected));
    node.props = std::move(props);
  }
  QD_TRY(p.expect_rparen());
  return node;
}

QResult<MatchPattern> parse_match_pattern(Parser& p) {
  MatchPattern out;
  while (p.at(TokenKind::Dash) || p.at(TokenKind::BackArrow)) {
    const bool back_start = p.at(TokenKind::BackArrow);
    p.advance();
    const size_t index = out.hops.size();

    MatchHop hop;
    std::vector<std::pair<std::string, JsonValue>> hop_props;
    bool range_written = false;

    if (p.eat(TokenKind::LBracket)) {
      // Variable and type. A quoted string or keyword is no variable: it is refused below with
      // the bracket's other stray tokens.
      std::optional<std::string> type_name;
      if (p.at(TokenKind::Ident)) {
        hop.edge_var = p.next_token().text;
        if (p.eat(TokenKind::Colon)) {
          QD_ASSIGN_OR_RETURN(auto t, p.expect_name());
          type_name = std::move(t);
        }
      } else if (p.eat(TokenKind::Colon)) {
        QD_ASSIGN_OR_RETURN(auto t, p.expect_name());
        type_name = std::move(t);
      }
      hop.type_hash = type_name ? seahash(*type_name) : 0;

      // The range and the property map, in either order.
      bool range_read = false, map_read = false;
      for (;;) {
        if (!range_read && p.at(TokenKind::Star)) {
          QD_TRY(read_bracket_range(p, hop));
          range_read = range_written = true;
        } else if (!map_read && p.at(TokenKind::LBrace)) {
          QD_ASSIGN_OR_RETURN(auto props, read_property_map(p, MapErrors::HopGot));
          hop_props = std::move(props);
          map_read = true;
        } else {
          break;
        }
      }

      // Anything else would drop a part of the hop the query wrote (a quoted or keyword
      // variable took its type with it, a second range was ignored), so it is refused.
      if (!p.at(TokenKind::RBracket)) {
        if (p.at_eof()) return std::unexpected(QueryError::unexpected_eof("]"));
        return std::unexpected(
            p.error_got("] to close the hop (a hop reads [var:TYPE *min..max {key: value}])"));
      }
      p.advance();

      if (back_start) {
        if (!p.at(TokenKind::Dash)) {
          return std::unexpected(QueryError::expected(
              "-", p.peek().display() + " (expected `-` to close backward `<-[…]-` hop)"));
        }
        hop.backward = true;
      } else if (p.at(TokenKind::Dash)) {
        hop.undirected = true;
      } else if (!p.at(TokenKind::Arrow)) {
        return std::unexpected(QueryError::expected(
            "-> or -", p.peek().display() +
                           " (expected `->` for a directed hop or `-` for an undirected "
                           "`-[…]-` hop)"));
      }
      p.advance();
    } else {
      // Short forms -->, <-- and --.
      if (back_start) {
        if (!p.at(TokenKind::Dash)) return std::unexpected(p.error_got("[ or `-` to close `<--`"));
        hop.backward = true;
      } else if (p.at(TokenKind::Dash)) {
        hop.undirected = true;
      } else if (!p.at(TokenKind::Arrow)) {
        return std::unexpected(p.error_got("[ or `->` to close `-->`"));
      }
      p.advance();
    }

    if (p.at(TokenKind::LBrace)) {
      if (range_written) return std::unexpected(QueryError::invalid_value(
          "a hop range is given twice (write it once: `*1..3` or `{1,3}`)"));
      QD_ASSIGN_OR_RETURN(auto range, parse_hop_range(p));
      hop.min_hops = range.first;
      hop.max_hops = range.second;
      if (auto r = check_hop_range(hop.min_hops, hop.max_hops); !r) {
        return std::unexpected(r.error());
      }
    }

    QD_ASSIGN_OR_RETURN(auto target, read_node_pattern(p));
    hop.target_var = target.name ? *target.name : "__anon_hop" + std::to_string(index);
    hop.target_label = target.label;
    if (target.slug) hop.target_node = seahash(*target.name);
    push_property_conditions(out.conditions, hop.target_var, target.props);

    if (!hop_props.empty()) {
      // Over more than one edge the variable binds lists of the walk's values, which no
      // literal of the map equals: the hop would match nothing.
      if (hop.max_hops != 1) {
        return std::unexpected(QueryError::invalid_value(
            "a property map on a hop of more than one edge is not supported (the edge "
            "variable of such a hop binds lists of the edges' values)"));
      }
      if (!hop.edge_var) hop.edge_var = "__anon_edge" + std::to_string(index);
      push_property_conditions(out.conditions, *hop.edge_var, hop_props);
    }
    out.hops.push_back(std::move(hop));
  }
  return out;
}

QResult<void> check_pattern_names(const std::optional<std::string>& start, std::span<const MatchHop> hops) {
  SeenNames seen;
  if (start) seen.seen_or_add(*start);
  auto add = [&](std::string_view name) -> QResult<void> {
    if (seen.seen_or_add(name)) {
      return std::unexpected(QueryError::invalid_value(
          "variable `" + std::string(name) +
          "` is named twice in the MATCH pattern; a repeated variable is not supported: give each "
          "node and edge its own name"));
    }
    return {};
  };
  for (const MatchHop& h : hops) {
    if (h.edge_var) QD_TRY(add(*h.edge_var));
    if (!h.target_node) QD_TRY(add(h.target_var));
  }
  return {};
}

QueryError match_where_or_error(std::string_view where) {
  return QueryError::invalid_value("OR is not supported in " + std::string(where) +
                                   " (conditions there are joined by AND only)");
}

QResult<void> refuse_parenthesised_condition(const Parser& p, std::string_view where) {
  if (!p.at(TokenKind::LParen)) return {};
  return std::unexpected(QueryError::invalid_value("parentheses around a condition are not supported in " +
                                                   std::string(where) +
                                                   ": write the condition without them"));
}

QResult<void> refuse_bare_condition_name(Parser& p) {
  if (!p.at(TokenKind::Ident) && !p.at(TokenKind::Kw) && !(p.at(TokenKind::Str) && p.peek().double_quoted)) return {};
  const size_t at = p.position();
  auto name = p.expect_name();
  const bool bare = name && (cmp_op_from_token(p.peek_kind()) || p.at_kw(Keyword::Between));
  p.set_position(at);
  if (!bare) return {};
  return std::unexpected(QueryError::invalid_value(
      "a condition on `" + *name + "` itself is not supported: a condition reads variable.member on its left (a WITH "
      "stage's value column is compared on the right, as in b.v > " + *name + ")"));
}

QResult<void> refuse_unread_condition(const Parser& p, std::string_view where, std::string_view also) {
  QD_TRY(refuse_parenthesised_condition(p, where));
  std::string what;
  if (p.at_kw(Keyword::Not)) what = "NOT";
  else if (p.at(TokenKind::Ident) && p.peek_at(1).is(TokenKind::LParen)) what = to_ascii_upper(p.peek().text) + "(...)";
  else return {};
  return std::unexpected(QueryError::invalid_value(what + " is not supported in " + std::string(where) +
                                                   " (it reads variable.member comparisons" +
                                                   (also.empty() ? "" : ", " + std::string(also)) + ")"));
}

QResult<void> refuse_plain_only_test(const Parser& p, std::string_view left, std::string_view where) {
  const std::string l(left);
  for (auto [kw, word] : {std::pair{Keyword::Is, "IS"}, {Keyword::In, "IN"}, {Keyword::Not, "NOT"},
                          {Keyword::Like, "LIKE"}}) {
    if (!p.at_kw(kw)) continue;
    const std::string hint = kw == Keyword::Like ? l + " ILIKE 'pattern' for a match that ignores case"
                                                 : l + " = NULL for a null member";
    return std::unexpected(QueryError::invalid_value(
        std::string(word) + " after " + l + " is not supported in " + std::string(where) + ": write " + hint +
        ", or the test in a plain WHERE over the collection"));
  }
  return {};
}

QResult<void> refuse_variable_comparison(const Parser& p, std::string_view left) {
  if (!p.at(TokenKind::Ident) || !p.peek_at(1).is(TokenKind::Dot)) return {};
  return std::unexpected(QueryError::invalid_value(
      "a comparison of two variables' members (" + std::string(left) + " with " + p.peek().text +
      ".…) is not supported: a condition compares a member with a literal or a bound value ($1)"));
}

QResult<CmpOp> read_graph_cmp_op(Parser& p, std::string_view left, std::string_view where) {
  QD_TRY(refuse_plain_only_test(p, left, where));
  QD_ASSIGN_OR_RETURN(CmpOp op, p.expect_cmp_op());
  QD_TRY(refuse_variable_comparison(p, left));
  return op;
}

QResult<std::vector<RowCond>> read_var_condition(Parser& p, bool row_refs) {
  QD_TRY(refuse_parenthesised_condition(p, "a graph condition"));
  // A double-quoted name is a variable spelled like a keyword, not a text.
  QD_TRY(refuse_quoted_member(p));
  // A WITH stage's value column holds no members: it is read only as a condition's value.
  QD_TRY(refuse_bare_condition_name(p));
  QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
  QD_TRY(p.expect_dot());
  QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
  std::vector<RowCond> out;
  // An ordered test against a null, boolean, list or object matches nothing: refused, as the
  // plain WHERE refuses it. Texts order with texts here.
  const std::string written = var + "." + field;
  if (!row_refs || p.at_kw(Keyword::Between) || (p.at_kw(Keyword::Not) && p.peek_at(1).is_kw(Keyword::Between))) {
    QD_ASSIGN_OR_RETURN(auto tests, read_member_tests(p, written));
    push_member_tests(out, var, field, std::move(tests));
    return out;
  }
  QD_ASSIGN_OR_RETURN(auto op, read_graph_cmp_op(p, written));
  CondValue value;
  // NOW() is a value; a bare name is a row's column.
  if (row_refs && p.at(TokenKind::Ident) && !(at_now_call(p) && p.peek_at(1).is(TokenKind::LParen))) {
    value = CondValue::row_ref(p.next_token().text);
  } else {
    QD_ASSIGN_OR_RETURN(auto lit, parse_value(p));
    QD_TRY(check_ordered_bound(written, op, lit, true));
    value = CondValue::lit(std::move(lit));
  }
  out.push_back(RowCond{std::move(var), std::move(field), op, std::move(value)});
  return out;
}

QResult<bool> take_start_key(const RowCond& c, const std::optional<std::string>& var,
                             const std::optional<std::string>& label, StartAnchor& anchor, bool& keyed) {
  if (c.op != CmpOp::Eq || c.field != "_key" || !var || *var != c.var || !c.value.is_literal()) return false;
  // An unlabelled `(a)` is the node "a" whatever the WHERE says: the key tests that node.
  if (anchor.kind == StartAnchor::Kind::Node) return false;
  // A number (or true, NULL) never equals a key: the node is no node, as on every other road.
  if (!c.value.literal.is_string()) pin_start_key(anchor, StartAnchor::nothing(), keyed);
  else pin_start_key(anchor, key_anchor(label, c.value.literal.as_string()), keyed);
  return true;
}

void pin_start_key(StartAnchor& anchor, StartAnchor named, bool& keyed) {
  anchor = keyed && anchor != named ? StartAnchor::nothing() : std::move(named);
  keyed = true;
}

void pin_map_key(const PropertyMap& props, const std::optional<std::string>& label,
                 StartAnchor& anchor) {
  if (anchor.kind == StartAnchor::Kind::Node) return;  // the map's key tests that node
  bool keyed = false;
  for (const auto& [name, value] : props)
    if (name == "_key" && value.is_string()) pin_start_key(anchor, key_anchor(label, value.as_string()), keyed);
}

QueryError labelled_slug_start(std::string_view slug, std::string_view label) {
  return QueryError::invalid_value("a slug (quoted or bound) with a label is not supported as a MATCH's first node: write ('" +
                                   std::string(slug) + "') for that node, or (v:" + std::string(label) +
                                   ") with v._key = '...' in the WHERE");
}

QResult<StartAnchor> first_node_anchor(const NodePattern& first) {
  // The start would have to be that node and of that label; only a later node is read so.
  if (first.slug && first.label) return std::unexpected(labelled_slug_start(*first.name, *first.label));
  StartAnchor anchor = first.label  ? StartAnchor::collection(collection_hash_of(*first.label))
                       : first.name ? StartAnchor::node(seahash(*first.name))
                                    : StartAnchor::unanchored();
  if (!first.slug) pin_map_key(first.props, first.label, anchor);
  return anchor;
}

StartAnchor key_anchor(const std::optional<std::string>& label, const std::string& key) {
  return StartAnchor::keyed(label ? collection_hash_of(*label) : kEveryTable, key);
}

QResult<MemberTests> read_member_tests(Parser& p, const std::string& left, std::string_view where) {
  MemberTests out;
  // x NOT BETWEEN a AND b is NOT (x BETWEEN a AND b), as the plain WHERE reads it.
  if (p.at_kw(Keyword::Not) && p.peek_at(1).is_kw(Keyword::Between)) {
    p.advance();
    out.negated = true;
  }
  if (p.eat_kw(Keyword::Between)) {
    QD_ASSIGN_OR_RETURN(auto bounds, read_between_bounds(p, left));
    out.tests.emplace_back(CmpOp::Gte, std::move(bounds.first));
    out.tests.emplace_back(CmpOp::Lte, std::move(bounds.second));
    return out;
  }
  QD_ASSIGN_OR_RETURN(CmpOp op, read_graph_cmp_op(p, left, where));
  QD_ASSIGN_OR_RETURN(JsonValue value, parse_value(p));
  QD_TRY(check_ordered_bound(left, op, value, true));
  out.tests.emplace_back(op, std::move(value));
  return out;
}

void push_member_tests(std::vector<RowCond>& list, const std::string& var, const std::string& field,
                       MemberTests tests) {
  // A number and a text are one range only where the member reads them as one kind: they stay
  // one condition, which the binder judges once it knows the member (bind_compared_values).
  const bool mixed = tests.tests.size() == 2 && tests.tests[0].second.is_number() != tests.tests[1].second.is_number();
  if (!tests.negated && !mixed) {
    for (auto& [op, value] : tests.tests) push_match_condition(list, RowCond{var, field, op, CondValue::lit(std::move(value))});
    return;
  }
  RowCond c{var, field, tests.tests.front().first, CondValue::lit(std::move(tests.tests.front().second))};
  c.also.assign(std::make_move_iterator(tests.tests.begin() + 1), std::make_move_iterator(tests.tests.end()));
  c.negated = tests.negated;
  push_match_condition(list, std::move(c));
}

std::string slug_of(const std::optional<std::string>& label, const std::string& key) {
  return label ? *label + "/" + key : key;
}

}  // namespace qd
