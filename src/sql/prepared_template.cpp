#include "sql/prepared_template.h"

#include <cmath>
#include <utility>

#include "sql/select_parser.h"
#include "util/seahash.h"

namespace qd {

namespace {

// A few kind lists per statement are plenty; a statement run with ever new mixes of kinds
// is parsed as before once the table is full.
constexpr size_t kMaxEntries = 8;

// One byte per value: its kind, and for numbers its sign, since a literal's sign is the
// one property of a number that a parse could branch on besides its kind. None when some
// value cannot be told apart from a literal of the text (null, bool, list, object,
// non-finite float): such runs are parsed every time.
std::optional<std::string> kind_key(const std::vector<JsonValue>& params) {
  std::string key;
  key.reserve(params.size());
  for (const JsonValue& v : params) {
    switch (v.kind()) {
      case JsonValue::Kind::String: key += 'S'; break;
      case JsonValue::Kind::U64: key += 'U'; break;
      case JsonValue::Kind::I64: key += v.as_i64() < 0 ? 'i' : 'I'; break;
      case JsonValue::Kind::F64: {
        double d = v.as_f64();
        if (!std::isfinite(d)) return std::nullopt;
        key += std::signbit(d) ? 'f' : 'F';
        break;
      }
      default: return std::nullopt;
    }
  }
  return key;
}

// A value of the given kind that no query text contains by chance; `tag` tells the two
// probe sets apart.
JsonValue probe_value(char kind, size_t i, int tag) {
  switch (kind) {
    case 'S': return JsonValue("\x01qd-param-" + std::to_string(tag) + "-" + std::to_string(i));
    case 'U': return JsonValue(uint64_t(0x4A5E000000000000ull) + uint64_t(tag) * 0x100000000ull + i);
    case 'I': return JsonValue(int64_t(0x3A5E000000000000ll) + int64_t(tag) * 0x100000000ll + int64_t(i));
    case 'i': return JsonValue(-(int64_t(0x3A5E000000000000ll) + int64_t(tag) * 0x100000000ll + int64_t(i)));
    case 'F': return JsonValue(7340032.5 + tag * 1048576.0 + double(i) * 0.25);
    default: return JsonValue(-(7340032.5 + tag * 1048576.0 + double(i) * 0.25));
  }
}

std::vector<JsonValue> probe_values(const std::string& kinds, int tag) {
  std::vector<JsonValue> out;
  out.reserve(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) out.push_back(probe_value(kinds[i], i, tag));
  return out;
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

void fill_slots(ParsedQuery& q, const std::vector<PreparedTemplates::Slot>& slots,
                const std::vector<JsonValue>& params) {
  for (const PreparedTemplates::Slot& slot : slots) {
    SelectQuery& s = *select_arm(q, slot.arm);
    const JsonValue& v = params[slot.param];
    if (slot.anchor) {
      slot_anchor(s, slot.stage) = StartAnchor::node(seahash(slot.prefix + v.as_string()));
    } else {
      slot_conditions(s, slot.stage)[slot.cond].value.literal = v;
    }
  }
}

// The places of `probes` in `s` (one list of conditions and one anchor).
void find_in(SelectQuery& s, uint32_t arm, int32_t stage, const std::vector<JsonValue>& probes,
             const std::vector<std::string>& prefixes, std::vector<PreparedTemplates::Slot>& out) {
  const std::vector<RowCond>& conds = slot_conditions(s, stage);
  for (size_t c = 0; c < conds.size(); ++c) {
    if (!conds[c].value.is_literal()) continue;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (conds[c].value.literal == probes[i]) {
        out.push_back({uint32_t(i), arm, stage, false, uint32_t(c), {}});
      }
    }
  }
  const StartAnchor& a = slot_anchor(s, stage);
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

}  // namespace

PreparedTemplates::Entry PreparedTemplates::build(std::span<const Token> tokens,
                                                  const std::vector<JsonValue>& params, std::string kinds) {
  Entry e;
  e.kinds = std::move(kinds);
  // NOW() becomes a number when parsed: a kept parse would stop the clock.
  for (const Token& t : tokens) {
    if (t.is_ident_upper("NOW")) return e;
  }
  std::vector<JsonValue> probes_a = probe_values(e.kinds, 1);
  std::vector<JsonValue> probes_b = probe_values(e.kinds, 2);
  size_t reads_a = 0, reads_b = 0;
  QResult<ParsedQuery> qa = parse_select(tokens, probes_a, reads_a);
  if (!qa) return e;

  // A start node named by its key is stored as the hash of "label/key": the label is one
  // of the statement's words.
  std::vector<std::string> prefixes{""};
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Ident || t.kind == TokenKind::Str) prefixes.push_back(t.text + "/");
  }
  std::vector<Slot> slots;
  for (uint32_t arm = 0; SelectQuery* s = select_arm(*qa, arm); ++arm) {
    find_in(*s, arm, -1, probes_a, prefixes, slots);
    if (!s->with_stages) continue;
    for (size_t st = 0; st < s->with_stages->size(); ++st) {
      find_in(*s, arm, int32_t(st), probes_a, prefixes, slots);
    }
  }
  // Every read must have gone to exactly one place found here, and the places must be all
  // that changes with the values: a second probe set must give what filling them gives.
  if (!select_arm(*qa, 0) || slots.size() != reads_a) return e;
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

QResult<ParsedQuery> PreparedTemplates::parse(std::span<const Token> tokens, std::vector<JsonValue> params) {
  std::optional<std::string> kinds = kind_key(params);
  if (!kinds) return parse_select(tokens, std::move(params));
  const Entry* found = nullptr;
  for (const Entry& e : entries_) {
    if (e.kinds == *kinds) { found = &e; break; }
  }
  if (!found) {
    if (entries_.size() >= kMaxEntries) return parse_select(tokens, std::move(params));
    entries_.push_back(build(tokens, params, std::move(*kinds)));
    found = &entries_.back();
  }
  if (!found->query) return parse_select(tokens, std::move(params));
  ParsedQuery q = *found->query;
  fill_slots(q, found->slots, params);
  return q;
}

}  // namespace qd
