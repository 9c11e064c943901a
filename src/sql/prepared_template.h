// A prepared query's parse, kept between runs. The parse of a MATCH select (or a UNION of
// them) in which every bound value lands unchanged in a WHERE/pattern literal, or names the
// start node by its key, is kept once per list of value kinds; so is the pipeline of a plain
// SELECT where each bound value is a list of numbers that becomes the query vector of a
// VECTOR_NEAR or vector ORDER BY step. A later run with values of the same kinds (lists of
// the same lengths) copies the kept parse and writes its values into those places instead
// of parsing. So is the pipeline of a plain SELECT whose bound values land in its top-level
// steps: compared values (=, <>, IN), range bounds, and a start node named by its key.
// Anything else (other query kinds, values read as numbers, texts or limits,
// nulls, bools, other lists, objects, non-finite floats, statements that read the clock) is
// parsed afresh as before.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/parsed_query.h"
#include "sql/token.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// Reads a prepared text before any value is bound: a parse error that no bound value can
// change (trailing words, a statement that is no query, a clause out of place) is the
// error, as the first run would give it. Each `$n` stands for a value of the kind the
// parse asks for at its place; an error that a value gives (its kind, its range) waits for
// the run that binds it.
QResult<void> check_prepared_text(std::span<const Token> tokens);

class PreparedTemplates {
 public:
  // What parse_select(tokens, params) gives, errors included. `tokens` end with Eof and are
  // the same list on every call of one object.
  QResult<ParsedQuery> parse(std::span<const Token> tokens, std::vector<JsonValue> params);
  // The same, where each floats[i] that is set stands for params[i] as a list of those
  // numbers (finite ones; params[i] is then any placeholder). A kept parse takes such a list
  // straight into its query vector; only a full parse needs it built as JSON.
  QResult<ParsedQuery> parse(std::span<const Token> tokens, std::vector<JsonValue> params,
                             std::vector<std::optional<std::vector<float>>> floats);
  // How many kind lists have a kept parse (the others are parsed on every run).
  size_t kept_parses() const;

  // Where one bound value goes in the kept parse. A Select is arm 0 of its own.
  struct Slot {
    uint32_t param = 0;  // index into the values
    uint32_t arm = 0;
    int32_t stage = -1;  // WITH stage, -1 for the arm itself
    // A literal in the conditions list at `cond`, or (when `anchor`) the start node's id
    // as the hash of `prefix` followed by the value's text.
    bool anchor = false;
    uint32_t cond = 0;
    std::string prefix;
    // A plain SELECT's pipeline: a place in its step at this index (-1: none).
    int32_t step = -1;
    enum class StepPlace : uint8_t { QueryVector, Value, Number, High, Node };
    StepPlace place = StepPlace::QueryVector;
    // Value: the compared value (`cond` indexes an IN list), as the value's own kind or
    // (`as_f64`) as the f64 the parser turns numbers into. Number/High: a range bound.
    // Node: the start node's id, the hash of `prefix` followed by the value's text.
    bool as_f64 = false;
  };

 private:
  struct Entry {
    std::string kinds;  // one byte per value, then the length of each list value
    std::optional<ParsedQuery> query;  // none: this kind list is parsed every time
    std::vector<Slot> slots;
  };
  // The entry for `kinds`, with its kept parse when the checks allow one.
  static Entry build(std::span<const Token> tokens, const std::vector<JsonValue>& params,
                             std::string kinds);

  std::vector<Entry> entries_;
};

// Replaces params[i] by the JSON list of floats[i] wherever that is set.
void bind_float_lists(std::vector<JsonValue>& params, std::vector<std::optional<std::vector<float>>>& floats);

}  // namespace qd
