// The sorted key maps of the search index: an acyclic finite-state transducer from byte-string
// keys to u64 values, written by TermMapBuilder and read in place by TermMap. The bytes are a
// file format (search.bin), so the builder's node choices are fixed, not a matter of taste.
#pragma once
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
// States are opaque: start from start(), feed bytes with step (-1 is dead for good).
class LevenshteinAutomaton {
 public:
  // Nothing when the automaton would need more than `max_states` states.
  static std::optional<LevenshteinAutomaton> build(std::string_view term, uint32_t max_distance,
                                                   size_t max_states = 10000);
  static constexpr int64_t start() { return 0; }
  int64_t step(int64_t state, uint8_t byte) const;
  bool accepts(int64_t state) const;
  // Whether the whole string is accepted.
  bool matches(std::string_view s) const;

  struct Dfa;

 private:
  std::shared_ptr<const Dfa> dfa_;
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
  // A byte automaton for streams: state -1 is dead.
  struct Automaton {
    std::function<int64_t(int64_t state, uint8_t byte)> step;
    std::function<bool(int64_t state)> accepts;
  };

  bool decode(uint64_t addr, Node& node) const;
  bool stream(const Automaton& aut, const Node& from, uint64_t base, std::string& key, int64_t state,
              const Visitor& visit) const;

  std::span<const uint8_t> bytes_;
  uint64_t version_ = 3;
  uint64_t root_ = 0;
  uint64_t key_count_ = 0;
};

}  // namespace qd
