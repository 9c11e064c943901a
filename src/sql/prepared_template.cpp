#include "sql/prepared_template.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "sql/condition_parser.h"
#include "sql/select_parser.h"
#include "util/seahash.h"

namespace qd {

namespace {

// A few kind lists per statement are plenty; a statement run with ever new mixes of kinds
// is parsed as before once the table is full.
constexpr size_t kMaxEntries = 8;

// Lists of numbers are kept up to this length and at most this many per run, which keeps
// every probe component a distinct float (probe_value).
constexpr size_t kMaxListLength = 65536;
constexpr size_t kMaxListValues = 8;

// One byte per value: its kind, and for numbers its sign, since a literal's sign is the
// one property of a number that a parse could branch on besides its kind; then the length
// of each list, written out. None when some value cannot be told apart from a literal of
// the text (null, bool, object, non-finite float, a list holding anything but finite
// numbers): such runs are parsed every time.
std::optional<std::string> kind_key(const std::vector<JsonValue>& params,
                                    std::span<const std::optional<std::vector<float>>> floats = {}) {
  std::string key, lengths;
  key.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const JsonValue& v = params[i];
    if (i < floats.size() && floats[i]) {
      const std::vector<float>& f = *floats[i];
      if (i >= kMaxListValues || f.size() > kMaxListLength) return std::nullopt;
      for (float x : f)
        if (!std::isfinite(x)) return std::nullopt;
      key += 'A';
      lengths += std::to_string(f.size());
      lengths += ',';
      continue;
    }
    switch (v.kind()) {
      case JsonValue::Kind::String: key += 'S'; break;
      // An integer no f64 holds is read by a full parse, which compares it exactly or refuses
      // it, never by a kept parse's slot, which may hold an f64.
      case JsonValue::Kind::U64:
        if (v.as_u64() > (uint64_t(1) << 53)) return std::nullopt;
        key += 'U';
        break;
      case JsonValue::Kind::I64:
        if (v.as_i64() < -(int64_t(1) << 53)) return std::nullopt;
        key += v.as_i64() < 0 ? 'i' : 'I';
        break;
      case JsonValue::Kind::F64: {
        double d = v.as_f64();
        if (!std::isfinite(d)) return std::nullopt;
        key += std::signbit(d) ? 'f' : 'F';
        break;
      }
      case JsonValue::Kind::Array: {
        if (i >= kMaxListValues || v.as_array().size() > kMaxListLength) return std::nullopt;
        for (const JsonValue& e : v.as_array()) {
          std::optional<double> n = e.number();
          if (!n || !std::isfinite(*n)) return std::nullopt;
        }
        key += 'A';
        lengths += std::to_string(v.as_array().size());
        lengths += ',';
        break;
      }
      default: return std::nullopt;
    }
  }
  return key + lengths;
}

// A value of the given kind that no query text contains by chance; `tag` tells the two
// probe sets apart. A list's components are distinct floats across values and tags (below
// 2^22, in steps of one half), so each list is found by its query vector alone.
JsonValue probe_value(char kind, size_t i, int tag, size_t length) {
  switch (kind) {
    case 'A': {
      JsonArray arr;
      arr.reserve(length);
      for (size_t j = 0; j < length; ++j)
        arr.push_back(JsonValue(double(tag) * 1048576.0 + double(i) * 131072.0 + double(j) + 0.5));
      return JsonValue(std::move(arr));
    }
    case 'S': return JsonValue("\x01qd-param-" + std::to_string(tag) + "-" + std::to_string(i));
    // Integers in steps that an f64 keeps apart, so probes stay distinct where the parser
    // turns them into floats.
    case 'U': return JsonValue(uint64_t(0x4A5E000000000000ull) + uint64_t(tag) * 0x100000000ull + i * 4096);
    case 'I': return JsonValue(int64_t(0x3A5E000000000000ll) + int64_t(tag) * 0x100000000ll + int64_t(i) * 4096);
    case 'i': return JsonValue(-(int64_t(0x3A5E000000000000ll) + int64_t(tag) * 0x100000000ll + int64_t(i) * 4096));
    case 'F': return JsonValue(7340032.5 + tag * 1048576.0 + double(i) * 0.25);
    default: return JsonValue(-(7340032.5 + tag * 1048576.0 + double(i) * 0.25));
  }
}

// The probes of the first `count` kind bytes of `kinds`, the lists' lengths read from the
// rest of the key.
std::vector<JsonValue> probe_values(const std::string& kinds, size_t count, int tag) {
  std::vector<JsonValue> out;
  out.reserve(count);
  size_t at = count;
  for (size_t i = 0; i < count; ++i) {
    size_t length = 0;
    if (kinds[i] == 'A') {
      size_t comma = kinds.find(',', at);
      length = std::stoul(kinds.substr(at, comma - at));
      at = comma + 1;
    }
    out.push_back(probe_value(kinds[i], i, tag, length));
  }
  return out;
}

// The query vector of a pipeline step that carries one, else nullptr.
std::vector<float>* step_query(Step& s) {
  if (auto* near = std::get_if<step::VectorNear>(&s.base())) return &near->query;
  if (auto* sort = std::get_if<step::SortByVector>(&s.base())) return &sort->query;
  return nullptr;
}

// The MATCH selects of a query: a Select's one, a Union's arms; nullptr past the end or for
// any other kind of query.
SelectQuery* select_arm(ParsedQuery& q, size_t arm) {
  if (auto* s = std::get_if<pq::Select>(&q.base())) return arm == 0 ? &s->query : nullptr;
  if (auto* u = std::get_if<pq::Union>(&q.base())) return arm < u->arms.size() ? &u->arms[arm] : nullptr;
  return nullptr;
}

std::vector<RowCond>& slot_conditions(SelectQuery& s, int32_t stage) {
  return stage < 0 ? s.conditions : (*s.with_stages)[size_t(stage)].conditions;
}

StartAnchor& slot_anchor(SelectQuery& s, int32_t stage) {
  return stage < 0 ? s.anchor : (*s.with_stages)[size_t(stage)].anchor;
}

using StepPlace = PreparedTemplates::Slot::StepPlace;

// The compared value of an =, <> or IN step (`at` indexes the IN list), else nullptr.
JsonValue* step_value(Step& s, size_t at) {
  if (auto* eq = std::get_if<step::WhereEq>(&s.base())) return at == 0 ? &eq->value : nullptr;
  if (auto* ne = std::get_if<step::WhereNeq>(&s.base())) return at == 0 ? &ne->value : nullptr;
  if (auto* in = std::get_if<step::WhereIn>(&s.base())) {
    if (at >= in->values.size()) return nullptr;
    in->cache = {};  // a hashed form made before this value is bound no longer holds
    return &in->values[at];
  }
  return nullptr;
}

// A range step's bound: its only one, or the low (`high` false) or high end of BETWEEN.
NumberBound* step_bound(Step& s, bool high) {
  if (auto* g = std::get_if<step::WhereGt>(&s.base())) return high ? nullptr : &g->value;
  if (auto* l = std::get_if<step::WhereLt>(&s.base())) return high ? nullptr : &l->value;
  if (auto* g = std::get_if<step::WhereGte>(&s.base())) return high ? nullptr : &g->value;
  if (auto* l = std::get_if<step::WhereLte>(&s.base())) return high ? nullptr : &l->value;
  if (auto* b = std::get_if<step::WhereBetween>(&s.base())) return high ? &b->high : &b->low;
  return nullptr;
}

void fill_step_slot(Step& s, const PreparedTemplates::Slot& slot, const JsonValue& v,
                    std::span<const std::optional<std::vector<float>>> floats) {
  switch (slot.place) {
    case StepPlace::QueryVector: {
      std::vector<float>& query = *step_query(s);
      if (slot.param < floats.size() && floats[slot.param]) query = *floats[slot.param];
      else query = *list_as_floats(v);
      break;
    }
    case StepPlace::Value:
      *step_value(s, slot.cond) = slot.as_f64 ? JsonValue(*v.number()) : v;
      break;
    case StepPlace::Number:
    case StepPlace::High: *step_bound(s, slot.place == StepPlace::High) = NumberBound::of(v); break;
    case StepPlace::Node: {
      auto& one = std::get<step::One>(s.base());
      one.id = seahash(slot.prefix + v.as_string());
      if (one.collection) one.key = v.as_string();
      break;
    }
  }
}

void fill_slots(ParsedQuery& q, const std::vector<PreparedTemplates::Slot>& slots,
                const std::vector<JsonValue>& params, std::span<const std::optional<std::vector<float>>> floats = {}) {
  for (const PreparedTemplates::Slot& slot : slots) {
    const JsonValue& v = params[slot.param];
    if (slot.step >= 0) {
      fill_step_slot(std::get<pq::Steps>(q.base()).steps[size_t(slot.step)], slot, v, floats);
      continue;
    }
    SelectQuery& s = *select_arm(q, slot.arm);
    if (slot.anchor) {
      StartAnchor& a = slot_anchor(s, slot.stage);
      if (a.kind == StartAnchor::Kind::Keyed) a.key = v.as_string();
      else a = StartAnchor::node(seahash(slot.prefix + v.as_string()));
    } else {
      slot_conditions(s, slot.stage)[slot.cond].value.literal = v;
    }
  }
}

// The probes by value: each place of a parse is tried against the probes that could equal
// it, not against all of them, so that n values in n places cost n, not n * n.
class ProbeIndex {
 public:
  explicit ProbeIndex(const std::vector<JsonValue>& probes) {
    for (uint32_t i = 0; i < probes.size(); ++i) {
      const JsonValue& p = probes[i];
      if (p.is_array()) lists_.push_back(i);  // lists are matched as query vectors only
      else if (p.is_string()) texts_[p.as_string()].push_back(i);
      else if (auto d = p.number()) numbers_[number_key(*d)].push_back(i);
      else others_.push_back(i);
    }
  }
  // In probe order, the probes other than lists that a place holding `v` may equal: of the
  // same text, of the same number (of any number kind), or of another kind.
  std::span<const uint32_t> candidates(const JsonValue& v) const {
    if (v.is_string()) return find(texts_, v.as_string());
    if (auto d = v.number()) return numbers(*d);
    if (v.is_array()) return {};
    return others_;
  }
  std::span<const uint32_t> numbers(double d) const { return find(numbers_, number_key(d)); }
  std::span<const uint32_t> lists() const { return lists_; }

 private:
  static double number_key(double d) { return d == 0.0 ? 0.0 : d; }  // -0 equals 0
  template <class Map, class Key>
  static std::span<const uint32_t> find(const Map& m, const Key& k) {
    auto it = m.find(k);
    if (it == m.end()) return {};
    return it->second;
  }
  absl::flat_hash_map<std::string, std::vector<uint32_t>> texts_;
  absl::flat_hash_map<double, std::vector<uint32_t>> numbers_;
  std::vector<uint32_t> others_, lists_;
};

// The places of `probes` in `s` (one list of conditions and one anchor).
void find_in(SelectQuery& s, uint32_t arm, int32_t stage, const std::vector<JsonValue>& probes,
             const ProbeIndex& index, const std::vector<std::string>& prefixes,
             std::vector<PreparedTemplates::Slot>& out) {
  const std::vector<RowCond>& conds = slot_conditions(s, stage);
  for (size_t c = 0; c < conds.size(); ++c) {
    if (!conds[c].value.is_literal()) continue;
    for (uint32_t i : index.candidates(conds[c].value.literal)) {
      if (conds[c].value.literal == probes[i]) out.push_back({i, arm, stage, false, uint32_t(c), {}});
    }
  }
  const StartAnchor& a = slot_anchor(s, stage);
  if (a.kind == StartAnchor::Kind::Keyed) {
    for (size_t i = 0; i < probes.size(); ++i)
      if (probes[i].is_string() && probes[i].as_string() == a.key) out.push_back({uint32_t(i), arm, stage, true, 0, {}});
    return;
  }
  if (a.kind != StartAnchor::Kind::Node) return;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (!probes[i].is_string()) continue;
    for (const std::string& prefix : prefixes) {
      if (seahash(prefix + probes[i].as_string()) == a.value) {
        out.push_back({uint32_t(i), arm, stage, true, 0, prefix});
        break;
      }
    }
  }
}

// The places of probes in a plain SELECT's top-level steps: query vectors (lists), compared
// values and range bounds (numbers and texts), start nodes (texts). Places in nested steps
// are not looked for: such a statement finds fewer places than it reads values, and is
// parsed every time.
void find_in_steps(StepList& steps, const std::vector<JsonValue>& probes, const ProbeIndex& index,
                   const std::vector<std::string>& prefixes, std::vector<PreparedTemplates::Slot>& out) {
  // The places of each probe in step order, then probe after probe.
  std::vector<std::vector<PreparedTemplates::Slot>> found(probes.size());
  auto add = [&](uint32_t i, size_t k, StepPlace place, uint32_t at = 0, bool as_f64 = false, std::string prefix = {}) {
    PreparedTemplates::Slot slot;
    slot.param = i;
    slot.step = int32_t(k);
    slot.place = place;
    slot.cond = at;
    slot.as_f64 = as_f64;
    slot.prefix = std::move(prefix);
    found[i].push_back(std::move(slot));
  };
  std::vector<std::vector<float>> lists;
  for (uint32_t i : index.lists()) lists.push_back(*list_as_floats(probes[i]));
  for (size_t k = 0; k < steps.size(); ++k) {
    if (const std::vector<float>* q = step_query(steps[k])) {
      for (size_t l = 0; l < lists.size(); ++l)
        if (*q == lists[l]) add(index.lists()[l], k, StepPlace::QueryVector);
    }
    for (uint32_t at = 0; JsonValue* v = step_value(steps[k], at); ++at) {
      for (uint32_t i : index.candidates(*v)) {
        const std::optional<double> number = probes[i].number();
        if (*v == probes[i]) add(i, k, StepPlace::Value, at);
        else if (number && v->kind() == JsonValue::Kind::F64 && v->as_f64() == *number) add(i, k, StepPlace::Value, at, true);
      }
    }
    if (NumberBound* b = step_bound(steps[k], false))
      for (uint32_t i : index.numbers(b->f)) add(i, k, StepPlace::Number);
    if (NumberBound* b = step_bound(steps[k], true))
      for (uint32_t i : index.numbers(b->f)) add(i, k, StepPlace::High);
    if (const auto* one = std::get_if<step::One>(&steps[k].base())) {
      for (uint32_t i = 0; i < probes.size(); ++i) {
        if (!probes[i].is_string()) continue;
        for (const std::string& prefix : prefixes) {
          if (seahash(prefix + probes[i].as_string()) == one->id) {
            add(i, k, StepPlace::Node, 0, false, prefix);
            break;
          }
        }
      }
    }
  }
  for (auto& slots : found)
    for (auto& slot : slots) out.push_back(std::move(slot));
}

}  // namespace

PreparedTemplates::Entry PreparedTemplates::build(std::span<const Token> tokens,
                                                  const std::vector<JsonValue>& params, std::string kinds) {
  Entry e;
  e.kinds = std::move(kinds);
  // NOW() becomes a number when parsed: a kept parse would stop the clock.
  for (const Token& t : tokens) {
    if (t.is_ident_upper("NOW")) return e;
  }
  std::vector<JsonValue> probes_a = probe_values(e.kinds, params.size(), 1);
  std::vector<JsonValue> probes_b = probe_values(e.kinds, params.size(), 2);
  size_t reads_a = 0, reads_b = 0;
  QResult<ParsedQuery> qa = parse_select(tokens, probes_a, reads_a);
  if (!qa) return e;

  // A start node named by its slug is stored as its hash, and a plain SELECT's key lookup
  // as the hash of "table/key": the table is one of the statement's words.
  std::vector<std::string> prefixes{""};
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Ident || t.kind == TokenKind::Str) prefixes.push_back(t.text + "/");
  }
  std::vector<Slot> slots;
  const ProbeIndex index(probes_a);
  if (auto* plain = std::get_if<pq::Steps>(&qa->base())) find_in_steps(plain->steps, probes_a, index, prefixes, slots);
  for (uint32_t arm = 0; SelectQuery* s = select_arm(*qa, arm); ++arm) {
    find_in(*s, arm, -1, probes_a, index, prefixes, slots);
    if (!s->with_stages) continue;
    for (size_t st = 0; st < s->with_stages->size(); ++st) {
      find_in(*s, arm, int32_t(st), probes_a, index, prefixes, slots);
    }
  }
  // Every read must have gone to exactly one place found here, and the places must be all
  // that changes with the values: a second probe set must give what filling them gives.
  if ((!select_arm(*qa, 0) && !std::holds_alternative<pq::Steps>(qa->base())) || slots.size() != reads_a) return e;
  QResult<ParsedQuery> qb = parse_select(tokens, probes_b, reads_b);
  if (!qb || reads_b != reads_a) return e;
  ParsedQuery filled = *qa;
  fill_slots(filled, slots, probes_b);
  if (!(filled == *qb)) return e;
  // And the real values too, so that the first run is checked against a plain parse.
  QResult<ParsedQuery> real = parse_select(tokens, params);
  fill_slots(filled, slots, params);
  if (!real || !(filled == *real)) return e;
  e.query = std::move(*qa);
  e.slots = std::move(slots);
  return e;
}

size_t PreparedTemplates::kept_parses() const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.query.has_value();
  return n;
}

QResult<void> check_prepared_text(std::span<const Token> tokens) {
  uint64_t count = 0, written = 0;
  for (const Token& t : tokens) {
    if (t.kind != TokenKind::Param) continue;
    count = std::max(count, t.param);
    ++written;
  }
  // Every value from $1 to the highest is read, so a $n past the parameters written can never
  // be bound: each run refuses it in its own words, and no value is made per number up to it.
  if (count > written) return {};
  std::vector<JsonValue> values(count, JsonValue(1.0));
  std::vector<std::vector<std::string>> tried(count);
  while (true) {
    QResult<ParsedQuery> parsed = parse_select(tokens, values);
    if (parsed) return {};
    const QueryError::Detail& d = parsed.error().detail;
    // Without a parameter no run can give another answer: every refusal is the text's (an empty
    // or repeated alias, an alias on a function column), told now as the run would tell it.
    if (count == 0 || std::holds_alternative<QueryError::Expected>(d) ||
        std::holds_alternative<QueryError::UnexpectedEof>(d) || is_nesting_too_deep(parsed.error())) {
      return std::unexpected(std::move(parsed.error()));
    }
    // A value of another kind is asked for: give it that kind once; any other error is the
    // value's, for the run to report.
    const auto* kind = std::get_if<QueryError::ParamType>(&d);
    if (!kind || kind->index == 0 || kind->index > count) return {};
    std::vector<std::string>& seen = tried[kind->index - 1];
    if (std::find(seen.begin(), seen.end(), kind->expected) != seen.end()) return {};
    seen.push_back(kind->expected);
    JsonValue& v = values[kind->index - 1];
    if (kind->expected == "string") v = JsonValue("a");
    else if (kind->expected == "number") v = JsonValue(1.0);
    else v = JsonValue(JsonArray{JsonValue(1.0)});
  }
}

QResult<ParsedQuery> PreparedTemplates::parse(std::span<const Token> tokens, std::vector<JsonValue> params) {
  return parse(tokens, std::move(params), {});
}

QResult<ParsedQuery> PreparedTemplates::parse(std::span<const Token> tokens, std::vector<JsonValue> params,
                                              std::vector<std::optional<std::vector<float>>> floats) {
  QD_TRY(check_param_count(tokens, params.size()));
  std::optional<std::string> kinds = kind_key(params, floats);
  const Entry* found = nullptr;
  if (kinds) {
    for (const Entry& e : entries_) {
      if (e.kinds == *kinds) { found = &e; break; }
    }
  }
  if (kinds && !found && entries_.size() < kMaxEntries) {
    bind_float_lists(params, floats);  // the build parses the real values too
    entries_.push_back(build(tokens, params, std::move(*kinds)));
    found = &entries_.back();
  }
  // A list past what a 32-bit float holds goes by the parse, which refuses it in words.
  auto unfit = [&](const JsonValue& v) { return v.is_array() && !check_f32_components(v); };
  if (!found || !found->query || std::any_of(params.begin(), params.end(), unfit)) {
    bind_float_lists(params, floats);
    return parse_select(tokens, std::move(params));
  }
  // A kept parse holds lists only as query vectors, so floats still unbound go in as they are.
  ParsedQuery q = *found->query;
  fill_slots(q, found->slots, params, floats);
  return q;
}

void bind_float_lists(std::vector<JsonValue>& params, std::vector<std::optional<std::vector<float>>>& floats) {
  for (size_t i = 0; i < floats.size() && i < params.size(); ++i) {
    if (!floats[i]) continue;
    params[i] = JsonValue(JsonArray{});
    JsonArray& arr = params[i].as_array();
    arr.reserve(floats[i]->size());
    for (float x : *floats[i]) arr.emplace_back(double(x));
    floats[i].reset();
  }
}

}  // namespace qd
