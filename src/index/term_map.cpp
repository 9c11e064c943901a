#include "index/term_map.h"

#include <algorithm>
#include <array>
#include <map>

#include "util/crc.h"
#include "util/unicode.h"

namespace qd {
namespace {

constexpr uint64_t kVersion = 3;
constexpr uint64_t kEmptyFinal = 0;
constexpr uint64_t kNone = 1;

// Bytes frequent in terms get a 6-bit index so a one-transition node fits in one byte.
constexpr std::array<uint8_t, 63> kCommon = {
    't', 'e', '/', 'o', 'a', 's', 'r', 'i', 'p', 'c', 'n', 'w', '.', 'h', 'l', 'm', '-', 'd', 'u', '0', '1',
    '2', 'g', '=', ':', 'b', 'f', '3', 'y', '5', '&', '_', '4', 'v', '9', '6', '7', '8', 'k', '%', '?', 'x',
    'C', 'D', 'A', 'S', 'F', 'I', 'B', 'E', 'j', 'P', 'T', 'z', 'R', 'N', 'M', '+', 'L', 'O', 'q', 'H', 'G'};

constexpr std::array<uint8_t, 256> make_common_index() {
  std::array<uint8_t, 256> idx{};
  for (size_t i = 0; i < kCommon.size(); ++i) idx[kCommon[i]] = uint8_t(i + 1);
  return idx;
}
constexpr std::array<uint8_t, 256> kCommonIndex = make_common_index();

unsigned packed_size(uint64_t v) {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

void put_packed(std::vector<uint8_t>& out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) { put_packed(out, v, 8); }

uint64_t get_packed(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Where a transition's delta leads from a node starting at `first`; false when before the map.
bool target_of(uint64_t first, uint64_t delta, uint64_t& target) {
  if (delta > first) return false;
  target = delta == 0 ? kEmptyFinal : first - delta;
  return true;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

// ---- Builder ----

TermMapBuilder::TermMapBuilder(size_t reserve) {
  out_.reserve(reserve);
  put_u64(out_, kVersion);
  put_u64(out_, 0);  // map type
  stack_.emplace_back();
}

uint64_t TermMapBuilder::write_node(const Pending& node) {
  if (node.final && node.trans.empty() && node.final_output == 0) return kEmptyFinal;
  const uint64_t first = out_.size();
  if (!node.final && node.trans.size() == 1) {
    const Trans& tr = node.trans[0];
    const uint8_t common = kCommonIndex[tr.input];
    if (tr.output == 0 && tr.target != kEmptyFinal && tr.target + 1 == first) {
      if (common == 0) out_.push_back(tr.input);
      out_.push_back(uint8_t(0xC0 | common));
      return out_.size() - 1;
    }
    const uint64_t delta = tr.target == kEmptyFinal ? 0 : first - tr.target;
    const unsigned o = tr.output == 0 ? 0 : packed_size(tr.output);
    const unsigned t = packed_size(delta);
    if (o > 0) put_packed(out_, tr.output, o);
    put_packed(out_, delta, t);
    out_.push_back(uint8_t(t << 4 | o));
    if (common == 0) out_.push_back(tr.input);
    out_.push_back(uint8_t(0x80 | common));
    return out_.size() - 1;
  }
  const size_t n = node.trans.size();
  unsigned t = 0, o = 0;
  auto delta_of = [&](const Trans& tr) { return tr.target == kEmptyFinal ? 0 : first - tr.target; };
  bool any_output = node.final && node.final_output != 0;
  for (const Trans& tr : node.trans) {
    t = std::max(t, packed_size(delta_of(tr)));
    any_output = any_output || tr.output != 0;
  }
  if (any_output) {
    o = node.final ? packed_size(node.final_output) : 1;
    for (const Trans& tr : node.trans) o = std::max(o, packed_size(tr.output));
  }
  if (node.final && o > 0) put_packed(out_, node.final_output, o);
  if (o > 0)
    for (size_t i = n; i-- > 0;) put_packed(out_, node.trans[i].output, o);
  for (size_t i = n; i-- > 0;) put_packed(out_, delta_of(node.trans[i]), t);
  for (size_t i = n; i-- > 0;) out_.push_back(node.trans[i].input);
  if (n > 32) {
    std::array<uint8_t, 256> index;
    index.fill(255);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = uint8_t(i);
    out_.insert(out_.end(), index.begin(), index.end());
  }
  out_.push_back(uint8_t(t << 4 | o));
  const bool small = n >= 1 && n <= 63;
  if (!small) out_.push_back(n == 256 ? 1 : uint8_t(n));  // 256 does not fit; 1 is never counted here
  out_.push_back(uint8_t((node.final ? 0x40 : 0) | (small ? n : 0)));
  return out_.size() - 1;
}

// Writes every pending node deeper than `depth`, linking each to its parent's last transition.
void TermMapBuilder::freeze_down_to(size_t depth) {
  while (stack_.size() > depth + 1) {
    const uint64_t addr = write_node(stack_.back());
    stack_.pop_back();
    stack_.back().trans.back().target = addr;
  }
}

bool TermMapBuilder::insert(std::string_view key, uint64_t value) {
  if (have_last_ && key <= std::string_view(last_key_)) return false;
  size_t prefix = 0;
  while (prefix < key.size() && prefix < last_key_.size() && key[prefix] == last_key_[prefix]) ++prefix;
  freeze_down_to(prefix);
  // Each shared transition keeps the smaller value; the excess moves one node down.
  for (size_t i = 0; i < prefix; ++i) {
    Trans& tr = stack_[i].trans.back();
    const uint64_t common = std::min(tr.output, value);
    const uint64_t excess = tr.output - common;
    tr.output = common;
    value -= common;
    if (excess != 0) {
      Pending& child = stack_[i + 1];
      if (child.final) child.final_output += excess;
      for (Trans& ct : child.trans) ct.output += excess;
    }
  }
  if (prefix == key.size()) {  // only the empty key, as the first one
    stack_[prefix].final = true;
    stack_[prefix].final_output = value;
  } else {
    for (size_t i = prefix; i < key.size(); ++i) {
      stack_[i].trans.push_back({uint8_t(key[i]), i == prefix ? value : 0, kNone});
      stack_.emplace_back();
    }
    stack_.back().final = true;
  }
  last_key_.assign(key);
  have_last_ = true;
  ++key_count_;
  return true;
}

std::vector<uint8_t> TermMapBuilder::finish() {
  freeze_down_to(0);
  const Pending& root = stack_[0];
  uint64_t root_addr;
  if (!root.final && root.trans.empty()) {
    out_.push_back(0x00);  // pack byte
    out_.push_back(0x00);  // count
    out_.push_back(0x00);  // state
    root_addr = out_.size() - 1;
  } else {
    root_addr = write_node(root);
  }
  put_u64(out_, key_count_);
  put_u64(out_, root_addr);
  uint32_t crc = crc32c(out_.data(), out_.size());
  crc = ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
  put_packed(out_, crc, 4);
  stack_.clear();
  return std::move(out_);
}

// ---- Reader ----

struct TermMap::Node {
  bool final = false;
  uint64_t final_output = 0;
  uint64_t first = 0;  // offset of the node's first byte (unused for the empty final node)
  unsigned n = 0;
  unsigned o = 0, t = 0;
  bool one = false;  // a one-transition kind
  uint8_t one_input = 0;
  uint64_t one_output = 0;
  uint64_t one_target = 0;
  uint64_t inputs = 0, deltas = 0, outputs = 0, index = 0;  // run offsets (any-transitions)
  bool has_index = false;
};

std::expected<TermMap, TermMapOpenError> TermMap::open(std::span<const uint8_t> bytes) {
  if (bytes.size() < 36) return std::unexpected(TermMapOpenError::Format);
  TermMap m;
  m.bytes_ = bytes;
  m.version_ = get_packed(bytes.data(), 8);
  if (m.version_ == 0 || m.version_ > 3) return std::unexpected(TermMapOpenError::Version);
  const size_t footer = m.version_ == 3 ? bytes.size() - 20 : bytes.size() - 16;
  m.key_count_ = get_packed(bytes.data() + footer, 8);
  m.root_ = get_packed(bytes.data() + footer + 8, 8);
  if (m.root_ == 0 && !(m.version_ == 3 && bytes.size() == 36)) return std::unexpected(TermMapOpenError::Format);
  return m;
}

bool TermMap::decode(uint64_t addr, Node& node) const {
  node = Node{};
  if (addr == kEmptyFinal) {
    node.final = true;
    return true;
  }
  if (addr >= bytes_.size()) return false;
  const uint8_t* b = bytes_.data();
  uint64_t p = addr;  // walks backwards; every read checks p first
  const uint8_t state = b[p];
  auto back = [&](uint64_t len, uint64_t& at) {
    if (p < len) return false;
    p -= len;
    at = p;
    return true;
  };
  uint64_t at;
  if ((state & 0x80) != 0) {
    node.one = true;
    node.n = 1;
    const unsigned common = state & 0x3F;
    if (common == 0) {
      if (!back(1, at)) return false;
      node.one_input = b[at];
    } else {
      node.one_input = kCommon[common - 1];
    }
    if ((state & 0xC0) == 0xC0) {
      node.first = p;
      if (node.first == 0) return false;
      node.one_target = node.first - 1;
      return true;
    }
    if (!back(1, at)) return false;
    node.t = b[at] >> 4;
    node.o = b[at] & 0x0F;
    if (node.t > 8 || node.o > 8) return false;
    if (!back(node.t, at)) return false;
    const uint64_t delta = get_packed(b + at, node.t);
    if (!back(node.o, at)) return false;
    node.one_output = get_packed(b + at, node.o);
    node.first = p;
    return target_of(node.first, delta, node.one_target);
  }
  node.final = (state & 0x40) != 0;
  unsigned n = state & 0x3F;
  if (n == 0) {
    if (!back(1, at)) return false;
    n = b[at] == 1 ? 256 : b[at];
  }
  node.n = n;
  if (!back(1, at)) return false;
  node.t = b[at] >> 4;
  node.o = b[at] & 0x0F;
  if (node.t > 8 || node.o > 8) return false;
  if (n > 32) {
    if (!back(256, at)) return false;
    node.index = at;
    node.has_index = version_ >= 2;
  }
  if (!back(n, at)) return false;
  node.inputs = at;
  if (!back(uint64_t(n) * node.t, at)) return false;
  node.deltas = at;
  if (!back(uint64_t(n) * node.o, at)) return false;
  node.outputs = at;
  if (node.final && node.o > 0) {
    if (!back(node.o, at)) return false;
    node.final_output = get_packed(b + at, node.o);
  }
  node.first = p;
  return true;
}

namespace {

struct Edge {
  uint8_t input;
  uint64_t output;
  uint64_t target;
};

// Transition i of a decoded any-transitions node; false when its delta points nowhere.
template <class NodeT>
bool edge_at(std::span<const uint8_t> bytes, const NodeT& nd, unsigned i, Edge& e) {
  if (nd.one) {
    e = {nd.one_input, nd.one_output, nd.one_target};
    return true;
  }
  const uint64_t slot = nd.n - 1 - i;
  e.input = bytes[nd.inputs + slot];
  e.output = nd.o ? get_packed(bytes.data() + nd.outputs + slot * nd.o, nd.o) : 0;
  const uint64_t delta = nd.t ? get_packed(bytes.data() + nd.deltas + slot * nd.t, nd.t) : 0;
  return target_of(nd.first, delta, e.target);
}

}  // namespace

std::optional<uint64_t> TermMap::get(std::string_view key) const {
  Node node;
  if (!decode(root_, node)) return std::nullopt;
  uint64_t sum = 0;
  for (char ch : key) {
    const uint8_t c = uint8_t(ch);
    std::optional<unsigned> found;
    if (node.one) {
      if (node.one_input == c) found = 0;
    } else if (node.has_index) {
      const uint8_t i = bytes_[node.index + c];
      if (i < node.n) found = i;
    } else {
      for (unsigned i = 0; i < node.n; ++i)
        if (bytes_[node.inputs + node.n - 1 - i] == c) {
          found = i;
          break;
        }
    }
    if (!found) return std::nullopt;
    Edge e;
    if (!edge_at(bytes_, node, *found, e)) return std::nullopt;
    sum += e.output;
    if (!decode(e.target, node)) return std::nullopt;
  }
  if (!node.final) return std::nullopt;
  return sum + node.final_output;
}

namespace {

// Every key: the automaton of prefix scans.
struct AcceptAll {
  struct State {};
  State start() const { return {}; }
  bool step(const State&, uint8_t, State&) const { return true; }
  bool accepts(const State&) const { return true; }
  const uint64_t* narrowed(const State&) const { return nullptr; }
};

}  // namespace

template <class Aut>
bool TermMap::stream(const Aut& aut, const Node& from, uint64_t base, std::string& key, const Visitor& visit) const {
  using State = typename Aut::State;
  struct Frame {
    Node node;
    uint64_t sum;
    State state;
    const uint64_t* only;  // the bytes worth following from this state; null for any
    unsigned next;
    size_t key_len;
  };
  // Targets always lie below their node, so walks end; the budget keeps a corrupt map whose
  // nodes share children in a long chain from costing exponential time.
  uint64_t budget = sat_mul(sat_mul(key_count_ + 1, bytes_.size() + 1), 257);
  std::vector<Frame> stack;
  stack.reserve(32);
  const State start = aut.start();
  if (from.final && aut.accepts(start) && !visit(key, base + from.final_output)) return true;
  stack.push_back({from, base, start, aut.narrowed(start), 0, key.size()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node.n) {
      stack.pop_back();
      continue;
    }
    if (budget-- == 0) return false;
    const unsigned i = f.next++;
    const uint8_t input = f.node.one ? f.node.one_input : bytes_[f.node.inputs + f.node.n - 1 - i];
    // Bytes that cannot be read from here are passed over without decoding their edge.
    if (f.only && !((f.only[input >> 6] >> (input & 63)) & 1)) continue;
    State next_state;
    if (!aut.step(f.state, input, next_state)) continue;
    Edge e;
    if (!edge_at(bytes_, f.node, i, e)) return false;
    const uint64_t sum = f.sum + e.output;
    key.resize(f.key_len);
    key.push_back(char(input));
    Frame& child = stack.emplace_back();  // `f` is not used past here
    if (!decode(e.target, child.node)) return false;
    child.sum = sum;
    child.state = next_state;
    child.only = aut.narrowed(next_state);
    child.next = 0;
    child.key_len = key.size();
    if (child.node.final && aut.accepts(next_state) && !visit(key, sum + child.node.final_output)) return true;
    if (child.node.n == 0) stack.pop_back();
  }
  return true;
}

bool TermMap::for_each(const Visitor& visit) const {
  return prefix_entries({}, visit);
}

bool TermMap::prefix_entries(std::string_view prefix, const Visitor& visit) const {
  Node node;
  if (!decode(root_, node)) return false;
  uint64_t sum = 0;
  for (char ch : prefix) {
    bool found = false;
    for (unsigned i = 0; i < node.n && !found; ++i) {
      Edge e;
      if (!edge_at(bytes_, node, i, e)) return false;
      if (e.input != uint8_t(ch)) continue;
      found = true;
      sum += e.output;
      if (!decode(e.target, node)) return false;
    }
    if (!found) return true;
  }
  std::string key(prefix);
  return stream(AcceptAll{}, node, sum, key, visit);
}

// A deterministic Levenshtein automaton over the term's characters: a state is the row of
// edit distances (capped at d + 1) between the term's prefixes and the input read so far.
// From one row only the few term characters near its live entries can lead anywhere but
// the "other character" state, so each state keeps just those transitions.
struct LevenshteinAutomaton::Dfa {
  struct State {
    std::vector<std::pair<char32_t, int32_t>> on;
    int32_t other = -1;
    bool accepting = false;
  };
  std::vector<State> states;

  int32_t step(int32_t s, char32_t c) const {
    const State& st = states[size_t(s)];
    for (const auto& [ch, next] : st.on)
      if (ch == c) return next;
    return st.other;
  }
};

namespace {

// The first byte of a character's UTF-8 form, marked in a 256-bit set.
void mark_lead_byte(uint64_t* set, char32_t c) {
  const uint8_t lead = c < 0x80      ? uint8_t(c)
                       : c < 0x800   ? uint8_t(0xC0 | c >> 6)
                       : c < 0x10000 ? uint8_t(0xE0 | c >> 12)
                                     : uint8_t(0xF0 | c >> 18);
  set[lead >> 6] |= uint64_t(1) << (lead & 63);
}

constexpr char32_t kOtherChar = 0xFFFFFFFF;  // never a decoded character

std::shared_ptr<LevenshteinAutomaton::Dfa> build_lev_dfa(const std::vector<char32_t>& term, uint32_t d,
                                                          size_t cap) {
  const size_t m = term.size();
  // Reading the term itself passes through m + 1 distinct rows.
  if (m >= cap) return nullptr;
  auto dfa = std::make_shared<LevenshteinAutomaton::Dfa>();
  const uint64_t over = uint64_t(d) + 1;  // every distance above d is the same to the automaton
  // Only entries within d matter, and they lie in one short run, so a row is kept as the
  // index of its first such entry and the values from there to its last one.
  struct Row {
    size_t lo = 0;
    std::vector<uint64_t> vals;
    auto operator<=>(const Row&) const = default;
  };
  auto at = [&](const Row& r, size_t i) {
    return i >= r.lo && i - r.lo < r.vals.size() ? r.vals[i - r.lo] : over;
  };
  std::map<Row, int32_t> ids;
  std::vector<Row> rows;
  Row start;
  for (size_t i = 0; i <= m && i <= d; ++i) start.vals.push_back(i);
  ids.emplace(start, 0);
  rows.push_back(start);
  std::vector<uint64_t> full;
  std::vector<char32_t> symbols;
  for (size_t s = 0; s < rows.size(); ++s) {
    LevenshteinAutomaton::Dfa::State state;
    state.accepting = at(rows[s], m) <= d;
    // The characters this row can tell apart: those of the term just past its live run.
    symbols.clear();
    {
      const Row& r = rows[s];
      const size_t from = std::max<size_t>(r.lo, 1);
      const size_t to = std::min<size_t>(m, r.lo + r.vals.size() + d + 1);
      for (size_t i = from; i <= to; ++i)
        if (std::find(symbols.begin(), symbols.end(), term[i - 1]) == symbols.end()) symbols.push_back(term[i - 1]);
    }
    symbols.push_back(kOtherChar);
    for (char32_t sym : symbols) {
      const Row& r = rows[s];
      const size_t hi = r.lo + r.vals.size();  // first index past the run
      Row nr;
      full.clear();
      size_t first = r.lo;
      uint64_t prev = over;  // nr[first - 1]: above d, or the row is one longer than the input
      if (first == 0) {
        prev = std::min(at(r, 0) + 1, over);
        full.push_back(prev);
        first = 1;
      }
      for (size_t i = first; i <= m; ++i) {
        if (i > hi && prev >= d) break;  // nothing below can come back within d
        const bool same = term[i - 1] == sym;
        const uint64_t v = std::min({at(r, i) + 1, prev + 1, at(r, i - 1) + (same ? 0 : 1), over});
        full.push_back(v);
        prev = v;
      }
      const size_t base = r.lo == 0 ? 0 : r.lo;
      size_t a = 0, z = full.size();
      while (a < z && full[a] > d) ++a;
      while (z > a && full[z - 1] > d) --z;
      int32_t next = -1;
      if (a != z) {
        nr.lo = base + a;
        nr.vals.assign(full.begin() + a, full.begin() + z);
        auto [it, inserted] = ids.emplace(std::move(nr), int32_t(rows.size()));
        if (inserted) {
          if (rows.size() >= cap) return nullptr;
          rows.push_back(it->first);
        }
        next = it->second;
      }
      if (sym == kOtherChar) state.other = next;
      else state.on.emplace_back(sym, next);
    }
    dfa->states.push_back(std::move(state));
  }
  return dfa;
}

}  // namespace

std::optional<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view term, uint32_t max_distance,
                                                                 size_t max_states) {
  std::vector<char32_t> chars;
  for (size_t pos = 0; pos < term.size();) {
    Utf8Char c = utf8_decode(term, pos);
    chars.push_back(c.cp);
    pos += c.len;
  }
  LevenshteinAutomaton a;
  a.distance_ = max_distance;
  a.length_ = uint32_t(std::min<size_t>(chars.size(), UINT32_MAX));
  for (char32_t c : chars) mark_lead_byte(a.term_bytes_, c);
  // Bit rows need a bit per prefix of the term. In their range the table of a term has
  // about a thousand states at most, so under a cap above that only the table form can be
  // refused.
  if (max_distance <= 2 && chars.size() <= 63 && max_states >= kBitRowsCap) {
    a.full_ = chars.size() == 63 ? ~uint64_t(0) : (uint64_t(1) << (chars.size() + 1)) - 1;
    for (size_t i = 0; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      const uint64_t bit = uint64_t(1) << (i + 1);
      if (c < 0x80) {
        a.ascii_masks_[c] |= bit;
      } else {
        auto it = std::find_if(a.wide_masks_.begin(), a.wide_masks_.end(), [&](const auto& w) { return w.first == c; });
        if (it == a.wide_masks_.end()) a.wide_masks_.emplace_back(c, bit);
        else it->second |= bit;
      }
    }
    return a;
  }
  auto dfa = build_lev_dfa(chars, max_distance, max_states);
  if (!dfa) return std::nullopt;
  a.dfa_ = std::move(dfa);
  return a;
}

LevenshteinAutomaton::State LevenshteinAutomaton::start() const {
  State s;
  if (dfa_) return s;  // table state 0
  // Up to k of the term's leading characters may be dropped before any input.
  for (uint32_t k = 0; k <= distance_; ++k) s.rows[k] = ((uint64_t(2) << k) - 1) & full_;
  return s;
}

uint64_t LevenshteinAutomaton::mask_of(char32_t c) const {
  if (c < 0x80) return ascii_masks_[c];
  for (const auto& [ch, mask] : wide_masks_)
    if (ch == c) return mask;
  return 0;
}

bool LevenshteinAutomaton::advance(const State& from, char32_t c, State& to) const {
  to.have = to.want = 0;
  to.pending = 0;
  if (dfa_) {
    const int32_t q = dfa_->step(int32_t(from.rows[0]), c);
    to.rows[0] = uint64_t(q);
    return q >= 0;
  }
  const uint64_t m = mask_of(c);
  // Row k: a match moves along the term; with one more edit, an inserted character stays,
  // a substituted one moves along, and a dropped term character moves along unread.
  uint64_t below_old = 0, below_new = 0;
  for (uint32_t k = 0; k <= distance_; ++k) {
    const uint64_t old = from.rows[k];
    uint64_t now = (old << 1) & m;
    if (k > 0) now |= below_old | below_old << 1 | below_new << 1;
    now &= full_;
    to.rows[k] = now;
    below_old = old;
    below_new = now;
  }
  return below_new != 0;
}

bool LevenshteinAutomaton::step(const State& from, uint8_t byte, State& to) const {
  if (from.have == 0) {
    if (byte < 0x80) return advance(from, byte, to);
    uint8_t want;
    if (byte >= 0xC2 && byte <= 0xDF) want = 2;
    else if (byte >= 0xE0 && byte <= 0xEF) want = 3;
    else if (byte >= 0xF0 && byte <= 0xF4) want = 4;
    else return false;
    to = from;
    to.pending = byte;
    to.have = 1;
    to.want = want;
    return true;
  }
  if ((byte & 0xC0) != 0x80) return false;
  if (from.have + 1 < from.want) {
    to = from;
    to.pending |= uint32_t(byte) << (8 * from.have);
    ++to.have;
    return true;
  }
  uint8_t buf[4];
  for (unsigned i = 0; i < from.have; ++i) buf[i] = uint8_t(from.pending >> (8 * i));
  buf[from.have] = byte;
  if (utf8_sequence_length(buf, buf + from.want) != from.want) return false;
  const Utf8Char c = utf8_decode(std::string_view(reinterpret_cast<const char*>(buf), from.want), 0);
  return advance(from, c.cp, to);
}

bool LevenshteinAutomaton::accepts(const State& s) const {
  if (s.have != 0) return false;
  if (dfa_) return dfa_->states[size_t(s.rows[0])].accepting;
  return (s.rows[distance_] >> length_) & 1;
}

const uint64_t* LevenshteinAutomaton::narrowed(const State& s) const {
  if (s.have != 0) return nullptr;
  // Another character costs an edit: none is left when every row below the last is empty.
  const bool spent = dfa_ ? dfa_->states[size_t(s.rows[0])].other < 0 : distance_ == 0 || s.rows[distance_ - 1] == 0;
  if (!spent) return nullptr;
  return term_bytes_;
}

bool LevenshteinAutomaton::matches(std::string_view s) const {
  State st = start(), next;
  for (char c : s) {
    if (!step(st, uint8_t(c), next)) return false;
    st = next;
  }
  return accepts(st);
}

std::optional<bool> TermMap::levenshtein_entries(std::string_view term, uint32_t max_distance,
                                                 const Visitor& visit) const {
  auto aut = LevenshteinAutomaton::build(term, max_distance, kMaxAutomatonStates);
  if (!aut) return std::nullopt;
  return levenshtein_entries(*aut, visit);
}

bool TermMap::levenshtein_entries(const LevenshteinAutomaton& aut, const Visitor& visit) const {
  Node root;
  if (!decode(root_, root)) return false;
  std::string key;
  return stream(aut, root, 0, key, visit);
}

}  // namespace qd
