/*
 * Keeps, per thread, the written text of some number tokens and a list of now texts for the query
 * being run. WrittenNumbersScope makes a table current and restores the outer one when it ends, so
 * scopes nest; written_texts and running_now_text find nothing outside a scope.
 */
#include "sql/written_numbers.h"

#include <algorithm>
#include <cmath>

namespace qd {

namespace {
thread_local const WrittenNumbers* running = nullptr;
}  // namespace

WrittenNumbers written_numbers(std::span<const Token> tokens, std::vector<std::string> now_texts) {
  WrittenNumbers out;
  out.now_texts = std::move(now_texts);
  for (const Token& t : tokens) {
    if (t.kind != TokenKind::Num || t.whole || t.text.empty()) continue;
    std::string_view text = t.text;
    // Stores the magnitude without its sign, so one entry serves x and -x; written_texts puts the
    // sign back.
    if (text.starts_with('-')) text.remove_prefix(1);
    out.numbers.push_back({std::fabs(t.num), std::string(text)});
  }
  return out;
}

WrittenNumbersScope::WrittenNumbersScope(const WrittenNumbers& numbers) : outer_(running) { running = &numbers; }
WrittenNumbersScope::~WrittenNumbersScope() { running = outer_; }

std::vector<std::string> written_texts(double x) {
  std::vector<std::string> out;
  if (!running) return out;
  for (const WrittenNumber& n : running->numbers) {
    if (n.value != std::fabs(x)) continue;
    std::string text = std::signbit(x) ? "-" + n.text : n.text;
    // A text written more than once is returned once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

bool running_now_text(std::string_view text) {
  return running && std::find(running->now_texts.begin(), running->now_texts.end(), text) != running->now_texts.end();
}

}  // namespace qd
