// The sorted key maps of the search index: an acyclic finite-state transducer from byte-string
// keys to u64 values, written by TermMapBuilder and read in place by TermMap. The bytes are a
// file format (search.bin), so the builder's node choices are fixed, not a matter of taste.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

class TermMapBuilder {
 public:
  // `reserve` is only a capacity hint for the output buffer.
  explicit TermMapBuilder(size_t reserve = 10240);

  // Keys must arrive in strictly ascending byte order; a key not greater than the previous
  // one is refused (false) and changes nothing.
  bool insert(std::string_view key, uint64_t value);

  // Writes the remaining nodes and the footer. The builder is spent afterwards.
  std::vector<uint8_t> finish();

 private:
  struct Trans {
    uint8_t input;
    uint64_t output;
    uint64_t target;  // address; meaningful once the child is written
  };
  struct Pending {
    bool final = false;
    uint64_t final_output = 0;
    std::vector<Trans> trans;  // the last one's target is unset while its child is pending
  };

  uint64_t write_node(const Pending& node);
  void freeze_down_to(size_t depth);

  std::vector<uint8_t> out_;
  std::vector<Pending> stack_;  // stack_[i]: the node reached after i bytes of the last key
  std::string last_key_;
  bool have_last_ = false;
  uint64_t key_count_ = 0;
};

enum class TermMapOpenError { Format, Version };

// Accepts the byte strings (valid UTF-8 only) within a Levenshtein distance of a term,
// counted in Unicode characters (insert, delete, substitute cost 1; no transpositions).
// Terms of up to 63 characters at distances up to 2 run as bit rows (one word per distance,
// a few instructions a character); longer terms and larger distances run as a table of
// states built ahead, which is refused above its state cap.
class LevenshteinAutomaton {
 public:
  // Nothing when the automaton would need more than `max_states` states.
  static std::optional<LevenshteinAutomaton> build(std::string_view term, uint32_t max_distance,
                                                   size_t max_states = 10000);
  // Bit rows are taken under a cap of at least this many states (a lower cap builds the table).
  static constexpr size_t kBitRowsCap = 4096;

  // The input read so far: bit i of rows[k] is set when it is within k edits of the term's
  // first i characters (the table form keeps its state number in rows[0]), and the bytes
  // of a UTF-8 character in progress.
  struct State {
    uint64_t rows[3] = {0, 0, 0};
    uint32_t pending = 0;
    uint8_t have = 0, want = 0;
  };
  State start() const;
  // The state after one more byte; false when no continuation can be accepted.
  bool step(const State& from, uint8_t byte, State& to) const;
  bool accepts(const State& s) const;
  // Whether the whole string is accepted.
  bool matches(std::string_view s) const;
  // When no character outside the term can be read from `s` any more, the bytes that can
  // (the term's ASCII bytes and the lead bytes of its other characters), 256 bits; else null.
  const uint64_t* narrowed(const State& s) const;

  struct Dfa;

 private:
  bool advance(const State& from, char32_t c, State& to) const;
  uint64_t mask_of(char32_t c) const;

  std::shared_ptr<const Dfa> dfa_;  // the table form; null for bit rows
  uint32_t distance_ = 0;
  uint32_t length_ = 0;  // characters of the term
  uint64_t full_ = 0;    // bits 0 to length_
  std::array<uint64_t, 128> ascii_masks_{};  // bit i + 1 set where the term's character i is the byte
  std::vector<std::pair<char32_t, uint64_t>> wide_masks_;
  uint64_t term_bytes_[4] = {0, 0, 0, 0};
};

// Reads a map over bytes it does not own (they must outlive it). Bytes may be corrupt:
// every node is checked against the slice, and a bad node ends the lookup with no result.
class TermMap {
 public:
  static std::expected<TermMap, TermMapOpenError> open(std::span<const uint8_t> bytes);

  std::optional<uint64_t> get(std::string_view key) const;

  // Visitors return false to stop early. A stream returns false when it stopped on a bad
  // node or ran out of its step budget, so callers can tell a cut-short stream apart.
  using Visitor = std::function<bool(std::string_view key, uint64_t value)>;
  bool for_each(const Visitor& visit) const;
  bool prefix_entries(std::string_view prefix, const Visitor& visit) const;

  // Keys within Levenshtein distance `max_distance` of `term`, counted in Unicode characters
  // (insert, delete, substitute cost 1; no transpositions). Keys that are not valid UTF-8 are
  // never accepted. Returns nullopt when the automaton would exceed the state cap.
  std::optional<bool> levenshtein_entries(std::string_view term, uint32_t max_distance,
                                          const Visitor& visit) const;
  // The same with an automaton built beforehand (one build for several maps).
  bool levenshtein_entries(const LevenshteinAutomaton& aut, const Visitor& visit) const;

  uint64_t declared_key_count() const { return key_count_; }

  static constexpr size_t kMaxAutomatonStates = 10000;

 private:
  struct Node;

  bool decode(uint64_t addr, Node& node) const;
  template <class Aut>
  bool stream(const Aut& aut, const Node& from, uint64_t base, std::string& key, const Visitor& visit) const;

  std::span<const uint8_t> bytes_;
  uint64_t version_ = 3;
  uint64_t root_ = 0;
  uint64_t key_count_ = 0;
};

}  // namespace qd
