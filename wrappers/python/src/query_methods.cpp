// DB methods that take query text: query, prepare, query_prepared.
#include <utility>
#include <vector>

#include "core/database.h"
#include "db_methods.h"
#include "exec/query_entry.h"
#include "query/pipeline.h"
#include "sql/lexer.h"
#include "sql/prepared_template.h"
#include "sql/select_parser.h"

namespace qdpy {

namespace {

// Runs the plan and turns its rows into a list of Hit, or raises the plan's error.
PyObject* plan_to_hits(qd::Result<qd::QueryPlan>&& plan) {
  if (!plan) return raise_engine_error(plan.error());
  // A Hit holds its row as text.
  qd::Result<std::vector<qd::ResultRow>> rows = qd::run_pipeline(std::move(*plan), qd::RowForm::TextWhereCheaper);
  if (!rows) return raise_engine_error(rows.error());
  return rows_to_hits(std::move(*rows));
}

}  // namespace

QD_METHOD(db_query) {
  std::string_view sql;
  if (!arg_text(argv[0], call.name(0), sql)) return nullptr;
  std::optional<std::vector<qd::JsonValue>> values;
  if (!arg_params(argv[1], call.name(1), values)) return nullptr;
  if (!call.db()) return raise_closed();
  if (values) return plan_to_hits(qd::run_query_with_params(*call.db(), sql, std::move(*values)));
  return plan_to_hits(qd::run_query(*call.db(), sql));
}

QD_METHOD(db_prepare) {
  std::string_view sql;
  if (!arg_text(argv[0], call.name(0), sql)) return nullptr;
  if (!call.db()) return raise_closed();
  // Read once here, so that a text no run can take is refused now; each run parses it
  // again with its values.
  qd::QResult<std::vector<qd::Token>> tokens = qd::tokenize_checked(sql);
  if (!tokens) return raise_engine_error(tokens.error().to_error());
  if (auto read = qd::check_prepared_text(*tokens); !read) return raise_engine_error(read.error().to_error());
  return new_prepared_query(std::move(*tokens));
}

QD_METHOD(db_query_prepared) {
  PyTypeObject* tp = prepared_query_type();
  if (!tp) return nullptr;
  if (!PyObject_TypeCheck(argv[0], tp)) {
    return raise_arg_error(call.name(0), "'" + type_name(argv[0]) + "' object cannot be converted to 'PreparedQuery'");
  }
  auto* stmt = reinterpret_cast<PreparedQueryObject*>(argv[0]);
  Borrow stmt_borrow(stmt->borrow, BorrowKind::Shared);
  if (!stmt_borrow.ok()) return nullptr;
  std::optional<std::vector<qd::JsonValue>> values;
  std::vector<std::optional<std::vector<float>>> floats;
  if (!arg_params_split(argv[1], call.name(1), values, floats)) return nullptr;
  if (!call.db()) return raise_closed();
  static const qd::Token kEof = qd::Token::eof();
  std::span<const qd::Token> tokens = stmt->tokens ? std::span<const qd::Token>(*stmt->tokens) : std::span(&kEof, 1);
  std::vector<qd::JsonValue> params = values ? std::move(*values) : std::vector<qd::JsonValue>{};
  if (!stmt->templates) qd::bind_float_lists(params, floats);
  qd::QResult<qd::ParsedQuery> parsed = stmt->templates
                                            ? stmt->templates->parse(tokens, std::move(params), std::move(floats))
                                            : qd::parse_select(tokens, std::move(params));
  if (!parsed) return raise_engine_error(parsed.error().to_error());
  return plan_to_hits(qd::run_prepared_query(*call.db(), std::move(*parsed)));
}

}  // namespace qdpy
