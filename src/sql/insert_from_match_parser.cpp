// MATCH (s:label {..}) [WHERE s.f op v AND ...] INSERT (s)-[:type {..}]->(target): links
// every matched node to one target node. The source is lowered to pipeline steps here.
#include <map>
#include <string>

#include "sql/condition_compiler.h"
#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/statement_parser.h"
#include "util/seahash.h"

namespace qd {

namespace {

// The slug the target pattern names: (collection/key), or (:label {_key: 'key'}).
QResult<std::string> resolve_target(const NodePattern& t) {
  // The statement links to a node and writes none: another member would go unwritten.
  const bool by_slug = t.name && t.name->find('/') != std::string::npos;
  for (const auto& [name, value] : t.props) {
    if (name == "_key" && t.label && !by_slug) continue;
    return std::unexpected(QueryError::invalid_value(
        "INSERT target takes no member but _key, which names the node linked to; " + name +
        " is not written: write the node first (INSERT INTO ... VALUES), then link to it"));
  }
  if (by_slug) return *t.name;
  if (t.label) {
    const JsonValue* key = find_key_property(t.props);
    // Without a string key every matched node would be linked to "label/", a node that
    // nobody named.
    if (key == nullptr || !key->is_string() || key->as_string().empty()) {
      return std::unexpected(QueryError::invalid_value("INSERT target (:" + *t.label +
                                                       ") needs a non-empty string _key, like (:" +
                                                       *t.label + " {_key: 'k'})"));
    }
    return *t.label + "/" + key->as_string();
  }
  if (t.name) {
    return std::unexpected(QueryError::expected("named target like (classroom/C) or (:label {_key: val})",
                                                "variable '" + *t.name + "' without label or slug"));
  }
  return std::unexpected(QueryError::expected("named target like (classroom/C)", "unnamed node"));
}

QResult<Step> predicate_step(MatchInsertPredicate pr) {
  // A non-numeric bound would otherwise drop the predicate and link every source node.
  QD_TRY(check_ordered_bound(pr.field, pr.op, pr.value, true));
  return compare_step(std::move(pr.field), std::move(pr.value), pr.op);
}

// The tests of one member hold together; NOT BETWEEN holds where they do not, as the same
// MATCH's SELECT reads it.
QResult<Step> test_step(MatchInsertTest t) {
  if (t.tests.size() == 1 && !t.negated) return predicate_step(std::move(t.tests[0]));
  StepList all;
  for (MatchInsertPredicate& pr : t.tests) {
    QD_ASSIGN_OR_RETURN(auto s, predicate_step(std::move(pr)));
    all.push_back(std::move(s));
  }
  Step both = step::WhereOr{{std::move(all)}, t.tests.size() == 2 ? std::move(t.written) : std::string()};
  if (t.negated) return Step(step::WhereNot{std::move(both)});
  return both;
}

}  // namespace

QResult<MatchInsertTest> parse_match_insert_predicate(Parser& p, std::string_view source_var) {
  QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
  // Another name would filter on a node the statement never matched.
  if (var != source_var) return std::unexpected(QueryError::invalid_value("unknown variable " + var));
  QD_TRY(p.expect_dot());
  QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
  // Read as the same MATCH's SELECT reads it, so that both act on the same nodes.
  QD_ASSIGN_OR_RETURN(MemberTests tests, read_member_tests(p, var + "." + field));
  MatchInsertTest out;
  out.negated = tests.negated;
  out.written = var + "." + field;
  for (auto& [op, value] : tests.tests) out.tests.push_back(MatchInsertPredicate{field, std::move(value), op});
  return out;
}

QResult<std::vector<MatchInsertTest>> parse_match_insert_where(Parser& p, std::string_view source_var) {
  std::vector<MatchInsertTest> out;
  do {
    QD_ASSIGN_OR_RETURN(auto pr, parse_match_insert_predicate(p, source_var));
    out.push_back(std::move(pr));
  } while (p.eat_kw(Keyword::And));
  return out;
}

QResult<Statement> parse_insert_from_match(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Match, "MATCH"));
  QD_ASSIGN_OR_RETURN(auto source, read_node_pattern(p));
  if (!source.name) {
    std::string got = source.label ? "Some(" + debug_quote(*source.label) + ")" : "None";
    return std::unexpected(QueryError::expected("named node like (p:people) in MATCH source", got));
  }
  std::vector<MatchInsertTest> preds;
  if (p.eat_kw(Keyword::Where)) {
    QD_ASSIGN_OR_RETURN(auto w, parse_match_insert_where(p, *source.name));
    preds = std::move(w);
  }
  if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a MATCH ... INSERT's WHERE"));
  QD_TRY(refuse_misplaced_words(p, {}));
  if (p.at(TokenKind::Dash) || p.at(TokenKind::BackArrow))
    return std::unexpected(QueryError::invalid_value(
        "a pattern of hops is not supported in MATCH ... INSERT: it matches one node, (v:label), and links from it"));
  for (auto [kw, word] : {std::pair{Keyword::Order, "ORDER BY"}, {Keyword::Limit, "LIMIT"}, {Keyword::Offset, "OFFSET"}})
    if (p.at_kw(kw))
      return std::unexpected(QueryError::invalid_value(
          std::string(word) + " is not supported in MATCH ... INSERT: it links from every node that matches"));
  QD_TRY(p.expect_keyword(Keyword::Insert, "INSERT"));
  // The edge runs from the matched node: the pattern names it by its variable and adds
  // nothing (another name, label or map would be words the statement does not act on).
  QD_ASSIGN_OR_RETURN(auto from, read_node_pattern(p));
  if (from.name != source.name || (from.label && from.label != source.label) || !from.props.empty()) {
    return std::unexpected(QueryError::invalid_value("INSERT links from the MATCH variable: write (" +
                                                     *source.name + ")-[:type]->(target)"));
  }
  QD_TRY(p.expect_token(TokenKind::Dash, "-"));
  QD_TRY(p.expect_lbracket());
  // `[k7]` is a variable in a MATCH select; an edge type is written `[:k7]`.
  QD_TRY(p.expect_token(TokenKind::Colon, ":"));
  stmt::InsertFromMatch out;
  QD_ASSIGN_OR_RETURN(auto type, p.expect_name());
  out.edge_type = std::move(type);

  if (p.at(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(auto props, read_property_map(p, MapErrors::Expected));
    if (!props.empty()) out.metadata = property_object(std::move(props)).to_json();
  }
  QD_TRY(p.expect_rbracket());
  QD_TRY(p.expect_token(TokenKind::Arrow, "->"));

  QD_ASSIGN_OR_RETURN(auto target, read_node_pattern(p));
  QD_ASSIGN_OR_RETURN(auto slug, resolve_target(target));
  out.target = std::move(slug);
  if (!(target.name && target.name->find('/') != std::string::npos)) out.target_table = target.label;

  // The source starts where the same MATCH's SELECT starts, by the same code: an unlabelled
  // `(b)` or `('t/a')` is that one node, never every node.
  QD_ASSIGN_OR_RETURN(out.start, first_node_anchor(source));
  bool keyed = out.start.kind == StartAnchor::Kind::Keyed;
  for (const MatchInsertTest& t : preds) {
    if (t.negated) continue;  // NOT BETWEEN names no key
    for (const MatchInsertPredicate& pr : t.tests) {
      RowCond c{*source.name, pr.field, pr.op, CondValue::lit(pr.value)};
      QD_TRY(take_start_key(c, source.name, source.label, out.start, keyed));
    }
  }
  // The source's property map filters like the WHERE equalities do, in written order.
  for (auto& [k, v] : source.props) out.source_steps.push_back(step::WhereEq{k, v});
  for (MatchInsertTest& t : preds) {
    QD_ASSIGN_OR_RETURN(auto s, test_step(std::move(t)));
    out.source_steps.push_back(std::move(s));
  }
  return Statement(std::move(out));
}

}  // namespace qd
