// libFuzzer target for the SQL front end. For any input text:
//  - tokenize_sql either fails or returns a list ending with exactly one Eof;
//  - the tokens, printed back as SQL, lex to the same tokens;
//  - the cursor's readers and the literal reader walk the list without crashing;
//  - the text, as a query and as a statement (with a few bound parameters), parses or
//    fails with a non-empty message, and every step pipeline it yields (a query's, or the
//    target steps of UPDATE, DELETE and MATCH ... INSERT) reads back from its JSON form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/step_json.h"
#include "sql/lexer.h"
#include "sql/literal.h"
#include "sql/parser.h"
#include "sql/query_text.h"
#include "sql/statement_parser.h"
#include "sql/token.h"
#include "util/unicode.h"

namespace {

using namespace qd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view punct_text(TokenKind k) {
  switch (k) {
    case TokenKind::Star: return "*";
    case TokenKind::Comma: return ",";
    case TokenKind::Eq: return "=";
    case TokenKind::Neq: return "!=";
    case TokenKind::Gt: return ">";
    case TokenKind::Lt: return "<";
    case TokenKind::Gte: return ">=";
    case TokenKind::Lte: return "<=";
    case TokenKind::LParen: return "(";
    case TokenKind::RParen: return ")";
    case TokenKind::LBrace: return "{";
    case TokenKind::RBrace: return "}";
    case TokenKind::Arrow: return "->";
    case TokenKind::LongArrow: return "->>";
    case TokenKind::BackArrow: return "<-";
    case TokenKind::Colon: return ":";
    case TokenKind::LBracket: return "[";
    case TokenKind::RBracket: return "]";
    case TokenKind::Dot: return ".";
    case TokenKind::DotDot: return "..";
    case TokenKind::Dash: return "-";
    case TokenKind::Plus: return "+";
    case TokenKind::Slash: return "/";
    case TokenKind::Concat: return "||";
    case TokenKind::VecCosineOp: return "<=>";
    case TokenKind::VecL2Op: return "<->";
    case TokenKind::VecDotOp: return "<#>";
    case TokenKind::VecL1Op: return "<+>";
    case TokenKind::ArrayContains: return "@>";
    default: return "";
  }
}

// SQL text that lexes back to `tokens`, or false when a token has no such text (a string
// holding both quote characters, a non-finite number).
bool render(const std::vector<Token>& tokens, std::string& out) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case TokenKind::Eof: return true;
      case TokenKind::Kw: out += keyword_text(t.kw); break;
      case TokenKind::Ident: out += t.text; break;
      case TokenKind::Str: {
        char q = t.text.find('\'') == std::string::npos ? '\'' : '"';
        if (t.text.find(q) != std::string::npos) return false;
        out += q;
        out += t.text;
        out += q;
        break;
      }
      case TokenKind::Num: {
        if (!std::isfinite(t.num)) return false;
        // Written back in its own form: digits alone for a whole number (its own digits beyond
        // 2^53), a dot for one written with a dot or an exponent.
        std::string n = t.whole && !t.text.empty() ? t.text : format_f64_plain(t.num);
        if (!t.whole && n.find_first_of(".eE") == std::string::npos) n += ".0";
        out += n;
        break;
      }
      case TokenKind::Param: out += "$" + std::to_string(t.param); break;
      default: out += punct_text(t.kind); break;
    }
    out += ' ';
  }
  return true;
}

void walk_with_readers(std::vector<Token> tokens) {
  Parser p(std::move(tokens), {JsonValue(1), JsonValue("s"), JsonValue(nullptr)});
  for (size_t i = 0; !p.at_eof(); ++i) {
    size_t before = p.position();
    switch (i % 6) {
      case 0: (void)parse_value(p); break;
      case 1: (void)p.expect_name(); break;
      case 2: (void)p.expect_non_negative_int(); break;
      case 3: (void)p.expect_cmp_op(); break;
      case 4: (void)p.expect_string(); break;
      case 5: (void)take_name_text(p); break;
    }
    if (p.position() == before) p.advance();
    check(p.position() < p.tokens().size());
  }
}

std::vector<JsonValue> fixed_params() {
  return {JsonValue(1), JsonValue("a"), JsonValue(2.5), JsonValue(nullptr)};
}

// Lists with a non-finite number or deep nesting cannot come back by design.
void check_steps_read_back(const StepList& steps) {
  if (!steps_json_reads_back(steps)) return;
  auto again = steps_from_json_text(steps_to_json(steps));
  check(again.has_value() && *again == steps);
}

void parse_as_query_and_statement(std::string_view text) {
  auto query = parse_query_text(text, fixed_params());
  if (!query) {
    check(!query.error().message().empty());
  } else if (const auto* q = std::get_if<pq::Steps>(&query->base())) {
    check_steps_read_back(q->steps);
  }
  // The step lists of UPDATE and DELETE are what the log keeps.
  auto st = parse_statement(text, fixed_params());
  if (!st) {
    check(!st.error().message().empty());
  } else if (const auto* d = std::get_if<stmt::Delete>(&st->base())) {
    check_steps_read_back(d->steps);
  } else if (const auto* u = std::get_if<stmt::Update>(&st->base())) {
    check_steps_read_back(u->steps);
  } else if (const auto* m = std::get_if<stmt::InsertFromMatch>(&st->base())) {
    check_steps_read_back(m->source_steps);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_as_query_and_statement(text);
  auto tokens = tokenize_sql(text);
  if (!tokens) {
    check(!tokens.error().message().empty());
    return 0;
  }
  check(!tokens->empty() && tokens->back().kind == TokenKind::Eof);
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    check(t.kind != TokenKind::Eof);
    if (t.kind == TokenKind::Ident || t.kind == TokenKind::Str) check(utf8_valid(t.text));
    if (t.kind == TokenKind::Param) check(t.param >= 1);
    (void)t.display();
  }
  // The lexer's running depth and a walk over the tokens agree on the limit.
  check(tokenize_checked(text).has_value() == (bracket_depth(*tokens) <= kMaxNestingDepth));

  std::string again;
  if (render(*tokens, again)) {
    auto relexed = tokenize_sql(again);
    check(relexed.has_value() && *relexed == *tokens);
  }

  walk_with_readers(std::move(*tokens));
  return 0;
}
