#include "query/grouping.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "core/database.h"
#include "core/field_indexes.h"
#include "core/node_reads.h"
#include "catalog/schema_types.h"
#include "query/aggregate.h"
#include "query/field_index_steps.h"
#include "query/json_rows.h"
#include "query/node_scan.h"
#include "query/projection_eval.h"
#include "query/row_build.h"
#include "query/value_compare.h"
#include "util/hash_room.h"
#include "util/json_raw.h"
#include "util/name_set.h"

namespace qd {

namespace {

template <class T>
const T* first_step(std::span<const Step> steps) {
  for (const Step& s : steps)
    if (const T* p = std::get_if<T>(&s.base())) return p;
  return nullptr;
}

void collect_condition_fields(const Step& s, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, step::WhereNot>) {
          collect_condition_fields(*v.inner, out);
        } else if constexpr (std::is_same_v<T, step::WhereOr>) {
          for (const StepList& b : v.branches)
            for (const Step& inner : b) collect_condition_fields(inner, out);
        } else if constexpr (requires { v.field; }) {
          if constexpr (std::is_convertible_v<decltype(v.field), std::string_view>) out.push_back(v.field);
        }
      },
      s.base());
}

// One aggregate column (or a HAVING-only aggregate): its accumulator template and where
// its value goes.
struct AggSpec {
  std::string text;         // the "__AGG__..." text (HAVING member name)
  std::string output_name;  // row member name; empty for HAVING-only aggregates
  AggregateSplit split;
};

struct AggPlan {
  std::vector<AggSpec> specs;           // Select aggregates first, in Select order, then HAVING-only ones
  std::vector<int> column_spec;         // per Select column: index into specs, or -1
  std::vector<std::string> member_names;  // top-level members the aggregates read
};

// The aggregate texts the HAVING conditions of the steps name, in order.
std::vector<std::string> having_aggregates(std::span<const Step> steps) {
  std::vector<std::string> fields;
  for (const Step& s : steps)
    if (const auto* h = std::get_if<step::Having>(&s.base()))
      for (const Step& cond : h->steps) collect_condition_fields(cond, fields);
  std::erase_if(fields, [](const std::string& f) { return !std::string_view(f).starts_with(kAggMarker); });
  return fields;
}

AggPlan plan_aggregates(const std::vector<ProjectionColumn>* select, std::span<const Step> having_source) {
  AggPlan plan;
  if (select) {
    for (const ProjectionColumn& c : *select) {
      auto src = aggregate_column_source(c);
      if (!src) {
        plan.column_spec.push_back(-1);
        continue;
      }
      plan.column_spec.push_back(int(plan.specs.size()));
      plan.specs.push_back(AggSpec{std::string(*src), output_column_name(c), split_aggregate(*src)});
    }
  }
  // Aggregates that only HAVING names still need their values to test the groups.
  {
    SeenNameCopies known;
    for (const AggSpec& a : plan.specs) known.seen_or_add(a.text);
    for (const std::string& f : having_aggregates(having_source))
      if (!known.seen_or_add(f)) plan.specs.push_back(AggSpec{f, std::string(), split_aggregate(f)});
  }
  SeenNameCopies listed;
  for (const AggSpec& a : plan.specs)
    if (a.split.argument != "*" && !listed.seen_or_add(a.split.argument)) plan.member_names.push_back(a.split.argument);
  return plan;
}

std::vector<AggregateAccumulator> fresh_accumulators(const AggPlan& plan) {
  std::vector<AggregateAccumulator> accs;
  accs.reserve(plan.specs.size());
  for (const AggSpec& a : plan.specs) accs.emplace_back(a.split.function, a.split.argument);
  return accs;
}

bool passes_having(std::span<const Step> steps, const JsonValue& row) {
  for (const Step& s : steps)
    if (const auto* h = std::get_if<step::Having>(&s.base()))
      for (const Step& cond : h->steps)
        if (!eval_row_predicate(cond, row)) return false;
  return true;
}

// An aggregate's value; a refusal (a float SUM beyond the doubles) is recorded in `ctx`,
// which fails the query.
JsonValue finished(const AggregateAccumulator& acc, std::string_view column, RunContext& ctx) {
  Result<JsonValue> v = acc.finish(column);
  if (v) return std::move(*v);
  ctx.fail(std::move(v.error()));
  return JsonValue();
}

// The row the HAVING conditions read: each aggregate under its aggregate text, then the
// group values under their column names.
JsonValue having_row(const AggPlan& plan, const std::vector<AggregateAccumulator>& accs, const JsonValue* group_values,
                     RunContext& ctx) {
  // Gathered, then sorted once (object keeps the last of equal names, as setting them would).
  JsonObject row;
  for (size_t i = 0; i < plan.specs.size(); ++i)
    row.emplace_back(plan.specs[i].text, finished(accs[i], plan.specs[i].text, ctx));
  if (group_values)
    for (const auto& [k, v] : group_values->as_object()) row.emplace_back(k, v);
  return JsonValue::object(std::move(row));
}

// Steps that can put ids into the working set that the previous steps did not hold.
bool brings_in_ids(const Step& s) {
  switch (step_kind(s)) {
    case StepKind::One:
    case StepKind::Many:
    case StepKind::Collection:
    case StepKind::All:
    case StepKind::Forward:
    case StepKind::Backward:
    case StepKind::Hops:
    case StepKind::HopsTyped:
    case StepKind::Union:
      return true;
    default:
      return false;
  }
}

bool has_having(std::span<const Step> steps) { return first_step<step::Having>(steps) != nullptr; }

bool is_paging(const Step& s) { return std::holds_alternative<step::Skip>(s.base()) || std::holds_alternative<step::Take>(s.base()); }

// The working set of the steps without their Skip and Take: aggregates read every document
// the other steps keep, and OFFSET and LIMIT cut the rows made of them (page_rows).
WorkingSet run_unpaged(const Database& db, std::span<const Step> steps, RunContext& ctx) {
  if (std::none_of(steps.begin(), steps.end(), is_paging)) return run_steps(db, steps, ctx);
  StepList run;
  run.reserve(steps.size());
  for (const Step& s : steps)
    if (!is_paging(s)) run.push_back(s);
  return run_steps(db, run, ctx);
}

// OFFSET, then LIMIT, over aggregate rows.
void page_rows(std::vector<ResultRow>& rows, std::span<const Step> steps) {
  if (const auto* skip = first_step<step::Skip>(steps)) {
    if (skip->count >= rows.size()) rows.clear();
    else rows.erase(rows.begin(), rows.begin() + ptrdiff_t(skip->count));
  }
  if (const auto* take = first_step<step::Take>(steps))
    if (take->count < rows.size()) rows.resize(size_t(take->count));
}

struct Group {
  JsonValue values = JsonValue::empty_object();  // group column -> first document's value
  JsonValue first_doc;
  std::vector<AggregateAccumulator> accs;
};

// Whether the collection declares `member` an INTEGER column, whose every number an index
// lists is an integer as stored.
bool integer_column(const Database& db, CollectionHash collection, const std::string& member) {
  auto name = db.collection_names_by_hash().find(collection);
  if (name == db.collection_names_by_hash().end()) return false;
  const TableSchema* schema = db.catalog().find(name->second);
  if (!schema) return false;
  return std::any_of(schema->fields.begin(), schema->fields.end(),
                     [&](const FieldDef& f) { return f.name == member && f.ty == ColumnType::Integer; });
}

bool is_whole_key(const FieldKey& k) { return k.kind == FieldKey::Kind::Number && std::floor(k.num) == k.num; }

// Whether listing `index` whole costs more than reading `rows` payloads (a payload read is
// worth about kPayloadReadEntries listed ids). Stops counting once that is known.
constexpr size_t kPayloadReadEntries = 16;
bool index_outweighs(const BtreeIndex& index, size_t rows) {
  const size_t budget = rows * kPayloadReadEntries;
  if (index.size() > budget) return true;
  size_t listed = 0;
  for (const auto& entry : index)
    if ((listed += entry.second.size()) > budget) return true;
  return false;
}

// One index entry of the argument of an index-served accumulator, as the payload pass feeds
// the member of node `id` (the document was counted). Inline: it runs once a listed value.
[[gnu::always_inline]] inline void feed_key(AggregateAccumulator& acc, const FieldKey& k, NodeId id, bool integers,
                                            bool average) {
  if (k.kind == FieldKey::Kind::Null) return;
  ++acc.value_count;
  if (!acc.reads_values) return;
  if (k.kind == FieldKey::Kind::Number && average) acc.values.add_index_average(k.num);
  else if (k.kind == FieldKey::Kind::Number) acc.values.add_index_number(k.num, id, integers);
  else if (k.kind == FieldKey::Kind::String) acc.values.add_text(k.str);
  else acc.values.add(JsonValue(k.b));
}

// An index-served accumulator as the payload pass leaves it: an extreme read from an index
// number shows its node's stored number (5 or 5.0). False when a SUM's kind (integer or
// float) needs the stored numbers themselves.
bool settle_index_values(const Database& db, AggregateAccumulator& acc) {
  if (acc.reads_values && !acc.values.index_settles(acc.function == "SUM")) return false;
  for (bool greatest : {false, true}) {
    const NodeId node = acc.values.extreme_node(greatest);
    if (!node) continue;
    std::optional<JsonValue> doc = read_payload_members(db, node, std::span<const std::string>(&acc.argument, 1));
    if (const JsonValue* v = doc && doc->is_object() ? doc->find(acc.argument) : nullptr)
      acc.values.show_stored_extreme(greatest, *v);
  }
  return true;
}

// The group of an index key as the payload pass would form and show it, where the key tells
// the stored value (a whole number of an INTEGER column, a fraction, a text, a boolean).
JsonValue key_group_value(const FieldKey& k) {
  return k.kind == FieldKey::Kind::Number ? number_key_form(k.num) : json_to_key_value(k);
}

// GROUP BY one indexed member of a whole collection, with aggregates over indexed members:
// the groups, their values and their accumulators as the payload pass gives them (groups in
// order of first appearance, one group per number value, the numbers fed in member order), built from
// the indexes by member position without reading a payload but those of members an index
// lists under no key (arrays and objects) and one per null group. False, with `groups`
// untouched, when the plan or the data asks for the payload pass.
bool index_groups(const Database& db, std::span<const Step> steps, const std::string& column, const AggPlan& plan,
                  std::vector<Group>& groups) {
  const step::Collection* coll = nullptr;
  for (const Step& s : steps) {
    switch (step_kind(s)) {
      case StepKind::Collection:
        if (coll) return false;
        coll = &std::get<step::Collection>(s.base());
        break;
      // Not Sort: it orders the documents before they are grouped, and so the groups.
      case StepKind::GroupBy:
      case StepKind::Select:
      case StepKind::Having:
      case StepKind::Distinct:
      case StepKind::Skip:
      case StepKind::Take: break;
      default: return false;
    }
  }
  if (!coll || !std::holds_alternative<step::Collection>(steps.front().base())) return false;
  const FieldIndexes& fx = field_indexes(db);
  std::vector<std::string> args;
  std::vector<int> arg_of;  // for each aggregate: its index into args (and by_arg), or -1 for "*"
  NamePositions arg_at;
  auto arg_name = [&](size_t i) -> std::string_view { return args[i]; };
  for (const AggSpec& a : plan.specs) {
    if (a.split.function == "COUNTD") return false;
    if (a.split.argument == "*") {
      arg_of.push_back(-1);
      continue;
    }
    if (std::optional<size_t> at = arg_at.find(a.split.argument, args.size(), arg_name)) {
      arg_of.push_back(int(*at));
      continue;
    }
    arg_of.push_back(int(args.size()));
    args.push_back(a.split.argument);
    arg_at.added(a.split.argument, args.size(), arg_name);
  }
  // Member positions give the order of first appearance only while memory holds every node.
  const MemberList* members = db.member_list(coll->hash);
  if (!members || !memory_lists_every_node(db)) return false;
  // Working out the entries costs about one payload pass: the second grouping after a change
  // pays for it, so a write between every two groupings leaves them on the payload pass. Every
  // index is asked, so that each counts this query.
  using Entries = std::shared_ptr<const FieldIndexes::MemberEntries>;
  const uint64_t half = members->size() / 2 + 1;
  Entries by_group = fx.member_entries(db, coll->hash, column, half);
  bool ready = by_group != nullptr && index_for_filter_field(db, coll->hash, column);
  std::vector<Entries> by_arg;
  for (const std::string& a : args) {
    by_arg.push_back(fx.member_entries(db, coll->hash, a, half));
    ready = ready && by_arg.back();
  }
  if (!ready) return false;
  for (const FieldKey* k : by_group->keys)
    if (k->kind == FieldKey::Kind::Number && !std::isfinite(k->num)) return false;  // written as null
  constexpr uint32_t kNone = FieldIndexes::kNoEntry;
  const size_t extent = members->extent();
  if (by_group->entry_at.size() != extent) return false;
  for (const Entries& a : by_arg)
    if (a->entry_at.size() != extent) return false;
  // A SUM needs to know whether the whole numbers are written as integers.
  std::vector<bool> integer_args;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool summed = std::any_of(plan.specs.begin(), plan.specs.end(), [&](const AggSpec& a) {
      return a.split.function == "SUM" && a.split.argument == args[i];
    });
    const FieldIndexes::MemberEntries& av = *by_arg[i];
    integer_args.push_back(integer_column(db, coll->hash, args[i]) ||
                           (summed && fx.whole_numbers_are_integers(db, coll->hash, args[i], [&] {
                             std::vector<NodeId> whole;
                             for (uint32_t pos = 0; pos < extent; ++pos)
                               if (const uint32_t e = av.entry_at[pos]; e != kNone && is_whole_key(*av.keys[e]))
                                 whole.push_back(av.ids[pos]);
                             return whole;
                           })));
  }

  // Each aggregate's argument entries (null for "*"), whether their whole numbers are
  // integers, and whether it is an AVG.
  struct ArgFeed {
    const FieldIndexes::MemberEntries* entries;
    bool integers;
    bool average;
  };
  std::vector<ArgFeed> feeds;
  for (size_t i = 0; i < arg_of.size(); ++i) {
    const int a = arg_of[i];
    feeds.push_back(a < 0 ? ArgFeed{nullptr, false, false}
                          : ArgFeed{by_arg[size_t(a)].get(), bool(integer_args[size_t(a)]),
                                    plan.specs[i].split.function == "AVG"});
  }

  const bool integer_group = integer_column(db, coll->hash, column);
  std::vector<Group> out;
  std::vector<uint32_t> group_of_entry(by_group->keys.size(), kNone);
  absl::flat_hash_map<std::string, uint32_t> unlisted_groups;  // arrays and objects, by value key
  absl::flat_hash_map<double, uint32_t> number_groups;
  std::string scratch, text_key;
  const std::vector<AggregateAccumulator> blank = fresh_accumulators(plan);
  auto open = [&](JsonValue values) {
    Group g;
    g.values = std::move(values);
    g.first_doc = JsonValue::empty_object();
    g.accs = blank;
    out.push_back(std::move(g));
    return uint32_t(out.size() - 1);
  };
  // The member of one document as the payload pass reads it; false for an unreadable one.
  auto read_member = [&](NodeId id, std::optional<JsonValue>& value) {
    const NodeData* node = db.nodes().find(id);
    auto text = node_text(db, node, scratch);
    if (!text) return false;
    std::optional<std::string_view> raw = find_json_value_raw(*text, column, node->names_unique);
    value = raw ? parse_raw_member(*raw) : std::nullopt;
    return !raw || value.has_value();
  };
  for (uint32_t pos = 0; pos < extent; ++pos) {
    const uint32_t e = by_group->entry_at[pos];
    std::optional<NodeId> id;
    if (e == kNone && !(id = members->at(pos))) continue;  // a hole
    uint32_t g;
    if (e != kNone) {
      g = group_of_entry[e];
      const FieldKey& key = *by_group->keys[e];
      if (g == kNone && key.kind == FieldKey::Kind::Number) {
        // Keys of one value (-0 and 0) are one group, as values_equal holds between them.
        if (auto it = number_groups.find(key.num == 0 ? 0.0 : key.num); it != number_groups.end())
          g = group_of_entry[e] = it->second;
      }
      if (g == kNone) {
        JsonValue values = JsonValue::empty_object();
        if (key.kind == FieldKey::Kind::Null) {
          // One null group holds the documents without the member and those holding null;
          // its row shows null whichever comes first, so that no order changes the row.
          values.set(column, JsonValue());
        } else if (is_whole_key(key) && !integer_group) {
          // A whole number shows as its group's first document stores it (20 or 20.0), which
          // the index key does not tell.
          std::optional<JsonValue> v;
          if (!read_member(by_group->ids[pos], v) || !v || !v->is_number()) return false;
          values.set(column, std::move(*v));
        } else {
          values.set(column, key_group_value(key));
        }
        g = group_of_entry[e] = open(std::move(values));
        if (key.kind == FieldKey::Kind::Number) number_groups.emplace(key.num == 0 ? 0.0 : key.num, g);
      }
    } else {
      // An array or an object, which no index entry lists; its value key names its group.
      std::optional<JsonValue> v;
      if (!read_member(*id, v)) continue;
      if (!v || !(v->is_array() || v->is_object())) return false;  // the index is not the payload
      text_key.clear();
      write_value_key(*v, text_key);
      auto [it, fresh] = unlisted_groups.try_emplace(text_key, 0);
      if (fresh) {
        JsonValue values = JsonValue::empty_object();
        values.set(column, std::move(*v));
        it->second = open(std::move(values));
      }
      g = it->second;
    }
    std::vector<AggregateAccumulator>& accs = out[g].accs;
    for (size_t a = 0; a < accs.size(); ++a) {
      AggregateAccumulator& acc = accs[a];
      ++acc.rows;
      const ArgFeed& feed = feeds[a];
      if (!feed.entries) continue;
      const uint32_t ae = feed.entries->entry_at[pos];
      if (ae == kNone) {  // an array or an object
        ++acc.value_count;
        continue;
      }
      feed_key(acc, *feed.entries->keys[ae], feed.entries->ids[pos], feed.integers, feed.average);
    }
  }
  for (Group& g : out)
    for (AggregateAccumulator& acc : g.accs)
      if (!settle_index_values(db, acc)) return false;
  groups = std::move(out);
  return true;
}

// The general grouping's pass: runs the steps without their Skip and Take and reads every
// document of the working set.
void group_from_payloads(const Database& db, std::span<const Step> steps, const std::vector<std::string>& group_cols,
                         const AggPlan& plan, const std::vector<std::string>& names, bool first_doc_whole,
                         std::vector<Group>& groups, RunContext& ctx) {
  WorkingSet ws = run_unpaged(db, steps, ctx);
  if (ctx.unsupported) return;

  // Where each aggregate's argument sits in `names` (-1 for "*").
  std::vector<int> arg_at;
  {
    absl::flat_hash_map<std::string_view, int> first_at;  // the first place of each name
    if (!plan.specs.empty()) {
      make_table_room(first_at, names.size());
      for (size_t i = 0; i < names.size(); ++i) first_at.try_emplace(names[i], int(i));
    }
    for (const AggSpec& a : plan.specs) {
      auto it = first_at.find(std::string_view(a.split.argument));
      arg_at.push_back(a.split.argument == "*" || it == first_at.end() ? -1 : it->second);
    }
  }
  auto open_group = [&](NodeId id, const JsonValue& doc) {
    Group g;
    // A missing member shares the null group, whose row shows null (index_groups).
    // Sorted once: set one by one, a long GROUP BY list moved its members n * n times.
    JsonObject members;
    members.reserve(group_cols.size());
    for (const std::string& c : group_cols) {
      const JsonValue* v = doc.find(c);
      members.emplace_back(c, v ? *v : JsonValue());
    }
    g.values = JsonValue::object(std::move(members));
    std::optional<JsonValue> whole = first_doc_whole ? db.payload_value(id) : std::nullopt;
    g.first_doc = whole ? std::move(*whole) : doc;
    g.accs = fresh_accumulators(plan);
    groups.push_back(std::move(g));
  };
  std::string key, scratch;
  std::vector<std::optional<std::string_view>> raws(names.size());
  absl::flat_hash_map<std::string, size_t> by_key;
  for_each_node(db, ws, [&](size_t, NodeId id, const NodeData* node) {
    if (!node) return;
    if (node->payload_len > kSmallPayloadBytes) {
      // Large payloads take the member read of read_payload_members.
      std::optional<JsonValue> doc = read_payload_members(db, id, names);
      if (!doc) return;
      key.clear();
      for (size_t i = 0; i < group_cols.size(); ++i) {
        if (i) key.push_back('\0');
        const JsonValue* v = doc->is_object() ? doc->find(group_cols[i]) : nullptr;
        if (v) write_value_key(*v, key);
        else key += "null";
      }
      auto [it, inserted] = find_or_add(by_key, key, groups.size());
      if (inserted) open_group(id, *doc);
      for (AggregateAccumulator& a : groups[it->second].accs) a.feed(*doc);
      return;
    }
    auto text = db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch);
    if (!text) return;
    find_json_values_raw(*text, names, raws, node->names_unique);
    // The key: each group column's value key ("null" when missing), as the parsed members
    // would give it.
    key.clear();
    for (size_t i = 0; i < group_cols.size(); ++i) {
      if (i) key.push_back('\0');
      if (!raws[i] || !write_raw_member_key(*raws[i], key)) key += "null";
    }
    auto found = by_key.find(key);
    size_t at;
    if (found == by_key.end()) {
      at = groups.size();
      find_or_add(by_key, key, at);
      JsonValue doc = extract_json_keys_raw(*text, names);
      open_group(id, doc.is_object() ? doc : JsonValue::empty_object());
    } else {
      at = found->second;
    }
    std::vector<AggregateAccumulator>& accs = groups[at].accs;
    for (size_t a = 0; a < accs.size(); ++a)
      accs[a].feed_raw(arg_at[a] >= 0 ? raws[size_t(arg_at[a])] : std::nullopt);
  });

}

}  // namespace

std::vector<ResultRow> run_grouped_rows(const Database& db, std::span<const Step> steps,
                                        const std::vector<ProjectionColumn>* select, RunContext& ctx) {
  const auto* group_by = first_step<step::GroupBy>(steps);
  std::vector<ProjectionColumn> group_cols = group_by ? group_by->columns : std::vector<ProjectionColumn>{};
  if (select && select->empty()) select = nullptr;

  AggPlan plan = plan_aggregates(select, steps);
  // Members every document must give: group columns and aggregate arguments. The first
  // document of a group is read whole when a column is taken from it.
  std::vector<std::string> names = group_cols;
  {
    SeenNameCopies listed;
    for (const std::string& m : names) listed.seen_or_add(m);
    for (const std::string& m : plan.member_names)
      if (!listed.seen_or_add(m)) names.push_back(m);
  }
  bool first_doc_whole = select == nullptr;
  if (select) {
    const NameList grouped(group_cols);
    for (size_t i = 0; i < select->size(); ++i) {
      if (plan.column_spec[i] >= 0) continue;
      std::string_view src = column_source((*select)[i]);
      src = escaped_member(src).value_or(src);
      if (!grouped.contains(src)) first_doc_whole = true;
    }
  }

  std::vector<Group> groups;
  if (group_cols.size() != 1 || first_doc_whole || !index_groups(db, steps, group_cols[0], plan, groups))
    group_from_payloads(db, steps, group_cols, plan, names, first_doc_whole, groups, ctx);
  if (ctx.unsupported) return {};

  std::vector<ResultRow> rows;
  rows.reserve(groups.size());
  const bool test_having = has_having(steps);
  const std::vector<TypedColumn> typed = select ? decode_columns(*select) : std::vector<TypedColumn>{};
  for (Group& g : groups) {
    if (test_having && !passes_having(steps, having_row(plan, g.accs, &g.values, ctx))) continue;
    JsonValue value;
    if (!select) {
      value = std::move(g.first_doc);
    } else {
      // Gathered, then sorted once: set one by one, a long select list moved its members
      // n * n times.
      JsonObject columns;
      for (size_t i = 0; i < select->size(); ++i) {
        const ProjectionColumn& c = (*select)[i];
        if (int s = plan.column_spec[i]; s >= 0) {
          columns.emplace_back(plan.specs[size_t(s)].output_name,
                               finished(g.accs[size_t(s)], plan.specs[size_t(s)].output_name, ctx));
        } else if (const JsonValue* gv = g.values.find(escaped_member(column_source(c)).value_or(column_source(c)))) {
          columns.emplace_back(typed[i].name, *gv);
        } else if (auto v = eval_column(typed[i], g.first_doc)) {
          columns.emplace_back(typed[i].name, std::move(*v));
        }
      }
      value = JsonValue::object(std::move(columns));
    }
    rows.push_back(ResultRow{std::string(), std::move(value), 0});
  }

  if (const auto* sort = first_step<step::Sort>(steps)) sort_result_rows(rows, sort->keys);
  // DISTINCT counts before OFFSET and LIMIT, so a page holds distinct groups.
  if (first_step<step::Distinct>(steps)) dedupe_rows(rows);
  page_rows(rows, steps);
  return rows;
}

std::vector<std::string> aggregate_texts(std::span<const Step> steps) {
  std::vector<std::string> out;
  if (const auto* select = first_step<step::Select>(steps))
    for (const ProjectionColumn& c : select->columns)
      if (auto src = aggregate_column_source(c)) out.emplace_back(*src);
  for (std::string& f : having_aggregates(steps)) out.push_back(std::move(f));
  return out;
}

std::vector<ResultRow> run_ungrouped_aggregates(const Database& db, std::span<const Step> steps,
                                                const std::vector<ProjectionColumn>& select, RunContext& ctx) {
  WorkingSet ws = run_unpaged(db, steps, ctx);
  if (ctx.unsupported) return {};
  AggPlan plan = plan_aggregates(&select, steps);
  const bool test_having = has_having(steps);

  auto finish_row = [&](JsonValue value, const std::vector<AggregateAccumulator>* accs) {
    std::vector<ResultRow> out;
    if (test_having) {
      std::vector<AggregateAccumulator> fallback;
      if (!accs) {
        fallback = fresh_accumulators(plan);
        for (auto& a : fallback) a.rows = ws.size();
        accs = &fallback;
      }
      if (!passes_having(steps, having_row(plan, *accs, nullptr, ctx))) return out;
    }
    out.push_back(ResultRow{std::string(), std::move(value), 0});
    page_rows(out, steps);
    return out;
  };

  // COUNT(*) alone needs nothing but the size of the working set.
  const bool all_count_star = std::all_of(plan.column_spec.begin(), plan.column_spec.end(), [&](int s) {
    return s >= 0 && plan.specs[size_t(s)].split.function == "COUNT" && plan.specs[size_t(s)].split.argument == "*";
  });
  if (all_count_star && plan.specs.size() == plan.column_spec.size()) {
    JsonValue value = JsonValue::empty_object();
    for (const AggSpec& a : plan.specs) value.set(a.output_name, JsonValue(uint64_t(ws.size())));
    return finish_row(std::move(value), nullptr);
  }

  // Index-served: every column an aggregate over indexed fields of the plan's collection.
  // The numbers come from the index, the ids from the working set in its order, so the
  // result equals the one of reading every payload.
  const step::Collection* coll = nullptr;
  bool index_served = !plan.column_spec.empty();
  // The index lists only the collection's members: every id of the working set must come
  // from the first Collection step, never from a step that brings in other nodes after it.
  for (const Step& s : steps) {
    if (!coll) {
      coll = std::get_if<step::Collection>(&s.base());
    } else if (brings_in_ids(s)) {
      index_served = false;
    }
  }
  index_served = index_served && coll != nullptr;
  // The index holds numbers, so it serves SUM/AVG/MIN/MAX; COUNT of a field counts arrays and
  // objects too, which no index entry lists, and COUNTD needs the values' texts.
  auto index_serves = [&](const AggSpec& a) {
    if (a.split.argument == "*") return a.split.function != "COUNTD";
    return a.split.function != "COUNTD" && a.split.function != "COUNT" && field_indexes(db).btree_index(coll->hash, a.split.argument);
  };
  for (int s : plan.column_spec)
    if (index_served && s < 0) index_served = false;
  for (const AggSpec& a : plan.specs)
    if (index_served && !index_serves(a)) index_served = false;
  // The index pass lists each argument's whole index; a working set far smaller than that
  // reads its own payloads for less (one row picked by an indexed filter would pay the table).
  for (const AggSpec& a : plan.specs)
    if (index_served && a.split.argument != "*" &&
        index_outweighs(*field_indexes(db).btree_index(coll->hash, a.split.argument), ws.size()))
      index_served = false;

  std::vector<AggregateAccumulator> accs = fresh_accumulators(plan);
  if (index_served) {
    absl::flat_hash_map<std::string, absl::flat_hash_map<NodeId, const FieldKey*>> keys;
    for (AggregateAccumulator& acc : accs) {
      acc.rows = ws.size();
      if (acc.argument == "*") continue;
      auto [it, fresh] = keys.try_emplace(acc.argument);
      if (fresh) {
        const BtreeIndex* index = field_indexes(db).btree_index(coll->hash, acc.argument);
        for (const auto& [k, ids] : *index) {
          if (k.kind == FieldKey::Kind::Number && !std::isfinite(k.num)) continue;
          for (NodeId id : ids) it->second.try_emplace(id, &k);
        }
      }
      bool integers = integer_column(db, coll->hash, acc.argument);
      if (!integers && acc.function == "SUM") {
        integers = field_indexes(db).whole_numbers_are_integers(db, coll->hash, acc.argument, [&] {
          std::vector<NodeId> whole;
          for (const auto& [id, k] : it->second)
            if (is_whole_key(*k)) whole.push_back(id);
          return whole;
        });
      }
      const bool average = acc.function == "AVG";
      for (NodeId id : ws)
        if (auto n = it->second.find(id); n != it->second.end()) feed_key(acc, *n->second, id, integers, average);
      if (!settle_index_values(db, acc)) {
        index_served = false;
        break;
      }
    }
  }
  if (!index_served) {
    accs = fresh_accumulators(plan);
    // Non-aggregate columns take the first value a document gives; the whole document is
    // read only while one of them still has none.
    std::vector<std::optional<JsonValue>> firsts(select.size());
    const std::vector<TypedColumn> typed = decode_columns(select);
    size_t open = 0;
    for (int s : plan.column_spec) open += s < 0;
    db.read_ahead_payloads(ws);
    for (NodeId id : ws) {
      std::optional<JsonValue> doc = open ? db.payload_value(id) : read_payload_members(db, id, plan.member_names);
      if (!doc) continue;
      for (AggregateAccumulator& a : accs) a.feed(*doc);
      for (size_t i = 0; open && i < select.size(); ++i) {
        if (plan.column_spec[i] >= 0 || firsts[i]) continue;
        if (auto v = eval_column(typed[i], *doc)) {
          firsts[i] = std::move(v);
          --open;
        }
      }
    }
    JsonObject columns;  // sorted once, as a group's row
    for (size_t i = 0; i < select.size(); ++i) {
      if (int s = plan.column_spec[i]; s >= 0)
        columns.emplace_back(plan.specs[size_t(s)].output_name,
                             finished(accs[size_t(s)], plan.specs[size_t(s)].output_name, ctx));
      else if (firsts[i]) columns.emplace_back(typed[i].name, std::move(*firsts[i]));
    }
    return finish_row(JsonValue::object(std::move(columns)), &accs);
  }
  JsonObject columns;
  for (size_t i = 0; i < select.size(); ++i) {
    int s = plan.column_spec[i];
    columns.emplace_back(plan.specs[size_t(s)].output_name, finished(accs[size_t(s)], plan.specs[size_t(s)].output_name, ctx));
  }
  return finish_row(JsonValue::object(std::move(columns)), &accs);
}

}  // namespace qd
