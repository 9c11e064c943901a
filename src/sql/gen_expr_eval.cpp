#include "sql/gen_expr_eval.h"

#include "util/unicode.h"

namespace qd {

namespace {

std::string field_text(const JsonValue& row, const std::string& name) {
  const JsonValue* v = row.is_object() ? row.find(name) : nullptr;
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  return v->to_json();
}

}  // namespace

std::string eval_generated(const GenExpr& expr, const JsonValue& row) {
  struct Eval {
    const JsonValue& row;
    std::string operator()(const gen::Field& f) const { return field_text(row, f.name); }
    std::string operator()(const gen::Lit& l) const { return l.text; }
    std::string operator()(const gen::Concat& c) const {
      std::string out;
      for (const GenExpr& e : c.args) out += eval_generated(e, row);
      return out;
    }
    std::string operator()(const gen::ConcatWs& c) const {
      std::string out;
      bool any = false;
      for (const GenExpr& e : c.args) {
        std::string part = eval_generated(e, row);
        if (part.empty()) continue;
        if (any) out += c.sep;
        out += part;
        any = true;
      }
      return out;
    }
    std::string operator()(const gen::Lower& l) const { return to_lower(eval_generated(*l.arg, row)); }
    std::string operator()(const gen::Upper& u) const { return to_upper(eval_generated(*u.arg, row)); }
    std::string operator()(const gen::Coalesce& c) const {
      for (const GenExpr& e : c.args) {
        std::string part = eval_generated(e, row);
        if (!part.empty()) return part;
      }
      return {};
    }
  };
  return std::visit(Eval{row}, expr.base());
}

}  // namespace qd
