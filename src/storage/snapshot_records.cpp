/*
 * Describes each snapshot record (nodes, edges, vectors, HNSW graphs, B-tree indexes) as planjson
 * member tables that both write and read it. Two pieces are hand-written: float codecs, and the
 * HNSW node map whose keys are ids in strings. Each record's to_json writes one element through
 * its table. from_reader reads a whole list at the reader's position; from_slice additionally
 * requires that only white space follow. The vector, HNSW and B-tree lists read through Nullable,
 * so a null list reads as absent, matching the optional members of Snapshot.
 */
#include "storage/snapshot_records.h"

#include <algorithm>
#include <utility>

#include "format/json_members.h"
#include "query/plan_types_json.h"
#include "util/numeric.h"

namespace qd {

using namespace planjson;

namespace {

// The expected-type text for the two-element arrays: entry points and B-tree entries.
constexpr std::string_view kTuple2 = "a tuple of size 2";

// Vector values: plain decimals for decimal exponents -6 through 12, "1e-7" and
// "1.2345679e+13" beyond.
constexpr FloatFormat kDataFormat{1e-6, 1e13, true};
// A graph's level_mult: plain decimals for decimal exponents -5 through 15.
constexpr FloatFormat kLevelMultFormat{1e-5, 1e16, true};

// A double in the shortest text that reads back, plain within `fmt`'s range.
struct F64In {
  // Governs writing only; read takes any double.
  FloatFormat fmt;
  void write(double d, std::string& out) const { write_json_f64(out, d, fmt); }
  // Reads any number as a double, whatever `fmt` is.
  template <class T>
  R<T> read(JsonReader& r) const { return read_f64_as(r); }
};

// One vector value: an integer of 64 bits is rounded to the nearest f32 from its exact
// value, any other number from its nearest double; magnitudes beyond the f32 range become
// infinite.
R<float> read_f32_value(JsonReader& r) {
  // Peeking first gives a string or array the "f32" type error rather than read_number's own.
  QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
  if (t != JsonToken::Number) return Unexpected(r.invalid_type("f32"));
  QD_ASSIGN_OR_RETURN(JsonNumber n, r.read_number("f32"));
  switch (n.kind) {
    // Integer kinds convert straight from the 64-bit value, not through a double, so the f32 range
    // check below applies only to fractional or exponent numbers.
    case JsonNumber::Kind::U64: return float(n.u);
    case JsonNumber::Kind::I64: return float(n.i);
    case JsonNumber::Kind::F64: break;
  }
  // As put_vector refuses it: taken, it would come back as 0 or infinite.
  if (!fits_f32_component(n.f)) return Unexpected(r.error(f32_component_refusal(n.text, n.f)));
  return float(n.f);
}

// One vector value; a non-finite one is written as null, which no reader takes.
struct F32Value {
  void write(float f, std::string& out) const { write_json_f32(out, f, kDataFormat); }
  template <class T>
  R<T> read(JsonReader& r) const { return read_f32_value(r); }
};

// kLayerLists holds one list of neighbour ids per layer of a graph node.
constexpr auto kIdList = list_of(kU64);
constexpr auto kLayerLists = list_of(kIdList);

using NodeMap = decltype(HnswRecord::nodes);

// A graph node's key: the NodeId in decimal inside the string, nothing else.
R<NodeId> node_key(JsonReader& r, std::string_view key) {
  // Refuses an empty key, or one such as "a1", before any parse. A digit or '-' goes on to
  // read_uint, bounded at UINT64_MAX.
  if (key.empty() || !((key[0] >= '0' && key[0] <= '9') || key[0] == '-')) {
    return Unexpected(r.error("invalid value: expected key to be a number in quotes"));
  }
  // A second reader over the key's text alone. Its errors are rebuilt through `r`, so they report
  // the outer reader's position.
  JsonReader digits(key);
  auto id = digits.read_uint(UINT64_MAX, "u64");
  if (!id) return Unexpected(r.error(std::move(id.error().message)));
  // Trailing characters are refused: "12x" stops at position 2, not 3.
  if (digits.position() != key.size()) return Unexpected(r.error("expected `\"` after the number of a key"));
  return *id;
}

struct HnswNodes {
  // Nodes in ascending id order, so one graph always writes the same text.
  void write(const NodeMap& nodes, std::string& out) const {
    // Sorts pointers to the entries, so no layer lists are copied.
    std::vector<const NodeMap::value_type*> sorted;
    sorted.reserve(nodes.size());
    for (const auto& entry : nodes) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (const auto* entry : sorted) {
      if (!first) out += ',';
      first = false;
      out += '"';
      // JSON keys must be strings, so each id is written as decimal in quotes, as node_key
      // expects.
      out += std::to_string(entry->first);
      out += "\":";
      kLayerLists.write(entry->second, out);
    }
    out += '}';
  }
  template <class T>
  R<T> read(JsonReader& r) const {
    QD_ASSIGN_OR_RETURN(JsonToken t, peek_value(r));
    if (t != JsonToken::Object) return Unexpected(r.invalid_type("a map"));
    QD_TRY(r.begin_object());
    T nodes;
    for (;;) {
      // next_key yields none at the closing brace, which ends the map. An empty object gives an
      // empty map.
      QD_ASSIGN_OR_RETURN(std::optional<std::string_view> key, r.next_key());
      if (!key) return nodes;
      QD_ASSIGN_OR_RETURN(NodeId id, node_key(r, *key));
      QD_ASSIGN_OR_RETURN(auto layers, kLayerLists.template read<std::vector<std::vector<NodeId>>>(r));
      nodes.insert_or_assign(id, std::move(layers));  // a repeated key keeps its later lists
    }
  }
};

using EntryPoint = std::pair<NodeId, uint64_t>;

constexpr auto kSpatialMeta = object_of(
    members(member("centroid_lat", &SpatialMeta::centroid_lat, F64{}),
            member("centroid_lon", &SpatialMeta::centroid_lon, F64{}),
            member("bbox_min_lat", &SpatialMeta::bbox_min_lat, F64{}),
            member("bbox_min_lon", &SpatialMeta::bbox_min_lon, F64{}),
            member("bbox_max_lat", &SpatialMeta::bbox_max_lat, F64{}),
            member("bbox_max_lon", &SpatialMeta::bbox_max_lon, F64{})),
    "struct SpatialMeta");

// Object form: only `slug` required; array form: all six values.
constexpr auto kSnapNode = object_of(
    members(member("slug", &SnapNode::slug, Str{}), member("payload", &SnapNode::payload, OmitNone{Value{}}),
            member("payload_offset", &SnapNode::payload_offset, OmitNone{kU64}),
            member("payload_len", &SnapNode::payload_len, OmitNone{kU32}),
            member("collection", &SnapNode::collection, OmitNone{Str{}}),
            member("spatial_meta", &SnapNode::spatial_meta, OmitNone{kSpatialMeta})),
    "struct SnapNode", StructRules{0b1, 6});

// from, to and edge_type are required, and the array form needs all four values. meta is left out
// when absent.
constexpr auto kSnapEdge = object_of(
    members(member("from", &SnapEdge::from, Str{}), member("to", &SnapEdge::to, Str{}),
            member("edge_type", &SnapEdge::edge_type, Str{}), member("meta", &SnapEdge::meta, OmitNone{Value{}})),
    "struct SnapEdge", StructRules{0b111, 4});

// data is written with kDataFormat; a non-finite value is written as null, which read_f32_value
// refuses.
constexpr auto kSnapVector = object_of(members(member("slug", &SnapVector::slug, Str{}),
                                               member("field", &SnapVector::field, Str{}),
                                               member("data", &SnapVector::data, list_of(F32Value{}))),
                                       "struct SnapVector");

// Object form: m, m_max0, level_mult and nodes required; array form: all five values.
constexpr auto kHnswGraph = object_of(
    members(member("m", &HnswRecord::m, kUsize), member("m_max0", &HnswRecord::m_max0, kUsize),
            member("level_mult", &HnswRecord::level_mult, F64In{kLevelMultFormat}),
            member("nodes", &HnswRecord::nodes, HnswNodes{}),
            member("entry_point", &HnswRecord::entry_point,
                   Nullable{array_of(members(at(&EntryPoint::first, kU64), at(&EntryPoint::second, kUsize)),
                                     kTuple2)})),
    "struct HnswGraph", StructRules{0b1111, 5});

// Object form: field and graph required, the rest defaulted; array form: all six values.
constexpr auto kSnapHnsw = object_of(
    members(member("field", &SnapHnsw::field, Str{}), member("version", &SnapHnsw::version, kU32),
            member("m", &SnapHnsw::m, kUsize), member("ef_construction", &SnapHnsw::ef_construction, kUsize),
            member("metric", &SnapHnsw::metric, Via<Metric, Metric>{metric_to_json, metric_from_json}),
            member("graph", &SnapHnsw::graph, kHnswGraph)),
    "struct SnapHnsw", StructRules{0b100001, 6});

using BtreeEntry = std::pair<Literal, std::vector<NodeId>>;

// Each entry is a two-element array: the literal, then the node ids holding it.
constexpr auto kSnapBtree = object_of(
    members(member("collection_hash", &SnapBtree::collection_hash, kU64), member("field", &SnapBtree::field, Str{}),
            member("entries", &SnapBtree::entries,
                   list_of(array_of(members(at(&BtreeEntry::first, Via<Literal>{literal_to_json, literal_from_json}),
                                            at(&BtreeEntry::second, kIdList)),
                                    kTuple2)))),
    "struct SnapBtree");

// A whole text holding one value read by `read`, then only white space.
template <class T, class Read>
JsonResult<T> whole(std::string_view bytes, Read read) {
  // finish refuses anything but white space after the value, so a second list in one text is an
  // error.
  JsonReader r(bytes);
  QD_ASSIGN_OR_RETURN(T v, read(r));
  QD_TRY(r.finish());
  return v;
}

}  // namespace

void SnapNode::to_json(std::string& out) const { kSnapNode.write(*this, out); }
// Nodes and edges are required lists, so unlike the other records a null is not read as absent
// here.
JsonResult<std::vector<SnapNode>> SnapNode::from_reader(JsonReader& r) {
  return list_of(kSnapNode).read<std::vector<SnapNode>>(r);
}
JsonResult<std::vector<SnapNode>> SnapNode::from_slice(std::string_view bytes) {
  return whole<std::vector<SnapNode>>(bytes, from_reader);
}

void SnapEdge::to_json(std::string& out) const { kSnapEdge.write(*this, out); }
JsonResult<std::vector<SnapEdge>> SnapEdge::from_reader(JsonReader& r) {
  return list_of(kSnapEdge).read<std::vector<SnapEdge>>(r);
}
JsonResult<std::vector<SnapEdge>> SnapEdge::from_slice(std::string_view bytes) {
  return whole<std::vector<SnapEdge>>(bytes, from_reader);
}

void SnapVector::to_json(std::string& out) const { kSnapVector.write(*this, out); }
JsonResult<std::optional<std::vector<SnapVector>>> SnapVector::from_reader(JsonReader& r) {
  // A null here becomes an absent `vectors` through Records<SnapVector> in the root.
  return Nullable{list_of(kSnapVector)}.read<std::optional<std::vector<SnapVector>>>(r);
}
JsonResult<std::optional<std::vector<SnapVector>>> SnapVector::from_slice(std::string_view bytes) {
  return whole<std::optional<std::vector<SnapVector>>>(bytes, from_reader);
}

void SnapHnsw::to_json(std::string& out) const { kSnapHnsw.write(*this, out); }
JsonResult<std::optional<std::vector<SnapHnsw>>> SnapHnsw::from_reader(JsonReader& r) {
  return Nullable{list_of(kSnapHnsw)}.read<std::optional<std::vector<SnapHnsw>>>(r);
}
JsonResult<std::optional<std::vector<SnapHnsw>>> SnapHnsw::from_slice(std::string_view bytes) {
  return whole<std::optional<std::vector<SnapHnsw>>>(bytes, from_reader);
}

void SnapBtree::to_json(std::string& out) const { kSnapBtree.write(*this, out); }
JsonResult<std::optional<std::vector<SnapBtree>>> SnapBtree::from_reader(JsonReader& r) {
  return Nullable{list_of(kSnapBtree)}.read<std::optional<std::vector<SnapBtree>>>(r);
}
JsonResult<std::optional<std::vector<SnapBtree>>> SnapBtree::from_slice(std::string_view bytes) {
  return whole<std::optional<std::vector<SnapBtree>>>(bytes, from_reader);
}

void write_hnsw_record(const HnswRecord& graph, std::string& out) { kHnswGraph.write(graph, out); }
// One graph, on its own, as a whole text.
JsonResult<HnswRecord> read_hnsw_record(std::string_view bytes) {
  return whole<HnswRecord>(bytes, [](JsonReader& r) { return kHnswGraph.read<HnswRecord>(r); });
}

// Reads one id list at the reader's position, with no check of what follows.
JsonResult<std::vector<NodeId>> read_neighbour_list(JsonReader& r) { return kIdList.read<std::vector<NodeId>>(r); }

}  // namespace qd
