// DELETE FROM and UPDATE ... SET over documents (lowered to the steps that select the
// nodes to change), and UPDATE over an edge pattern.
#include <string>

#include "format/names.h"
#include "format/system_members.h"
#include "sql/condition_compiler.h"
#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/parser.h"
#include "sql/select_parser.h"
#include "sql/statement_parser.h"
#include "util/seahash.h"
#include "util/name_set.h"

namespace qd {

namespace {

QResult<ConditionList> parse_optional_where(Parser& p) {
  if (!p.eat_kw(Keyword::Where)) return ConditionList{};
  return parse_where_conditions(p);
}

// "=" after a SET or WHERE name of the edge form: "expected =, got `...`" also at the end.
QResult<void> expect_eq_got(Parser& p) { return p.expect_token(TokenKind::Eq, "="); }

// An edge-form name with an optional qualifier: e.weight names weight.
QResult<std::string> parse_edge_field(Parser& p) {
  auto name = p.expect_name();
  if (!name) return name;
  if (p.eat(TokenKind::Dot)) return read_qualified_member(p);
  return name;
}

// A SET value is a literal. An expression (`n = n + 1`) is refused saying so, rather than
// with the "expected value" of the token where it parts from a literal.
QResult<JsonValue> parse_set_value(Parser& p, std::string_view field) {
  const bool name_first = p.at(TokenKind::Ident) || p.at(TokenKind::LParen) || p.at(TokenKind::Dash);
  auto v = parse_literal(p);
  const bool expression = v ? !p.arithmetic_operator().empty()
                            : name_first && v.error().is<QueryError::Expected>() &&
                                  std::get<QueryError::Expected>(v.error().detail).expected == "value";
  if (expression) {
    return std::unexpected(QueryError::invalid_value("expressions are not supported in SET; give " +
                                                     std::string(field) + " a literal value"));
  }
  return v;
}

QResult<void> check_assigned_once(SeenNameCopies& assigned, const std::string& field) {
  if (assigned.seen_or_add(field)) return std::unexpected(given_twice("SET " + field));
  return {};
}

}  // namespace

QResult<void> check_update_field(SeenNameCopies& assigned, const std::string& field) {
  if (std::optional<std::string> refused = name_refusal(NameKind::Field, field))
    return std::unexpected(QueryError::invalid_value(std::move(*refused)));
  // The system writes these: the slug names the node and its table, the store its times.
  if (is_system_member(field)) return std::unexpected(QueryError::invalid_value(system_member_refusal("UPDATE", field)));
  return check_assigned_once(assigned, field);
}

StepList build_target_steps(std::string_view collection, ConditionList conds) {
  StepList steps;
  size_t key_at = conds.size();
  for (size_t i = 0; i < conds.size(); ++i) {
    const auto* c = std::get_if<cond::Compare>(&conds[i].base());
    if (c && c->op == CmpOp::Eq && c->field == "_key" && c->value.is_string()) {
      key_at = i;
      break;
    }
  }
  if (key_at < conds.size()) {
    const auto& c = std::get<cond::Compare>(conds[key_at].base());
    std::string slug = std::string(collection) + "/" + c.value.as_string();
    steps.push_back(step::One{seahash(slug), c.value.as_string(), collection_hash_of(collection)});
    steps.push_back(step::WhereEq{"_collection", JsonValue(std::string(collection))});  // the slug may name a node another table holds
  } else {
    steps.push_back(step::Collection{seahash(collection)});
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i == key_at) continue;
    steps.push_back(compile_cond(std::move(conds[i])));
  }
  return steps;
}

namespace {

// The nodes a DELETE or UPDATE touches: those of one table, or with ALL every node, as
// SELECT ... FROM ALL reads them.
StepList target_or_all_steps(const std::optional<std::string>& target, ConditionList conds) {
  if (target) return build_target_steps(*target, std::move(conds));
  StepList steps{step::All{}};
  for (Condition& c : conds) steps.push_back(compile_cond(std::move(c)));
  return steps;
}

}  // namespace

QResult<Statement> parse_delete(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::From, "FROM"));
  QD_ASSIGN_OR_RETURN(auto target, parse_collection_or_all(p));
  QD_TRY(take_table_qualifier(p, target));
  QD_ASSIGN_OR_RETURN(auto conds, parse_optional_where(p));
  return Statement(stmt::Delete{target_or_all_steps(target, std::move(conds))});
}

QResult<Statement> parse_update(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Update, "UPDATE"));
  std::optional<std::string> target;
  if (!p.eat_kw(Keyword::All)) {
    QD_ASSIGN_OR_RETURN(target, parse_table_name(p));
  }
  // The rows touched are those the SELECT with this WHERE returns: its qualifiers read alike.
  QD_TRY(take_table_qualifier(p, target));
  QD_TRY(p.expect_keyword(Keyword::Set, "SET"));

  std::vector<Assignment> assigns;
  SeenNameCopies assigned;
  do {
    QD_ASSIGN_OR_RETURN(auto field, p.expect_name());
    QD_TRY(check_update_field(assigned, field));
    if (!p.eat(TokenKind::Eq)) return std::unexpected(p.error_expected("="));
    const bool quoted = p.at(TokenKind::Str);
    const bool now = at_now_call(p);
    const bool number = p.at(TokenKind::Num);
    const double first = number ? p.peek().num : 0.0;
    std::string written = number && !p.peek().whole ? p.peek().text : std::string();
    QD_ASSIGN_OR_RETURN(auto v, parse_set_value(p, field));
    // Only the number alone: a value computed from it has no written digits.
    if (!(v.kind() == JsonValue::Kind::F64 && v.as_f64() == first)) written.clear();
    assigns.push_back(Assignment{std::move(field), std::move(v), quoted, std::move(written), now});
  } while (p.eat(TokenKind::Comma));

  QD_ASSIGN_OR_RETURN(auto conds, parse_optional_where(p));
  return Statement(stmt::Update{target_or_all_steps(target, std::move(conds)), std::move(assigns)});
}

QResult<Statement> parse_update_edge(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Update, "UPDATE"));
  stmt::UpdateEdge out;
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(auto from, parse_string_literal(p));
  out.from_key = std::move(from);
  QD_TRY(p.expect_rparen());
  QD_TRY(p.expect_token(TokenKind::Dash, "-"));
  QD_TRY(p.expect_token(TokenKind::LBracket, "["));
  QD_TRY(p.expect_token(TokenKind::Colon, ":"));
  QD_ASSIGN_OR_RETURN(auto type, p.expect_name());
  out.edge_type = std::move(type);

  JsonValue props = JsonValue::empty_object();
  if (p.at(TokenKind::LBrace)) {
    QD_ASSIGN_OR_RETURN(auto map, read_property_map(p, MapErrors::Got));
    props = property_object(std::move(map));
  }
  QD_TRY(p.expect_token(TokenKind::RBracket, "]"));
  QD_TRY(p.expect_token(TokenKind::Arrow, "->"));
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(auto to, parse_string_literal(p));
  out.to_key = std::move(to);
  QD_TRY(p.expect_rparen());

  QD_TRY(p.expect_keyword(Keyword::Set, "SET"));
  SeenNameCopies assigned;
  do {
    QD_ASSIGN_OR_RETURN(auto field, parse_edge_field(p));
    if (auto refused = edge_attribute_refusal("UPDATE", field, /*key_taken=*/false))
      return std::unexpected(QueryError::invalid_value(std::move(*refused)));
    QD_TRY(expect_eq_got(p));
    QD_TRY(check_assigned_once(assigned, field));
    QD_ASSIGN_OR_RETURN(auto v, parse_set_value(p, field));
    out.assignments.push_back(Assignment{std::move(field), std::move(v)});
  } while (p.eat(TokenKind::Comma));

  if (p.eat_kw(Keyword::Where)) {
    do {
      QD_ASSIGN_OR_RETURN(auto field, parse_edge_field(p));
      QD_TRY(expect_eq_got(p));
      QD_ASSIGN_OR_RETURN(auto v, parse_literal(p));
      // The map and the WHERE filter one edge together: a member named in both would keep
      // only the last value.
      if (props.find(field)) return std::unexpected(given_twice("edge property " + field));
      props.set(std::move(field), std::move(v));
    } while (p.eat_kw(Keyword::And));
  }
  if (!props.as_object().empty()) out.properties = std::move(props);
  return Statement(std::move(out));
}

}  // namespace qd
