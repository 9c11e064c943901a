// Node writes: put, the apply step with its system fields, put_many, and index upkeep.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/write_unit.h"
#include "core/geometry.h"
#include "core/node_reads.h"
#include "core/undo_journal.h"
#include "format/names.h"
#include "util/json_raw.h"

namespace qd {

enum SystemMember : size_t { kUpdated, kCreated, kId, kKey, kSystemMembers };
// The members a put stamps, in stamping order.
constexpr std::string_view kSystemNames[kSystemMembers] = {"_updated_unix", "_created_unix", "_id", "_key"};

struct PutFacts {
  bool is_object = false;
  // Where the object text ends; none when its layout is unknown (the text is then stored
  // as given).
  std::optional<RawObjectEnd> end;
  // Where the system members sit in the text (last occurrence); found = the payload has it.
  RawMemberSpan system[kSystemMembers];
  std::optional<std::string_view> collection;  // the string `_collection`, last occurrence
  bool names_collection = false;                // the text has a `_collection` member
  bool names_empty = false;                     // a top-level member is named "" (refused)
  // An object holding at least the members named by index_member_names().
  const JsonValue* members = nullptr;
  // A text in key order whose absent system members go in at their places (their spans'
  // insert_at) in key order; the creation time is then `created` (JSON text) over the
  // row's own when not empty, else the row's own, else the write time.
  bool key_order = false;
  std::string_view created;
  // The text is stored as it is, system fields included (a replayed stored Put).
  bool verbatim = false;
  // No top-level name occurs twice in the text; stamping replaces a present system member
  // or adds an absent one, so the stored payload keeps that.
  bool names_unique = false;
  // No object inside the top-level one names a member twice (false when unknown). A text the
  // engine wrote from a value holds no repeat.
  bool nested_names_unique = true;
  // The names are checked as a live put checks them (a replayed record): one the files cannot
  // keep would fail every checkpoint after it.
  bool checked = false;
  // A rewrite of a node that stays in its collection: it keeps its place in the member list,
  // as UPDATE's rewrite does live (a replayed in-place Put).
  bool keeps_place = false;
  // The refusals of check_put_text passed before (a batch checks every text first).
  bool text_checked = false;
};

// The pairs of a put_many as its first pass reads them, pair `at` now: which pair writes a
// node (made on the first question, as most batches never ask), and the rows a pair slugged
// under another name than its table puts in that table, by key.
struct BatchSlugs {
  std::span<const PutPair> pairs;
  size_t at = 0;
  mutable std::optional<absl::flat_hash_map<NodeId, size_t>> index;
  absl::flat_hash_map<std::pair<CollectionHash, std::string_view>, size_t> elsewhere;
  std::optional<size_t> pair_of(NodeId id) const {
    if (!index) {
      index.emplace();
      index->reserve(pairs.size());
      for (size_t i = 0; i < pairs.size(); ++i) index->emplace(node_id_of(pairs[i].slug), i);
    }
    auto it = index->find(id);
    return it == index->end() ? std::nullopt : std::optional<size_t>(it->second);
  }
  // Whether a pair before this one writes the node: what stands there now may be gone.
  bool written_before(NodeId id) const {
    std::optional<size_t> i = pair_of(id);
    return i && *i < at;
  }
};

namespace {

// The written value `written` against the slug's key when it is not the key's plain quoted
// text: an escaped form of the key passes, anything else is the refusal of the put.
__attribute__((noinline)) Status payload_key_refusal(std::string_view slug, std::string_view key,
                                                     std::string_view written) {
  if (auto v = parse_json(written); v && v->is_string() && v->as_string() == key) return {};
  std::string msg = "_key ";
  msg.append(written).append(" is not the key of slug ");
  write_json_string(msg, slug);
  msg.append(": a node's key is its slug's after the first '/' (");
  write_json_string(msg, key);
  msg.append("); store it under that key or leave _key out");
  return fail(Error::text(std::move(msg)));
}

// Whether the member value text `written` is the string `key` of `slug`; else the refusal of
// the put. Every put of a payload holding `_key` asks: the quoted key itself is read here,
// anything else apart.
Status check_payload_key(std::string_view slug, std::string_view key, std::string_view written) {
  if (written.size() == key.size() + 2 && written.front() == '"' &&
      std::memcmp(written.data() + 1, key.data(), key.size()) == 0 &&
      (key.empty() || !std::memchr(key.data(), '\\', key.size()))) {
    return {};
  }
  return payload_key_refusal(slug, key, written);
}

// The members check_payload_identity reads again in a text whose names may repeat.
__attribute__((noinline)) Status check_repeated_identity(std::string_view slug, std::string_view key,
                                                         std::string_view text, const PutFacts& facts) {
  Status refused;
  auto scanned = scan_json_object(text, [&](std::string_view name, JsonReader& r) -> JsonResult<void> {
    const size_t begin = r.position();
    if (auto v = r.skip_value(); !v) return v;
    if (!refused) return {};
    const std::string_view written = text.substr(begin, r.position() - begin);
    if (name == "_key") {
      refused = check_payload_key(slug, key, written);
    } else if (name == "_collection" && facts.collection) {
      auto v = parse_json(written);
      if (!v || !v->is_string() || v->as_string() != *facts.collection) {
        std::string msg = "_collection is given twice, as ";
        msg.append(written).append(" and as ");
        write_json_string(msg, *facts.collection);
        msg.append(": a node joins one collection; give _collection once");
        refused = fail(Error::text(std::move(msg)));
      }
    }
    return {};
  });
  if (!scanned) return {};  // the text was read before: its errors are reported there
  return refused;
}

// Every `_key` member of the text, not only the last one the facts point at, must be the
// slug's key, and every `_collection` member must name the table the last one names: a
// payload naming one twice showed the first to a reader that takes it. Only a text whose
// names may repeat is read again.
Status check_payload_identity(std::string_view slug, std::string_view key, std::string_view text,
                              const PutFacts& facts) {
  if (const RawMemberSpan& k = facts.system[kKey]; k.found)
    QD_TRY(check_payload_key(slug, key, text.substr(k.begin, k.end - k.begin)));
  if (facts.names_unique || (!facts.system[kKey].found && !facts.collection)) return {};
  return check_repeated_identity(slug, key, text, facts);
}

// The written `_id` value text against the slug: the quoted slug (or an escaped form of it)
// passes; anything else would show a node under two ids.
Status check_payload_id(std::string_view slug, std::string_view written) {
  if (written.size() == slug.size() + 2 && written.front() == '"' &&
      std::memcmp(written.data() + 1, slug.data(), slug.size()) == 0 && !std::memchr(slug.data(), '\\', slug.size())) {
    return {};
  }
  if (auto v = parse_json(written); v && v->is_string() && v->as_string() == slug) return {};
  std::string msg = "_id ";
  msg.append(written).append(" is not the node's slug ");
  write_json_string(msg, slug);
  msg.append("; leave _id out: the system writes it");
  return fail(Error::text(std::move(msg)));
}

// A table holds one row per key, its slug's key: a put that would join a second row of that
// key (a renamed table's rows keep their old slugs) is refused, naming the row it meets.
std::string one_row_per_key_refusal(std::string_view collection, std::string_view key, std::string_view holder) {
  std::string msg = "table ";
  write_json_string(msg, collection);
  msg.append(" already holds a row keyed ");
  write_json_string(msg, key);
  msg.append(" (");
  write_json_string(msg, holder);
  msg.append("): a table keeps one row per key; put it under that slug or delete it first");
  return msg;
}

__attribute__((noinline)) Status check_one_row_per_key(const Database& db, std::string_view slug, NodeId id,
                                                       std::string_view collection, CollectionHash c,
                                                       const BatchSlugs* batch) {
  for (NodeId other : table_members_keyed(db, c, slug_key_part(slug))) {
    if (other == id || (batch && batch->written_before(other))) continue;
    return fail(Error::text(one_row_per_key_refusal(collection, slug_key_part(slug), db.node_slug(other).value_or(""))));
  }
  return {};
}

// A put_many refusal names the pair by its place and slug, so the caller knows which one
// failed (the batch stores none).
std::string pair_refusal(size_t i, std::string_view slug, std::string_view why) {
  return "pairs[" + std::to_string(i) + "] ('" + std::string(slug) + "'): " + std::string(why);
}

std::unique_ptr<SpatialMeta> spatial_meta_of(const JsonValue& members) {
  std::optional<SpatialMeta> meta = spatial_meta_from_geojson(members);
  return meta ? std::make_unique<SpatialMeta>(*meta) : nullptr;
}

bool is_geometry_value(const JsonValue& v) { return v.is_object() && v.find("coordinates"); }

int system_member_index(std::string_view name) {
  // By length first, as every member name of a put is looked up here.
  auto is = [&](SystemMember m) { return name == kSystemNames[m]; };
  switch (name.size()) {
    case 3: return is(kId) ? int(kId) : -1;
    case 4: return is(kKey) ? int(kKey) : -1;
    case 13: return is(kUpdated) ? int(kUpdated) : is(kCreated) ? int(kCreated) : -1;
    default: return -1;
  }
}

// Whether the named top-level members have the same value texts in `old_text` and in the
// rewrite's text (absent in both counts as the same).
bool same_member_texts(std::string_view old_text, bool old_unique, const PayloadRewrite& rewrite,
                       std::span<const std::string_view> names) {
  constexpr size_t kInline = 8;
  if (names.size() > kInline) return false;
  std::optional<std::string_view> was[kInline], now[kInline];
  find_json_values_raw(old_text, names, std::span(was, names.size()), old_unique);
  find_json_values_raw(rewrite.text, names, std::span(now, names.size()), rewrite.names_unique);
  return std::equal(was, was + names.size(), now);
}

bool text_within(std::string_view inner, std::string_view outer) {
  auto p = reinterpret_cast<uintptr_t>(inner.data()), b = reinterpret_cast<uintptr_t>(outer.data());
  return p >= b && p + inner.size() <= b + outer.size();
}

}  // namespace

// What put() reads from a payload text. Not to be moved once filled: `facts.collection`
// may point into `collection_buf`.
struct ScannedPayload {
  PutFacts facts;
  JsonObject wanted_values;    // the members the indexes need, as values
  std::string collection_buf;  // the collection name when it was written with escapes
};

// Two pairs of one batch keyed alike in one table: the later one meets the earlier's row. One
// of the two is slugged under another name than the table (alike, their slugs would be one).
namespace {

Status check_batch_key(BatchSlugs& batch, std::span<const ScannedPayload> scans, std::string_view slug,
                       std::string_view collection) {
  const SlugParts parts = slug_parts(slug);
  const CollectionHash c = collection_hash_of(collection);
  auto refuse = [&](size_t j) {
    return fail(Error::text(one_row_per_key_refusal(collection, parts.key, batch.pairs[j].slug)));
  };
  if (auto it = batch.elsewhere.find({c, parts.key}); it != batch.elsewhere.end()) return refuse(it->second);
  if (parts.collection == collection) return {};
  // The table's own slug of the key, when an earlier pair puts it in the table.
  std::string own(collection);
  own.append("/").append(parts.key);
  if (std::optional<size_t> j = batch.pair_of(node_id_of(own)); j && *j < batch.at) {
    const std::optional<std::string_view>& other = scans[*j].facts.collection;
    if (other && *other == collection) return refuse(*j);
  }
  batch.elsewhere.emplace(std::pair{c, parts.key}, batch.at);
  return {};
}

}  // namespace

namespace {

bool is_wanted(std::span<const std::string_view> wanted, std::string_view name) {
  return !wanted.empty() && std::find(wanted.begin(), wanted.end(), name) != wanted.end();
}

// The facts of a text the plain fast pass vouched for: slices of valid JSON.
void facts_from_plain(std::string_view json, std::span<const RawMemberSlice> members,
                      std::span<const std::string_view> wanted, ScannedPayload& out) {
  PutFacts& facts = out.facts;
  facts.names_unique = member_names_unique(members);
  for (const RawMemberSlice& m : members) {
    std::string_view slice = json.substr(m.begin, m.end - m.begin);
    if (m.name.empty()) facts.names_empty = true;
    if (int sys = system_member_index(m.name); sys >= 0) facts.system[sys] = RawMemberSpan{m.begin, m.end, true};
    if (m.name == "_collection") {
      facts.names_collection = true;
      facts.collection.reset();
      if (slice.front() == '"') {
        std::string_view inner = slice.substr(1, slice.size() - 2);
        if (inner.find('\\') == std::string_view::npos) {
          facts.collection = inner;
        } else if (auto v = parse_json(slice); v && v->is_string()) {
          out.collection_buf = std::move(v->as_string());
          facts.collection = out.collection_buf;
        }
      }
    }
    if (is_wanted(wanted, m.name)) {
      if (auto v = parse_json(slice)) out.wanted_values.emplace_back(std::string(m.name), std::move(*v));
    } else if (!slice.empty() && slice.front() == '{' && may_hold_geometry(slice)) {
      // An object member that may be the geometry is read too.
      if (auto v = parse_json(slice); v && is_geometry_value(*v))
        out.wanted_values.emplace_back(std::string(m.name), std::move(*v));
    }
  }
}

// The facts gathered by the reader, which also gives the exact error of an invalid text.
JsonResult<std::optional<RawObjectEnd>> facts_from_reader(std::string_view json, std::span<const std::string_view> wanted,
                                                          ScannedPayload& out) {
  PutFacts& facts = out.facts;
  std::string name_buf;
  auto on_member = [&](std::string_view name, JsonReader& r) -> JsonResult<void> {
    if (name.empty()) facts.names_empty = true;
    int sys = system_member_index(name);
    bool is_collection = name == "_collection";
    bool want = is_wanted(wanted, name);
    // Object members are read too: one may be the payload's geometry.
    if (sys < 0 && !is_collection && !want && r.peek_byte() == '{') {
      name_buf.assign(name);
      auto v = r.read_value();
      if (!v) return std::unexpected(v.error());
      if (is_geometry_value(*v)) out.wanted_values.emplace_back(std::move(name_buf), std::move(*v));
      return {};
    }
    if (sys < 0 && !is_collection && !want) return r.skip_value();
    if (want) name_buf.assign(name);  // the reader may reuse the name's buffer
    r.peek_byte();
    size_t begin = r.position();
    if (is_collection) {
      facts.names_collection = true;
      facts.collection.reset();
    }
    if (want) {
      auto v = r.read_value();
      if (!v) return std::unexpected(v.error());
      if (is_collection && v->is_string()) {
        out.collection_buf = v->as_string();
        facts.collection = out.collection_buf;
      }
      out.wanted_values.emplace_back(std::move(name_buf), std::move(*v));
    } else if (is_collection && r.peek_byte() == '"') {
      auto v = r.read_string_view();
      if (!v) return std::unexpected(v.error());
      if (text_within(*v, json)) {
        facts.collection = *v;
      } else {  // written with escapes: the view is the reader's scratch
        out.collection_buf.assign(*v);
        facts.collection = out.collection_buf;
      }
    } else if (auto sk = r.skip_value(); !sk) {
      return sk;
    }
    if (sys >= 0) facts.system[sys] = RawMemberSpan{begin, r.position(), true};
    return {};
  };
  // A put keeps one value per number: digits no 64-bit integer holds are refused, as a
  // literal or a bound int that size is, not kept for get while queries read a float.
  return scan_json_object(json, on_member, /*refuse_wide_integers=*/true);
}

}  // namespace

Status Database::scan_put_text(std::string_view json, ScannedPayload& scan) {
  // One validating pass over the text that builds values only for the members the
  // indexes need: the plain fast pass when it can vouch for the text, else the reader,
  // whose errors and positions are the ones reported.
  std::vector<std::string_view> wanted = index_member_names();
  RawObjectEnd plain_end;
  bool nested_unique = false;
  if (scan_plain_json_object(json, scan_members_, plain_end, &nested_unique)) {
    facts_from_plain(json, scan_members_, wanted, scan);
    scan.facts.end = plain_end;
    scan.facts.nested_names_unique = nested_unique;
  } else {
    QD_ASSIGN_OR_RETURN(scan.facts.end, facts_from_reader(json, wanted, scan));
  }
  return {};
}

Status Database::put(std::string_view slug, std::string_view json) {
  ScannedPayload scan;
  QD_TRY(scan_put_text(json, scan));
  return put_scanned(slug, json, scan);
}

Status Database::put_in_place(std::string_view slug, std::string_view json) {
  ScannedPayload scan;
  QD_TRY(scan_put_text(json, scan));
  scan.facts.keeps_place = true;
  return put_scanned(slug, json, scan);
}

Status Database::put_written(std::string_view slug, std::string_view json, std::span<const RawMemberSlice> members,
                             RawObjectEnd end) {
  ScannedPayload scan;
  facts_from_plain(json, members, index_member_names(), scan);
  scan.facts.end = end;
  return put_scanned(slug, json, scan);
}

Status Database::put_written_in_order(std::string_view slug, std::string_view json,
                                      std::span<const RawMemberSlice> members, RawObjectEnd end,
                                      std::string_view created) {
  ScannedPayload scan;
  facts_from_plain(json, members, index_member_names(), scan);
  PutFacts& facts = scan.facts;
  facts.end = end;
  facts.key_order = true;
  facts.created = created;
  // An absent system member goes in before the first member named after it.
  constexpr SystemMember kKeyOrder[] = {kCreated, kId, kKey, kUpdated};
  size_t k = 0;
  for (const RawMemberSlice& m : members) {
    for (; k < std::size(kKeyOrder) && kSystemNames[kKeyOrder[k]] < m.name; ++k) {
      facts.system[kKeyOrder[k]].insert_at = size_t(m.name.data() - json.data()) - 1;  // its opening quote
    }
    if (k == std::size(kKeyOrder)) break;
  }
  return put_scanned(slug, json, scan);
}

Status Database::put_scanned(std::string_view slug, std::string_view json, ScannedPayload& scan) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    // GIN targets of the collection's table schema are collected here and kept up to date
    // after the apply step once trigram indexes exist.
    QD_TRY(apply_scanned(slug, json, scan, /*log=*/true));
    after_write();
    return {};
  }());
}

Status Database::apply_scanned(std::string_view slug, std::string_view json, ScannedPayload& scan, bool log) {
  scan.facts.is_object = scan.facts.end.has_value();
  JsonValue members = JsonValue::object(std::move(scan.wanted_values));
  scan.facts.members = &members;
  return apply_put_facts(slug, json, scan.facts, log);
}

Status Database::apply_logged_put(std::string_view slug, std::string_view text, bool stored, bool checked,
                                  bool in_place) {
  ScannedPayload scan;
  QD_TRY(scan_put_text(text, scan));
  // A stored text is one a write stamped: it names its node, kept as it is. (An older build's
  // stored UPDATE rows may lack the clock stamps; they read as absent, as they did.)
  if (stored && scan.facts.end) {
    for (SystemMember m : {kId, kKey}) {
      if (!scan.facts.system[m].found)
        return fail(Error::text("a payload logged as stored lacks the system member " + std::string(kSystemNames[m]) +
                                " every stored payload holds"));
    }
  }
  scan.facts.verbatim = stored;
  scan.facts.checked = checked;
  scan.facts.keeps_place = in_place;
  return apply_scanned(slug, text, scan, /*log=*/false);
}

Status Database::apply_put(std::string_view slug, std::string_view text, const JsonValue& value) {
  PutFacts facts;
  facts.is_object = value.is_object();
  if (facts.is_object) {
    facts.end = find_json_members_raw(text, kSystemNames, facts.system);
    if (const JsonValue* c = value.find("_collection"); c && c->is_string()) facts.collection = c->as_string();
    facts.members = &value;
  }
  return apply_put_facts(slug, text, facts, /*log=*/false);
}

std::pair<const std::string*, CollectionHash> Database::intern_collection_hashed(std::string_view name) {
  if (is_last_collection(name)) return {last_collection_, last_collection_hash_};
  const std::string* interned = intern_collection(name);
  if (!interned) return {nullptr, 0};
  last_collection_ = interned;
  last_collection_hash_ = collection_hash_of(*interned);
  return {interned, last_collection_hash_};
}

Status Database::check_names_once(std::string_view text) {
  auto repeated = repeated_member_name(text);
  if (!repeated || !*repeated) return {};  // an invalid text is reported by its reader
  return fail(Error::json(repeated_member_message(**repeated)));
}

Status Database::check_put_text(std::string_view slug, std::string_view text, const PutFacts& facts,
                                const BatchSlugs& batch) {
  if (std::optional<std::string> refused = slug_refusal(slug)) return fail(Error::text(std::move(*refused)));
  if (slug.size() > UINT32_MAX) return fail(Error::text("slug too long: a slug must be shorter than 4 GiB"));
  if (!facts.end) return fail(Error::json("payload must be a JSON object"));
  return check_put(slug, text, facts, node_id_of(slug), facts.collection && is_last_collection(*facts.collection),
                   /*text_checked=*/false, &batch);
}

__attribute__((noinline)) Status Database::check_put(std::string_view slug, std::string_view text,
                                                     const PutFacts& facts, NodeId id, bool same_collection,
                                                     bool text_checked, const BatchSlugs* batch) {
  if (!text_checked) {
    // A `_collection` that is no name put the node in no collection.
    if (facts.names_collection && !facts.collection) return fail(Error::text(*collection_refusal({})));
    if (facts.collection && (!same_collection || facts.collection->empty())) {
      if (std::optional<std::string> refused = collection_refusal(*facts.collection)) return fail(Error::text(*refused));
    }
    // A replayed record passes the same checks: one the live put refuses (`_collection` twice,
    // another key) would open as a node no write could have stored.
    // A member named "" is refused as every other write refuses the name.
    if (facts.names_empty) return fail(Error::text(*name_refusal(NameKind::Field, "")));
    // Every road reads a node's key from its slug: a payload that says otherwise would show
    // two keys.
    QD_TRY(check_payload_identity(slug, slug_parts(slug).key, text, facts));
    if (const RawMemberSpan& i = facts.system[kId]; i.found) QD_TRY(check_payload_id(slug, text.substr(i.begin, i.end - i.begin)));
    if (!facts.names_unique || !facts.nested_names_unique) QD_TRY(check_names_once(text));
  }
  if (!facts.collection) return {};
  const SlugParts parts = slug_parts(slug);
  const CollectionHash c = same_collection ? last_collection_hash_ : collection_hash_of(*facts.collection);
  // Only a slug prefixed otherwise than its table, or a table holding such slugs, can meet a
  // row of its key under another slug: the common put needs no lookup.
  if (parts.collection == *facts.collection && !keeps_other_prefixes_writing(c)) return {};
  return check_one_row_per_key(*this, slug, id, *facts.collection, c, batch);
}

Status Database::apply_put_facts(std::string_view slug, std::string_view text, const PutFacts& facts, bool log) {
  // The files keep an empty slug for an edge end that was never stored: a node stored under
  // it would read back as such an end. A node loaded from a checkpoint is taken as written.
  const bool check = log || facts.checked;
  if (check && !facts.text_checked) {
    if (std::optional<std::string> refused = slug_refusal(slug)) return fail(Error::text(std::move(*refused)));
  }
  note_node_changed(slug);
  // Every refusal comes before the first change: a failed put leaves the tables as they were.
  NodeId id = node_id_of(slug);
  if (slug.size() > UINT32_MAX) return fail(Error::text("slug too long: a slug must be shorter than 4 GiB"));
  if (!facts.is_object) return fail(Error::json("payload must be a JSON object"));
  const bool same_collection = facts.collection && is_last_collection(*facts.collection);
  if (check) QD_TRY(check_put(slug, text, facts, id, same_collection, facts.text_checked));

  QD_TRY(lift_node(id));
  NodeData* old = nodes_.find(id);
  if (old && old->slug() != slug) {
    std::string msg = "hash collision: '";
    msg.append(slug).append("' and existing '").append(old->slug()).append("' both hash to ");
    msg.append(std::to_string(id)).append("; refusing to overwrite (rename one key)");
    return fail(Error::text(std::move(msg)));
  }
  if (!old && nodes_.full()) return fail(Error::text("node table is full"));
  if (old) note_row_replaced(id);

  // System fields, stamped into the text as it is copied into the store.
  int64_t now = write_time_ms();
  char created_text[24];
  RawMemberEdit edits[kSystemMembers];
  RawMemberSpan spans[kSystemMembers];
  size_t n_edits = 0;
  auto add_edit = [&](SystemMember m, std::string_view value_text) __attribute__((always_inline)) {
    edits[n_edits] = {kSystemNames[m], value_text};
    spans[n_edits] = facts.system[m];
    ++n_edits;
  };
  if (now != now_text_ms_ || now_text_len_ == 0) {
    now_text_len_ = size_t(std::to_chars(now_text_, now_text_ + sizeof now_text_, now).ptr - now_text_);
    now_text_ms_ = now;
  }
  std::string_view now_text(now_text_, now_text_len_);
  if (!facts.verbatim) add_edit(kUpdated, now_text);
  if (facts.verbatim) {
  } else if (!facts.created.empty()) {
    add_edit(kCreated, facts.created);
  } else if (!facts.system[kCreated].found) {
    int64_t created = now;
    if (old && !facts.key_order) {
      std::string scratch;
      auto old_text = payloads_.read_json_text_view(old->payload_offset, old->payload_len, scratch);
      if (old_text) {
        if (auto c = extract_json_key_raw(*old_text, "_created_unix"); c && c->is_integer()) {
          if (auto i = c->integer()) created = *i;
        }
      }
    }
    if (created == now) {
      add_edit(kCreated, now_text);
    } else {
      add_edit(kCreated, std::string_view(created_text,
                                          std::to_chars(created_text, created_text + 24, created).ptr - created_text));
    }
  }
  stamp_buf_.clear();
  size_t id_len = 0;
  bool plain_slug = !json_string_needs_escape(slug);
  auto quoted = [&](std::string_view s) {
    if (plain_slug) {  // the common slug: quotes around the bytes as they are
      stamp_buf_.push_back('"');
      stamp_buf_.append(s);
      stamp_buf_.push_back('"');
    } else {
      write_json_string(stamp_buf_, s);
    }
  };
  bool add_id = !facts.verbatim && !facts.system[kId].found;
  bool add_key = !facts.verbatim && !facts.system[kKey].found;
  if (add_id) {
    quoted(slug);
    id_len = stamp_buf_.size();
  }
  if (add_key) quoted(slug_key_part(slug));
  if (add_id) add_edit(kId, std::string_view(stamp_buf_).substr(0, id_len));
  if (add_key) add_edit(kKey, std::string_view(stamp_buf_).substr(id_len));
  if (facts.key_order) {  // members going in at one place go in name order
    for (size_t i = 1; i < n_edits; ++i) {
      for (size_t j = i; j > 0 && edits[j].name < edits[j - 1].name; --j) {
        std::swap(edits[j], edits[j - 1]);
        std::swap(spans[j], spans[j - 1]);
      }
    }
  }
  std::span<const RawMemberEdit> edit_list(edits, n_edits);
  std::span<const RawMemberSpan> span_list(spans, n_edits);
  size_t stored_size = facts.end ? edited_object_size(text, *facts.end, edit_list, span_list) : text.size();
  // A location holds a 32-bit length; a larger payload would be stored cut short.
  if (stored_size > UINT32_MAX) return fail(Error::text("payload too large: a payload must be shorter than 4 GiB"));

  // Texts read back from the store itself would move when it grows.
  std::string slug_copy, text_copy;
  if (payloads_.holds(slug)) slug = slug_copy.assign(slug);
  if (payloads_.holds(text)) text = text_copy.assign(text);
  char* dst = payloads_.prepare_append(stored_size);
  if (facts.end) write_edited_object(text, *facts.end, edit_list, span_list, dst);
  else if (stored_size) std::memcpy(dst, text.data(), stored_size);
  // A rewrite within the collection stays where it is (its file place too); a put leaves and
  // joins again at the end.
  const bool stays = facts.keeps_place && old && old->collection_ptr() && facts.collection &&
                     old->collection() == *facts.collection;
  // The stored text is logged before anything changes; replay stores it byte for byte.
  if (log && log_) {
    QD_TRY(wal_append(wal::Put{std::string(slug), std::string(dst, stored_size), /*stored=*/true, stays}));
  }
  PayloadLocation loc = payloads_.commit_append(stored_size);
  // Keep the stamping buffer for ordinary slugs, not for the longest one ever written.
  if (stamp_buf_.capacity() > (size_t(1) << 16)) std::string().swap(stamp_buf_);

  const JsonValue& members = *facts.members;  // set for every object
  std::unique_ptr<SpatialMeta> spatial = spatial_meta_of(members);

  // Collection membership: leave the old collection, join the new one. The id is in at most
  // one member list at most once, so leaving takes it out and joining appends it.
  auto [new_coll, new_hash] = !facts.collection ? std::pair<const std::string*, CollectionHash>{nullptr, 0}
                             : same_collection  ? std::pair{last_collection_, last_collection_hash_}
                                                : intern_collection_hashed(*facts.collection);
  if (undo_) undo_->before_put(*this, id, old, new_coll != nullptr && !stays, new_hash, stays);
  if (old && !stays) forget_file_place(id);
  if (old && old->collection_ptr() && !stays) {
    CollectionHash oc = old->collection_ptr() == new_coll ? new_hash : collection_hash_of(old->collection());
    if (auto m = collection_members_.find(oc); m != collection_members_.end()) {
      m->second.leave(old->member_pos, member_moved(), /*may_compact=*/!undo_);
      // A put that moves the last node elsewhere empties the collection as a removal does:
      // its name goes with it, or SHOW TABLES would list what every other call says is gone.
      if (oc != new_hash && m->second.empty() && !has_file_members(oc)) collection_names_by_hash_.erase(oc);
    }
  }
  uint32_t member_pos = stays ? old->member_pos : 0;
  if (new_coll && !stays) {
    member_pos = collection_members_[new_hash].join(id, member_moved());
    collection_names_by_hash_.try_emplace(new_hash, *new_coll);
    if (slug_collection_part(slug) != *new_coll) forget_prefixes(new_hash);
  }

  // The indexes read the old payload where they need it: the node still points at it.
  indexes_.on_put(*this, IndexPut{.id = id,
                                  .old = old,
                                  .new_collection = new_coll,
                                  .value = &members,
                                  .geometry = &members,
                                  .spatial = spatial.get()});

  if (old) {
    NodeData& node = *old;
    payloads_.release(node.payload_len);
    node.set_collection(new_coll);
    node.set_spatial(std::move(spatial));
    node.set_payload(loc.offset, loc.length, facts.names_unique);
    node.member_pos = member_pos;
  } else {
    NodeData& node = nodes_.insert_new(id, NodeData(slug, new_coll, std::move(spatial), loc.offset, loc.length));
    node.member_pos = member_pos;
    node.names_unique = facts.names_unique;
  }

  if (!replaying_) note_collection_write(new_coll ? std::string_view(*new_coll) : std::string_view{});
  compact_payloads_if_due();
  return {};
}

Status Database::rewrite_payloads(std::span<const PayloadRewrite> rewrites, bool log) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    for (const PayloadRewrite& r : rewrites) QD_TRY(lift_node(r.id));
    // Logged first, as stored texts in one batch: replay keeps them byte for byte.
    if (log && log_) {
      std::vector<WalEntry> records;
      records.reserve(rewrites.size());
      for (const PayloadRewrite& r : rewrites) {
        if (const NodeData* node = nodes_.find(r.id)) {
          // Marked in place: replay keeps the node where this rewrite keeps it.
          records.emplace_back(
              wal::Put{std::string(node->slug()), std::string(r.text), /*stored=*/true, /*in_place=*/true});
        }
      }
      ++log_appends_;
      QD_TRY(log_->append(records, /*hold=*/bulk_, *log_texts_));
    }
    std::vector<std::string_view> texts;
    texts.reserve(rewrites.size());
    for (const PayloadRewrite& r : rewrites) texts.push_back(r.text);
    std::vector<PayloadLocation> locs = payloads_.append_batch(texts);
    // Upkeep reads the old and new values of the indexed members only.
    std::vector<std::string_view> index_names = index_member_names();
    const std::string* noted = nullptr;
    std::vector<const std::string*> written;
    for (size_t i = 0; i < rewrites.size(); ++i) {
      NodeData* node = nodes_.find(rewrites[i].id);
      if (!node) {
        payloads_.release(locs[i].length);
        continue;
      }
      if (undo_) undo_->before_rewrite(rewrites[i].id, *node);
      IndexPut put{.id = rewrites[i].id, .old = node, .new_collection = node->collection_ptr()};
      std::optional<JsonValue> old_value;
      JsonValue new_value;
      if (!index_names.empty() && node->collection_ptr()) {
        std::string scratch;
        auto old_text = payloads_.read_json_text_view(node->payload_offset, node->payload_len, scratch);
        // Indexed members written byte for byte as before (an UPDATE of other members) leave
        // the indexes as they are: their values are not read.
        if (!rewrites[i].index_members_kept &&
            (!old_text || !same_member_texts(*old_text, node->names_unique, rewrites[i], index_names))) {
          if (old_text) old_value = extract_json_keys_raw(*old_text, index_names, node->names_unique);
          new_value = extract_json_keys_raw(rewrites[i].text, index_names, rewrites[i].names_unique);
          put.old_value = &old_value;
          put.value = &new_value;
        }
      }
      // Geometry follows the text: a rewrite may add, move or drop it.
      std::optional<JsonValue> geometry;
      std::unique_ptr<SpatialMeta> meta;
      if (node->spatial() || (!rewrites[i].adds_no_geometry && may_hold_geometry(rewrites[i].text))) {
        if (auto v = parse_json(rewrites[i].text)) {
          meta = spatial_meta_of(*v);
          geometry = std::move(*v);
        } else {
          geometry.emplace();
        }
        put.geometry = &*geometry;
        put.spatial = meta.get();
      }
      if (put.value || put.geometry) indexes_.on_put(*this, put);
      if (put.geometry) node->set_spatial(std::move(meta));
      payloads_.release(node->payload_len);
      node->set_payload(locs[i].offset, locs[i].length, rewrites[i].names_unique);
      const std::string* coll = node->collection_ptr();
      if (coll != noted && std::find(written.begin(), written.end(), coll) == written.end()) written.push_back(coll);
      noted = coll;
    }
    compact_payloads_if_due();
    if (replaying_) return {};
    for (const std::string* coll : written) note_collection_write(coll ? std::string_view(*coll) : std::string_view{});
    return {};
  }());
}

Result<uint64_t> Database::put_many(std::span<const PutPair> pairs, uint64_t* stored_out) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Result<uint64_t> {
    QD_TRY(check_writable());
    // Room for the batch up front (at most twice what a batch of overwrites needs).
    nodes_.reserve(nodes_.size() + pairs.size());
    bool outer_bulk = bulk_;
    bulk_ = true;
    defer_text_indexes_ = true;
    bool filled_time = false;
    if (!batch_now_ms_) {
      batch_now_ms_ = write_time_ms();
      filled_time = true;
    }
    std::optional<Error> held;
    uint64_t stored = 0;
    try {
      // Every text is read and checked before the first pair is stored: a refusal found there
      // changes nothing, where one met halfway costs the undo of the pairs before it, indexes
      // and all. Built in place and never moved, as a scan may point into its own buffer.
      std::vector<ScannedPayload> scans(pairs.size());
      BatchSlugs batch{pairs};
      size_t failed = 0;
      for (size_t i = 0; i < pairs.size() && !held; ++i) {
        batch.at = i;
        Status st = scan_put_text(pairs[i].json, scans[i]);
        if (st) st = check_put_text(pairs[i].slug, pairs[i].json, scans[i].facts, batch);
        if (st && scans[i].facts.collection)
          st = check_batch_key(batch, scans, pairs[i].slug, *scans[i].facts.collection);
        if (!st) held = std::move(st.error()), failed = i;
        scans[i].facts.text_checked = true;
      }
      for (size_t i = 0; i < pairs.size() && !held; ++i) {
        if (auto st = put_scanned(pairs[i].slug, pairs[i].json, scans[i]); !st) held = std::move(st.error()), failed = i;
        else ++stored;
      }
      // Named by its place and slug, so the caller knows which pair failed; a read-only
      // refusal concerns no pair.
      if (held && held->kind != ErrorKind::ReadOnly)
        held->message = pair_refusal(failed, pairs[failed].slug, held->message);
    } catch (...) {
      // A stop inside the loop must not leave the batch time behind to stamp later puts.
      if (filled_time) batch_now_ms_.reset();
      bulk_ = outer_bulk;
      defer_text_indexes_ = false;
      throw;
    }
    if (filled_time) batch_now_ms_.reset();
    bulk_ = outer_bulk;
    if (!bulk_) wal_sync();
    flush_pending_text_indexes();
    after_write();
    if (stored_out) *stored_out = stored;
    if (held) return fail(std::move(*held));
    return stored;
  }());
}

}  // namespace qd
