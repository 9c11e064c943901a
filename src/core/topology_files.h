// The topology writer: turns nodes and edges into the bytes of the nine topology files
// (formats in topology_format.h). Writing the bytes to disk is the caller's: a pure
// function here, so that the checkpoint can replace the files as one set.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_table.h"
#include "format/ids.h"
#include "format/topology_format.h"
#include "util/result.h"

namespace qd {

class Database;

struct TopologyNodeRow {
  NodeId id = 0;
  std::string_view slug;
  std::string_view collection;  // empty: the node belongs to no collection
  std::optional<SpatialMeta> spatial;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  // The node's place in its collection's scan order: collections.bin lists members by it.
  uint64_t member_order = 0;
};

struct TopologyEdgeRow {
  NodeId from = 0, to = 0;
  std::string_view type_name;
  std::optional<std::string> meta_json;  // compact JSON object; none: no metadata
};

// The state to write. Views point into the source (or into `owned_texts`) and must stay
// valid while the writer runs. Node ids are unique; edge ends need not be nodes.
struct TopologyInput {
  std::vector<TopologyNodeRow> nodes;
  std::vector<TopologyEdgeRow> edges;
  std::deque<std::string> owned_texts;  // texts made for the rows (stable addresses)
};

// The bytes of every file, by TopologyFile.
struct TopologyImages {
  std::array<std::string, kTopologyFileCount> files;
  std::string& operator[](TopologyFile f) { return files[size_t(f)]; }
  const std::string& operator[](TopologyFile f) const { return files[size_t(f)]; }
};

// Encodes the state. Nodes are numbered in ascending NodeId order, an edge end that is no
// node getting an edge-end record; each node's edges are ordered by neighbour index,
// parallel edges in row order; collection names are numbered by first appearance over the
// nodes, edge type names and metadata texts over the edges. The same input gives the same
// bytes. Errors (invalid data, nothing returned): a duplicate node id, a collection or
// edge type name of more than 65,535 bytes, more than 2^31 - 1 metadata texts or more
// names or spatial records than a 32-bit index holds.
Result<TopologyImages> encode_topology_files(const TopologyInput& input);

// The in-memory nodes and edges of a database as writer input: edges in ascending source
// order, each source's list in store order; an edge type without a stored name is named by
// the decimal text of its hash; metadata as Database::edge_properties gives it. The rows
// borrow from the database until its next write.
TopologyInput topology_input_of(const Database& db);

}  // namespace qd
