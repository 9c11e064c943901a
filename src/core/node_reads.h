// Reads over a database's nodes that answer alike whether the nodes live in the in-memory
// tables or, on a paged open, partly in the topology files behind them. Layers above core
// ask these (and Database's own reads) instead of asking where the nodes are.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/node_table.h"
#include "format/ids.h"
#include "util/result.h"

namespace qd {

// Whether the in-memory tables list every stored node: nodes() holds each one, each
// collection's member list holds all its members in scan order at the positions member_pos
// gives, and the compact adjacency covers the graph. Paths that walk those tables directly
// instead of the reads (a pass over nodes(), an order by member position, a count of a
// member list) hold only then; false while topology files hold nodes memory does not list.
inline bool memory_lists_every_node(const Database& db) { return !db.has_topology_view(); }

// The entry of each of `ids` into `found` (null for no stored node): the node table's, else
// the files' built into `owned`, where it stays valid as long as `owned` does.
void find_node_entries(const Database& db, std::span<const NodeId> ids, const NodeData** found,
                       std::deque<NodeRef>& owned);

// The stored nodes among `ids` (only those of collection `only`, when given) in their
// collection's member order, so that what follows comes out as a scan of the members gives
// it. Nodes of the files carry no member position: while the files hold nodes, the member
// list of `only` gives the order, and without `only` the ids keep the order given.
std::vector<NodeId> in_member_order(const Database& db, std::span<const NodeId> ids,
                                    std::optional<CollectionHash> only = std::nullopt);

// At most how many members collection c has, found without listing them: its member list's
// count while memory lists every node, else the stored nodes' count. For weighing an index's
// candidates against a scan.
uint64_t members_at_most(const Database& db, CollectionHash c);

// The members of collection c among `ids` (an answer of c's own indexes, so each a member of
// c), in the order a scan of c gives them: rows answered from an index come out as the scan
// gives them on every open.
std::vector<NodeId> collection_members_among(const Database& db, CollectionHash c, std::span<const NodeId> ids);

// The rows of table c whose slug's key is one of `keys`, each once, in member order: what
// `_key = 'k'` and `_key IN (...)` name in a table on every road. A row keeps its slug when
// its table is renamed or when it was put under another prefix, so `<table>/<key>` is looked
// up only while every member's slug begins with the table's name; else the members' slugs
// are read. Nothing for a table the database never named.
// Under kEveryTable (a node without a label) they are the nodes whose slug's key is one of
// `keys`, whatever their table or none, in the order of a pass over every node.
std::vector<NodeId> table_members_keyed(const Database& db, CollectionHash c,
                                        const absl::flat_hash_set<std::string_view>& keys);
std::vector<NodeId> table_members_keyed(const Database& db, CollectionHash c, std::string_view key);

// Payloads up to this size go into a batched read; larger ones are read on their own.
inline constexpr uint32_t kBatchedPayloadBytes = 65536;

// A lazy filter over `ids`: the next id from `pos` on whose node is stored with a payload of
// at most kBatchedPayloadBytes bytes; `pos` moves past every id looked at. None once the
// list is exhausted.
std::optional<NodeId> find_first_present_node_limited(const Database& db, std::span<const NodeId> ids, size_t& pos);

// The view a database pages its nodes from, opened again over the files at `dir` once a
// checkpoint rewrote them; null for a database that holds its nodes in memory. Errors: the
// open's.
Result<std::unique_ptr<TopologyView>> reopen_paged_view(const Database& db, const std::string& dir);

}  // namespace qd
