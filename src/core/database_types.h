// The value types of Database's calls: what they take (write batches, payload rewrites) and
// what they give (neighbour lists, edge listings), kept apart so that database.h holds the
// engine object alone.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/edge_store.h"
#include "format/ids.h"

namespace qd {

// Read-only view over topology files (a paged open serves nodes and edges from it).
class TopologyView;
struct TopologyNode;
// What a node write needs from its payload (node_write.cpp).
struct PutFacts;
struct ScannedPayload;
// The slugs one put_many writes (node_write.cpp).
struct BatchSlugs;
// The statements queued by an open transaction (exec/transaction.h).
struct TxnBuffer;
// Statement texts read once for repeated execution (exec/statement_cache.h).
struct StatementCache;
// The before-images of a running COMMIT (core/undo_journal.h).
class UndoJournal;
// The materialized view definitions (exec/views.h).
struct ViewTable;

class CompactAdjacency;

// Ownership of a part whose type is defined by another subsystem: the installer supplies
// the deleter, so this header needs only the declaration.
template <class T>
using OwnedPart = std::unique_ptr<T, void (*)(T*)>;

// A neighbour list: none, the node's in-memory list borrowed, or an owned list (topology
// entries first, then a copy of the in-memory ones).
class NeighborList {
 public:
  NeighborList() = default;
  explicit NeighborList(const AdjList* borrowed) : borrowed_(borrowed) {}
  explicit NeighborList(AdjList owned) : owned_(std::move(owned)), has_owned_(true) {}
  explicit operator bool() const { return borrowed_ || has_owned_; }
  std::span<const AdjEntry> entries() const {
    if (borrowed_) return *borrowed_;
    return owned_;
  }
  bool is_borrowed() const { return borrowed_ != nullptr; }

 private:
  const AdjList* borrowed_ = nullptr;
  AdjList owned_;
  bool has_owned_ = false;
};

// One edge of the edge listings (EdgeHit fields); absent texts are None in Python.
struct EdgeRecord {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;  // Database::edge_properties as compact JSON
  bool operator==(const EdgeRecord&) const = default;
};

struct EdgeTriple {
  std::string_view from, to, edge_type;
};
struct PutPair {
  std::string_view slug, json;
};
// A node's new payload text, written by the caller (Database::rewrite_payloads).
struct PayloadRewrite {
  NodeId id;
  std::string_view text;
  bool names_unique = false;  // the writer knows no top-level name occurs twice in `text`
  // The writer knows the members that indexes read (index_member_names) are those of the
  // payload before: the indexes are then left as they are.
  bool index_members_kept = false;
  // The writer knows the text holds a geometry only where the payload before held one: it
  // replaced or added top-level members with values naming no "coordinates".
  bool adds_no_geometry = false;
};

}  // namespace qd
