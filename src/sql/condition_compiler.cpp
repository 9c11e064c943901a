/*
 * Lowers parsed conditions into query steps and appends the steps of the clauses that follow a
 * WHERE. compile_cond maps each Condition variant to one Step, recursing through Not and Or, and
 * compile_group and compile_conditions map a whole list in its order. push_group_steps adds GROUP
 * BY, HAVING and DISTINCT steps, and push_tail_steps adds ordering, OFFSET, LIMIT, score and
 * projection steps, each in a fixed order and only for the clauses present.
 * parse_target_collection reads the collection a statement targets, or ALL.
 */
#include "sql/condition_compiler.h"

#include <type_traits>
#include <utility>

#include "util/result.h"

namespace qd {

namespace {

// Takes the list by value and moves each condition into compile_cond, so the output has one step
// per condition in the same order, and an empty list gives an empty StepList.
StepList compile_group(ConditionList group) {
  StepList out;
  out.reserve(group.size());
  for (Condition& c : group) out.push_back(compile_cond(std::move(c)));
  return out;
}

}  // namespace

// An ordered operator on a text value keeps the text as a WhereTextOrder. Every other case reads
// the value as a NumberBound, which only the four ordered steps use. For example, Gt with "b"
// gives WhereTextOrder, and Gt with 5 gives WhereGt with bound 5, while Eq and Neq keep the JSON
// value whatever its type.
Step compare_step(std::string field, JsonValue value, CmpOp op) {
  if (is_ordered(op) && value.is_string()) return step::WhereTextOrder{std::move(field), op, std::move(value.as_string())};
  // The parsers refuse any other non-numeric bound of an ordered comparison; 0 is only the
  // fallback for conditions built elsewhere.
  const NumberBound n = NumberBound::of(value);
  switch (op) {
    case CmpOp::Eq: return step::WhereEq{std::move(field), std::move(value)};
    case CmpOp::Neq: return step::WhereNeq{std::move(field), std::move(value)};
    case CmpOp::Gt: return step::WhereGt{std::move(field), n};
    case CmpOp::Lt: return step::WhereLt{std::move(field), n};
    case CmpOp::Gte: return step::WhereGte{std::move(field), n};
    case CmpOp::Lte: return step::WhereLte{std::move(field), n};
    // A non-text value gives an empty pattern, and the resulting Like is always case-insensitive.
    case CmpOp::ILike: {
      std::string pattern = value.is_string() ? value.as_string() : std::string();
      return step::Like{std::move(field), std::move(pattern), true};
    }
  }
  // Reached only when op holds a value outside the enumerators handled above; such a condition
  // falls back to equality.
  return step::WhereEq{std::move(field), std::move(value)};
}

// Visits the moved-out variant, so each branch moves the condition's fields straight into the step
// of the same shape without copying them.
Step compile_cond(Condition c) {
  return std::visit(
      [](auto&& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cond::Compare>) {
          return compare_step(std::move(v.field), std::move(v.value), v.op);
        } else if constexpr (std::is_same_v<T, cond::Between>) {
          return step::WhereBetween{std::move(v.field), v.low, v.high};
        } else if constexpr (std::is_same_v<T, cond::In>) {
          return step::WhereIn{std::move(v.field), std::move(v.values)};
        } else if constexpr (std::is_same_v<T, cond::Like>) {
          return step::Like{std::move(v.field), std::move(v.pattern), v.case_insensitive};
        } else if constexpr (std::is_same_v<T, cond::StDWithin>) {
          return step::StDWithin{v.lat, v.lon, v.distance, std::move(v.field)};
        } else if constexpr (std::is_same_v<T, cond::StContainsPoint>) {
          return step::StContainsPoint{v.lat, v.lon, std::move(v.field)};
        } else if constexpr (std::is_same_v<T, cond::StWithin>) {
          return step::StWithin{std::move(v.ring), std::move(v.field)};
        } else if constexpr (std::is_same_v<T, cond::StContains>) {
          return step::StContains{std::move(v.ring), std::move(v.field)};
        } else if constexpr (std::is_same_v<T, cond::StIntersects>) {
          return step::StIntersects{std::move(v.ring), std::move(v.field)};
        } else if constexpr (std::is_same_v<T, cond::StDistance>) {
          return step::StDistance{std::move(v.field), v.lat, v.lon, v.distance};
        } else if constexpr (std::is_same_v<T, cond::StLength>) {
          return step::StLength{std::move(v.field), v.threshold};
        } else if constexpr (std::is_same_v<T, cond::StPerimeter>) {
          return step::StPerimeter{std::move(v.field), v.threshold};
        } else if constexpr (std::is_same_v<T, cond::StArea>) {
          return step::StArea{std::move(v.field), v.threshold};
        } else if constexpr (std::is_same_v<T, cond::Bm25Func>) {
          // A BM25 call must already have been turned into a Bm25Threshold by reading its
          // comparison; if one gets here, the process stops.
          fatal("internal error: entered unreachable code: Bm25Func should not reach compile_cond");
        } else if constexpr (std::is_same_v<T, cond::Bm25Threshold>) {
          return step::Bm25Filter{std::move(v.field), std::move(v.query), v.min_score};
        } else if constexpr (std::is_same_v<T, cond::VectorNear>) {
          return step::VectorNear{std::move(v.field), std::move(v.query), v.k};
        } else if constexpr (std::is_same_v<T, cond::IsNull>) {
          return step::WhereIsNull{std::move(v.field), v.negated};
        } else if constexpr (std::is_same_v<T, cond::ArrayContains>) {
          return step::ArrayContains{std::move(v.field), std::move(v.values)};
        } else if constexpr (std::is_same_v<T, cond::Not>) {
          // Recurses into the inner condition, so NOT NOT x compiles to two nested WhereNot steps.
          return step::WhereNot{compile_cond(std::move(*v.inner))};
        } else if constexpr (std::is_same_v<T, cond::Or>) {
          std::vector<StepList> branches;
          branches.reserve(v.groups.size());
          // Each group becomes its own StepList branch, in the order written. range_of is passed
          // along unchanged so the branch built from a BETWEEN stays marked as its two bounds.
          for (ConditionList& g : v.groups) branches.push_back(compile_group(std::move(g)));
          return step::WhereOr{std::move(branches), std::move(v.range_of)};
        } else {
          // Search is the only variant left after the chain above. A new variant with no branch of
          // its own would reach this assertion and stop the build.
          static_assert(std::is_same_v<T, cond::Search>);
          return step::SearchFilter{std::move(v.query), v.typo};
        }
      },
      std::move(c.base()));
}

StepList compile_conditions(ConditionList conds) { return compile_group(std::move(conds)); }

// HAVING conditions are compiled with the same rules as WHERE conditions and wrapped in a single
// Having step.
void push_group_steps(StepList& steps, std::vector<std::string> group_by, ConditionList having,
                      bool distinct) {
  if (!group_by.empty()) steps.push_back(step::GroupBy{std::move(group_by)});
  if (!having.empty()) steps.push_back(step::Having{compile_group(std::move(having))});
  if (distinct) steps.push_back(step::Distinct{});
}

void push_tail_steps(StepList& steps, OrderClause order, std::optional<uint64_t> offset,
                     std::optional<uint64_t> limit, std::vector<ScoreProjection> score_items,
                     std::vector<std::string> columns, bool star) {
  // Sort, Vector and Expr each push one step; any other OrderClause alternative pushes none.
  std::visit(
      [&](auto&& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, order_clause::Sort>) {
          steps.push_back(step::Sort{std::move(o.keys)});
        } else if constexpr (std::is_same_v<T, order_clause::Vector>) {
          steps.push_back(step::SortByVector{std::move(o.field), std::move(o.query), o.metric});
        } else if constexpr (std::is_same_v<T, order_clause::Expr>) {
          steps.push_back(step::SortByExpr{std::move(o.expr), o.ascending});
        }
      },
      order);
  // Skip is pushed before Take, so with OFFSET 10 LIMIT 5 the steps skip ten rows and then take
  // five.
  if (offset) steps.push_back(step::Skip{*offset});
  if (limit) steps.push_back(step::Take{*limit});
  // A select list of score items alone gives those columns, not the whole row beside them.
  const bool scores_alone = !star && columns.empty() && !score_items.empty();
  if (!score_items.empty()) steps.push_back(step::ScoreProject{std::move(score_items)});
  // When the select list has only score items, this pushes a Select with an empty column list
  // right after the ScoreProject.
  if (!columns.empty() || scores_alone) steps.push_back(step::Select{std::move(columns)});
}

// ALL gives an empty optional. A name may be written alone or qualified as public.name (public in
// any case), and any other schema is a schema-not-found error.
QResult<std::optional<std::string>> parse_target_collection(Parser& p) {
  if (p.eat_kw(Keyword::All)) return std::optional<std::string>{};
  // A quoted name may be spelled like a keyword.
  if (p.at(TokenKind::Ident) || p.at(TokenKind::Str)) {
    QD_TRY(p.refuse_quoted_text_name());
    const Token& first = p.next_token();
    // Without a dot, the first token is the whole name.
    if (!p.eat(TokenKind::Dot)) return std::optional<std::string>{std::move(first.text)};
    QD_ASSIGN_OR_RETURN(std::string name, p.expect_name());
    if (!eq_ignore_ascii_case(first.text, "public")) {
      return std::unexpected(QueryError::schema_not_found(first.text));
    }
    return std::optional<std::string>{std::move(name)};
  }
  return std::unexpected(p.error_expected_name("collection name or ALL"));
}

}  // namespace qd
