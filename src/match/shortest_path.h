// Shortest chains of outgoing edges between two nodes, for MATCH SHORTEST queries and the
// shortest-path items of joins. The graph is read through Database::out_neighbors and
// in_neighbors, so nodes and edges that live only in topology files take part too. Every
// edge is followed whatever its type, unless the query names one (`[r:T*]`); an edge end that
// is no stored node is not walked through (NodeEnds, as a MATCH hop). Without `*` the path
// is one edge, as a MATCH hop `-[r]->` is.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/database.h"
#include "match/bound_vars.h"
#include "sql/parsed_query.h"

namespace qd {

// Shortest paths take at least one edge, as a MATCH walk does: from a node to itself the
// path is the shortest cycle through it, none when it lies on no cycle.

// Number of edges of a shortest chain from `start` to `end`, none when `end` cannot be
// reached. Bidirectional breadth-first search.
std::optional<uint64_t> shortest_path_length(const Database& db, NodeId start, NodeId end);

// One shortest chain from `start` to `end`, start first: among the shortest ones, the chain
// that a breadth-first search from `start` records when every node takes as parent the
// first queued node that reaches it (through that node's first adjacency entry to it).
// None when `end` cannot be reached.
std::optional<std::vector<NodeId>> shortest_path_nodes(const Database& db, NodeId start, NodeId end);

// The nodes the query's two ends name (memory and topology files), start first. A missing
// one gets its line on standard error, the start's alone when neither exists; none then.
// An end whose key names several nodes (rows of several tables, without a label) is refused:
// a path has one start and one end.
Result<std::optional<std::pair<NodeId, NodeId>>> shortest_path_ends(const Database& db, const ShortestPathQuery& q);

// The binding row of a shortest-path query: the start and end variables bound to their
// payloads (unbound when unreadable; the end's wins when both names are equal) and, when
// the query names one, the path variable bound to {"length", "nodes", "relationships"}.
// With ANY/ALL/NONE/SINGLE tests (ALL and NONE hold over no elements, ANY and SINGLE not), the path is a shortest one among those on which every
// test holds (over nodes(p), each node's payload field compared with the literal, the end
// nodes included; over relationships(p), each edge's attribute), and it may pass a node
// twice when only such a detour lets an ANY or a SINGLE test hold. None when an end node
// is missing (with its warning) or no such path exists; refused as shortest_path_ends is.
Result<std::optional<BoundRow>> run_shortest_path(const Database& db, const ShortestPathQuery& q);

}  // namespace qd
