// Seeded mutation test of the SQL front end: the SQL texts of the other tests
// (tests/data/sql_corpus.txt), mutated for a fixed number of rounds with a fixed seed and fed
// to the lexer, the query parser and the statement parser. Every call must end in a value or
// an error with a message (never a crash or a sanitizer report), and every step pipeline it
// makes must read back from its JSON form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/step_json.h"
#include "sql/lexer.h"
#include "sql/query_text.h"
#include "sql/statement_parser.h"

namespace qd {
namespace {

// A fixed seed and bound for `make test`; QUENDAL_MUTATION_SEED and QUENDAL_MUTATION_ROUNDS
// override them for longer exploratory runs.
constexpr uint64_t kSeed = 0x5eed'0f'5c1;
constexpr uint64_t kRounds = 50'000;

// Most bytes one repetition mutation adds.
constexpr size_t kMaxGrowth = 20'000;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

std::vector<std::string> load_corpus() {
  std::vector<std::string> lines;
  int fd = ::open(QUENDAL_TESTDATA "/sql_corpus.txt", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  std::string all;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, size_t(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Splits text into rough token pieces (words, quoted strings, single punctuation bytes, runs
// of white space), so that mutations can drop, repeat or move whole tokens.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto word = [](unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_' || c == '$' || c == '.'; };
  while (i < s.size()) {
    size_t j = i + 1;
    unsigned char c = s[i];
    if (c == '\'' || c == '"') {
      while (j < s.size() && s[j] != char(c)) ++j;
      if (j < s.size()) ++j;
    } else if (c == ' ') {
      while (j < s.size() && s[j] == ' ') ++j;
    } else if (word(c)) {
      while (j < s.size() && word(s[j])) ++j;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

class Mutator {
 public:
  Mutator(const std::vector<std::string>& corpus, uint64_t seed) : corpus_(corpus), rng_(seed) {}

  std::string next() {
    std::string text = pick();
    // Mostly one mutation, so that most texts still reach deep into the parsers.
    uint64_t r = below(6);
    int n = r < 4 ? 1 : r < 5 ? 2 : 3;
    for (int i = 0; i < n; ++i) mutate(text);
    return text;
  }

 private:
  uint64_t below(uint64_t n) { return rng_() % n; }
  const std::string& pick() { return corpus_[below(corpus_.size())]; }

  void insert_at_random(std::string& t, std::string_view what) { t.insert(below(t.size() + 1), what); }

  static std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  }

  void mutate(std::string& t) {
    static constexpr std::string_view kBytes[] = {
        "'", "\"", "(", ")", "[", "]", "{", "}", "$", ",", ";", "-", ">", "<", "=", ".", "..",
        ":", "*", "!", "@", "#", "|", "/", "+", "\\", "''", "\xff", "\xc3", "\xe2\x82", " ", "\t"};
    static constexpr std::string_view kNumbers[] = {
        "1e999", "-1e999", "1e-400", "99999999999999999999999", "18446744073709551616",
        "9223372036854775808", "-9223372036854775809", "0.0000000000000000001", "-0", "1.",
        ".5", "1e", "1e+", "0x10", "1..2", "NaN", "4294967296", "2147483648", "65536"};
    static constexpr std::string_view kParams[] = {"$1", "$2", "$3", "$4", "$5", "$0", "$",
                                                   "$18446744073709551616", "$4294967297"};
    static constexpr std::string_view kNest[] = {"(", "[", "NOT ", "- ", "-", "((", "{"};
    std::vector<std::string_view> ps = pieces(t);
    switch (below(11)) {
      case 0:  // flip bits of a byte
        if (!t.empty()) t[below(t.size())] ^= char(1u << below(8));
        break;
      case 1:  // insert a byte that means something to the lexer
        insert_at_random(t, kBytes[below(std::size(kBytes))]);
        break;
      case 2:  // delete a token
        if (!ps.empty()) {
          size_t k = below(ps.size());
          std::string out;
          for (size_t i = 0; i < ps.size(); ++i)
            if (i != k) out += ps[i];
          t = std::move(out);
        }
        break;
      case 3:  // duplicate a token, sometimes many times
        if (!ps.empty()) {
          size_t k = below(ps.size());
          size_t times = below(4) == 0 ? 1 + below(2000) : 2;
          // Repeats of repeats would grow without bound; long lists need no more than this.
          times = std::min(times, std::max<size_t>(2, kMaxGrowth / (ps[k].size() + 1)));
          std::string out;
          for (size_t i = 0; i < ps.size(); ++i) out += i == k ? repeat(ps[i], times) : std::string(ps[i]);
          t = std::move(out);
        }
        break;
      case 4: {  // splice: the start of this text and the end of another
        const std::string& other = pick();
        t = t.substr(0, below(t.size() + 1)) + other.substr(below(other.size() + 1));
        break;
      }
      case 5: {  // deep nesting around a point, balanced or not, near the limit or past it
        std::string_view open = kNest[below(std::size(kNest))];
        size_t depth = below(2) ? 250 + below(12) : 1 + below(600);
        size_t at = below(t.size() + 1);
        std::string inner = repeat(open, depth);
        if (below(2) && (open == "(" || open == "[" || open == "((")) {
          size_t close_at = at + below(t.size() - at + 1);
          std::string_view close = open == "[" ? "]" : ")";
          t.insert(close_at, repeat(close, depth * open.size()));
        }
        t.insert(at, inner);
        break;
      }
      case 6:  // huge, tiny and malformed numbers
        if (!ps.empty() && below(2)) {
          size_t k = below(ps.size());
          std::string out;
          for (size_t i = 0; i < ps.size(); ++i)
            out += i == k ? std::string(kNumbers[below(std::size(kNumbers))]) : std::string(ps[i]);
          t = std::move(out);
        } else {
          insert_at_random(t, kNumbers[below(std::size(kNumbers))]);
        }
        break;
      case 7:  // an unbalanced or doubled quote
        insert_at_random(t, below(2) ? "'" : below(2) ? "\"" : "'it''s'");
        break;
      case 8:  // a parameter in place of a token
        if (!ps.empty()) {
          size_t k = below(ps.size());
          std::string out;
          for (size_t i = 0; i < ps.size(); ++i)
            out += i == k ? std::string(kParams[below(std::size(kParams))]) : std::string(ps[i]);
          t = std::move(out);
        }
        break;
      case 9:  // move a token elsewhere
        if (ps.size() > 1) {
          size_t from = below(ps.size()), to = below(ps.size());
          std::string moved(ps[from]);
          std::string out;
          for (size_t i = 0; i < ps.size(); ++i) {
            if (i == to) out += moved;
            if (i != from) out += ps[i];
          }
          t = std::move(out);
        }
        break;
      case 10:  // cut short
        t.resize(below(t.size() + 1));
        break;
    }
  }

  const std::vector<std::string>& corpus_;
  std::mt19937_64 rng_;
};

std::vector<JsonValue> fixed_params() {
  return {JsonValue(1), JsonValue("a"), JsonValue(2.5), JsonValue(nullptr)};
}

// Printable form of a failing input for the test log.
std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out.size() > 400 ? out.substr(0, 400) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

// Runs the text through the three entries; returns an empty string or what went wrong.
std::string check_text(std::string_view text) {
  auto tokens = tokenize_sql(text);
  if (!tokens && tokens.error().message().empty()) return "lexer error without a message";
  if (tokens && (tokens->empty() || tokens->back().kind != TokenKind::Eof)) return "token list without Eof";

  auto steps_read_back = [](const StepList& steps) {
    // Non-finite numbers and deep nesting cannot come back by design.
    if (!steps_json_reads_back(steps)) return true;
    auto again = steps_from_json_text(steps_to_json(steps));
    return again.has_value() && *again == steps;
  };

  auto query = parse_query_text(text, fixed_params());
  if (!query) {
    std::string msg = query.error().message();
    if (msg.empty()) return "query error without a message";
    // The query entry lexes first, so a lexer error is its error too.
    if (!tokens && msg != tokens.error().message()) return "query error differs from the lexer's: " + msg;
  } else {
    if (!tokens) return "query parsed although the text does not lex";
    if (const auto* q = std::get_if<pq::Steps>(&query->base()); q && !steps_read_back(q->steps))
      return "query steps do not read back: " + steps_to_json(q->steps);
  }

  auto st = parse_statement(text, fixed_params());
  if (!st) {
    if (st.error().message().empty()) return "statement error without a message";
  } else if (const auto* d = std::get_if<stmt::Delete>(&st->base()); d && !steps_read_back(d->steps)) {
    return "DELETE steps do not read back: " + steps_to_json(d->steps);
  } else if (const auto* u = std::get_if<stmt::Update>(&st->base()); u && !steps_read_back(u->steps)) {
    return "UPDATE steps do not read back: " + steps_to_json(u->steps);
  } else if (const auto* m = std::get_if<stmt::InsertFromMatch>(&st->base());
             m && !steps_read_back(m->source_steps)) {
    return "MATCH INSERT steps do not read back: " + steps_to_json(m->source_steps);
  }
  return {};
}

TEST(SqlMutation, CorpusTextsPassUnchanged) {
  std::vector<std::string> corpus = load_corpus();
  ASSERT_FALSE(corpus.empty()) << "tests/data/sql_corpus.txt is missing or empty";
  for (const std::string& line : corpus) {
    std::string problem = check_text(line);
    EXPECT_TRUE(problem.empty()) << problem << "\n  input: " << escaped(line);
  }
}

TEST(SqlMutation, SeededMutationsNeverCrashAndFailWithMessages) {
  std::vector<std::string> corpus = load_corpus();
  ASSERT_FALSE(corpus.empty()) << "tests/data/sql_corpus.txt is missing or empty";
  Mutator mutator(corpus, env_or("QUENDAL_MUTATION_SEED", kSeed));
  const uint64_t rounds = env_or("QUENDAL_MUTATION_ROUNDS", kRounds);
  int failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; ++round) {
    std::string text = mutator.next();
    std::string problem = check_text(text);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "round " << round << ": " << problem << "\n  input: " << escaped(text);
    }
  }
}

}  // namespace
}  // namespace qd
