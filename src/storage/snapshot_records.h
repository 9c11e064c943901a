// The records that snapshot.json carries in its lists: nodes, edges, vectors, HNSW indexes
// and btree index contents, each with its compact writer (members in declared order) and
// its strict reader.
//
// Every reader takes a record as an object (members in any order, unknown members skipped
// whatever their value, a member given twice refused, a missing required member named, the
// first in declared order) or as the array of its member values in declared order. Unsigned
// 64-bit numbers are read exactly, never through a double; a fraction, an exponent, a sign
// or a string in their place is refused. Refusals carry the JSON reader's message and
// position. The list readers take the value of a root member: one array of records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_table.h"
#include "format/hnsw_record.h"
#include "format/ids.h"
#include "query/plan_types.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace qd {

// One node. The payload form carries `payload`; the reference form `payload_offset` and
// `payload_len` (the payload stays in payloads.bin), with `collection` and `spatial_meta`
// where the node has them. Writers of this system produce only the payload form.
struct SnapNode {
  std::string slug;
  std::optional<JsonValue> payload;
  std::optional<uint64_t> payload_offset;
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial_meta;  // all six members when present

  // Appends {"slug":...} with the present members only (absent ones are left out, never null).
  void to_json(std::string& out) const;
  // The `nodes` list at the reader's position (an array; records in the order read).
  static JsonResult<std::vector<SnapNode>> from_reader(JsonReader& r);
  // The same over a whole text holding only the list.
  static JsonResult<std::vector<SnapNode>> from_slice(std::string_view bytes);
  bool operator==(const SnapNode&) const = default;
};

// One directed edge; `meta` holds the attributes, absent when the edge has none.
struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<JsonValue> meta;

  void to_json(std::string& out) const;
  static JsonResult<std::vector<SnapEdge>> from_reader(JsonReader& r);
  static JsonResult<std::vector<SnapEdge>> from_slice(std::string_view bytes);
  bool operator==(const SnapEdge&) const = default;
};

// One stored vector of one node under one vector field. Its values are written in the
// shortest text that reads back as the same f32; a non-finite value has no form (null,
// which no reader takes), so whoever stores vectors keeps them finite.
struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;

  void to_json(std::string& out) const;
  // `vectors`: null gives no list.
  static JsonResult<std::optional<std::vector<SnapVector>>> from_reader(JsonReader& r);
  static JsonResult<std::optional<std::vector<SnapVector>>> from_slice(std::string_view bytes);
  bool operator==(const SnapVector&) const = default;
};

// One HNSW index of one vector field with its whole graph. A record without `version`
// reads as 0 (the load then rebuilds the index); `m`, `ef_construction` and `metric` default
// to 16, 200 and Cosine; `field` and `graph` are required.
struct SnapHnsw {
  std::string field;
  uint32_t version = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  Metric metric = Metric::Cosine;
  HnswRecord graph;

  // The graph's nodes in the map's iteration order; `level_mult` must be finite to read back.
  void to_json(std::string& out) const;
  // `hnsw_indexes`: null gives no list.
  static JsonResult<std::optional<std::vector<SnapHnsw>>> from_reader(JsonReader& r);
  static JsonResult<std::optional<std::vector<SnapHnsw>>> from_slice(std::string_view bytes);
  bool operator==(const SnapHnsw&) const = default;
};

// The content of one btree field index: (key, node ids) pairs. Writers copy them out of
// the index's ordered map (ascending literal_less order, keys unique); readers check
// neither the order nor repeats.
struct SnapBtree {
  CollectionHash collection_hash = 0;
  std::string field;
  std::vector<std::pair<Literal, std::vector<NodeId>>> entries;

  void to_json(std::string& out) const;
  // `btree_indexes`: null gives no list.
  static JsonResult<std::optional<std::vector<SnapBtree>>> from_reader(JsonReader& r);
  static JsonResult<std::optional<std::vector<SnapBtree>>> from_slice(std::string_view bytes);
  bool operator==(const SnapBtree&) const = default;
};

// One graph record alone, as the `graph` member of a SnapHnsw holds it: the writer's
// compact form, and the strict reader over a whole text holding only the record.
void write_hnsw_record(const HnswRecord& graph, std::string& out);
JsonResult<HnswRecord> read_hnsw_record(std::string_view bytes);
// One JSON array of unsigned 64-bit integers (expected "u64").
JsonResult<std::vector<NodeId>> read_neighbour_list(JsonReader& r);

}  // namespace qd
