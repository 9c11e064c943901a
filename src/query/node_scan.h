// Scanning helpers of the query paths that read many payloads: nodes looked up in blocks,
// and member values read straight from the stored text without building JsonValues where
// a number or a string view will do.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.h"
#include "util/json.h"
#include "util/value_equal.h"

namespace qd {

// Asks the processor to start loading the first bytes of a node's payload.
inline void prefetch_payload(const Database& db, const NodeData* node) {
  if (!node) return;
  std::string scratch;
  if (auto v = db.payloads().read_view(node->payload_offset, std::min<uint32_t>(node->payload_len, 256), scratch)) {
    for (size_t off = 0; off < v->size(); off += 64) __builtin_prefetch(v->data() + off);
  }
}
inline constexpr size_t kPayloadAhead = 4;

// Calls f(i, id, node) for every ids[i] in order; `node` is null when the id names no node.
// Nodes of the in-memory table are looked up a block at a time with prefetching; the
// pointer is valid for the call. Remote payloads of the ids are read ahead in batches.
template <class F>
void for_each_node(const Database& db, std::span<const NodeId> ids, F&& f) {
  db.read_ahead_payloads(ids);
  constexpr size_t kBlock = 256;
  const NodeData* block[kBlock];
  for (size_t at = 0; at < ids.size(); at += kBlock) {
    const size_t m = std::min(kBlock, ids.size() - at);
    db.nodes().find_many(ids.subspan(at, m), block);
    // A handful of nodes (a top-k answer) is asked for all at once: the loads overlap.
    const size_t ahead = m <= 16 ? m : kPayloadAhead;
    for (size_t j = 0; j < ahead; ++j) prefetch_payload(db, block[j]);
    for (size_t j = 0; j < m; ++j) {
      if (j + ahead < m) prefetch_payload(db, block[j + ahead]);
      if (block[j]) {
        f(at + j, ids[at + j], block[j]);
        continue;
      }
      NodeRef ref = db.node_data(ids[at + j]);  // a node outside the memory table, or none
      f(at + j, ids[at + j], ref ? ref.get() : nullptr);
    }
  }
}

// Reads ahead the payloads of nodes listed in payload-file order with their offsets.
inline void read_ahead_in_file_order(const Database& db, std::span<const std::pair<uint64_t, NodeId>> order) {
  if (db.payloads().kind() != PayloadStore::Kind::Remote) return;
  std::vector<NodeId> reads;
  reads.reserve(order.size());
  for (const auto& entry : order) reads.push_back(entry.second);
  db.read_ahead_payloads(reads);
}

// The ids that `test` passes, in order, at most `bound` of them. Over a remote store the
// payloads the test reads are taken in ahead, a slice of ids at a time (all of them when the
// bound cannot stop the walk early), one request per run of the slice's blocks.
template <class Test>
std::vector<NodeId> keep_passing(const Database& db, std::span<const NodeId> ids, uint64_t bound, Test&& test) {
  std::vector<NodeId> out;
  const size_t slice = bound >= ids.size() ? ids.size() : std::max<size_t>(256, size_t(bound));
  for (size_t at = 0; at < ids.size() && out.size() < bound; at += slice) {
    std::span<const NodeId> part = ids.subspan(at, std::min(slice, ids.size() - at));
    db.read_ahead_payloads(part);
    for (NodeId id : part) {
      if (out.size() >= bound) break;
      if (test(id)) out.push_back(id);
    }
  }
  return out;
}

// The node's payload as JSON text (a view into the store, or into `scratch` for a binary
// payload); nothing when the node is null or has no readable payload.
inline std::optional<std::string_view> node_text(const Database& db, const NodeData* node, std::string& scratch) {
  if (!node) return std::nullopt;
  return db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch);
}

// Whether `v` lies inside `buffer`: a view that a read gave into its scratch buffer ends
// with the next read through that buffer, so whatever outlives it must be copied.
inline bool views_into(std::string_view v, const std::string& buffer) {
  const std::less_equal<const char*> le;
  return !v.empty() && le(buffer.data(), v.data()) && le(v.data() + v.size(), buffer.data() + buffer.size());
}

// The f64 of a member text that is a JSON number, exactly as parsing it and converting the
// number would give; nothing for any other text (or a number the reader refuses).
std::optional<double> raw_json_number(std::string_view raw);
// The same number exactly (exact_number of its parse), for the readers that compare it.
std::optional<ExactNumber> raw_exact_number(std::string_view raw);

// True when the member text is a string written without escapes (and without the control
// bytes JSON forbids); `contents` is then the text between the quotes, which is the
// string's value. The bytes are taken as UTF-8, which the store checked when the payload
// was written.
inline bool raw_plain_string(std::string_view raw, std::string_view& contents) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  for (char c : inner)
    if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
  contents = inner;
  return true;
}

// The member text parsed alone; nothing when it does not parse.
std::optional<JsonValue> parse_raw_member(std::string_view raw);

// Appends the canonical compact JSON text of the member text's value (what
// parse_raw_member(raw)->write_json gives), copying the text as it is where it is already
// canonical (plain strings, small integers, literals). False, with nothing appended, when
// the text does not parse.
bool write_raw_member_json(std::string_view raw, std::string& out);

// Appends the member text's value key (write_value_key of its value), copying plain strings
// and integers of up to 15 digits as they are. False, with nothing appended, when the text
// does not parse.
bool write_raw_member_key(std::string_view raw, std::string& out);

}  // namespace qd
